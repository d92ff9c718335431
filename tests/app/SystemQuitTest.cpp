// The real application on the virtual desktop, driven as a trader drives it (xdotool), and asked
// to quit by the system in the middle of a recording: what was recorded must survive as a
// playable file under "currentVideoPath", and nothing is uploaded.
#include "DevServer.h"

#include "Eventually.h"
#include "MediaFile.h"

#include <QSettings>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStepLimit = 60s;

std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            text += buffer;
        }
        ::pclose(pipe);
    }
    return text;
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Each step is an event awaited; the bound only keeps a broken run from hanging. Every poll
// starts a process, so not too often.
template <class F>
bool waitUntil(F predicate, std::chrono::milliseconds limit = kStepLimit) {
    return eventually(predicate, limit, 100ms);
}

// Another program's windows (a Korvane left over by someone else) do not count.
std::string search(pid_t pid, const std::string& pattern) {
    return "xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " --name '" +
           pattern + "'";
}

// A window's place on the screen and its size. (xwininfo's absolute corner is the window's own,
// inside any frame the window manager put around it.)
struct Frame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Frame&) const = default;
};

// The visible windows of that process. They are told apart by their sizes, which the QML fixes:
// the main window's pages carry no name X's own search matches.
std::vector<Frame> framesOf(pid_t pid) {
    const std::string lines =
        output("for w in $(xdotool search --onlyvisible --pid " + std::to_string(pid) +
               " 2>/dev/null); do xwininfo -id $w 2>/dev/null | awk '/Absolute upper-left X/ "
               "{x=$4} /Absolute upper-left Y/ {y=$4} /^ *Width:/ {w=$2} /^ *Height:/ {h=$2} "
               "END {print x, y, w, h}'; done");
    std::vector<Frame> frames;
    Frame frame;
    for (const char* at = lines.c_str();
         std::sscanf(at, "%d %d %d %d", &frame.x, &frame.y, &frame.width, &frame.height) == 4;) {
        frames.push_back(frame);
        at = std::strchr(at, '\n');
        if (!at) {
            break;
        }
        ++at;
    }
    return frames;
}

// A display number no X server holds: the virtual desktops take theirs from :90 on.
std::string unservedDisplay() {
    int n = 60;
    while (n < 89 && (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                      fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))) {
        ++n;
    }
    return ":" + std::to_string(n);
}

double seconds(std::int64_t value, AVRational base) {
    return static_cast<double>(value) * av_q2d(base);
}

class SystemQuitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER") ||
            !run("command -v xdotool >/dev/null")) {
            GTEST_SKIP() << "needs the virtual desktop of scripts/virtual-desktop.sh and xdotool";
        }
        // Fresh for each test: a sign-in stored by another must not skip the sign-in window.
        home = fs::path(std::getenv("KORVANE_TEST_HOME")) /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        server = std::make_unique<devserver::DevServer>(
            devserver::Config{"127.0.0.1", 0, "trader", "korvane", home / "stand-in"});
        server->setRequestObserver([this](const devserver::ObservedRequest& request) {
            if (request.path.find("/video/upload") != std::string::npos) {
                ++uploads;
            }
        });
        ASSERT_TRUE(server->start());
    }
    void TearDown() override {
        if (korvane > 0) {
            ::kill(korvane, SIGKILL);
            ::waitpid(korvane, nullptr, 0);
        }
        if (!desktop.empty()) {
            run("KORVANE_VD_DIR='" + desktop.string() +
                "' " KORVANE_SOURCE_DIR "/scripts/virtual-desktop.sh stop >/dev/null 2>&1");
        }
    }

    // A virtual desktop of this test's own, whose X server it may take down; from now on
    // Korvane and xdotool use it. Answers the X server's process id.
    pid_t useOwnDesktop() {
        desktop = home / "desktop";
        if (!run("KORVANE_VD_DIR='" + desktop.string() +
                 "' " KORVANE_SOURCE_DIR "/scripts/virtual-desktop.sh start >/dev/null 2>&1")) {
            return -1;
        }
        std::ifstream env(desktop / "env");
        for (std::string line; std::getline(env, line);) {
            // export NAME=value
            const auto equals = line.find('=');
            if (line.rfind("export ", 0) == 0 && equals != std::string::npos) {
                ::setenv(line.substr(7, equals - 7).c_str(), line.substr(equals + 1).c_str(), 1);
            }
        }
        std::ifstream pids(desktop / "pids");
        std::string name;
        pid_t pid = -1;
        while (pids >> name >> pid && name != "xvfb") {
        }
        return name == "xvfb" ? pid : -1;
    }

    // Korvane with a home of its own, pointed at this test's stand-in services. Everything is
    // made before the fork: the child of a threaded process may only exec. The quit signals
    // start at their default action, whatever this test inherited (a background job ignores
    // SIGINT), but the `ignored` ones, as nohup leaves them.
    void launch(std::initializer_list<int> ignored = {}) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        // Under AddressSanitizer, what a whole GUI process leaves at its exit (Qt's caches,
        // buffers of plugins already unloaded, so unnamed) cannot be told apart from a leak; the
        // tests in process check our own code for leaks.
        std::map<std::string, std::string> set{
            {"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"KORVANE_WEB_URL", server->baseUrl()},
            {"KORVANE_RECORDING_API_URL", server->baseUrl()},
            {"ASAN_OPTIONS", std::string("detect_leaks=0") + (asan ? ":" + std::string(asan) : "")},
        };
        if (heldBack) {
            // Each call into the encoder takes 100 ms more: a third of the 30 frames a second
            // get through, and the rest wait in a backlog that grows while recording.
            set.insert({{"LD_PRELOAD", KORVANE_HELD_BACK_X264},
                        {"KORVANE_TEST_X264_DELAY_MS", "100"},
                        {"KORVANE_TEST_X264_COUNTS", (home / "x264-counts").string()}});
            // The preloaded library comes before the sanitizer's runtime.
            set["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
        }
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (!set.contains(name) && !environment.contains(name)) {
                entries.push_back(text);
            }
        }
        for (const auto& [name, value] : environment) {
            if (value) {
                set.insert_or_assign(name, *value);
            }
        }
        for (const auto& [name, value] : set) {
            entries.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& entry : entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const std::string log = (home / "korvane.log").string();
        fs::create_directories(home);
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(output, 0);
        char* const argv[] = {const_cast<char*>(KORVANE_BINARY), nullptr};
        korvane = ::fork();
        if (korvane == 0) {
            for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
                ::signal(signal,
                         std::ranges::find(ignored, signal) != ignored.end() ? SIG_IGN : SIG_DFL);
            }
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
            ::execve(KORVANE_BINARY, argv, envp.data());
            ::_exit(127);
        }
        ::close(output);
        ASSERT_GT(korvane, 0);
    }

    std::optional<std::string> stored(const char* key) const {
        const QSettings settings(
            QString::fromStdString((home / ".config" / "Korvane" / "Korvane.ini").string()),
            QSettings::IniFormat);
        const QString value = settings.value(key).toString();
        if (value.isEmpty()) {
            return std::nullopt;
        }
        return value.toStdString();
    }

    bool windowNamed(const std::string& pattern) const {
        return run(search(korvane, pattern) + " >/dev/null 2>&1");
    }

    // The one visible window of Korvane's of that size once it is in place: where
    // `placed` wants it, if given, and not moved over three looks in a row (the windows slide
    // in, and some are moved again once shown).
    std::optional<Frame> settled(int width, int height,
                                 const std::function<bool(const Frame&)>& placed = {}) {
        std::vector<Frame> looks;
        const bool found = waitUntil([&] {
            const auto frames = framesOf(korvane);
            const auto match = std::ranges::find_if(
                frames, [&](const Frame& f) { return f.width == width && f.height == height; });
            if (match == frames.end() || (placed && !placed(*match))) {
                looks.clear();
                return false;
            }
            if (!looks.empty() && looks.back() != *match) {
                looks.clear();
            }
            looks.push_back(*match);
            return looks.size() >= 3;
        });
        return found ? std::optional(looks.back()) : std::nullopt;
    }

    // What Korvane shows, for a failure's message.
    std::string shown() const {
        std::string text = "Korvane's windows:";
        for (const Frame& f : framesOf(korvane)) {
            text += " " + std::to_string(f.width) + "x" + std::to_string(f.height) + "+" +
                    std::to_string(f.x) + "+" + std::to_string(f.y);
        }
        return text;
    }

    bool closed(int width, int height) {
        return waitUntil([&] {
            return std::ranges::none_of(framesOf(korvane), [&](const Frame& f) {
                return f.width == width && f.height == height;
            });
        });
    }

    // Clicks at (dx, dy) inside the window; a negative offset counts from its right or bottom
    // edge.
    static void clickIn(const Frame& frame, int dx, int dy) {
        const int x = frame.x + (dx < 0 ? frame.width + dx : dx);
        const int y = frame.y + (dy < 0 ? frame.height + dy : dy);
        run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }

    // The main window's pages sit in the screen's bottom-right corner, 10 in from its edges.
    static bool inTheCorner(const Frame& frame) {
        int width = 0;
        int height = 0;
        std::sscanf(output("xdotool getdisplaygeometry").c_str(), "%d %d", &width, &height);
        return frame.x + frame.width == width - 10 && frame.y + frame.height == height - 10;
    }

    // Every window is found by its size and clicked where its QML puts the control:
    // the sign-in window, the start card, the preparation page, the pickers beside it and the
    // content picker.
    void signInAndStartRecording() {
        const auto signIn = settled(400, 700);
        ASSERT_TRUE(signIn) << "the sign-in window"
                            << "; " << shown();
        run(search(korvane, "^Korvane$") + " windowactivate --sync");
        std::this_thread::sleep_for(500ms);
        run("xdotool type --delay 20 trader; xdotool key Return");
        run("xdotool type --delay 20 korvane; xdotool key Return");
        ASSERT_TRUE(closed(400, 700));
        ASSERT_TRUE(stored("cookie"));
        const auto startCard = settled(234, 77, inTheCorner);
        ASSERT_TRUE(startCard) << "the start card"
                               << "; " << shown();
        clickIn(*startCard, 117, 38);
        const auto page = settled(405, 390, inTheCorner);
        ASSERT_TRUE(page) << "the preparation page"
                          << "; " << shown();
        clickIn(*page, 203, 113);  // the source card
        const auto sourcePicker = settled(378, 280);
        ASSERT_TRUE(sourcePicker) << "the source picker"
                                  << "; " << shown();
        clickIn(*sourcePicker, 189, 132);  // "Full screen"
        const auto contentPicker = settled(600, 620);
        ASSERT_TRUE(contentPicker) << "the content picker"
                                   << "; " << shown();
        clickIn(*contentPicker, 160, 150);  // the display
        clickIn(*contentPicker, -72, -38);  // Share
        ASSERT_TRUE(waitUntil([&] { return !windowNamed("^Choose what to record"); }));
        ASSERT_TRUE(closed(378, 280)) << "the source picker goes with it";
        clickIn(*page, 135, 182);  // the microphone card
        // The preparation page moves the picker beside it, bottom edges level.
        const auto microphones = settled(
            378, 330, [&](const Frame& f) { return f.y + f.height == page->y + page->height; });
        ASSERT_TRUE(microphones) << "the microphone picker"
                                 << "; " << shown();
        clickIn(*microphones, 185, 186);  // the sine headset, the second one
        ASSERT_TRUE(closed(378, 330)) << "the microphone picker closes on a choice";
        clickIn(*page, 203, 250);  // Start
        ASSERT_TRUE(waitUntil([&] { return windowNamed("^RecordingBarWindow$"); }))
            << "the countdown, then the recording bar";
    }

    // Starts recording, records for `length` and ends the run with `end`; answers how long it
    // recorded and the file's location.
    std::pair<double, std::string> recordThenEnd(const std::function<void()>& end,
                                                 std::chrono::seconds length = 4s) {
        launch();
        signInAndStartRecording();
        if (HasFatalFailure()) {
            return {};
        }
        // The key is stored as the capture starts: the recorded time runs from there.
        std::optional<std::string> path;
        EXPECT_TRUE(waitUntil([&] { return (path = stored("currentVideoPath")).has_value(); }));
        const auto began = Clock::now();
        std::this_thread::sleep_for(length);
        end();
        return {std::chrono::duration<double>(Clock::now() - began).count(), path.value_or("")};
    }

    // Waits for Korvane's end within `limit`; answers its wait status.
    std::optional<int> ended(std::chrono::milliseconds limit) {
        int status = 0;
        if (!waitUntil([&] { return ::waitpid(korvane, &status, WNOHANG) == korvane; }, limit)) {
            return std::nullopt;
        }
        korvane = -1;
        return status;
    }

    // Both tracks, each as long as the time recorded give or take a second.
    static void expectPlayable(const std::string& path, double recorded) {
        ASSERT_TRUE(fs::exists(path));
        MediaFile file(path);
        ASSERT_TRUE(file.isOpen()) << "the file has its index";
        const AVStream* video = file.stream(AVMEDIA_TYPE_VIDEO);
        const AVStream* audio = file.stream(AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(video);
        ASSERT_TRUE(audio);
        EXPECT_NEAR(seconds(video->duration, video->time_base), recorded, 1.0);
        EXPECT_NEAR(seconds(audio->duration, audio->time_base), recorded, 1.0);
        std::int64_t frames = 0;
        file.decode(AVMEDIA_TYPE_VIDEO, [&](const AVFrame&, double) { ++frames; });
        EXPECT_GT(frames, 0);
    }

    // How many pictures the held-back encoder has taken in and given out so far.
    struct EncoderCounts {
        long long taken = 0;
        long long given = 0;
    };
    EncoderCounts encoderCounts() const {
        EncoderCounts counts;
        std::ifstream(home / "x264-counts") >> counts.taken >> counts.given;
        return counts;
    }

    // The pictures of the kept file, each decoded: every one its index lists.
    static std::int64_t keptPictures(const std::string& path) {
        EXPECT_TRUE(fs::exists(path));
        MediaFile file(path);
        EXPECT_TRUE(file.isOpen()) << "the file has its index";
        const AVStream* video = file.isOpen() ? file.stream(AVMEDIA_TYPE_VIDEO) : nullptr;
        if (!video) {
            ADD_FAILURE() << "no picture track";
            return 0;
        }
        std::int64_t frames = 0;
        file.decode(AVMEDIA_TYPE_VIDEO, [&](const AVFrame&, double) { ++frames; });
        EXPECT_EQ(frames, video->nb_frames) << "every picture in the index decodes";
        return frames;
    }

    struct HeldBackRun {
        double recorded = 0;
        std::string path;
        EncoderCounts atEnd;  // just before the end
    };
    // Records with the encoder held back and, once it has given out its first picture, ends the
    // run with `end`.
    HeldBackRun recordHeldBackThenEnd(const std::function<void()>& end,
                                      std::chrono::seconds length = 4s) {
        heldBack = true;
        EncoderCounts atEnd;
        const auto [recorded, path] = recordThenEnd(
            [&] {
                ASSERT_TRUE(waitUntil([&] { return (atEnd = encoderCounts()).given > 0; }));
                end();
            },
            length);
        return {recorded, path, atEnd};
    }

    // The kept file plays with at least that many pictures and the sound up to the end (the
    // narration does not wait on the picture), stays under its key and is not uploaded.
    void expectKept(const HeldBackRun& run, std::int64_t pictures) {
        EXPECT_GE(keptPictures(run.path), pictures);
        MediaFile file(run.path);
        const AVStream* audio = file.isOpen() ? file.stream(AVMEDIA_TYPE_AUDIO) : nullptr;
        ASSERT_TRUE(audio);
        EXPECT_NEAR(seconds(audio->duration, audio->time_base), run.recorded, 1.0);
        EXPECT_EQ(stored("currentVideoPath"), run.path);
        EXPECT_EQ(uploads.load(), 0);
    }

    std::string log() const {
        std::ifstream file(home / "korvane.log");
        return {std::istreambuf_iterator<char>(file), {}};
    }

    fs::path home;
    fs::path desktop;
    bool heldBack = false;
    // Variables Korvane gets in place of the test's own; nullopt leaves one out.
    std::map<std::string, std::optional<std::string>> environment;
    std::unique_ptr<devserver::DevServer> server;
    std::atomic<int> uploads{0};
    pid_t korvane = -1;
};

}  // namespace

