#pragma once

#include <QObject>

#include "ScreenRecorder.h"

#include "platform/AssetWriter.h"

#include <array>
#include <chrono>
#include <csignal>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class QSocketNotifier;

namespace app {

// SIGTERM, SIGINT and SIGHUP (logout and shutdown, Ctrl+C, a closed terminal), heard on the main
// thread. The handler itself only writes the signal's number to pipes, the one thing that is
// safe there; a socket notifier on the main thread reads it and says `received`. SIGINT and
// SIGHUP that the process was started ignoring (nohup, a background job) stay ignored.
//
// The first quit signal also starts the quit's limit, kept by a thread of its own so that a main
// thread that hangs cannot hold it up. When `limit` passes, or the same signal comes again
// (whoever sent it would rather lose the end of the recording than wait), the recording's file
// is ended at once with what it holds (see keepRecordingThroughExit) and the process ends with
// a failure status. Only an ending that itself hangs (an index written to a dead network file
// system) is cut, by a later limit.
class QuitSignals : public QObject {
    Q_OBJECT

  public:
    // One at a time per process: the handlers write to this object's pipes.
    static std::expected<std::unique_ptr<QuitSignals>, std::string> install(
        std::chrono::milliseconds limit);
    // Gives the signals back the actions they had before; the limit no longer runs.
    ~QuitSignals() override;

  signals:
    void received(int signal);

  private:
    QuitSignals(std::array<int, 4> ends, std::chrono::milliseconds limit);
    void drain();
    void keepLimit();
    // The next signal number on the limit's pipe: 0 when told to stand down, nothing when
    // `within` passed first (none: wait for ever).
    std::optional<int> nextForLimit(std::optional<std::chrono::milliseconds> within);

    int m_readEnd;
    int m_writeEnd;
    int m_limitReadEnd;
    int m_limitWriteEnd;
    const std::chrono::milliseconds m_limit;
    QSocketNotifier* m_notifier;
    // What each signal did before, for the ones this object handles.
    std::array<std::optional<struct sigaction>, 3> m_previous;
    std::thread m_limitKeeper;
};

// Ends the file of the recording that runs at once, for a process that must end now; called on
// a thread of the quit's limit while the main thread may hang.
using RecordingFinisher = std::function<std::expected<platform::FinishedNow, std::string>()>;
// Any thread; replaces the one given before.
void setRecordingFinisher(RecordingFinisher finisher);

// However the process ends while recording, the file keeps what was recorded. At the quit's
// limit, its file is ended at once with what it holds. And when the process exits without the
// event loop ending (Qt's X11 connection breaks and it calls exit), the recording is finalized
// on the way out. Armed at the first recording: what the finalization uses exists by then, and
// so is still there when the exit handlers run. Main thread.
void keepRecordingThroughExit(const std::shared_ptr<recording::ScreenRecorder>& recorder);

}  // namespace app
