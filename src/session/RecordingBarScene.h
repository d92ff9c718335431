#pragma once

// Qt first: Qt 6.4's moc cannot parse <compare> (pulled in by the platform headers) otherwise.
#include <QtQml/qqmlregistration.h>
#include <QAbstractAnimation>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QScreen>
#include <QString>
#include <QTimer>

#include "ScreenRecorder.h"
#include "desktop/ObserverTokens.h"
#include "desktop/Router.h"
#include "platform/DefaultsStore.h"
#include "platform/ScreenContent.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace api {
class HttpClient;
}

namespace session {

// Where the bar sits on a visible frame (y-down): 355 x 52, centred, its bottom edge 50 above the
// frame's bottom, kept inside the frame (left edge, then right edge; bottom, then top).
platform::Rect recordingBarFrame(const platform::Rect& visibleFrame);

// Minutes and seconds, minutes not wrapped at the hour: 3600 s reads "60:00".
QString elapsedTimeText(int seconds);

// The microphone button's symbol: crossed out unless the recording actually hears the microphone.
QString microphoneIconName(const recording::ScreenRecorder& recorder);

// Closes every recording bar window there is, stale ones of earlier sessions included, and the
// inactivity reminder that floats with them. Needs nothing of the bar itself, so it can run after
// the bar's scene is gone.
void closeRecordingBarWindows(desktop::Router& router);

// RecordingBarScene: the floating bar of a running session. On its first appearance it asks the
// recording API for the server's time and then starts the recording; it shows the elapsed time
// and stops, mutes, deletes or repeats the recording.
class RecordingBarScene : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(QString elapsedTimeText READ elapsedTimeText NOTIFY elapsedSecondsChanged)
    Q_PROPERTY(QString microphoneIconName READ microphoneIconName NOTIFY microphoneIconNameChanged)
    Q_PROPERTY(Qt::CursorShape cursorShape READ cursorShape NOTIFY cursorShapeChanged)

  public:
    static constexpr double barWidth = 355;
    static constexpr double barHeight = 52;
    // What the elapsed time is measured by; the steady clock unless a test passes its own.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    RecordingBarScene(desktop::Router& router, std::shared_ptr<recording::ScreenRecorder> recorder,
                      platform::DefaultsStore& defaults,
                      std::shared_ptr<api::HttpClient> httpClient, QString recordingApiBaseURL,
                      Clock clock = {}, QObject* parent = nullptr);
    ~RecordingBarScene() override;

    int elapsedSeconds() const { return m_elapsedSeconds; }
    QString elapsedTimeText() const { return session::elapsedTimeText(m_elapsedSeconds); }
    QString microphoneIconName() const { return m_microphoneIconName; }
    Qt::CursorShape cursorShape() const { return m_cursorShape; }
    bool isTimerRunning() const { return m_timer.isActive(); }

    // Before the window is first shown: its name, and no other bar window left beside it.
    Q_INVOKABLE void configureWindow(QQuickWindow* window);
    // The first showing: window placement, then the server's time and the recording.
    Q_INVOKABLE void onAppear();
    Q_INVOKABLE void onDisappear();

    Q_INVOKABLE void stopClicked();
    Q_INVOKABLE void microphoneClicked();
    Q_INVOKABLE void deleteClicked();
    Q_INVOKABLE void repeatClicked();
    // Entering and leaving a control alike.
    Q_INVOKABLE void hoverChanged();
    Q_INVOKABLE void dragWindow();

    void placeRecordingBarWindow();
    void reapplyBarWindowLevel();
    void showRecordingBarWindow();
    // The timer's tick, due at each whole second of recording: the time shown catches up with the
    // clock, so a tick that comes late counts every second that passed.
    void elapsedTick();

  signals:
    void elapsedSecondsChanged();
    void microphoneIconNameChanged();
    void cursorShapeChanged();

  private:
    QQuickWindow* barWindow() const;
    void observe();
    // Places the bar again, as at its first showing, whenever the main screen's frame changes or
    // another screen becomes the main one.
    void followMainScreen();
    void watchScreen(QScreen* screen);
    void beginRecordingSession();
    void serverTimeArrived(const std::optional<std::string>& time);
    void startWithoutServerTime();
    void closeAndLeave();
    void startElapsedTimer();
    void armElapsedTimer();
    void stopElapsedTimer();
    // The recording's own time so far: the spans it ran, its pauses left out.
    std::chrono::steady_clock::duration recordedTime() const;
    void recordingStateChanged();
    void pausedStateChanged();
    void errorStateChanged();
    void reminderTokenChanged();
    void updateMicrophoneIcon();
    void setElapsedSeconds(int seconds);
    void setCursorShape(Qt::CursorShape shape);
    // Runs the member on a later main-queue turn if this scene still exists.
    void post(void (RecordingBarScene::*member)());

    desktop::Router& m_router;
    std::shared_ptr<recording::ScreenRecorder> m_recorder;
    platform::DefaultsStore& m_defaults;
    std::shared_ptr<api::HttpClient> m_httpClient;
    QString m_recordingApiBaseURL;
    desktop::ObserverTokens m_observers;
    QTimer m_timer;
    Clock m_clock;
    // Recorded time up to the last pause, and since when it has run again (none while paused or
    // stopped).
    std::chrono::steady_clock::duration m_recordedBeforeRun{};
    std::optional<std::chrono::steady_clock::time_point> m_runningSince;
    QPointer<QAbstractAnimation> m_slideIn;
    // The slide-in, shortly after the first showing and after each change of the main screen;
    // a change comes as several signals (size, then visible frame), and is placed for once.
    QTimer m_placement;
    QPointer<QScreen> m_screen;
    int m_elapsedSeconds = 0;
    QString m_microphoneIconName;
    Qt::CursorShape m_cursorShape = Qt::ArrowCursor;
    bool m_didAppear = false;
    // Stopped, deleted or gone: nothing may start a recording or touch windows for this bar any
    // more.
    bool m_hasEnded = false;
    bool m_didDisappear = false;
    // A recording ran (or failed to start) and is over: Stop may close the bar.
    bool m_recordingOver = false;
    bool m_isRepeating = false;
};

}  // namespace session
