#include "SystemQuit.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace app {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::array<int, 3> kQuitSignals{SIGTERM, SIGINT, SIGHUP};
// What the encoders still hold goes into the file for at most this long when it is ended at once.
constexpr auto kFlushLimit = 500ms;
// An ending that takes longer hangs (the file's disk no longer answers): the process ends anyway.
constexpr auto kFinishLimit = 2s;
// With no recording left to end at the limit, the teardown under way gets this much more.
constexpr auto kTeardownGrace = 1s;

std::atomic<int> g_signalPipe{-1};
std::atomic<int> g_limitPipe{-1};
// The first quit signal heard since the handlers were installed; 0 before.
std::atomic<int> g_firstSignal{0};

// Async-signal-safe, and safe while other threads hang holding the log.
void say(std::string_view text) {
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

void tell(const std::atomic<int>& pipe, int signal) {
    const auto number = static_cast<unsigned char>(signal);
    // A full pipe already holds a quit request: losing this one changes nothing.
    [[maybe_unused]] const auto written = ::write(pipe.load(), &number, 1);
}

void onQuitSignal(int signal) {
    const int saved = errno;
    int first = 0;
    if (!g_firstSignal.compare_exchange_strong(first, signal)) {
        // A logout sends more than one kind at once (the terminal closes, the session ends):
        // only the same one again means "now".
        if (first == signal) {
            // The limit's thread ends the file and the process, and says how it went.
            tell(g_limitPipe, signal);
        } else {
            say("Korvane: another quit signal; still quitting (the same one again ends at "
                "once)\n");
        }
        errno = saved;
        return;
    }
    tell(g_signalPipe, signal);
    tell(g_limitPipe, signal);
    errno = saved;
}

void setHandler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

// Never destroyed: the limit's thread may still use it while the process exits.
struct FinisherSlot {
    std::mutex mutex;
    RecordingFinisher finisher;
};
FinisherSlot& finisherSlot() {
    static auto* slot = new FinisherSlot;
    return *slot;
}

using Finished = std::expected<platform::FinishedNow, std::string>;

// The finisher, on a thread of its own: nothing when it did not return within the limit.
std::optional<Finished> finishRecordingWithin(std::chrono::milliseconds limit) {
    RecordingFinisher finisher;
    {
        std::lock_guard lock(finisherSlot().mutex);
        finisher = finisherSlot().finisher;
    }
    if (!finisher) {
        return platform::FinishedNow{};
    }
    auto done = std::make_shared<std::promise<Finished>>();
    auto result = done->get_future();
    try {
        std::thread([finisher = std::move(finisher), done] {
            done->set_value(finisher());
        }).detach();
    } catch (const std::system_error& error) {
        return std::unexpected(std::string("no thread to finish it: ") + error.what());
    }
    if (result.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
    }
    return result.get();
}

// What became of the recording, in the words the terminal shows.
std::string fateOf(const std::optional<Finished>& finished) {
    if (!finished) {
        return "the recording's file could not be finished in time and may not play";
    }
    if (!*finished) {
        return "the recording's file could not be finished (" + finished->error() + ")";
    }
    if (!(*finished)->ended) {
        return "no recording was left to finish";
    }
    const auto dropped = (*finished)->droppedFrames;
    return "the recording is kept up to where the encoder had got" +
           (dropped > 0
                ? " (" + std::to_string(dropped) + " frames it had not taken in are left out)"
                : std::string());
}

// The weak pointer of the exit handler; only the main thread touches it.
std::weak_ptr<recording::ScreenRecorder> g_exitRecorder;

void finalizeAtExit() {
    // The recorder's main-thread state may only be touched from there; an exit called on
    // another thread leaves the file as it is.
    if (!platform::MainQueue::isMainThread()) {
        return;
    }
    auto recorder = g_exitRecorder.lock();
    if (!recorder || !recorder->isRecording()) {
        return;
    }
    platform::logLine("Exiting while recording: finishing the file");
    if (!recorder->finalizeBeforeExit(std::chrono::seconds(3))) {
        platform::logLine("The recording could not be finished before the exit: " +
                          fateOf(finishRecordingWithin(kFinishLimit)));
    }
}

}  // namespace

