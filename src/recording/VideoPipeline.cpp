/*
 * Turns captured video samples into a constant-rate video file. Each sample is posted to the video
 * queue, where the first frame opens a writer at the pending output path and starts its session at
 * that frame's time. An encode timer, or encodeTick when the pipeline runs no timer, then writes
 * the newest grabbed picture into numbered slots, repeating the last written frame where nothing
 * newer has arrived. The session, newest frame, failure and counters are shared between the
 * capture callback, the queues and the caller, and sit under m_mutex. setPendingOutputURL must
 * come before the frames; finalize or cancel ends the session, records its path, bumps endedCount
 * and wakes waitForEnd.
 */
#include "VideoPipeline.h"

#include "platform/Log.h"

#include <algorithm>
#include <chrono>

namespace recording {

using platform::MediaTime;

namespace {
// The length of one slot in nanoseconds. max guards the division against a zero rate. With a
// targetFPS of 30, integer division gives 33,333,333 ns.
const auto slotInterval =
    std::chrono::nanoseconds(1'000'000'000 / std::max(VideoPipeline::targetFPS, 1));
// However far behind the encoder is, the file's picture moves on at least twice a second: a run
// that would leave it standing longer is written all the same.
constexpr std::int64_t longestStill = VideoPipeline::targetFPS / 2;
}  // namespace

// The queued work and the timer capture weak_from_this, which only locks while the pipeline is
// owned by a shared_ptr, so it is made here.
std::shared_ptr<VideoPipeline> VideoPipeline::create(platform::AssetWriterFactory writerFactory,
                                                     bool runsEncodeTimer, Events events) {
    return std::shared_ptr<VideoPipeline>(
        new VideoPipeline(std::move(writerFactory), runsEncodeTimer, std::move(events)));
}

VideoPipeline::VideoPipeline(platform::AssetWriterFactory writerFactory, bool runsEncodeTimer,
                             Events events)
    : m_writerFactory(std::move(writerFactory)),
      m_runsEncodeTimer(runsEncodeTimer),
      m_events(std::move(events)),
      m_videoQueue(std::make_unique<platform::SerialQueue>("screen.recorder.video")),
      m_writerQueue(std::make_unique<platform::SerialQueue>("screen.recorder.writer")) {}

// Cancelling the timer waits for a tick in progress, so no tick runs on a half-destroyed pipeline.
VideoPipeline::~VideoPipeline() {
    stopEncoder();
}

// The timer is cancelled before the queues are joined, so it stops adding ticks to the video queue
// while they drain.
void VideoPipeline::shutdown() {
    stopEncoder();
    m_writerQueue->join();
    m_videoQueue->join();
}

void VideoPipeline::setPendingOutputURL(std::optional<std::string> path) {
    std::lock_guard lock(m_mutex);
    m_pendingOutputURL = std::move(path);
}

// exchange hands the failure out once and clears it; the next call returns nullopt.
std::optional<std::string> VideoPipeline::takeFailure() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_failure, std::nullopt);
}

std::optional<std::string> VideoPipeline::takeEndedPath() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_endedPath, std::nullopt);
}

bool VideoPipeline::hasFailure() const {
    std::lock_guard lock(m_mutex);
    return m_failure.has_value();
}

// Resetting m_failureReported lets the next fail raise the failed event again.
void VideoPipeline::clearFailure() {
    std::lock_guard lock(m_mutex);
    m_failure.reset();
    m_failureReported = false;
}

VideoPipeline::Timeline VideoPipeline::timeline() const {
    std::lock_guard lock(m_mutex);
    return {m_session.writer,   m_session.started,    m_session.hasAudioInput,
            m_session.firstPTS, m_session.frameIndex, m_session.clockOrigin};
}

VideoPipeline::Stats VideoPipeline::stats() const {
    std::lock_guard lock(m_mutex);
    Stats stats;
    stats.hasWriter = m_session.writer != nullptr;
    stats.writerStarted = m_session.started;
    stats.hasAudioInput = m_session.hasAudioInput;
    stats.isEncoderRunning = m_isEncoderRunning;
    stats.hasFirstFrame = m_session.firstPTS.has_value();
    stats.videoSize = m_session.videoSize;
    stats.frameIndex = m_session.frameIndex;
    // The sum over every cause, beside the per-cause breakdown.
    stats.droppedFrameSlots = m_emptySlots.total();
    stats.emptySlots = m_emptySlots;
    stats.lateSlotsFilled = m_lateSlotsFilled;
    return stats;
}

