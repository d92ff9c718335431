/*
 * Ties together the content picker, the screen stream, the border overlay and the output file's
 * path for one recording. The picker's answer goes through applyPickerFilter, which stores the
 * filter in m_filter and reports the choice on the main thread. start() builds the stream's
 * configuration from that filter, so it relies on a filter having been chosen first. A successful
 * start stores the stream in m_stream, which stop() needs. The border follows the selected content
 * by polling its bounds.
 */
#include "CaptureSession.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QUuid>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recording {

void StreamOutput::didOutputSampleBuffer(const platform::VideoSample& sample,
                                         platform::StreamOutputType type) const {
    // Only screen samples reach the handler; any other output type, or a missing handler, drops
    // the sample.
    if (type == platform::StreamOutputType::screen && videoSampleHandler) {
        videoSampleHandler(sample);
    }
}

std::shared_ptr<CaptureSession> CaptureSession::create(Platform platform, Events events) {
    // The session is always owned by a shared_ptr, which weak_from_this in start, presentPicker
    // and the border timer depends on.
    return std::shared_ptr<CaptureSession>(
        new CaptureSession(std::move(platform), std::move(events)));
}

CaptureSession::CaptureSession(Platform platform, Events events)
    : m_platform(std::move(platform)), m_events(std::move(events)) {}

// --- the file ---

int CaptureSession::evenCaptureSize(double points, double scale) {
    // The result is even and at least 2, as the stream configuration requires. For example, 100.3
    // points at scale 2 gives 200.6, rounds to 201 and drops to 200; 0.4 points at scale 1 is
    // raised to 1, rounds to 1, drops to 0 and becomes 2.
    const double scaled = std::max(points * scale, 1.0);
    auto size = static_cast<long long>(std::round(scaled));
    size -= size % 2;
    return size < 3 ? 2 : static_cast<int>(size);
}

std::expected<std::string, std::string> CaptureSession::makeOutputURL() const {
    QString folder = QString::fromStdString(m_platform.recordingsFolder);
    // An empty recordingsFolder falls back to a Korvane folder in the generic data location.
    if (folder.isEmpty()) {
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        if (data.isEmpty()) {
            return std::unexpected(std::string("No data directory for recordings"));
        }
        folder = data + QStringLiteral("/Korvane");
    }
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) {
        return std::unexpected("The folder \u201c" + folder.toStdString() +
                               "\u201d couldn\u2019t be created.");
    }
    // Recordings show the trader's screen: the folder is the user's alone, whatever the umask.
    const std::string folderPath = folder.toStdString();
    ::chmod(folderPath.c_str(), 0700);
    const QString date =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    // Eight uppercase characters of a fresh UUID keep apart two recordings started within the same
    // second.
    const QString unique = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper();
    const std::string path = (folder + QStringLiteral("/Korvane_") + date + QStringLiteral("_") +
                              unique + QStringLiteral(".mp4"))
                                 .toStdString();
    // A folder that takes no file fails the start now, not at the first frame of a recording
    // that would then run on with nothing written.
    const int probe = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL makes the probe fail on an existing file. The probe is closed and unlinked at once,
    // so the returned path names a file that does not exist yet.
    if (probe < 0) {
        // The message gives the file's name, the folder and the errno text.
        return std::unexpected("The file \u201c" + std::filesystem::path(path).filename().string() +
                               "\u201d couldn\u2019t be saved in the folder \u201c" + folderPath +
                               "\u201d: " + std::strerror(errno));
    }
    ::close(probe);
    ::unlink(path.c_str());
    return path;
}

// --- the stream ---

platform::StreamConfiguration CaptureSession::configurationFor(const Options& options) const {
    platform::StreamConfiguration configuration;
    configuration.showsCursor = options.showsCursor;
    // Audio is not taken from the screen stream.
    configuration.capturesAudio = false;
    // Content of another shape than the frames (a window resized, a display whose mode changed)
    // is fitted onto black, as the writer letter-boxes a frame of another size.
    configuration.backgroundColor = 0xFF000000;
    // One frame per interval: 30 frames per second gives 1/30 s.
    configuration.minimumFrameInterval = platform::MediaTime(1, options.framesPerSecond);
    // Content points times scale: a 1440-point-wide window at scale 2 gives 2880 pixels.
    configuration.width = evenCaptureSize(m_filter->contentRect.width, options.scale);
    configuration.height = evenCaptureSize(m_filter->contentRect.height, options.scale);
    configuration.scalesToFit = true;
    return configuration;
}

