/*
 * Builds the application's top object from a composition and a QML engine. The scene manager is
 * made from the engine and the router from the scenes and navigation. Subsystem scenes and pages
 * are registered before the app's own, and application state changes are posted as notifications.
 * start opens the launch scene, bringForward reopens the current one, and quitForSystem lets a
 * running recording finish before the router quits.
 */
#include "KorvaneApp.h"

#include "MainWindowScene.h"
#include "Scenes.h"

#include "SessionScenes.h"
#include "SetupScenes.h"

#include "desktop/Notifications.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include "ScreenRecorder.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQmlEngine>

#include <utility>

Q_IMPORT_QML_PLUGIN(Korvane_AppPlugin)
Q_IMPORT_QML_PLUGIN(Korvane_SetupPlugin)
Q_IMPORT_QML_PLUGIN(Korvane_SessionPlugin)

namespace app {

namespace {
const QString kModule = QStringLiteral("qrc:/qt/qml/Korvane/App/qml/");
const QString kScenes = kModule + QStringLiteral("scenes/");
const QString kViews = kModule + QStringLiteral("views/");
}  // namespace

// m_router is built from *m_scenes, so m_scenes must be declared before it in the class. The
// scenes are registered only after both exist because their factories use the router.
KorvaneApp::KorvaneApp(KorvaneComposition& composition, QQmlEngine& engine,
                       platform::DefaultsStore& defaults, QObject* parent)
    : QObject(parent),
      m_composition(composition),
      m_defaults(defaults),
      m_navigation(defaults),
      m_scenes(std::make_unique<SceneManager>(engine)),
      m_router(std::make_unique<AppRouter>(*m_scenes, m_navigation)) {
    prepareEngine(engine);
    // Subsystem pages go into m_pages first. registerOwnScenes then inserts the logout page, and
    // QHash::insert replaces an entry with the same key, so the app's own login page wins any
    // clash.
    registerSubsystemScenes();
    registerOwnScenes();
    postApplicationEvents();
}

KorvaneApp::~KorvaneApp() = default;

void KorvaneApp::prepareEngine(QQmlEngine& engine) {
    const QString modules = QStringLiteral("qrc:/qt/qml");
    // The check keeps repeated calls on the same engine from adding the import path twice.
    if (!engine.importPathList().contains(modules)) {
        engine.addImportPath(modules);
    }
}

void KorvaneApp::start() {
    m_scenes->openWindow(QStringLiteral("LaunchViewGroup"));
}

void KorvaneApp::quitForSystem() {
    // std::exchange sets the flag and returns its old value, so a second system quit returns here
    // and adds no second connection.
    if (std::exchange(m_quittingForSystem, true)) {
        return;
    }
    const auto recorder = m_composition.existingScreenRecorder();
    // With no recorder, or when endForQuit returns false, there is nothing to wait for and the
    // router quits now.
    if (!recorder || !recorder->endForQuit()) {
        m_router->quit();
        return;
    }
    // A finalization that does not end by the quit's limit is cut short by the signal's own
    // thread (QuitSignals), which ends the file with what it holds.
    connect(recorder.get(), &recording::ScreenRecorder::recordingFinalized, this,
            [this] { m_router->quit(); });
}

bool KorvaneApp::bringForward() {
    if (m_quittingForSystem) {
        return false;
    }
    const QString identifier = m_scenes->identifierOf(m_scenes->currentWindow());
    if (identifier.isEmpty()) {
        platform::logLine("Another launch of Korvane asked for its window; none is shown");
        // Returns true because no quit is under way, even though there is no window to bring
        // forward.
        return true;
    }
    m_scenes->openWindow(identifier);
    platform::logLine("Another launch of Korvane asked for its window: " +
                      identifier.toStdString() + " is brought forward");
    return true;
}

void KorvaneApp::registerOwnScenes() {
    SceneManager* scenes = m_scenes.get();
    desktop::Router* router = m_router.get();
    const QString webBaseURL = QString::fromStdString(m_composition.configuration().webBaseURL);
    // Shared by the logout page and the login window scene; each call builds a new LoginScene with
    // a fresh sign-in repository.
    auto makeLogin = [this, router, webBaseURL]() -> QObject* {
        return new LoginScene(m_composition.makeSignInRepository(), webBaseURL, *router,
                              m_defaults);
    };
    m_pages.insert(
        int(PagesEnum::logout),
        {int(PagesEnum::logout), QUrl(kViews + QStringLiteral("LoginView.qml")), makeLogin});

    m_scenes->registerScene(
        {QStringLiteral("LaunchViewGroup"), QUrl(kScenes + QStringLiteral("LaunchViewGroup.qml")),
         [this, router, scenes]() -> QObject* {
             return new LaunchScene(
                 m_composition.makeSignInRepository(), m_composition.reachability(), *router,
                 [scenes = QPointer<SceneManager>(scenes)] {
                     if (scenes) {
                         centerLaunchWindow(*scenes);
                     }
                 },
                 m_defaults);
         }});
    m_scenes->registerScene({QStringLiteral("LoginWindowGroup"),
                             QUrl(kScenes + QStringLiteral("LoginWindowGroup.qml")), makeLogin,
                             /*titled=*/true});
    m_scenes->registerScene(
        {QStringLiteral("KVWindowGroup"), QUrl(kScenes + QStringLiteral("KVWindowGroup.qml")),
         [this]() -> QObject* { return new MainWindowScene(m_navigation, m_pages); }});
}

void KorvaneApp::registerSubsystemScenes() {
    // Both contexts hand over a function rather than the recorder, so the recorder is built only
    // when a subsystem first calls it.
    setup::SetupContext setupContext{
        m_router.get(),
        [this] { return m_composition.screenRecorder(); },
        &m_defaults,
        QString::fromStdString(m_composition.configuration().webBaseURL),
    };
    for (auto& scene : setup::sceneRegistrations(setupContext)) {
        m_scenes->registerScene(std::move(scene));
    }
    for (auto& page : setup::pageRegistrations(setupContext)) {
        m_pages.insert(page.page, page);
    }
    session::SessionContext sessionContext{
        m_router.get(),
        [this] { return m_composition.screenRecorder(); },
        &m_defaults,
        QString::fromStdString(m_composition.configuration().webBaseURL),
        QString::fromStdString(m_composition.configuration().recordingApiBaseURL),
        m_composition.httpClient(),
    };
    for (auto& scene : session::sceneRegistrations(sessionContext)) {
        m_scenes->registerScene(std::move(scene));
    }
}

void KorvaneApp::postApplicationEvents() {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // Without a QGuiApplication no application notifications are posted.
    if (!application) {
        return;
    }
    connect(application, &QGuiApplication::applicationStateChanged, this,
            [](Qt::ApplicationState state) {
                // Only a change to active is posted; other states are ignored.
                if (state == Qt::ApplicationActive) {
                    platform::NotificationCenter::defaultCenter().post(
                        QString::fromLatin1(desktop::notifications::applicationDidBecomeActive));
                }
            });
    connect(application, &QCoreApplication::aboutToQuit, this, [] {
        platform::NotificationCenter::defaultCenter().post(
            QString::fromLatin1(desktop::notifications::applicationWillTerminate));
    });
}

}  // namespace app