std::uint64_t VideoPipeline::endedCount() const {
    std::lock_guard lock(m_mutex);
    return m_endedCount;
}

// The caller reads endedCount before starting the end and passes it here. The predicate catches an
// end that came before the wait began and ignores spurious wakeups. Returns false if the limit
// passes first.
bool VideoPipeline::waitForEnd(std::uint64_t endedBefore, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_ended.wait_for(lock, limit, [&] { return m_endedCount > endedBefore; });
}

// --- frames in ---

void VideoPipeline::handleSample(const platform::VideoSample& sample) {
    // Invalid, unready and non-video samples, samples without a buffer, and every sample while
    // paused are dropped before any queue work.
    if (!sample.isValid || !sample.dataIsReady || sample.mediaType != platform::MediaType::video ||
        !sample.imageBuffer || m_paused) {
        return;
    }
    m_videoQueue->post(
        [weak = weak_from_this(), image = sample.imageBuffer, pts = sample.presentationTime] {
            if (auto self = weak.lock()) {
                self->ingest(image, pts);
            }
        });
}

// Runs on the video queue. The lock is dropped around openWriterFor and startWriterIfNeeded
// because they call into the writer. Only the newest picture is kept, and the encode timer samples
// it.
void VideoPipeline::ingest(std::shared_ptr<const platform::PixelBuffer> image, MediaTime pts) {
    bool haveWriter = false;
    {
        std::lock_guard lock(m_mutex);
        haveWriter = m_session.writer != nullptr;
    }
    // With no pending path the frame is dropped. This drops frames that come before a path is set
    // or after a session has ended.
    if (!haveWriter && !openWriterFor(*image)) {
        return;
    }
    bool needsStart = false;
    {
        std::lock_guard lock(m_mutex);
        // endSession clears firstPTS, so each new writer takes its own first frame as time zero,
        // with slot 0.
        if (!m_session.firstPTS) {
            m_session.firstPTS = pts;
            m_session.frameIndex = 0;
            needsStart = true;
        }
    }
    if (needsStart) {
        startWriterIfNeeded(pts);
    }
    {
        std::lock_guard lock(m_mutex);
        m_latestFrame = std::move(image);
        m_latestGrabbedAt = pts;
    }
    startEncoderIfNeeded();
}

bool VideoPipeline::openWriterFor(const platform::PixelBuffer& image) {
    std::optional<std::string> url;
    {
        std::lock_guard lock(m_mutex);
        url = m_pendingOutputURL;
    }
    if (!url) {
        return false;
    }
    // Each side is at least 2, so a 1×1 buffer opens a 2×2 file.
    auto session = setupWriter(*url, std::max(image.width, 2), std::max(image.height, 2));
    if (!session) {
        // Said once: the frames that follow find no file to go to, and the recording ends
        // with the reason raised instead of running on with nothing written.
        platform::logLine("setupWriter failed: " + session.error());
        {
            std::lock_guard lock(m_mutex);
            // Later frames stop at the missing path instead of retrying the setup, so the failure
            // is logged and raised once.
            m_pendingOutputURL.reset();
        }
        fail(session.error());
        return false;
    }
    // Any earlier timer and its last frame are dropped, so the new file never repeats a picture
    // from the old session.
    stopEncoder();
    if (m_events.sessionStarting) {
        m_events.sessionStarting();
    }
    {
        std::lock_guard lock(m_mutex);
        m_session = std::move(*session);
        m_isFinalizing = false;
        m_failureReported = false;
        m_emptySlots = {};
        m_lateSlotsFilled = 0;
        m_lastFilledSlot = -1;
    }
    if (m_events.writerReady) {
        m_events.writerReady();
    }
    return true;
}