void CaptureSession::start(const Options& options,
                           std::function<void(const platform::VideoSample&)> samples,
                           platform::SerialQueue& queue, std::function<void()> ready,
                           Completion completion) {
    std::shared_ptr<platform::CaptureStream> stream =
        m_platform.streamFactory ? m_platform.streamFactory(*m_filter, configurationFor(options))
                                 : nullptr;
    // Both a missing factory and a null stream are reported through the completion, before
    // anything is started.
    if (!stream) {
        completion(
            platform::CaptureError{"ScreenRecorder", -11, "Screen capture is not available"});
        return;
    }
    // The stream calls the output on the given queue; the output only holds its target weakly.
    auto output = std::make_shared<StreamOutput>();
    output->videoSampleHandler = std::move(samples);
    // A returned error ends start here: the completion hears it, and ready() is not called.
    if (auto error = stream->addStreamOutput(
            platform::StreamOutputType::screen,
            [output](const platform::VideoSample& sample, platform::StreamOutputType type) {
                output->didOutputSampleBuffer(sample, type);
            },
            queue)) {
        completion(*error);
        return;
    }
    // Copied only after the output was accepted.
    m_output.videoSampleHandler = output->videoSampleHandler;
    std::weak_ptr<CaptureSession> weak = weak_from_this();
    // The raw pointer is used only as the argument to isCurrent, and the report goes to the main
    // queue. It reaches endedByItself only when the session still exists and isCurrent accepts
    // this stream.
    stream->setDidStopWithError([weak, raw = stream.get()](const platform::CaptureError& error) {
        platform::MainQueue::post([weak, raw, text = error.localizedDescription] {
            auto self = weak.lock();
            if (self && self->isCurrent(raw) && self->m_events.endedByItself) {
                self->m_events.endedByItself(text);
            }
        });
    });
    // ready() runs after the output and the stop handler are in place, and before capture starts.
    ready();
    // The lambda holds the stream, keeping it alive until the answer. Only a success stores it in
    // m_stream, on the main thread; after a failure it is released with the lambda.
    stream->startCapture([weak, stream, completion](std::optional<platform::CaptureError> error) {
        platform::MainQueue::post([weak, stream, completion, error] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            if (!error) {
                self->m_stream = stream;
            }
            completion(error);
        });
    });
}

bool CaptureSession::stop(std::function<void(std::optional<platform::CaptureError>)> completion) {
    // Without a started stream, stop returns false and never calls the completion.
    if (!m_stream) {
        return false;
    }
    // The stream's answer is moved onto the main queue.
    m_stream->stopCapture([completion](std::optional<platform::CaptureError> error) {
        platform::MainQueue::post([completion, error] { completion(error); });
    });
    return true;
}

// --- the content choice ---

void CaptureSession::presentPicker(bool displayOnly) {
    if (!m_platform.picker) {
        // The session's own observer method handles the failure, which only logs it.
        contentSharingPickerStartDidFail({"ScreenRecorder", -12, "No content picker"});
        return;
    }
    platform::ContentSharingPicker::Configuration configuration;
    configuration.allowedPickerModes = displayOnly
                                           ? platform::ContentSharingPicker::Mode::singleDisplay
                                           : platform::ContentSharingPicker::Mode::singleWindow;
    configuration.allowsChangingSelectedContent = false;
    m_platform.picker->setConfiguration(configuration);
    // The picker holds the session weakly, so it does not keep the session alive.
    m_platform.picker->addObserver(weak_from_this());
    // Cleared for this presentation, so its updates apply until dismissPicker sets it again.
    m_pickerDismissed = false;
    m_platform.picker->setActive(true);
    m_platform.picker->present();
}

void CaptureSession::dismissPicker() {
    m_pickerDismissed = true;
    if (m_platform.picker) {
        m_platform.picker->setActive(false);
    }
}

