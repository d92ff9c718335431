/*
 * Fakes for the recorder's platform layer, and a Rig that wires them into a RecorderEnvironment.
 * Each fake keeps its state in a shared WriterLog or Shared struct that the Rig also holds, so a
 * test can read what the recorder did and set failures from outside. Mutexes guard that state
 * because the recorder, detached threads and queues touch it. A test constructs a Rig, calls
 * build(), then beginRecording(), and feeds frames and audio by hand. The Rig's destructor waits
 * until the recorder is gone.
 */
#include "RecorderFakes.h"

#include <QThread>

#include <thread>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace fakes {

// The settings are kept twice. m_video drives canAddVideoInput and the size from makePooledFrame,
// and the log copy lets a test check what the recorder asked for.
bool FakeAssetWriter::addVideoInput(const platform::VideoOutputSettings& s) {
    m_video = s;
    std::lock_guard lock(m_log->mutex);
    m_log->videoSettings.push_back(s);
    return true;
}

// The settings are ignored; only the number of audio inputs added is logged.
bool FakeAssetWriter::addAudioInput(const platform::AudioOutputSettings&) {
    m_audio = true;
    std::lock_guard lock(m_log->mutex);
    ++m_log->audioInputs;
    return true;
}

// With failStart set by the test, the status becomes failed, so error() returns a message and the
// recorder sees a refused writer.
bool FakeAssetWriter::startWriting() {
    if (m_log->failStart) {
        m_status = platform::AssetWriterStatus::failed;
        return false;
    }
    m_status = platform::AssetWriterStatus::writing;
    return true;
}

// Only the latest session start is kept; a later call overwrites it.
void FakeAssetWriter::startSession(platform::MediaTime t) {
    std::lock_guard lock(m_log->mutex);
    m_log->sessionStart = t;
}

std::optional<std::string> FakeAssetWriter::error() const {
    if (m_status == platform::AssetWriterStatus::failed) {
        return std::string("fake writer refused");
    }
    return std::nullopt;
}

// The size comes from the settings given to addVideoInput, so that call must come first.
std::shared_ptr<platform::EncoderFrame> FakeAssetWriter::makePooledFrame() {
    return std::make_shared<FakeEncoderFrame>(m_video->width, m_video->height);
}

namespace {
// Draws nothing: it stamps the source picture's size onto the target so appendVideo can log which
// size reached the encoder. The cast holds for frames made by makePooledFrame.
class FakeCompositor final : public platform::FrameCompositor {
  public:
    explicit FakeCompositor(std::shared_ptr<WriterLog> log) : m_log(std::move(log)) {}
    bool render(const platform::PixelBuffer& source, platform::EncoderFrame& target) override {
        auto& frame = static_cast<FakeEncoderFrame&>(target);
        frame.sourceWidth = source.width;
        frame.sourceHeight = source.height;
        // renders is atomic, so no lock is taken here.
        ++m_log->renders;
        return true;
    }

  private:
    std::shared_ptr<WriterLog> m_log;
};
}  // namespace

std::unique_ptr<platform::FrameCompositor> FakeAssetWriter::makeCompositor() {
    return std::make_unique<FakeCompositor>(m_log);
}

// Logs the size the compositor stamped, not the encoder frame's size; a frame never rendered logs
// 0x0.
bool FakeAssetWriter::appendVideo(std::shared_ptr<platform::EncoderFrame> frame,
                                  platform::MediaTime pts) {
    auto& f = static_cast<FakeEncoderFrame&>(*frame);
    std::lock_guard lock(m_log->mutex);
    m_log->frames.push_back({pts, f.sourceWidth, f.sourceHeight});
    return true;
}

bool FakeAssetWriter::appendAudio(const float* samples, int frameCount, platform::MediaTime pts) {
    std::lock_guard lock(m_log->mutex);
    // With keepsAllSamples off, at most one sample is kept but the full count is logged. For
    // example, 1024 frames give samples of size 1 and frames 1024, and 0 frames keep nothing.
    const int kept = m_log->keepsAllSamples ? frameCount : std::min(frameCount, 1);
    m_log->audio.push_back({pts, std::vector<float>(samples, samples + kept), frameCount});
    return true;
}

// The completion runs synchronously on the caller's thread, after the log lock is released, so it
// may read the log itself.
void FakeAssetWriter::finishWriting(std::function<void()> completion) {
    m_status = platform::AssetWriterStatus::completed;
    {
        std::lock_guard lock(m_log->mutex);
        m_log->finished = true;
    }
    completion();
}