// Keyframes come every two seconds of frames, and the rate used is never below 30. A targetFPS of
// 24 gives a timescale of 30 and a key-frame interval of 60. If no video input can be added,
// hasVideoInput stays false and the encoder never starts.
std::expected<WriterSession, std::string> VideoPipeline::setupWriter(const std::string& url,
                                                                     int width, int height) {
    auto created = m_writerFactory(url);
    if (!created) {
        return std::unexpected(created.error());
    }
    WriterSession session;
    session.writer = std::move(*created);
    platform::VideoOutputSettings video;
    video.width = width;
    video.height = height;
    video.averageBitRate = 6'000'000;
    video.maxKeyFrameInterval = std::max(targetFPS, 30) * 2;
    video.mediaTimeScale = std::max(targetFPS, 30);
    auto& writer = *session.writer;
    session.hasVideoInput = writer.canAddVideoInput() && writer.addVideoInput(video);
    if (m_wantsAudioTrack) {
        session.hasAudioInput =
            writer.canAddAudioInput() && writer.addAudioInput(platform::AudioOutputSettings{});
    }
    session.compositor = writer.makeCompositor();
    session.videoSize = std::make_pair(width, height);
    return session;
}

// Starts each session once. If the start fails, started stays false, so the encode timer never
// starts and nothing is appended.
void VideoPipeline::startWriterIfNeeded(MediaTime at) {
    std::shared_ptr<platform::AssetWriter> writer;
    {
        std::lock_guard lock(m_mutex);
        if (!m_session.writer || m_session.started) {
            return;
        }
        writer = m_session.writer;
    }
    if (!writer->startWriting()) {
        // Nothing can be written (a full disk, an encoder that would not open): the recording
        // ends with the reason instead of running on into an empty file.
        const std::string reason = writer->error().value_or("The recording could not be started");
        platform::logLine("Failed to start AVAssetWriter: " + reason);
        fail(reason);
        return;
    }
    // The first frame's stamp becomes the file's time zero, matching slot 0 in appendSlots.
    writer->startSession(at);
    {
        std::lock_guard lock(m_mutex);
        m_session.started = true;
    }
    startEncoderIfNeeded();
}

// --- the encode timer ---

void VideoPipeline::startEncoderIfNeeded() {
    // The origin lies one slot before the first deadline, so slot k, due k slots after that
    // deadline, is due k + 1 slots after the origin. beginEncodeRun compares grab stamps against
    // this origin.
    MediaTime firstPTS;
    const auto firstDeadline = platform::SerialQueue::Clock::now();
    {
        std::lock_guard lock(m_mutex);
        if (m_isEncoderRunning || !m_session.firstPTS || !m_session.started ||
            !m_session.hasVideoInput) {
            return;
        }
        m_isEncoderRunning = true;
        firstPTS = *m_session.firstPTS;
        // Without the timer the caller's runs stand for the slots from the first frame's stamp.
        m_session.clockOrigin =
            m_runsEncodeTimer ? MediaTime(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              (firstDeadline - slotInterval).time_since_epoch())
                                              .count(),
                                          1'000'000'000)
                              : firstPTS;
    }
    if (!m_runsEncodeTimer) {
        return;
    }
    // The timer passes the number of slots that have elapsed since its last run, which can be more
    // than one when it runs late.
    auto timer = m_videoQueue->startTimer(firstDeadline, slotInterval,
                                          [weak = weak_from_this(), firstPTS](std::uint64_t ticks) {
                                              if (auto self = weak.lock()) {
                                                  self->encodeLatestFrame(firstPTS, ticks);
                                              }
                                          });
    // Declared before the lock, so any replaced timer is destroyed after the lock is released.
    std::unique_ptr<platform::QueueTimer> previous;
    std::lock_guard lock(m_mutex);
    previous = std::exchange(m_encodeTimer, std::move(timer));
}

// The timer is cancelled outside the lock, because a tick waiting for m_mutex would never finish.
// Clearing the newest frame makes later runs return early until a new frame is ingested.
void VideoPipeline::stopEncoder() {
    std::unique_ptr<platform::QueueTimer> timer;
    std::shared_ptr<platform::EncoderFrame> lastWritten;  // back to its pool off the lock
    {
        std::lock_guard lock(m_mutex);
        timer = std::move(m_encodeTimer);
        m_isEncoderRunning = false;
        m_latestFrame.reset();
        lastWritten = std::exchange(m_lastWritten, nullptr);
        m_lastWrittenSource.reset();
    }
    if (timer) {
        timer->cancel();  // outside the lock: it waits for a tick in progress
    }
}