TEST_F(SystemQuitTest, SigtermMidRecordingKeepsAPlayableFileUnderItsKey) {
    const auto [recorded, path] = recordThenEnd([&] { ASSERT_EQ(::kill(korvane, SIGTERM), 0); });
    ASSERT_FALSE(HasFatalFailure());
    const auto status = ended(5s);
    ASSERT_TRUE(status) << "Korvane quits within five seconds";
    EXPECT_TRUE(WIFEXITED(*status)) << "it quits, it is not killed";
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(stored("currentVideoPath"), path) << "the key stays, for a later upload";
    expectPlayable(path, recorded);
    EXPECT_EQ(uploads.load(), 0) << "a quit is no Stop: nothing is uploaded";
}

// The encoder lags far behind: at the quit's limit, what it has not got to is left out, and the
// file keeps everything the encoder had taken in before the quit.
TEST_F(SystemQuitTest, AQuitWhoseEncoderLagsEndsAtItsLimitWithAPlayableFile) {
    const auto run = recordHeldBackThenEnd([&] { ASSERT_EQ(::kill(korvane, SIGTERM), 0); });
    ASSERT_FALSE(HasFatalFailure());
    const auto status = ended(10s);
    ASSERT_TRUE(status) << "Korvane ends after the quit's limit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == EXIT_FAILURE)
        << "it ends itself, with a failure";
    EXPECT_NE(log().find("the quit did not end in time: the recording is kept up to where the "
                         "encoder had got"),
              std::string::npos)
        << "the encoder was still at work:\n"
        << log();
    expectKept(run, run.atEnd.taken);
}