void FakeAssetWriter::cancelWriting() {
    m_status = platform::AssetWriterStatus::cancelled;
    std::lock_guard lock(m_log->mutex);
    m_log->cancelled = true;
}

// Only a writer that is still writing moves to completed and reports ended. Failed, cancelled or
// already completed writers return an empty FinishedNow and leave the log untouched. The timeout
// is ignored.
std::expected<platform::FinishedNow, std::string> FakeAssetWriter::finishNow(
    std::chrono::milliseconds) {
    auto writing = platform::AssetWriterStatus::writing;
    if (!m_status.compare_exchange_strong(writing, platform::AssetWriterStatus::completed)) {
        return platform::FinishedNow{};
    }
    std::lock_guard lock(m_log->mutex);
    m_log->finished = true;
    return platform::FinishedNow{.ended = true};
}

// The bus argument is ignored; sendAudio reads the single tap from the shared state.
void FakeAudioEngine::installTap(int, TapBlock block) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->tap = std::move(block);
}

void FakeAudioEngine::removeTap() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->tap = nullptr;
}

// A start is counted even when it fails, and startError wins over the missing set. For example,
// with missing {"mic-2"} and the factory last called with "mic-2", start returns "source mic-2 not
// found" and running stays false.
std::expected<void, std::string> FakeAudioEngine::start() {
    std::lock_guard lock(m_shared->mutex);
    ++m_shared->starts;
    if (m_shared->startError) {
        return std::unexpected(*m_shared->startError);
    }
    if (m_shared->missing.contains(m_shared->lastDeviceId)) {
        return std::unexpected("source " + m_shared->lastDeviceId + " not found");
    }
    m_shared->running = true;
    m_shared->startedDeviceIds.push_back(m_shared->lastDeviceId);
    return {};
}

void FakeAudioEngine::setLossHandler(LossHandler handler) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->lost = std::move(handler);
}

// Only a running engine reports a loss, so a second call returns early. The handler is copied
// under the lock and called outside it, so it can call stop or isRunning without blocking on the
// mutex. join keeps the caller waiting until the handler has returned.
void FakeAudioEngine::loseDevice(Shared& shared) {
    LossHandler lost;
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.running) {
            return;
        }
        shared.running = false;
        lost = shared.lost;
    }
    if (lost) {
        std::thread([lost] { lost("the device went away"); }).join();
    }
}

void FakeAudioEngine::stop() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->running = false;
}

bool FakeAudioEngine::isRunning() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->running;
}

// Keeps the rest of the last source buffer between calls and pulls new input only once all of it
// has been handed out.
std::expected<void, std::string> PassThroughConverter::convert(platform::PcmBuffer& output,
                                                               const InputBlock& input) {
    output.frameLength = 0;
    // For example, a 1000-frame source with an output capacity of 512 gives 512 frames, then 488,
    // and the third call pulls new input.
    if (m_restAt == m_rest.size()) {
        const platform::PcmBuffer* source = nullptr;
        // No data or a null source returns success with zero frames.
        if (input(&source) != InputStatus::haveData || !source) {
            return {};
        }
        // seen counts pulled buffers. The one whose index equals zeroOutputFor is dropped, and the
        // next call pulls again because m_restAt still equals the size of m_rest. The default of
        // -1 never matches.
        if (seen++ == zeroOutputFor) {
            return {};
        }
        m_rest.assign(source->floatData(), source->floatData() + source->frameLength);
        m_restAt = 0;
    }
    // A buffer larger than the output comes out over several calls, as from a real converter.
    const auto frames = std::min<std::size_t>(m_rest.size() - m_restAt,
                                              static_cast<std::size_t>(output.frameCapacity));
    std::copy_n(m_rest.begin() + static_cast<std::ptrdiff_t>(m_restAt), frames, output.floatData());
    m_restAt += frames;
    output.frameLength = static_cast<int>(frames);
    return {};
}

// The default is the first listed device, or none when the list is empty.
std::optional<platform::CaptureDevice> FakeDeviceDiscovery::defaultDevice() const {
    std::lock_guard lock(mutex);
    if (list.empty()) {
        return std::nullopt;
    }
    return list.front();
}

// Only one handler is kept and the output type is ignored. The queue is stored by address, so it
// must outlive any delivery.
std::optional<platform::CaptureError> FakeCaptureStream::addStreamOutput(
    platform::StreamOutputType, SampleHandler handler, platform::SerialQueue& queue) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->handler = std::move(handler);
    m_shared->queue = &queue;
    return std::nullopt;
}