// Drives the slots when the pipeline runs no timer; it does nothing until a first frame has set
// the origin.
void VideoPipeline::encodeTick(std::uint64_t ticks) {
    std::optional<MediaTime> firstPTS;
    {
        std::lock_guard lock(m_mutex);
        firstPTS = m_session.firstPTS;
    }
    if (firstPTS) {
        encodeLatestFrame(*firstPTS, ticks);
    }
}

// The member pointer picks which counter grows; a count of zero skips the lock.
void VideoPipeline::countEmptySlots(std::uint64_t EmptySlots::*cause, std::uint64_t count) {
    if (count == 0) {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_emptySlots.*cause += count;
}

// Advancing frameIndex here uses up the run's slots even when nothing ends up written, so slot
// numbers stay tied to elapsed time. With targetFPS 30 (longestStill 15), last filled slot 10,
// firstSlot 20 and ticks 6: 20 + 6 − 1 − 10 = 15, so the run is overdue.
std::optional<VideoPipeline::EncodeRun> VideoPipeline::beginEncodeRun(std::uint64_t ticks) {
    std::lock_guard lock(m_mutex);
    if (!m_session.started || !m_session.hasVideoInput || !m_session.writer ||
        !m_session.compositor || !m_session.videoSize || !m_latestFrame || ticks == 0) {
        return std::nullopt;
    }
    EncodeRun run{m_session.writer, m_session.compositor, m_latestFrame, m_latestGrabbedAt};
    run.previous = m_lastWritten;
    run.isNewPicture = !m_lastWritten || m_lastWrittenSource.lock() != m_latestFrame;
    run.firstSlot = m_session.frameIndex;
    run.slotCount = ticks;
    run.pictureOverdue =
        m_lastFilledSlot >= 0 &&
        run.firstSlot + static_cast<std::int64_t>(ticks) - 1 - m_lastFilledSlot >= longestStill;
    m_session.frameIndex += static_cast<std::int64_t>(ticks);
    // At 30 fps, a grab 90,000,000 ns after the origin gives (89,999,999) / 33,333,333 = 2: slots
    // 0 and 1 were due before it. With firstSlot 0 and 4 ticks, two slots are held. The clamp
    // leaves the newest picture at least one slot.
    if (run.previous && run.isNewPicture && m_session.clockOrigin) {
        // Slot k's tick is due k + 1 slots after the clock's origin; those due before the grab
        // cannot have seen the newest picture.
        const std::int64_t sinceOrigin =
            (m_latestGrabbedAt - *m_session.clockOrigin).convertScale(1'000'000'000).value;
        const std::int64_t dueBefore =
            sinceOrigin <= 0 ? 0 : (sinceOrigin - 1) / slotInterval.count();
        run.heldSlots = static_cast<std::uint64_t>(std::clamp<std::int64_t>(
            dueBefore - run.firstSlot, 0, static_cast<std::int64_t>(ticks) - 1));
    }
    return run;
}

// A failure counts only the slots the new picture was to fill; the held slots already repeat the
// previous frame.
std::shared_ptr<platform::EncoderFrame> VideoPipeline::makeFrame(const EncodeRun& run) {
    const std::uint64_t slots = run.slotCount - run.heldSlots;
    auto frame = run.writer->makePooledFrame();
    if (!frame) {
        countEmptySlots(&EmptySlots::encoderBehind, slots);
    } else if (!run.compositor->render(*run.latest, *frame)) {
        countEmptySlots(&EmptySlots::renderFailed, slots);
        frame.reset();
    }
    if (!frame) {
        checkWriter(*run.writer);
    }
    return frame;
}

// Slot k is stamped firstPTS + k / targetFPS. A refusal counts this call's remaining slots and
// stops. A count of 0 appends nothing, which covers a run with no previous frame, since its
// heldSlots stays 0.
bool VideoPipeline::appendSlots(const EncodeRun& run, MediaTime firstPTS,
                                const std::shared_ptr<platform::EncoderFrame>& frame,
                                std::int64_t slot, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto pts = firstPTS + MediaTime(slot + static_cast<std::int64_t>(i), targetFPS);
        if (!run.writer->appendVideo(frame, pts)) {
            if (auto error = run.writer->error()) {
                platform::logLine("append(video) failed: " + *error);
            }
            countEmptySlots(&EmptySlots::appendRefused, count - i);
            checkWriter(*run.writer);
            return false;
        }
    }
    return true;
}

void VideoPipeline::encodeLatestFrame(MediaTime firstPTS, std::uint64_t ticks) {
    // frameIndex is not advanced, and the origin moves forward by the paused time, so grab stamps
    // after a resume map to the slots right after the pause.
    if (m_paused) {
        // The paused span is cut out of the file: the slots it passed stand for no moment.
        std::lock_guard lock(m_mutex);
        if (m_session.clockOrigin) {
            *m_session.clockOrigin =
                *m_session.clockOrigin +
                MediaTime(static_cast<std::int64_t>(ticks) * slotInterval.count(), 1'000'000'000);
        }
        return;
    }
    auto run = beginEncodeRun(ticks);
    if (!run) {
        return;
    }
    if (m_events.advanced) {
        m_events.advanced();
    }
    // An overdue picture is appended even when the writer reports it is not ready.
    if (!run->pictureOverdue && !run->writer->isVideoReadyForMoreMediaData()) {
        // The encoder is as far behind as it may get: what it is given now, a stop waits for.
        countEmptySlots(&EmptySlots::encoderBehind, run->slotCount);
        checkWriter(*run->writer);
        return;
    }
    // A run may stand for many slots (its tick came late, the process was stopped): each one
    // gets a frame, so the file keeps its constant rate and the picture its place beside the
    // narration. Slots due before the newest picture was grabbed repeat the one written last.
    const std::uint64_t rest = run->slotCount - run->heldSlots;
    // If the held slots are refused, the slots still to come are counted as refused too, since
    // appendSlots counted only its own.
    if (!appendSlots(*run, firstPTS, run->previous, run->firstSlot, run->heldSlots)) {
        countEmptySlots(&EmptySlots::appendRefused, rest);
        return;
    }
    // An unchanged picture reuses the frame written last, without rendering it again.
    auto frame = run->isNewPicture ? makeFrame(*run) : run->previous;
    if (!frame || !appendSlots(*run, firstPTS, frame,
                               run->firstSlot + static_cast<std::int64_t>(run->heldSlots), rest)) {
        return;
    }
    std::shared_ptr<platform::EncoderFrame> replaced;  // back to its pool off the lock
    std::lock_guard lock(m_mutex);
    // Counts the slots beyond one per run: a run of 3 slots adds 2.
    m_lateSlotsFilled += run->slotCount - 1;
    m_lastFilledSlot = run->firstSlot + static_cast<std::int64_t>(run->slotCount) - 1;
    // A stop meanwhile let the last frame go; it is not taken up again.
    if (m_isEncoderRunning && m_session.writer == run->writer) {
        replaced = std::exchange(m_lastWritten, frame);
        m_lastWrittenSource = run->latest;
    }
}

// Logged once per finished session, for example "5 of 900 frame slots hold no picture: 5 refused
// by the writer".
void VideoPipeline::reportEmptySlots() {
    EmptySlots empty;
    std::int64_t slots = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_session.writer) {
            return;
        }
        empty = m_emptySlots;
        slots = m_session.frameIndex;
    }
    if (empty.total() == 0) {
        return;
    }
    std::string why;
    const auto add = [&why](std::uint64_t count, const char* cause) {
        if (count > 0) {
            why += (why.empty() ? "" : ", ") + std::to_string(count) + " " + cause;
        }
    };
    add(empty.encoderBehind, "while the encoder was too far behind");
    add(empty.renderFailed, "whose picture could not be made");
    add(empty.appendRefused, "refused by the writer");
    platform::logLine(std::to_string(empty.total()) + " of " + std::to_string(slots) +
                      " frame slots hold no picture: " + why);
}

