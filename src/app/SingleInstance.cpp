/*
 * Makes each launch either the single running instance for its user and display, or a messenger to
 * the instance that already runs. claim loops: it tries a non-blocking exclusive flock on
 * "<path>.lock", and once that is taken the constructor starts a QLocalServer on "<path>.socket".
 * While the lock is held elsewhere, claim connects to that socket, sends one request line and
 * reads one reply line. It retries every 100 ms while the holder answers that it is quitting, or
 * does not answer, until answerLimit runs out. The running instance answers each request through
 * the callback given to setAnswer, and keeps the lock's descriptor open for its whole life.
 */
#include "SingleInstance.h"

#include "platform/Log.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace app {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A launch writes kRequest followed by a newline, and the holder answers with one of the two
// replies followed by a newline.
constexpr char kRequest[] = "bring-forward";
constexpr char kBroughtForward[] = "ok";
constexpr char kQuitting[] = "quitting";
// Nothing a launch sends is longer; more without a line's end is not one of ours.
constexpr qint64 kLongestRequest = 64;

// ":0" and ":0.0" are the same display: the screen after the dot does not count.
QString displayKey(QString display) {
    // Only a dot after the last colon is searched for. ":0.0" gives colon 0 and dot 2 and is cut
    // to ":0", while "host:1.2" becomes "host:1". Without a colon nothing is cut.
    const qsizetype colon = display.lastIndexOf(QLatin1Char(':'));
    const qsizetype dot = display.indexOf(QLatin1Char('.'), colon + 1);
    if (colon >= 0 && dot > colon) {
        display.truncate(dot);
    }
    // The key must form part of a single file name, so ":0" ends as "_0".
    for (QChar& c : display) {
        if (!c.isLetterOrNumber() && c != QLatin1Char('-') && c != QLatin1Char('.')) {
            c = QLatin1Char('_');
        }
    }
    return display;
}

// unusable covers a failed open as well as any flock error other than EWOULDBLOCK. Its second
// value is errno.
enum class Lock { taken, heldElsewhere, unusable };

// The lock file names its holder, for the log of a launch that finds it held.
std::pair<Lock, int> takeLock(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    // O_CREAT makes the file on the first launch, readable only by its owner. O_CLOEXEC keeps the
    // descriptor, and with it the lock, out of child processes.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return {Lock::unusable, errno};
    }
    // With LOCK_NB, a held lock fails at once with EWOULDBLOCK instead of blocking. Only the taken
    // case returns the descriptor open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return {error == EWOULDBLOCK ? Lock::heldElsewhere : Lock::unusable, error};
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first means a shorter pid leaves none of the previous holder's digits behind. A
    // failed write is only logged, and the lock still counts as taken.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        platform::logLine("Korvane could not write its process number into " + name.toStdString());
    }
    return {Lock::taken, fd};
}

std::string holderOf(const QString& lockPath) {
    QFile file(lockPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return "unknown";
    }
    // readLine(32) reads at most 31 bytes of the first line. An unreadable or empty file gives
    // "unknown".
    const QByteArray pid = file.readLine(32).trimmed();
    return pid.isEmpty() ? "unknown" : pid.toStdString();
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // At least one: a wait of -1 would be a wait without end.
    return int(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
}

enum class Reply { broughtForward, quitting, none };

// Asks the Korvane that holds the lock to bring its window forward. No answer at all means it
// is not listening yet, or no longer.
Reply askToComeForward(const QString& socketPath, Clock::time_point deadline) {
    // Every wait uses what is left of claim's single deadline, so all passes together end within
    // answerLimit.
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(millisecondsUntil(deadline))) {
        return Reply::none;
    }
    socket.write(QByteArray(kRequest) + '\n');
    if (!socket.waitForBytesWritten(millisecondsUntil(deadline))) {
        return Reply::none;
    }
    // A reply can arrive in pieces, so this keeps waiting until a whole line is buffered.
    while (!socket.canReadLine()) {
        if (Clock::now() >= deadline || !socket.waitForReadyRead(millisecondsUntil(deadline))) {
            return Reply::none;
        }
    }
    const QByteArray reply = socket.readLine().trimmed();
    // Any complete line other than kBroughtForward counts as quitting, and claim keeps waiting on
    // that.
    return reply == kBroughtForward ? Reply::broughtForward : Reply::quitting;
}

}  // namespace

