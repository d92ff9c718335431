// The recording bar on fakes: the server's time before the start, the timer, the microphone
// button and the order in which Stop and Delete close windows, with a real server on loopback.
#include "RecordingBarScene.h"
#include "ServerTime.h"
#include "SessionQml.h"

#include "FakeRouter.h"
#include "FindItem.h"
#include "NotifyAudit.h"
#include "Pump.h"
#include "RecorderFakes.h"
#include "TestHttpServer.h"

#include "HttpClient.h"
#include "desktop/Notifications.h"
#include "desktop/WindowControl.h"
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <QSignalSpy>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using session::RecordingBarScene;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The defaults key that holds the server's time, as a QString for the defaults store.
const QString kTimeKey = QString::fromLatin1(session::currentDateTimeKey);
// The fake server's default answer; the tests compare the stored defaults value with the time
// inside it.
const std::string kTime = R"({"currentDateTime":"2024-05-01T10:00:00Z"})";

// One bar with its recorder, router and recording API. The router's events, the bar's
// notifications and the recorder's suppression and selection are written down in one order.
struct Bar {
    // `adjust` changes what the recorder stands on (its folder, its writer, its capture).
    explicit Bar(const std::function<void(recording::RecorderEnvironment&)>& adjust = {}) {
        // The environment is adjusted before the recorder is created from it.
        auto environment = rig.environment();
        if (adjust) {
            adjust(environment);
        }
        rig.recorder = recording::ScreenRecorder::create(rig.videos, environment);
        // The fake window server's first window becomes the chosen content, so a recording can
        // start without a picker.
        const auto window = rig.windowServer->windows().front();
        rig.recorder->capture().applyPickerFilter({{window}, {}, window.frame});
        // The health handler runs on the server's thread: it notes whether the time key was still
        // stored when the request came, waits while `hold` is set so a test can keep the answer
        // pending, and only then reads `status` and `body`, which a test may therefore change
        // after construction.
        server.on("GET", "/api/v1/health/", [this](const RecordedRequest&, httplib::Response& r) {
            staleSeen = rig.defaults->contains(kTimeKey);
            while (hold) {
                std::this_thread::sleep_for(5ms);
            }
            r.status = status;
            r.set_content(body, "application/json");
        });
        // The clock lambda returns the `clock` member, so the scene's elapsed time moves only when
        // a test advances it.
        scene = std::make_unique<RecordingBarScene>(
            router, rig.recorder, *rig.defaults, std::make_shared<api::HttpClient>(),
            QString::fromStdString(server.baseURL()), [this] { return clock; });
        // The notification is written into the router's own event list, so its place among the
        // router's dismisses and opens can be checked.
        token = platform::NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(desktop::notifications::recordingBarShouldClose),
            [this](const QVariantMap&) {
                router.events.push_back("post RecordingBarShouldClose");
            });
        QObject::connect(rig.recorder.get(),
                         &recording::ScreenRecorder::suppressRecordingBarChanged,
                         [this] { router.events.push_back("suppressed"); });
        QObject::connect(rig.recorder.get(), &recording::ScreenRecorder::selectedContentInfoChanged,
                         [this] { router.events.push_back("selection cleared"); });
    }
    ~Bar() {
        // Releasing `hold` first lets a handler still waiting return, so the server can be shut
        // down.
        hold = false;
        pumpFor(120);  // hand-overs still queued go to this router, not a later test's
        platform::NotificationCenter::defaultCenter().removeObserver(token);
    }
    recording::ScreenRecorder& recorder() { return *rig.recorder; }
    std::string text() const { return scene->elapsedTimeText().toStdString(); }
    // The bar appears; true once the server answered and the recording runs.
    bool start() {
        // onAppear asks the server first; the recording runs only after its answer, so this waits
        // for isRecording.
        scene->onAppear();
        return pumpUntil([&] { return recorder().isRecording(); });
    }
    // The bar's own window and a reminder beside it, as the router would find them.
    void openWindows() {
        // The bar's window is titled "RecordingBarWindow" while the reminder keeps its id as
        // title; both are registered under their ids so the router's dismisses reach them.
        for (const char* id : {"RecordingBarGroup", "InactivityReminderWindow"}) {
            windows.push_back(std::make_unique<QQuickWindow>());
            windows.back()->setTitle(id == std::string("RecordingBarGroup") ? "RecordingBarWindow"
                                                                            : id);
            windows.back()->show();
            router.windows.insert(id, windows.back().get());
        }
    }
    bool has(const std::string& event) const {
        return std::ranges::find(router.events, event) != router.events.end();
    }

    fakes::Rig rig;
    FakeRouter router;
    // The bar's clock: it moves only when the test moves it.
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
    // Atomic because the server thread reads `hold` and writes `staleSeen` while the test thread
    // runs.
    std::atomic<bool> hold{false};
    std::atomic<bool> staleSeen{false};
    int status = 200;
    std::string body = kTime;
    // After what its handler reads: the server (and a request it is still answering) goes first.
    TestHttpServer server;
    std::unique_ptr<RecordingBarScene> scene;
    std::vector<std::unique_ptr<QQuickWindow>> windows;
    platform::NotificationCenter::Token token = 0;
};

}  // namespace