// An encoder that can take only a third of the slots (a 4K desk on a loaded machine) is given no
// more than it keeps up with: it is never more than a second or two behind, so a quit keeps the
// picture up to the last second or two however long the recording ran, and the picture in the
// file moves on every few slots instead of falling ever further behind.
TEST_F(SystemQuitTest, AnEncoderThatCannotKeepUpStaysWithinSecondsOfTheRecording) {
    const auto run = recordHeldBackThenEnd([&] { ASSERT_EQ(::kill(korvane, SIGTERM), 0); }, 9s);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ended(10s)) << "Korvane ends by the quit's limit";
    expectKept(run, run.atEnd.taken);
    MediaFile file(run.path);
    const AVStream* video = file.isOpen() ? file.stream(AVMEDIA_TYPE_VIDEO) : nullptr;
    const AVStream* audio = file.isOpen() ? file.stream(AVMEDIA_TYPE_AUDIO) : nullptr;
    ASSERT_TRUE(video && audio);
    // The narration, which never waits for the picture, runs to the quit.
    EXPECT_GE(seconds(video->duration, video->time_base),
              seconds(audio->duration, audio->time_base) - 3)
        << "the picture runs to within a second of queue and the encoder's own pipeline of the "
           "quit";
    double previous = 0;
    double longestHeld = 0;
    file.decode(AVMEDIA_TYPE_VIDEO, [&](const AVFrame&, double time) {
        longestHeld = std::max(longestHeld, time - previous);
        previous = time;
    });
    EXPECT_LE(longestHeld, 0.501) << "the picture moves on at least twice a second";
}