void VideoPipeline::checkWriter(const platform::AssetWriter& writer) {
    // Either track's write may be the one that failed; the picture's next slot notices it.
    if (writer.status() == platform::AssetWriterStatus::failed) {
        fail(writer.error().value_or("The recording could not be written"));
    }
}

// Only the first reason is kept and raised until clearFailure, and a new writer allows a later
// failure to be raised. The event is called outside the lock.
void VideoPipeline::fail(std::string reason) {
    {
        std::lock_guard lock(m_mutex);
        if (m_failureReported) {
            return;
        }
        m_failureReported = true;
        m_failure = std::move(reason);
    }
    if (m_events.failed) {
        m_events.failed();
    }
}

// --- the end of a recording ---

void VideoPipeline::finalize() {
    std::shared_ptr<platform::AssetWriter> writer;
    bool hasAudio = false;
    {
        std::lock_guard lock(m_mutex);
        // A second call returns here until endSession(true) clears the flag. A writer that was
        // never started is cancelled. A writing one finishes asynchronously and ends the session
        // from its completion handler. With no writer, the session still ends, so waitForEnd
        // wakes.
        if (m_isFinalizing) {
            return;
        }
        m_isFinalizing = true;
        writer = m_session.writer;
        hasAudio = m_session.hasAudioInput;
    }
    const auto status = writer ? writer->status() : platform::AssetWriterStatus::completed;
    switch (status) {
        case platform::AssetWriterStatus::unknown:
            writer->cancelWriting();
            break;
        case platform::AssetWriterStatus::writing:
            writer->markVideoAsFinished();
            if (hasAudio) {
                writer->markAudioAsFinished();
            }
            writer->finishWriting([weak = weak_from_this(), writer] {
                if (auto self = weak.lock()) {
                    // A trailer that could not be written leaves a file no player opens.
                    if (writer->status() == platform::AssetWriterStatus::failed) {
                        self->noteFailure(*writer);
                    }
                    self->endSession(true);
                }
            });
            return;
        case platform::AssetWriterStatus::failed:
            // The writer failed while recording (the disk filled, the file was removed): it has
            // ended the file itself, as far as it could.
            noteFailure(*writer);
            break;
        case platform::AssetWriterStatus::completed:
        case platform::AssetWriterStatus::cancelled:
            break;
    }
    endSession(true);
}

