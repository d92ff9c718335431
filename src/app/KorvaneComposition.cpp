/*
 * Holds the app's shared services. Each sign-in repository request builds a new gateway on the web
 * API. The screen recorder is built once, on first request, with its own gateway, chunk uploader
 * and video repository on the recording API. All gateways share the one HTTP client and
 * reachability.
 */
#include "KorvaneComposition.h"

#include "SystemQuit.h"

#include "VideoChunkUploadRepository.h"
#include "VideoRepository.h"

namespace app {

KorvaneComposition::KorvaneComposition(AppConfiguration configuration,
                                       std::shared_ptr<api::HttpClient> client,
                                       std::shared_ptr<platform::Reachability> reachability,
                                       EnvironmentFactory recorderEnvironment,
                                       platform::DefaultsStore& defaults)
    : m_configuration(std::move(configuration)),
      m_client(std::move(client)),
      m_reachability(std::move(reachability)),
      m_recorderEnvironment(std::move(recorderEnvironment)),
      m_defaults(defaults) {}

std::shared_ptr<api::SignInRepository> KorvaneComposition::makeSignInRepository() const {
    auto gateway = api::NetworkingGateway::create(m_client, m_configuration.webBaseURL + "/api/",
                                                  "", {std::make_shared<api::MainNetworkAdapter>()},
                                                  m_reachability);
    return std::make_shared<api::SignInRepository>(gateway);
}

std::shared_ptr<recording::ScreenRecorder> KorvaneComposition::screenRecorder() {
    // Later calls return the same recorder, so the environment factory runs only once.
    if (!m_screenRecorder) {
        auto gateway = api::NetworkingGateway::create(
            m_client, m_configuration.recordingApiBaseURL + "/api/v1/", "",
            {std::make_shared<api::MainNetworkAdapter>()}, m_reachability);
        auto uploader = std::make_shared<api::VideoChunkUploadRepository>(
            m_client, m_configuration.recordingApiBaseURL, m_defaults);
        auto repository = std::make_shared<api::VideoRepository>(gateway, uploader);
        m_screenRecorder = recording::ScreenRecorder::create(repository, m_recorderEnvironment());
        auto* recorder = m_screenRecorder.get();
        // The recorder is the connection's context, so the connection ends with it. The connection
        // fires on every change, and only a change into recording passes the recorder, owned by
        // m_screenRecorder through a shared_ptr, to keepRecordingThroughExit.
        QObject::connect(recorder, &recording::ScreenRecorder::isRecordingChanged, recorder,
                         [recorder] {
                             if (recorder->isRecording()) {
                                 keepRecordingThroughExit(recorder->shared_from_this());
                             }
                         });
    }
    return m_screenRecorder;
}

}  // namespace app