// A kill typed twice: the file is ended at once, with every picture the encoder had given out.
TEST_F(SystemQuitTest, TheSameQuitSignalTwiceEndsAtOnceWithAPlayableFile) {
    const auto run = recordHeldBackThenEnd([&] {
        ASSERT_EQ(::kill(korvane, SIGTERM), 0);
        std::this_thread::sleep_for(30ms);
        ASSERT_EQ(::kill(korvane, SIGTERM), 0);
    });
    ASSERT_FALSE(HasFatalFailure());
    const auto status = ended(5s);
    ASSERT_TRUE(status) << "Korvane ends at once";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == EXIT_FAILURE);
    EXPECT_NE(log().find("asked again to quit: the recording is kept"), std::string::npos) << log();
    expectKept(run, run.atEnd.given);
}

TEST_F(SystemQuitTest, EachQuitSignalWithoutARecordingQuitsAtOnce) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        launch();
        ASSERT_TRUE(waitUntil([&] { return windowNamed("^Korvane$"); })) << "the sign-in window";
        ASSERT_EQ(::kill(korvane, signal), 0);
        const auto status = ended(5s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status)) << "it quits, it is not killed";
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
}

TEST_F(SystemQuitTest, UnderNohupAClosedTerminalLeavesItRunning) {
    launch({SIGHUP});
    ASSERT_TRUE(waitUntil([&] { return windowNamed("^Korvane$"); })) << "the sign-in window";
    ASSERT_EQ(::kill(korvane, SIGHUP), 0);
    ASSERT_EQ(::kill(korvane, SIGTERM), 0);
    const auto status = ended(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const std::string text = log();
    EXPECT_NE(text.find("Quit asked by the system: Terminated"), std::string::npos) << text;
    EXPECT_EQ(text.find("Hangup"), std::string::npos) << "the hangup was heard:\n" << text;
}

TEST_F(SystemQuitTest, AnXServerThatDiesMidRecordingLeavesAPlayableFile) {
    const pid_t xserver = useOwnDesktop();
    ASSERT_GT(xserver, 0) << "a virtual desktop of its own";
    const auto [recorded, path] = recordThenEnd([&] { ASSERT_EQ(::kill(xserver, SIGKILL), 0); });
    ASSERT_FALSE(HasFatalFailure());
    // Qt ends the process itself when its display connection breaks.
    ASSERT_TRUE(ended(10s)) << "Korvane ends";
    EXPECT_EQ(stored("currentVideoPath"), path);
    expectPlayable(path, recorded);
    EXPECT_EQ(uploads.load(), 0);
}

// Qt's xcb platform aborts (status 134, a core dump) when no X server answers; Korvane says why
// in a line of its own first.
TEST_F(SystemQuitTest, WithoutAnX11DisplayItSaysSoInOneLineAndEnds) {
    const std::string unserved = unservedDisplay();
    const std::pair<decltype(environment), std::string> launches[] = {
        {{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
         "Korvane needs an X11 display: DISPLAY is not set\n"},
        {{{"DISPLAY", unserved}},
         "Korvane needs an X11 display and could not open \"" + unserved + "\"\n"},
        {{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-0"}},
         "Korvane needs an X11 display: DISPLAY is not set (a Wayland session is not "
         "supported)\n"},
    };
    for (const auto& [variables, line] : launches) {
        SCOPED_TRACE(line);
        environment = variables;
        launch();
        const auto status = ended(kStepLimit);
        ASSERT_TRUE(status) << "Korvane ends";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
            << "it ends itself with a failure, not by a signal: wait status " << *status;
        EXPECT_EQ(log(), line) << "its own line and nothing of Qt's";
    }

    // Drawing offscreen, Korvane needs no X server: it goes on to claim its place as the one
    // Korvane (the lock names it), and quits as asked.
    const fs::path runtime = home / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    environment = {{"DISPLAY", std::nullopt},
                   {"QT_QPA_PLATFORM", "offscreen"},
                   {"XDG_RUNTIME_DIR", runtime.string()}};
    launch();
    ASSERT_TRUE(waitUntil([&] {
        std::string holder;
        std::ifstream(runtime / "korvane-none.lock") >> holder;
        return holder == std::to_string(korvane);
    })) << log();
    ASSERT_EQ(::kill(korvane, SIGTERM), 0);
    const auto status = ended(kStepLimit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log();
}

namespace {

// A second launch on the same home and display, as a double click on the menu entry makes one
// while the first Korvane runs.
class SecondLaunchTest : public SystemQuitTest {
  protected:
    void TearDown() override {
        if (second > 0) {
            ::kill(second, SIGKILL);
            ::waitpid(second, nullptr, 0);
        }
        SystemQuitTest::TearDown();
    }

    // The first one's log is moved aside, where it goes on writing; the second one's is
    // korvane.log.
    void launchAgain() {
        fs::rename(home / "korvane.log", home / "first.log");
        const pid_t first = korvane;
        launch();
        second = std::exchange(korvane, first);
    }

    std::optional<int> secondEnded(std::chrono::milliseconds limit) {
        std::swap(korvane, second);
        const auto status = ended(limit);
        std::swap(korvane, second);
        return status;
    }

    std::string log(const char* name) const {
        std::ifstream file(home / name);
        return {std::istreambuf_iterator<char>(file), {}};
    }

    pid_t second = -1;
};

constexpr auto kHandOverLimit = 30s;
constexpr char kHandedOver[] = "it was asked to bring its window forward, and this launch ends";

}  // namespace

TEST_F(SecondLaunchTest, TwoLaunchesAtOnceLeaveOneKorvane) {
    launch();
    launchAgain();
    // Which of the two takes the lock is the kernel's choice; the other one ends.
    int status = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (pid_t* pid : {&korvane, &second}) {
                if (::waitpid(*pid, &status, WNOHANG) == *pid) {
                    *pid = -1;
                    return true;
                }
            }
            return false;
        },
        kHandOverLimit))
        << "one of the two ends";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (korvane < 0) {
        korvane = std::exchange(second, -1);
    }
    ASSERT_TRUE(waitUntil([&] { return windowNamed("^Korvane$"); }))
        << "the one left goes on to its sign-in window";
    EXPECT_EQ(::waitpid(korvane, nullptr, WNOHANG), 0) << "and runs";
    const std::string logs = log("first.log") + log("korvane.log");
    EXPECT_NE(logs.find(kHandedOver), std::string::npos) << logs;
}

TEST_F(SecondLaunchTest, ASecondLaunchWhileRecordingLeavesTheRecordingAlone) {
    const auto [recorded, path] = recordThenEnd([&] {
        // Minimized, the bar has no taskbar entry to come back from.
        ASSERT_TRUE(run(search(korvane, "^RecordingBarWindow$") + " windowminimize --sync"));
        ASSERT_FALSE(windowNamed("^RecordingBarWindow$")) << "minimized";
        launchAgain();
        const auto status = secondEnded(kHandOverLimit);
        ASSERT_TRUE(status) << "the second launch ends";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        EXPECT_NE(log("korvane.log").find(kHandedOver), std::string::npos) << log("korvane.log");
        EXPECT_TRUE(waitUntil([&] { return windowNamed("^RecordingBarWindow$"); }))
            << "the first one's bar is back in sight";
        ASSERT_EQ(::kill(korvane, SIGTERM), 0);
    });
    ASSERT_FALSE(HasFatalFailure());
    const auto status = ended(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(stored("currentVideoPath"), path) << "the key names the first one's recording";
    expectPlayable(path, recorded);
    EXPECT_EQ(uploads.load(), 0);
}

TEST_F(SecondLaunchTest, AKilledKorvaneBlocksNoStartAndAMinimizedWindowComesBack) {
    launch();
    ASSERT_TRUE(waitUntil([&] { return windowNamed("^Korvane$"); })) << "the sign-in window";
    ASSERT_EQ(::kill(korvane, SIGKILL), 0);
    ASSERT_TRUE(ended(5s));
    launch();
    ASSERT_TRUE(waitUntil([&] { return windowNamed("^Korvane$"); }))
        << "a start after a killed Korvane shows its sign-in window";
    ASSERT_TRUE(run(search(korvane, "^Korvane$") + " windowminimize --sync"));
    ASSERT_FALSE(windowNamed("^Korvane$")) << "minimized";
    launchAgain();
    const auto status = secondEnded(kHandOverLimit);
    ASSERT_TRUE(status) << "the second launch ends";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(waitUntil([&] { return windowNamed("^Korvane$"); }))
        << "the sign-in window is back in sight";
}

// Qt ends the process on its own, and the exit's bound on finishing the file passes while frames
// still wait for the encoder: the file is ended with what the encoder had got to.
TEST_F(SystemQuitTest, AnXServerThatDiesMidBacklogLeavesAPlayableFile) {
    const pid_t xserver = useOwnDesktop();
    ASSERT_GT(xserver, 0) << "a virtual desktop of its own";
    const auto run = recordHeldBackThenEnd([&] { ASSERT_EQ(::kill(xserver, SIGKILL), 0); });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ended(10s)) << "Korvane ends";
    EXPECT_NE(log().find("The recording could not be finished before the exit: the recording is "
                         "kept up to where the encoder had got ("),
              std::string::npos)
        << log();
    expectKept(run, run.atEnd.given);
}
