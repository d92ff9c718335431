/*
 * Creates, tracks and tears down the application's top-level QML windows, one per registered scene
 * identifier. A registration maps an identifier to a component source and options. openWindow
 * compiles that component once, caches it, instantiates it with an optional model object, applies
 * window flags and level, records it in m_scenes and watches it for close and activation.
 * Dismissal, whether through dismissWindow or the user's close button, posts a will-close
 * notification, drops the entry, marks the window dismissed and schedules its deletion. Every
 * query method reads m_scenes, so a window counts as ours only while it has an entry there.
 */
#include "SceneManager.h"

#include "desktop/Notifications.h"
#include "desktop/WindowControl.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSurfaceFormat>

#include <algorithm>

namespace app {

namespace {
// Set on a window by letGo and read by isDismissed, so other code can tell a window waiting for
// deleteLater from a live one.
constexpr const char* kDismissedProperty = "korvaneDismissed";
}

// False for null and for any object that never went through letGo, because an unset property
// converts to false.
bool SceneManager::isDismissed(const QObject* window) {
    return window && window->property(kDismissedProperty).toBool();
}

SceneManager::SceneManager(QQmlEngine& engine, QObject* parent)
    : QObject(parent), m_engine(engine) {}

// Windows still tracked at teardown are deleted directly, before the components they were made
// from. An entry whose window is already gone holds a null QPointer, and deleting null does
// nothing.
SceneManager::~SceneManager() {
    for (const Scene& scene : std::as_const(m_scenes)) {
        delete scene.window.data();
    }
    qDeleteAll(m_components);
}

const QStringList& SceneManager::sceneIdentifiers() {
    static const QStringList identifiers{
        QStringLiteral("LaunchViewGroup"),
        QStringLiteral("LoginWindowGroup"),
        QStringLiteral("KVWindowGroup"),
        QStringLiteral("SourcePickerWindow"),
        QStringLiteral("MicrophoneWindow"),
        QStringLiteral("Countdown"),
        QStringLiteral("InactivityReminderWindow"),
        QStringLiteral("RecordingBarGroup"),
        QStringLiteral("CollectingInformationGroup"),
    };
    return identifiers;
}

// The identifier is copied before the registration is moved into the hash. Dropping the cached
// component makes the next create compile the new registration's source instead of reusing the old
// one.
void SceneManager::registerScene(desktop::SceneRegistration registration) {
    const QString identifier = registration.identifier;
    delete m_components.take(identifier);
    m_registrations.insert(identifier, std::move(registration));
}

bool SceneManager::isRegistered(const QString& identifier) const {
    return m_registrations.contains(identifier);
}

// Caches by identifier, so each component is compiled at most once. A failed compile is logged and
// deleted but not cached, so a later open tries again.
QQmlComponent* SceneManager::component(const desktop::SceneRegistration& registration) {
    if (auto* cached = m_components.value(registration.identifier)) {
        return cached;
    }
    auto* made =
        new QQmlComponent(&m_engine, registration.component, QQmlComponent::PreferSynchronous);
    if (made->isError()) {
        qWarning("Scene %s did not load: %s", qPrintable(registration.identifier),
                 qPrintable(made->errorString()));
        delete made;
        return nullptr;
    }
    m_components.insert(registration.identifier, made);
    return made;
}

// The model goes in as the initial "model" property, so bindings see it from the start. Both
// objects get C++ ownership, which keeps the QML collector from deleting them. Because the model
// is reparented to the window, deleting the window in letGo or the destructor deletes the model
// too. If the root object is not a QQuickWindow, both it and the model are deleted and null is
// returned.
QQuickWindow* SceneManager::create(const desktop::SceneRegistration& registration) {
    QQmlComponent* scene = component(registration);
    if (!scene) {
        return nullptr;
    }
    QObject* model = registration.makeModel ? registration.makeModel() : nullptr;
    QVariantMap properties;
    if (model) {
        QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
        properties.insert(QStringLiteral("model"), QVariant::fromValue(model));
    }
    QObject* object = scene->createWithInitialProperties(properties, m_engine.rootContext());
    auto* made = qobject_cast<QQuickWindow*>(object);
    if (!made) {
        qWarning("Scene %s is not a window: %s", qPrintable(registration.identifier),
                 qPrintable(scene->errorString()));
        delete object;
        delete model;
        return nullptr;
    }
    QQmlEngine::setObjectOwnership(made, QQmlEngine::CppOwnership);
    if (model) {
        // The window's logic lives exactly as long as its window.
        model->setParent(made);
    }
    return made;
}

// An identifier that is already open never gets a second window. The existing one is unminimized,
// shown and raised, and activated only for focus-taking scenes.
bool SceneManager::openWindow(const QString& identifier) {
    const auto registration = m_registrations.constFind(identifier);
    if (registration == m_registrations.cend()) {
        qWarning("No scene named %s", qPrintable(identifier));
        return false;
    }
    if (QQuickWindow* open = window(identifier)) {
        // To the front means in sight: a window the user minimized comes back.
        open->setWindowStates(open->windowStates() & ~Qt::WindowMinimized);
        open->show();
        open->raise();
        if (registration->takesFocus) {
            open->requestActivate();
        }
        return true;
    }
    QQuickWindow* made = create(*registration);
    if (!made) {
        return false;
    }
    // Modifiers are applied before show, because the surface format must be set before the native
    // window is created.
    applyModifiers(*registration, *made);
    // Recording the window comes before show, so identifierOf already finds it when the first
    // activation or close arrives.
    m_scenes.append({identifier, made});

    // The user's close button takes the window away for good, as dismissing it does.
    made->installEventFilter(this);
    // Feeds mainWindow. letGo removes this connection through disconnect(this).
    connect(made, &QWindow::activeChanged, this, [this, made] {
        if (made->isActive()) {
            m_lastActive = made;
        }
    });
    made->show();
    if (registration->takesFocus) {
        made->requestActivate();
    }
    emit windowOpened(identifier);

    // Like a view's appearance: after the window is shown, never from inside the call that opened
    // it, so what a window does on appearing (open or dismiss others) cannot reenter this one.
    QPointer<QQuickWindow> shown(made);
    platform::MainQueue::post([shown] {
        // The lookup by signature skips scenes that declare no appeared() signal. The QPointer
        // covers a window that was dismissed before the queued call runs.
        if (shown && shown->metaObject()->indexOfSignal("appeared()") >= 0) {
            QMetaObject::invokeMethod(shown, "appeared");
        }
    });
    return true;
}

// Untitled scenes get no focus unless takesFocus is set, an alpha buffer when their color has any
// transparency, and their registration's level. Titled scenes ignore registration.level and are
// fixed in size.
void SceneManager::applyModifiers(const desktop::SceneRegistration& registration,
                                  QQuickWindow& window) {
    if (!registration.takesFocus) {
        window.setFlag(Qt::WindowDoesNotAcceptFocus, true);
    }
    if (!registration.titled) {
        desktop::setTitled(window, false);
        if (window.color().alpha() < 255) {
            // A clear window needs an alpha channel, or a compositor fills the corners of its
            // round card in black; without a compositor they stay dark either way.
            QSurfaceFormat format = window.format();
            format.setAlphaBufferSize(8);
            window.setFormat(format);
        }
        desktop::setWindowLevel(window, registration.level);
        return;
    }
    // The sign-in window: an ordinary titled window, exactly as large as its content.
    desktop::setTitled(window, true);
    desktop::setWindowLevel(window, desktop::WindowLevel::normal);
    // With both bounds equal, the window cannot be resized. Content that sized the window to
    // 400×300 pins both minimum and maximum at 400×300.
    const QSize size = window.size();
    window.setMinimumSize(size);
    window.setMaximumSize(size);
}

// target guards against observers of the notification. If one of them dismisses the window,
// window(identifier) no longer returns target and this call stops, so windowDismissed fires only
// once. letGo runs before hide, so the activation connection and the event filter are already gone
// when hide changes activation.
void SceneManager::dismissWindow(const QString& identifier) {
    QPointer<QQuickWindow> target = window(identifier);
    if (!target) {
        return;
    }
    platform::NotificationCenter::defaultCenter().post(
        QString::fromLatin1(desktop::notifications::windowWillClose),
        {{QStringLiteral("identifier"), identifier}});
    if (window(identifier) != target) {
        return;  // an observer dismissed it already
    }
    letGo(identifier);
    target->hide();
    emit windowDismissed(identifier);
}

// Reacts only to Close events of tracked windows. It never consumes the event, so the window's own
// close handling can still refuse it. The release is posted so that closedByUser can check whether
// the window actually went invisible.
bool SceneManager::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close) {
        const QString identifier = identifierOf(qobject_cast<QWindow*>(watched));
        if (!identifier.isEmpty()) {
            // Closing goes on as usual; the window is let go once it has.
            platform::MainQueue::post([self = QPointer<SceneManager>(this), identifier] {
                if (self) {
                    self->closedByUser(identifier);
                }
            });
        }
    }
    return QObject::eventFilter(watched, event);
}