TEST(RecordingBarSceneTest, TheServerTimeIsAskedForAfreshAndTheRecordingStartsWhateverTheAnswer) {
    Bar ok;
    // A value left from before; the scene must remove it before asking the server.
    ok.rig.defaults->setString(kTimeKey, "an earlier session's");
    ASSERT_TRUE(ok.start());
    EXPECT_FALSE(ok.staleSeen) << "removed before asking";
    EXPECT_EQ(ok.rig.defaults->string(kTimeKey), "2024-05-01T10:00:00Z");
    EXPECT_TRUE(ok.recorder().isRecordingBarPresented());
    EXPECT_EQ(ok.text(), "00:00");

    // A failing status and an unreadable time both leave no key behind, yet the recording starts
    // either way.
    for (int status : {500, 200}) {
        Bar failing;
        failing.rig.defaults->setString(kTimeKey, "an earlier session's");
        failing.status = status;
        failing.body = R"({"serverTime":"x"})";
        ASSERT_TRUE(failing.start()) << status;
        EXPECT_FALSE(failing.rig.defaults->contains(kTimeKey)) << status;
    }

    Bar unreachable;
    // A scene aimed at port 1 on loopback, where no server answers, and with no clock given.
    unreachable.scene = std::make_unique<RecordingBarScene>(
        unreachable.router, unreachable.rig.recorder, *unreachable.rig.defaults,
        std::make_shared<api::HttpClient>(), QStringLiteral("http://127.0.0.1:1"));
    ASSERT_TRUE(unreachable.start());
    EXPECT_FALSE(unreachable.rig.defaults->contains(kTimeKey));
}