// The completion runs on a detached thread, so it arrives after startCapture returns and a test
// has to wait or pump for it.
void FakeCaptureStream::startCapture(Completion completion) {
    std::optional<platform::CaptureError> error;
    {
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->starts;
        error = m_shared->startError;
    }
    // From another thread, as a real stream would.
    std::thread([completion, error] { completion(error); }).detach();
}

// The handler is cleared before the completion, so deliver drops any frame sent after a stop.
void FakeCaptureStream::stopCapture(Completion completion) {
    std::optional<platform::CaptureError> error;
    {
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->stops;
        m_shared->handler = nullptr;
        error = m_shared->stopError;
    }
    std::thread([completion, error] { completion(error); }).detach();
}

// The posted task holds its own copy of the handler, so frames already queued still arrive after a
// stop.
void FakeCaptureStream::deliver(Shared& shared, std::shared_ptr<platform::PixelBuffer> picture,
                                platform::MediaTime pts) {
    std::lock_guard lock(shared.mutex);
    if (!shared.handler || !shared.queue) {
        return;
    }
    shared.queue->post([handler = shared.handler, picture, pts] {
        platform::VideoSample sample;
        sample.imageBuffer = picture;
        sample.presentationTime = pts;
        handler(sample, platform::StreamOutputType::screen);
    });
}

std::vector<platform::ShareableDisplay> FakeWindowServer::displays() const {
    std::lock_guard lock(mutex);
    return displayList;
}

std::vector<platform::ShareableWindow> FakeWindowServer::windows() const {
    std::lock_guard lock(mutex);
    return windowList;
}

std::optional<platform::Rect> FakeWindowServer::windowBounds(std::uint32_t id) const {
    std::lock_guard lock(mutex);
    for (const auto& w : windowList) {
        if (w.windowID == id) {
            return w.frame;
        }
    }
    return std::nullopt;
}

std::optional<platform::Rect> FakeWindowServer::displayBounds(std::uint32_t id) const {
    std::lock_guard lock(mutex);
    for (const auto& d : displayList) {
        if (d.displayID == id) {
            return d.frame;
        }
    }
    return std::nullopt;
}

// Goes through displays(), which takes the lock itself; locking here too would block on the
// non-recursive mutex.
std::vector<platform::Rect> FakeWindowServer::screenFrames() const {
    std::vector<platform::Rect> frames;
    for (const auto& d : displays()) {
        frames.push_back(d.frame);
    }
    return frames;
}

// The path is logged and the failure read when the Single runs its body. The result arrives on a
// detached thread.
platform::Single<api::UploadVideoResponse, api::NetworkError>
FakeVideoRepository::uploadVideoInChunks(const std::string& path) {
    using Out = platform::Single<api::UploadVideoResponse, api::NetworkError>;
    return Out([this, path](Out::Emit deliver) {
        std::optional<api::NetworkError> fail;
        {
            std::lock_guard lock(mutex);
            uploadedPaths.push_back(path);
            fail = failure;
        }
        std::thread([deliver, path, fail] {
            if (fail) {
                deliver(std::unexpected(*fail));
            } else {
                deliver(api::UploadVideoResponse{std::nullopt, path, "Success"});
            }
        }).detach();
    });
}

// The counter gives each Rig its own file index, so the first Rig uses recorder-0.ini and the next
// recorder-1.ini.
Rig::Rig() {
    // A settings file of its own: tests in one process must not see each other's values.
    static std::atomic<int> rigs{0};
    defaults = std::make_unique<platform::DefaultsStore>(
        QString::fromLocal8Bit(std::getenv("KORVANE_TEST_HOME")) +
        QStringLiteral("/recorder-%1.ini").arg(rigs++));
}

// others is the live count without this recorder. For example, with 3 alive it pumps for up to
// 20000 ms until at most 2 remain, because queued work may still hold the recorder.
Rig::~Rig() {
    if (!recorder) {
        return;
    }
    const int others = recording::ScreenRecorder::aliveCount() - 1;
    recorder.reset();
    pumpUntil([&] { return recording::ScreenRecorder::aliveCount() <= others; }, 20000);
}