// Empty when Qt reports no runtime location, which claim turns into an unguarded start. An unset
// DISPLAY is keyed as "none".
QString SingleInstance::sessionPath() {
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) {
        return {};
    }
    return runtime + QStringLiteral("/korvane-") +
           displayKey(qEnvironmentVariable("DISPLAY", QStringLiteral("none")));
}

// Each pass retries the lock first, so a holder that exits frees it for the next pass. A
// brought-forward reply ends this launch with 0, and the deadline passing with the lock still held
// ends it with 1.
std::expected<std::unique_ptr<SingleInstance>, int> SingleInstance::claim(const QString& path) {
    if (path.isEmpty()) {
        return unguarded("no private runtime folder");
    }
    const QString lockPath = path + QStringLiteral(".lock");
    const auto deadline = Clock::now() + answerLimit;
    bool waited = false;
    for (;;) {
        const auto [lock, value] = takeLock(lockPath);
        if (lock == Lock::taken) {
            if (waited) {
                platform::logLine("The Korvane that was quitting has ended: this launch starts");
            }
            return std::unique_ptr<SingleInstance>(new SingleInstance(value, path));
        }
        if (lock == Lock::unusable) {
            return unguarded(lockPath.toStdString() + ": " + std::strerror(value));
        }
        const Reply reply = askToComeForward(path + QStringLiteral(".socket"), deadline);
        if (reply == Reply::broughtForward) {
            platform::logLine("Korvane already runs here (process " + holderOf(lockPath) +
                              "): it was asked to bring its window forward, and this launch ends");
            return std::unexpected(0);
        }
        if (Clock::now() >= deadline) {
            platform::logLine("Korvane already runs here (process " + holderOf(lockPath) +
                              ") but does not answer: this launch ends without starting another");
            return std::unexpected(1);
        }
        // Stays true after any quitting reply, and only changes the log line once the lock is
        // taken.
        waited = waited || reply == Reply::quitting;
        std::this_thread::sleep_for(100ms);
    }
}

std::unique_ptr<SingleInstance> SingleInstance::unguarded(const std::string& reason) {
    // Better a second Korvane than none: the check is a safeguard, not a condition to start.
    platform::logLine("Korvane cannot tell whether it already runs here (" + reason +
                      "); starting anyway");
    // A descriptor of -1 with an empty path means there is no lock to close, and the constructor
    // starts no server.
    return std::unique_ptr<SingleInstance>(new SingleInstance(-1, {}));
}

SingleInstance::SingleInstance(int lock, const QString& path) : m_lock(lock), m_path(path) {
    if (m_lock >= 0) {
        listen();
    }
}

// Closing the descriptor releases the flock, so the next launch can take it.
SingleInstance::~SingleInstance() {
    if (m_server) {
        m_server->close();
    }
    if (m_lock >= 0) {
        ::close(m_lock);
    }
}

void SingleInstance::setAnswer(std::function<bool()> bringForward) {
    m_bringForward = std::move(bringForward);
}

void SingleInstance::listen() {
    const QString socketPath = m_path + QStringLiteral(".socket");
    // Holding the lock, any socket there is one a killed Korvane left behind.
    QLocalServer::removeServer(socketPath);
    m_server = new QLocalServer(this);
    if (!m_server->listen(socketPath)) {
        platform::logLine("Another launch of Korvane will not reach this one: " +
                          m_server->errorString().toStdString());
        return;
    }
    // One signal may cover several pending sockets, so each one is taken until none remain.
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            answer(socket);
        }
    });
    // Quitting, the event loop no longer answers: a launch from now on waits for the lock.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, m_server,
            &QLocalServer::close);
}

void SingleInstance::answer(QLocalSocket* socket) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // A partial line waits for more data, but a connection with more than kLongestRequest
        // bytes and no line end is dropped.
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > kLongestRequest) {
                socket->abort();
            }
            return;
        }
        if (socket->readLine().trimmed() != kRequest) {
            socket->abort();
            return;
        }
        // With no callback set, every request is answered as brought forward.
        const bool forward = !m_bringForward || m_bringForward();
        socket->write(QByteArray(forward ? kBroughtForward : kQuitting) + '\n');
        socket->disconnectFromServer();
    });
}

}  // namespace app