TEST(RecordingBarSceneTest, NothingActsOrStartsBeforeTheRecordingRunsOrAfterTheBarWent) {
    Bar bar;
    // The answer is held back so the buttons can be pressed while the request is still open.
    bar.hold = true;
    bar.scene->onAppear();
    ASSERT_TRUE(pumpUntil([&] { return bar.server.requestCount() == 1; }));
    bar.scene->stopClicked();
    bar.scene->deleteClicked();
    bar.scene->repeatClicked();
    pumpFor(100);
    // The clicks made before the answer left no event: none of them acted.
    EXPECT_TRUE(bar.router.events.empty());
    EXPECT_TRUE(bar.recorder().hasSelectedContent());
    bar.hold = false;
    ASSERT_TRUE(pumpUntil([&] { return bar.recorder().isRecording(); }));
    pumpFor(250);
    // The held answer started exactly one capture, and the earlier clicks started none.
    EXPECT_EQ(bar.rig.streamsMade, 1) << "one capture, started by the answer only";

    // The bar closes, or goes altogether, while the server is still thinking.
    for (bool deleted : {false, true}) {
        Bar late;
        late.hold = true;
        late.scene->onAppear();
        ASSERT_TRUE(pumpUntil([&] { return late.server.requestCount() == 1; }));
        // Either the scene is destroyed or it disappears while the request is still waiting; once
        // the answer arrives it must start no capture and store no time.
        deleted ? late.scene.reset() : late.scene->onDisappear();
        EXPECT_FALSE(late.recorder().isRecordingBarPresented());
        late.hold = false;
        pumpFor(300);
        EXPECT_EQ(late.rig.streamsMade, 0) << deleted;
        EXPECT_FALSE(late.rig.defaults->contains(kTimeKey)) << deleted;
    }

    // Shown over a recording that already runs: that one is stopped and no server is asked.
    Bar over;
    // A recording already runs before the bar appears; onAppear stops it without a request.
    over.rig.beginRecording();
    over.scene->onAppear();
    EXPECT_TRUE(pumpUntil([&] { return !over.recorder().isRecording(); }));
    EXPECT_EQ(over.server.requestCount(), 0u);
}

TEST(RecordingBarSceneTest, StopClosesTheBarAndOpensThePostSessionWindow) {
    Bar bar;
    ASSERT_TRUE(bar.start());
    bar.openWindows();
    // Events from the start are dropped so only Stop's sequence is compared.
    bar.router.events.clear();
    bar.scene->stopClicked();
    // The timer stops at once, before the event loop runs.
    EXPECT_FALSE(bar.scene->isTimerRunning());
    ASSERT_TRUE(pumpUntil([&] { return bar.has("open CollectingInformationGroup"); }));
    // Stop suppresses the bar, posts the close notification, dismisses the bar and then the
    // reminder, and only then opens the post-session window.
    EXPECT_EQ(bar.router.events,
              (std::vector<std::string>{
                  "suppressed", "post RecordingBarShouldClose", "dismiss RecordingBarGroup",
                  "dismiss InactivityReminderWindow", "open CollectingInformationGroup"}));
    EXPECT_FALSE(bar.windows[0]->isVisible());
    EXPECT_TRUE(pumpUntil([&] { return bar.rig.videos->uploadedPaths.size() == 1; }));

    // Too late to bring the bar back.
    bar.router.windows.insert("RecordingBarGroup", bar.windows[0].get());
    platform::NotificationCenter::defaultCenter().post(
        QString::fromLatin1(desktop::notifications::recordingBarShouldShow));
    pumpFor(50);
    EXPECT_FALSE(bar.windows[0]->isVisible());
    bar.scene->onDisappear();
    EXPECT_FALSE(bar.recorder().isRecordingBarPresented());
}

TEST(RecordingBarSceneTest, DeleteDiscardsTheTakeAndGoesBackToThePreparationPage) {
    Bar bar;
    ASSERT_TRUE(bar.start());
    bar.openWindows();
    bar.router.events.clear();
    bar.scene->deleteClicked();
    ASSERT_TRUE(pumpUntil([&] { return bar.has("dismiss InactivityReminderWindow"); }));
    // Delete clears the selection before suppressing the bar and returns to the preparation page
    // before any window closes; the reminder is dismissed last.
    EXPECT_EQ(bar.router.events,
              (std::vector<std::string>{"selection cleared", "suppressed", "page prepareSession",
                                        "post RecordingBarShouldClose", "dismiss RecordingBarGroup",
                                        "open KVWindowGroup", "dismiss InactivityReminderWindow"}));
    EXPECT_TRUE(pumpUntil([&] { return !bar.recorder().isRecording(); }));
    EXPECT_TRUE(bar.rig.videos->uploadedPaths.empty());
}