// Most factories capture shared_ptr copies of the state. The stream and border factories capture
// this, to update streamsMade and border, so the Rig must outlive the recorder, which the
// destructor waits for.
recording::RecorderEnvironment Rig::environment() {
    recording::RecorderEnvironment env;
    auto log = writer;
    env.writerFactory = [log](const std::string& path)
        -> std::expected<std::unique_ptr<platform::AssetWriter>, std::string> {
        {
            std::lock_guard lock(log->mutex);
            log->createdPaths.push_back(path);
        }
        return std::make_unique<FakeAssetWriter>(path, log);
    };
    auto shared = engine;
    env.audioEngineFactory = [shared](const std::string& id) {
        {
            std::lock_guard lock(shared->mutex);
            shared->lastDeviceId = id;
        }
        return std::make_unique<FakeAudioEngine>(shared);
    };
    auto conv = converter;
    env.converterFactory =
        [conv](const platform::AudioFormat& from,
               const platform::AudioFormat&) -> std::unique_ptr<platform::AudioConverter> {
        // Returning no converter for this sample type lets a test reach the unsupported-format
        // path.
        if (from.sampleType == platform::SampleType::other) {
            return nullptr;
        }
        // Every pipeline shares the test's converter, so a test can steer it.
        struct Forward final : platform::AudioConverter {
            std::shared_ptr<PassThroughConverter> inner;
            std::expected<void, std::string> convert(platform::PcmBuffer& o,
                                                     const InputBlock& i) override {
                return inner->convert(o, i);
            }
        };
        auto forward = std::make_unique<Forward>();
        forward->inner = conv;
        return forward;
    };
    env.deviceDiscovery = devices;
    env.authorization = authorization;
    env.settingsUi = ui;
    auto clock = now;
    // The atomic is read on every call, so storing into now moves the recorder's clock; it starts
    // at 1,000,000.
    env.clock = [clock] { return clock->load(); };
    env.defaults = defaults.get();
    auto streamShared = stream;
    env.captureStreamFactory = [this, streamShared](
                                   const platform::ContentFilter& filter,
                                   const platform::StreamConfiguration& configuration) {
        {
            std::lock_guard lock(streamShared->mutex);
            streamShared->filters.push_back(filter);
            streamShared->configurations.push_back(configuration);
        }
        ++streamsMade;
        return std::make_unique<FakeCaptureStream>(streamShared);
    };
    env.windowServer = windowServer;
    env.contentPicker = picker;
    // border points to the latest overlay and is valid only while the recorder keeps that overlay.
    env.borderOverlayFactory = [this](const platform::Rect& rect, const platform::BorderStyle&) {
        auto overlay = std::make_unique<FakeBorder>(rect);
        border = overlay.get();
        return overlay;
    };
    env.recordingsFolder = std::string(std::getenv("KORVANE_TEST_HOME")) + "/recordings";
    return env;
}

// defaults and kept are captured by reference, so both must outlive the recorder's signal.
void keepFinishedFiles(recording::ScreenRecorder& recorder, platform::DefaultsStore& defaults,
                       std::string& kept) {
    QObject::connect(&recorder, &recording::ScreenRecorder::recordingFinalized, [&defaults, &kept] {
        namespace fs = std::filesystem;
        // The path is read when the recording is finalized; if there is no path or no file, kept
        // stays unchanged.
        if (const auto path = defaults.string("currentVideoPath"); path && fs::exists(*path)) {
            fs::copy_file(*path, *path + ".kept", fs::copy_options::overwrite_existing);
            kept = *path + ".kept";
        }
    });
}

// Must come before beginRecording, sendFrame or sendAudio reach the recorder, since those calls
// dereference it.
void Rig::build() {
    recorder = recording::ScreenRecorder::create(videos, environment());
}

// The output path is set before the start is marked, so the recording writes to it.
void Rig::beginRecording(const std::string& path) {
    recorder->video().setPendingOutputURL(path);
    recorder->markRecordingStarted();
}

// Hands the sample straight to the video handler on the caller's thread, bypassing the fake stream
// and its queue.
void Rig::sendFrame(int width, int height, platform::MediaTime pts) {
    platform::VideoSample sample;
    sample.imageBuffer = platform::PixelBuffer::make(width, height);
    sample.presentationTime = pts;
    recorder->video().handleSample(sample);
}

// The tap and format are copied under the lock and the tap is called without it. Without a tap the
// samples are dropped. The buffer's capacity equals the sample count, and the default format is
// mono, so each sample is one frame.
void Rig::sendAudio(const std::vector<float>& samples, platform::MediaTime captureTime) {
    platform::AudioEngine::TapBlock tap;
    platform::AudioFormat format;
    {
        std::lock_guard lock(engine->mutex);
        tap = engine->tap;
        format = engine->format;
    }
    if (!tap) {
        return;
    }
    platform::PcmBuffer buffer(format, static_cast<int>(samples.size()));
    buffer.frameLength = static_cast<int>(samples.size());
    buffer.captureTime = captureTime;
    std::copy(samples.begin(), samples.end(), buffer.floatData());
    tap(buffer);
}

}  // namespace fakes