std::expected<std::unique_ptr<QuitSignals>, std::string> QuitSignals::install(
    std::chrono::milliseconds limit) {
    std::array<int, 4> ends{-1, -1, -1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0 ||
        ::pipe2(ends.data() + 2, O_CLOEXEC | O_NONBLOCK) != 0) {
        const std::string reason = std::strerror(errno);
        for (const int end : ends) {
            if (end >= 0) {
                ::close(end);
            }
        }
        return std::unexpected("No pipe for the quit signals: " + reason);
    }
    std::unique_ptr<QuitSignals> watcher(new QuitSignals(ends, limit));
    try {
        watcher->m_limitKeeper = std::thread([raw = watcher.get()] { raw->keepLimit(); });
    } catch (const std::system_error& error) {
        return std::unexpected(std::string("No thread for the quit's limit: ") + error.what());
    }
    g_signalPipe = watcher->m_writeEnd;
    g_limitPipe = watcher->m_limitWriteEnd;
    g_firstSignal = 0;
    for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
        struct sigaction previous {};
        ::sigaction(kQuitSignals[i], nullptr, &previous);
        // Started under nohup or as a background job, the process was told to outlive its
        // terminal and its Ctrl+C: that stands. SIGTERM is the system's own request.
        if (kQuitSignals[i] != SIGTERM && previous.sa_handler == SIG_IGN &&
            (previous.sa_flags & SA_SIGINFO) == 0) {
            continue;
        }
        watcher->m_previous[i] = previous;
        setHandler(kQuitSignals[i], &onQuitSignal);
    }
    return watcher;
}

QuitSignals::QuitSignals(std::array<int, 4> ends, std::chrono::milliseconds limit)
    : m_readEnd(ends[0]),
      m_writeEnd(ends[1]),
      m_limitReadEnd(ends[2]),
      m_limitWriteEnd(ends[3]),
      m_limit(limit),
      m_notifier(new QSocketNotifier(m_readEnd, QSocketNotifier::Read, this)) {
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::drain);
}

QuitSignals::~QuitSignals() {
    for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
        if (m_previous[i]) {
            ::sigaction(kQuitSignals[i], &*m_previous[i], nullptr);
        }
    }
    g_signalPipe = -1;
    g_limitPipe = -1;
    if (m_limitKeeper.joinable()) {
        // Stands the limit down, unless it is ending the process already.
        const unsigned char standDown = 0;
        [[maybe_unused]] const auto written = ::write(m_limitWriteEnd, &standDown, 1);
        m_limitKeeper.join();
    }
    delete m_notifier;
    for (const int end : {m_readEnd, m_writeEnd, m_limitReadEnd, m_limitWriteEnd}) {
        ::close(end);
    }
}

void QuitSignals::drain() {
    unsigned char number = 0;
    while (::read(m_readEnd, &number, 1) == 1) {
        platform::logLine(std::string("Quit asked by the system: ") + ::strsignal(number));
        emit received(number);
    }
}

void QuitSignals::keepLimit() {
    if (nextForLimit(std::nullopt).value_or(0) == 0) {
        return;
    }
    const auto again = nextForLimit(m_limit);
    if (again == 0) {
        return;
    }
    const auto finished = finishRecordingWithin(kFinishLimit);
    const bool nothingLeft = finished && *finished && !(*finished)->ended;
    // A quit that finished its recording in time may still be tearing down: a second more.
    if (!again && nothingLeft && nextForLimit(kTeardownGrace) == 0) {
        return;
    }
    say("Korvane: " + std::string(again ? "asked again to quit" : "the quit did not end in time") +
        ": " + fateOf(finished) + "; ending now\n");
    ::_exit(EXIT_FAILURE);
}

std::optional<int> QuitSignals::nextForLimit(std::optional<std::chrono::milliseconds> within) {
    const auto deadline = Clock::now() + within.value_or(0ms);
    for (;;) {
        unsigned char number = 0;
        if (::read(m_limitReadEnd, &number, 1) == 1) {
            return number;
        }
        int timeout = -1;
        if (within) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) {
                return std::nullopt;
            }
            timeout = static_cast<int>(left.count());
        }
        pollfd readable{m_limitReadEnd, POLLIN, 0};
        ::poll(&readable, 1, timeout);
    }
}

void setRecordingFinisher(RecordingFinisher finisher) {
    std::lock_guard lock(finisherSlot().mutex);
    finisherSlot().finisher = std::move(finisher);
}

void keepRecordingThroughExit(const std::shared_ptr<recording::ScreenRecorder>& recorder) {
    static const bool armed = std::atexit(&finalizeAtExit) == 0;
    if (armed) {
        g_exitRecorder = recorder;
    }
    setRecordingFinisher([pipeline = recorder->video().weak_from_this()]() -> Finished {
        if (auto video = pipeline.lock()) {
            return video->finishNow(kFlushLimit);
        }
        return platform::FinishedNow{};
    });
}

}  // namespace app