// The cancelled recording reports no failure, and endSession(false) clears the pending path
// without logging or raising finished.
void VideoPipeline::cancel() {
    stopEncoder();
    std::shared_ptr<platform::AssetWriter> writer;
    {
        // Forgetting the pending file keeps a late frame from starting a new one at the same
        // place.
        std::lock_guard lock(m_mutex);
        writer = m_session.writer;
        m_failure.reset();
    }
    if (writer) {
        writer->cancelWriting();
    }
    endSession(false);
}

std::expected<platform::FinishedNow, std::string> VideoPipeline::finishNow(
    std::chrono::milliseconds flushLimit) {
    std::shared_ptr<platform::AssetWriter> writer;
    {
        std::lock_guard lock(m_mutex);
        writer = m_session.writer;
    }
    // With no writer there is nothing to flush, so a default FinishedNow is returned.
    if (!writer) {
        return platform::FinishedNow{};
    }
    return writer->finishNow(flushLimit);
}

// Overwrites any earlier reason and raises no event; completeStop or the caller reads it through
// takeFailure.
void VideoPipeline::noteFailure(const platform::AssetWriter& writer) {
    std::lock_guard lock(m_mutex);
    m_failure = writer.error().value_or("The recording could not be written");
}

// Records the ended writer's path for takeEndedPath, then clears the session, so a new writer
// needs a new pending path. The count is raised under the lock and the waiters are woken after it.
void VideoPipeline::endSession(bool finished) {
    if (finished) {
        reportEmptySlots();
    }
    {
        std::lock_guard lock(m_mutex);
        m_endedPath = m_session.writer ? std::optional(m_session.writer->path()) : std::nullopt;
        m_session = WriterSession{};
        m_pendingOutputURL.reset();
        if (finished) {
            m_isFinalizing = false;
        }
        ++m_endedCount;
    }
    m_ended.notify_all();
    if (finished && m_events.finished) {
        m_events.finished();
    }
}

}  // namespace recording
