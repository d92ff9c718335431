#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace app {

// One Korvane per user and display. Two over one settings store would each record and each
// overwrite the other's "currentVideoPath", so a recording whose upload failed could lose its
// key. The first launch holds a lock in the user's private runtime folder and listens on a local
// socket beside it; a later launch asks it to bring its current window forward and ends. The lock
// is the kernel's (flock): it goes with its process, so a Korvane that crashed or was killed
// never keeps the next one from starting, and the socket it left behind is taken over.
class SingleInstance : public QObject {
    Q_OBJECT

  public:
    // Where this user's Korvane on this display keeps its lock and socket (the two add ".lock"
    // and ".socket"); empty when the user has no private runtime folder.
    static QString sessionPath();

    // Main thread, after the application object is made and before any window. Either this
    // process is now the one Korvane, or (the error) another one runs here and this process
    // should end with the status given: 0 once the other brought its window forward, 1 when it
    // held its lock without answering for `answerLimit`. A Korvane that is quitting is waited
    // for, and this one then starts in its place.
    static std::expected<std::unique_ptr<SingleInstance>, int> claim(
        const QString& path = sessionPath());
    // Longer than a quit under way takes: a recording is finished within about five seconds.
    static constexpr std::chrono::seconds answerLimit{20};

    ~SingleInstance() override;

    // What a later launch's request does here: brings the current window forward and answers
    // true, or false while this Korvane is quitting.
    void setAnswer(std::function<bool()> bringForward);

  private:
    SingleInstance(int lock, const QString& path);
    static std::unique_ptr<SingleInstance> unguarded(const std::string& reason);
    void listen();
    void answer(QLocalSocket* socket);

    int m_lock;
    QString m_path;
    QLocalServer* m_server = nullptr;
    std::function<bool()> m_bringForward;
};

}  // namespace app