void CaptureSession::contentSharingPickerDidCancel() {
    if (m_platform.picker) {
        m_platform.picker->setActive(false);
    }
}

void CaptureSession::contentSharingPickerDidUpdate(const platform::ContentFilter& filter) {
    // An update that arrives after dismissPicker is ignored.
    if (m_pickerDismissed) {
        return;
    }
    applyPickerFilter(filter);
}

void CaptureSession::contentSharingPickerStartDidFail(const platform::CaptureError& error) {
    platform::logLine("Picker failed: " + error.localizedDescription);
}

void CaptureSession::applyPickerFilter(const platform::ContentFilter& filter) {
    if (m_platform.picker) {
        m_platform.picker->setActive(false);
    }
    m_filter = filter;
    SelectedContentInfo info;
    // A window takes precedence over a display, and only the first of each list is used. A filter
    // with neither leaves info default-constructed.
    if (!filter.includedWindows.empty()) {
        const auto& window = filter.includedWindows.front();
        info.kind = SelectedContentInfo::Kind::window;
        info.name = window.title;
        info.bundleIdentifier = window.applicationID;
        info.windowID = window.windowID;
    } else if (!filter.includedDisplays.empty()) {
        info.kind = SelectedContentInfo::Kind::display;
        info.displayID = filter.includedDisplays.front().displayID;
    }
    // On the main thread the choice is reported at once. From another thread it is posted, and
    // dropped if the session is gone by then.
    if (platform::MainQueue::isMainThread()) {
        m_events.contentChosen(info);
        return;
    }
    platform::MainQueue::post([weak = weak_from_this(), info] {
        if (auto self = weak.lock()) {
            self->m_events.contentChosen(info);
        }
    });
}

// --- the border ---

void CaptureSession::showBorder() {
    // Showing twice keeps the first border.
    if (m_border) {
        return;
    }
    const auto rect = borderFrame();
    // No selected content, no window server or no factory means no border.
    if (!rect || !m_platform.borderFactory) {
        return;
    }
    m_border = m_platform.borderFactory(*rect, platform::BorderStyle{});
    if (!m_border) {
        return;
    }
    m_border->orderFront();
    // Polling every 200 ms makes the border follow moves and resizes; the weak capture lets the
    // session end while the timer exists.
    m_borderTimer = std::make_unique<QTimer>();
    m_borderTimer->setInterval(200);
    QObject::connect(m_borderTimer.get(), &QTimer::timeout, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->updateBorderFrame();
        }
    });
    m_borderTimer->start();
}

void CaptureSession::hideBorder() {
    // Polling stops before the border is removed.
    m_borderTimer.reset();
    if (m_border) {
        m_border->orderOut();
        m_border.reset();
    }
}

void CaptureSession::updateBorderFrame() {
    if (!m_border) {
        return;
    }
    // A window that is gone leaves the border where it was.
    if (const auto rect = borderFrame(); rect && *rect != m_border->frame()) {
        // setFrame is called only when the bounds changed.
        m_border->setFrame(*rect);
    }
}

std::optional<platform::Rect> CaptureSession::borderFrame() const {
    // The selection comes from the events callback, not from m_filter.
    const auto content = m_events.selectedContent ? m_events.selectedContent() : std::nullopt;
    if (!content || !m_platform.windowServer) {
        return std::nullopt;
    }
    // Only a window with an ID or a display with an ID yields bounds; any other combination gives
    // none.
    if (content->kind == SelectedContentInfo::Kind::window && content->windowID) {
        return windowBoundsInScreenCoordinates(*content->windowID);
    }
    if (content->kind == SelectedContentInfo::Kind::display && content->displayID) {
        // The desktop's coordinates are the screen's: no flip is needed.
        return m_platform.windowServer->displayBounds(*content->displayID);
    }
    return std::nullopt;
}

std::optional<platform::Rect> CaptureSession::windowBoundsInScreenCoordinates(
    std::uint32_t windowID) const {
    if (!m_platform.windowServer) {
        return std::nullopt;
    }
    return m_platform.windowServer->windowBounds(windowID);
}

}  // namespace recording