// Runs after the close event has been handled. Unlike dismissWindow, it does not hide the window,
// because the close already did. It emits lastWindowClosed once the final tracked entry is gone.
void SceneManager::closedByUser(const QString& identifier) {
    QPointer<QQuickWindow> target = window(identifier);
    if (!target || target->isVisible()) {
        return;  // gone already, or the close was refused
    }
    platform::NotificationCenter::defaultCenter().post(
        QString::fromLatin1(desktop::notifications::windowWillClose),
        {{QStringLiteral("identifier"), identifier}});
    letGo(identifier);
    emit windowDismissed(identifier);
    if (m_scenes.isEmpty()) {
        emit lastWindowClosed();
    }
}

// Removes every m_scenes entry for the identifier and detaches the window from this manager. For
// an identifier with no window, it only filters m_scenes.
void SceneManager::letGo(const QString& identifier) {
    QPointer<QQuickWindow> target = window(identifier);
    m_scenes.removeIf([&](const Scene& scene) { return scene.identifier == identifier; });
    if (target) {
        target->setProperty(kDismissedProperty, true);
        target->disconnect(this);
        target->removeEventFilter(this);
        // Later: the window may be dismissing itself from one of its own handlers.
        target->deleteLater();
    }
}

// Scans in creation order and returns the first match. An entry whose window was deleted elsewhere
// yields null through its QPointer.
QQuickWindow* SceneManager::window(const QString& identifier) const {
    for (const Scene& scene : m_scenes) {
        if (scene.identifier == identifier) {
            return scene.window;
        }
    }
    return nullptr;
}