TEST(RecordingBarSceneTest, RepeatStartsANewTakeWithTheSameServerTime) {
    Bar bar;
    ASSERT_TRUE(bar.start());
    // Five ticks put the timer past zero so the reset by Repeat can be seen.
    for (int i = 0; i < 5; ++i) {
        bar.scene->elapsedTick();
    }
    bar.scene->repeatClicked();
    ASSERT_TRUE(
        pumpUntil([&] { return bar.rig.streamsMade == 2 && bar.recorder().isRecording(); }));
    EXPECT_EQ(bar.text(), "00:00");
    // Repeat asks the server no second time and keeps the stored time; the router sees no event.
    EXPECT_EQ(bar.server.requestCount(), 1u);
    EXPECT_EQ(bar.rig.defaults->string(kTimeKey), "2024-05-01T10:00:00Z");
    EXPECT_TRUE(bar.router.events.empty());
}

// Whatever keeps a recording from beginning (its folder, its file, the capture, the writer), the
// bar hands over to the post-session window's alert at once, as after Stop, with nothing uploaded
// and no key left naming a file that is not there.
TEST(RecordingBarSceneTest, EveryStartThatFailsHandsOverToThePostSessionWindowAtOnce) {
    using Adjust = std::function<void(recording::RecorderEnvironment&)>;
    const fs::path home = fs::path(std::getenv("KORVANE_TEST_HOME")) / "failed-starts";
    fs::create_directories(home / "read-only");
    { std::ofstream(home / "plain-file") << "x"; }
    // Permissions do not stop root: a read-only file system does.
    const bool readOnly = ::geteuid() == 0 ? ::mount("tmpfs", (home / "read-only").c_str(), "tmpfs",
                                                     MS_RDONLY, "size=64k") == 0
                                           : ::chmod((home / "read-only").c_str(), 0500) == 0;
    // Builds an adjustment that points the recordings folder at the given path.
    const auto folder = [](fs::path path) -> Adjust {
        return [path](auto& env) { env.recordingsFolder = path.string(); };
    };
    struct Case {
        std::string name;
        Adjust adjust;
        std::function<void(Bar&)> arrange;
        // Set where the failure shows only once the first frame sets up the writer: the recording
        // is first waited for, then fed a frame.
        bool needsFrame = false;
    };
    std::vector<Case> cases{
        {"the folder is a plain file", folder(home / "plain-file"), {}},
        {"the capture is refused",
         {},
         [](Bar& b) {
             b.rig.stream->startError = platform::CaptureError{"t", 1, "gone"};
         }},
        {"no capture stream", [](auto& env) { env.captureStreamFactory = nullptr; }, {}},
        {"nothing chosen", {}, [](Bar& b) { b.recorder().capture().forgetContent(); }},
        {"no writer can be made",
         [](auto& env) {
             env.writerFactory = [](const std::string&)
                 -> std::expected<std::unique_ptr<platform::AssetWriter>, std::string> {
                 return std::unexpected(std::string("Could not open the file"));
             };
         },
         {},
         true},
        {"the writer will not start", {}, [](Bar& b) { b.rig.writer->failStart = true; }, true},
    };
    if (readOnly) {
        cases.push_back({"the folder takes no file", folder(home / "read-only"), {}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bar bar(c.adjust);
        if (c.arrange) {
            c.arrange(bar);
        }
        // Counts each change of the error flag: a failed start must raise it exactly once.
        QSignalSpy raised(bar.rig.recorder.get(), &recording::ScreenRecorder::isShowErrorChanged);
        bar.scene->onAppear();
        if (c.needsFrame) {
            ASSERT_TRUE(pumpUntil([&] { return bar.recorder().isRecording(); }));
            bar.rig.sendFrame(320, 240, platform::MediaTime(0, 30));
        }
        ASSERT_TRUE(pumpUntil([&] { return bar.has("open CollectingInformationGroup"); }))
            << "handed over without Stop";
        EXPECT_TRUE(bar.has("dismiss RecordingBarGroup"));
        EXPECT_EQ(raised.count(), 1);
        EXPECT_TRUE(bar.recorder().isShowError());
        EXPECT_FALSE(bar.recorder().isRecording());
        EXPECT_FALSE(bar.recorder().errorMessageText().isEmpty());
        EXPECT_FALSE(bar.scene->isTimerRunning());
        EXPECT_TRUE(bar.rig.videos->uploadedPaths.empty());
        const auto key = bar.rig.defaults->string("currentVideoPath");
        // The current video key is either absent or names a file that exists.
        EXPECT_TRUE(!key || fs::exists(*key)) << key.value_or("");
    }
    // Only the root branch mounted anything; MNT_DETACH unmounts it even if still in use.
    if (readOnly && ::geteuid() == 0) {
        ::umount2((home / "read-only").c_str(), MNT_DETACH);
    }
}

TEST(RecordingBarSceneTest, StopInTheGapOfARepeatLeavesTheBar) {
    Bar bar;
    ASSERT_TRUE(bar.start());
    // Stop pressed just as the first take ended and before the second one runs: a capture is
    // about to start, and closing the bar now would leave it running without one.
    QObject::connect(bar.rig.recorder.get(), &recording::ScreenRecorder::isRecordingChanged,
                     bar.scene.get(), [&] {
                         if (!bar.recorder().isRecording()) {
                             bar.scene->stopClicked();
                         }
                     });
    bar.scene->repeatClicked();
    ASSERT_TRUE(
        pumpUntil([&] { return bar.rig.streamsMade == 2 && bar.recorder().isRecording(); }));
    // Stop in that gap left the bar open while the second take runs.
    EXPECT_FALSE(bar.has("dismiss RecordingBarGroup"));
}

TEST(RecordingBarSceneTest, TheTimerCountsRecordedTimeOnly) {
    EXPECT_EQ(session::elapsedTimeText(59), "00:59");
    // 3661 s is 61 min 1 s: minutes are not folded into hours.
    EXPECT_EQ(session::elapsedTimeText(3661), "61:01");
    Bar bar;
    EXPECT_EQ(bar.text(), "00:00");
    bar.rig.beginRecording();
    bar.clock += 1s;
    // Waits for the scene's own timer to show the second the clock was moved.
    ASSERT_TRUE(pumpUntil([&] { return bar.text() == "00:01"; }, 3000)) << "the real timer ticks";
    // Six manual ticks, one second each, bring the count to 7 s.
    for (int i = 1; i < 7; ++i) {
        bar.clock += 1s;
        bar.scene->elapsedTick();
    }
    // 400 ms past the seventh second, then a 30 s pause that must not count.
    bar.clock += 400ms;
    bar.recorder().setIsPaused(true);
    EXPECT_FALSE(bar.scene->isTimerRunning());
    bar.clock += 30s;
    bar.recorder().setIsPaused(false);
    EXPECT_TRUE(bar.scene->isTimerRunning());
    EXPECT_EQ(bar.text(), "00:07") << "resumed from the kept value";
    // The 400 ms before the pause plus these 600 ms make a full eighth second.
    bar.clock += 600ms;
    ASSERT_TRUE(pumpUntil([&] { return bar.text() == "00:08"; }, 3000))
        << "the next second, the pause left out";
    // Ticks up to 3600 s show as "60:00".
    for (int i = 8; i < 3600; ++i) {
        bar.clock += 1s;
        bar.scene->elapsedTick();
    }
    EXPECT_EQ(bar.text(), "60:00");
    bar.recorder().stopRecording();
    ASSERT_TRUE(pumpUntil([&] { return !bar.recorder().isRecording(); }));
    EXPECT_FALSE(bar.scene->isTimerRunning());
    bar.rig.beginRecording();
    // A new recording starts the text from "00:00".
    EXPECT_EQ(bar.text(), "00:00");
    bar.scene->onDisappear();
    EXPECT_FALSE(bar.scene->isTimerRunning());
}

// The main thread held up (a stalled desktop, a stopped process): the tick that comes after it
// counts every second that passed, as the file does, and ticks a little early or late each show
// the second they were due for.
TEST(RecordingBarSceneTest, ATickThatComesLateCountsEverySecondThatPassed) {
    Bar bar;
    bar.rig.beginRecording();
    // 990 + 1020 + 995 ms is 3.005 s: each tick, early or late, shows the second it was due for,
    // ending at 00:03.
    for (const auto step : {990ms, 1020ms, 995ms}) {
        bar.clock += step;
        bar.scene->elapsedTick();
    }
    EXPECT_EQ(bar.text(), "00:03");
    // A 15 s jump with no tick between: the next real tick jumps straight to 18.
    bar.clock += 15s;
    ASSERT_TRUE(pumpUntil([&] { return bar.text() == "00:18"; }, 3000)) << bar.text();
    bar.recorder().setIsPaused(true);
    // 20 s pass while paused and are left out; 4 s after resuming give 22.
    bar.clock += 20s;
    bar.scene->elapsedTick();
    EXPECT_EQ(bar.text(), "00:18") << "paused";
    bar.recorder().setIsPaused(false);
    bar.clock += 4s;
    bar.scene->elapsedTick();
    EXPECT_EQ(bar.text(), "00:22") << "the pause left out";
}

TEST(RecordingBarSceneTest, TheMicrophoneButtonShowsAndTogglesWhatIsHeard) {
    Bar bar;
    NotifyAudit audit(bar.scene.get());
    const auto icon = [&] { return bar.scene->microphoneIconName().toStdString(); };
    // With no microphone chosen, the icon shows slashed.
    EXPECT_EQ(icon(), "microphone.slash.fill") << "no microphone chosen";
    EXPECT_EQ(audit.silentChanges(), "");
    bar.recorder().setSelectedMicrophoneName(QStringLiteral("mic-1"));
    bar.recorder().setMicrophoneMuted(false);
    EXPECT_EQ(icon(), "microphone.fill");
    EXPECT_EQ(audit.silentChanges(), "");
    bar.scene->microphoneClicked();
    EXPECT_TRUE(bar.recorder().isMicrophoneMuted());
    EXPECT_EQ(icon(), "microphone.slash.fill");
    EXPECT_EQ(audit.silentChanges(), "");
    bar.scene->microphoneClicked();
    EXPECT_EQ(icon(), "microphone.fill");
    EXPECT_EQ(audit.silentChanges(), "");
    // Turning off audio capture shows the slashed icon even with the microphone unmuted.
    bar.recorder().setCapturesAudio(false);
    EXPECT_EQ(icon(), "microphone.slash.fill");
    EXPECT_EQ(audit.silentChanges(), "");
    bar.recorder().setCapturesAudio(true);

    // Access refused: the request is answered with no, without an alert and without a change.
    bar.rig.authorization->current = platform::AuthorizationStatus::denied;
    bar.recorder().microphone().refreshAvailability();
    EXPECT_EQ(icon(), "microphone.slash.fill");
    EXPECT_EQ(audit.silentChanges(), "");
    bar.scene->microphoneClicked();
    ASSERT_TRUE(bar.rig.authorization->pending);
    // The pending access request is answered with no.
    bar.rig.authorization->pending(false);
    pumpFor(20);
    EXPECT_TRUE(bar.rig.ui->alerts.empty());
    EXPECT_TRUE(bar.recorder().isMicrophoneMuted());
    EXPECT_EQ(icon(), "microphone.slash.fill");
    EXPECT_EQ(audit.silentChanges(), "");
}

TEST(RecordingBarSceneTest, AReminderOpensAfreshForEachNewCountOnly) {
    Bar bar;
    // Reported silence opens the reminder.
    bar.recorder().silence().update(true);
    ASSERT_TRUE(pumpUntil([&] { return bar.has("open InactivityReminderWindow"); }));
    // Stopping the microphone resets the reminder token to 0, so the next silence counts as new.
    bar.recorder().microphone().stop(false);  // the count goes back to 0
    ASSERT_EQ(bar.recorder().inactivityReminderToken(), 0);
    bar.recorder().silence().update(true);
    ASSERT_TRUE(pumpUntil([&] { return bar.router.events.size() == 4; }));
    // The extra wait shows no fifth event follows the four.
    pumpFor(100);
    EXPECT_EQ(bar.router.events,
              (std::vector<std::string>{
                  "dismiss InactivityReminderWindow", "open InactivityReminderWindow",
                  "dismiss InactivityReminderWindow", "open InactivityReminderWindow"}));
}

TEST(RecordingBarSceneTest, TheBarSlidesInAtTheBottomCentre) {
    // y-down: the bottom edge 50 above the visible frame's bottom; a frame narrower than the bar
    // ends it at the right edge; one too short puts it at the top.
    EXPECT_EQ(session::recordingBarFrame({0, 0, 1920, 1080}),
              (platform::Rect{782.5, 978, 355, 52}));
    // A 300-wide frame at x 100 is narrower than the bar, so it ends at the frame's right edge:
    // 100 + 300 − 355 = 45.
    EXPECT_EQ(session::recordingBarFrame({100, 0, 300, 800}), (platform::Rect{45, 698, 355, 52}));
    // 500 + 80 − 50 − 52 = 478 lies above the frame's top, so y is the top, 500.
    EXPECT_EQ(session::recordingBarFrame({0, 500, 800, 80}), (platform::Rect{222.5, 500, 355, 52}));

    Bar bar;
    bar.openWindows();
    QQuickWindow& window = *bar.windows[0];
    const auto visible = desktop::mainScreenVisibleFrame();
    ASSERT_TRUE(visible);
    const platform::Rect target = session::recordingBarFrame(*visible);
    // The window starts transparent, 20 below the visible frame's bottom, and slides to the target
    // while fading in.
    bar.scene->placeRecordingBarWindow();
    EXPECT_EQ(window.opacity(), 0.0);
    EXPECT_EQ(desktop::windowFrame(window).y, visible->y + visible->height + 20);
    EXPECT_TRUE(pumpUntil([&] {
        const auto frame = desktop::windowFrame(window);
        // x is matched to within half a point because the target may be fractional, as 782.5 is.
        return std::abs(frame.x - target.x) <= 0.5 && frame.y == target.y &&
               window.opacity() == 1.0;
    }));
}

TEST(RecordingBarSceneTest, TheViewNamesItsWindowAndLeavesNoOtherBar) {
    QQmlEngine engine;
    prepareSessionEngine(engine);
    QStringList warnings;
    QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError>& errors) {
        for (const auto& error : errors) {
            warnings.append(error.toString());
        }
    });
    // A window shown under the bar's name beforehand; creating the view must leave it hidden.
    QWindow stale;
    stale.setObjectName("RecordingBarWindow");
    stale.show();
    Bar bar;
    QQmlComponent component(
        &engine, QUrl(QStringLiteral("qrc:/qt/qml/Korvane/Session/qml/RecordingBarGroup.qml")));
    std::unique_ptr<QObject> made(component.createWithInitialProperties(
        {{"model", QVariant::fromValue<QObject*>(bar.scene.get())}}));
    auto* window = qobject_cast<QQuickWindow*>(made.get());
    ASSERT_TRUE(window) << component.errorString().toStdString();
    EXPECT_EQ(window->title(), "RecordingBarWindow");
    EXPECT_EQ(window->objectName(), "RecordingBarWindow");
    EXPECT_EQ(window->size(), QSize(355, 52));
    EXPECT_FALSE(stale.isVisible());
    EXPECT_EQ(findItem(window->contentItem(), "elapsedTime")->property("text").toString(), "00:00");
    // Creating the view produced no QML warnings.
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}