// Gives an empty string when no entry holds this window, and callers read empty as "not ours".
QString SceneManager::identifierOf(const QWindow* window) const {
    for (const Scene& scene : m_scenes) {
        if (scene.window == window) {
            return scene.identifier;
        }
    }
    return {};
}

// Skips entries whose QPointer has gone null, so the list holds only live windows, oldest first.
QList<QQuickWindow*> SceneManager::windows() const {
    QList<QQuickWindow*> list;
    for (const Scene& scene : m_scenes) {
        if (scene.window) {
            list.append(scene.window);
        }
    }
    return list;
}

// Under a plain QCoreApplication there is no focus window to ask about. The static_cast holds
// because m_scenes only ever records QQuickWindows.
QQuickWindow* SceneManager::keyWindow() const {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        return nullptr;
    }
    QWindow* focus = QGuiApplication::focusWindow();
    return identifierOf(focus).isEmpty() ? nullptr : static_cast<QQuickWindow*>(focus);
}

// m_lastActive is not cleared on deactivation. While another application has focus, this still
// returns our most recently active window, as long as it stays visible and tracked.
QQuickWindow* SceneManager::mainWindow() const {
    if (QQuickWindow* key = keyWindow()) {
        return key;
    }
    if (m_lastActive && m_lastActive->isVisible() && !identifierOf(m_lastActive).isEmpty()) {
        return m_lastActive;
    }
    return nullptr;
}

// Walks from newest to oldest. If A, B and C were created in that order and only A and B are
// visible, this returns B.
QQuickWindow* SceneManager::currentWindow() const {
    if (QQuickWindow* main = mainWindow()) {
        return main;
    }
    const auto list = windows();
    const auto shown = std::find_if(list.crbegin(), list.crend(),
                                    [](const QQuickWindow* window) { return window->isVisible(); });
    return shown == list.crend() ? nullptr : *shown;
}

// Gives the newest live window whether it is visible or not, and null when none is open.
QQuickWindow* SceneManager::lastWindow() const {
    const auto list = windows();
    return list.isEmpty() ? nullptr : list.back();
}

}  // namespace app
