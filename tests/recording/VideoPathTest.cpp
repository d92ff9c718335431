/*
 * Tests the video half of the screen recorder on fakes. The Rig builds the recorder over a fake
 * writer and a fake capture stream; each test begins a recording, feeds frames stamped on a
 * capture clock with sendFrame, and pumps the event loop until the fake writer's frames or the
 * pipeline's stats reach the expected state. Written times are checked against slots of 1/30 s
 * counted from the first frame's stamp, so a still screen, a stalled queue, a busy writer input
 * and a pause each leave their own pattern in the timestamps.
 */
#include "RecorderFakes.h"

#include <gtest/gtest.h>

#include <thread>

using fakes::pumpUntil;
using platform::MediaTime;
using recording::VideoScale;

namespace {

class VideoPathTest : public ::testing::Test {
  protected:
    void SetUp() override { rig.build(); }
    // Stops the encoder explicitly before the recorder is released, also in tests that never began
    // a recording.
    void TearDown() override {
        rig.recorder->video().stopEncoder();
        rig.recorder.reset();
    }
    fakes::Rig rig;
    // A value of 5,000,000 on a timescale of 1,000,000 is 5 s; because it is not zero, a check
    // that the first slot equals `start` shows the timeline begins at the first frame's stamp and
    // not at zero.
    const MediaTime start{5'000'000, 1'000'000};  // 5 s on a capture clock
};

}  // namespace

TEST_F(VideoPathTest, AFreshRecorderHasNoWriterAndIsMutedForLackOfAMicrophoneChoice) {
    auto& r = *rig.recorder;
    EXPECT_FALSE(r.video().stats().hasWriter);
    EXPECT_FALSE(r.video().stats().isEncoderRunning);
    EXPECT_EQ(r.audio().stats().pendingCount, 0u);
    EXPECT_FALSE(r.isRecording());
    EXPECT_EQ(r.inactivityReminderToken(), 0);
    EXPECT_TRUE(r.isMicrophoneMuted());
    EXPECT_TRUE(r.microphone().autoMutedDueToNoSelection());
    EXPECT_FALSE(r.isMicrophoneSourceSelected());
    EXPECT_EQ(recording::VideoPipeline::targetFPS, 30);
    EXPECT_EQ(r.video().writerQueue().label(), "screen.recorder.writer");
    EXPECT_EQ(r.video().videoQueue().label(), "screen.recorder.video");
    EXPECT_EQ(r.audio().queue().label(), "screen.recorder.audio");
    EXPECT_EQ(r.silence().queue().label(), "screen.recorder.audio.analysis");

    // Only raw values 1 and 2 name a scale; 0 and 3 give an empty result.
    EXPECT_EQ(recording::videoScaleFromRaw(1), VideoScale::normal);
    EXPECT_EQ(recording::videoScaleFromRaw(2), VideoScale::high);
    EXPECT_FALSE(recording::videoScaleFromRaw(0));
    EXPECT_FALSE(recording::videoScaleFromRaw(3));

    using Kind = recording::SelectedContentInfo::Kind;
    EXPECT_EQ(recording::SelectedContentInfo::kindFromRaw("display"), Kind::display);
    EXPECT_EQ(recording::SelectedContentInfo::kindFromRaw("window"), Kind::window);
    // The lookup is case-sensitive: "Window" is not "window".
    EXPECT_FALSE(recording::SelectedContentInfo::kindFromRaw("Window"));

    // Only screen samples reach the frame handler.
    recording::ScreenRecorder::StreamOutput output;
    int handled = 0;
    platform::VideoSample sample;
    // With no handler set, a screen sample has no effect; the counting handler is attached only
    // afterwards.
    output.didOutputSampleBuffer(sample, platform::StreamOutputType::screen);  // no handler yet
    output.videoSampleHandler = [&](const platform::VideoSample&) { ++handled; };
    output.didOutputSampleBuffer(sample, platform::StreamOutputType::audio);
    output.didOutputSampleBuffer(sample, platform::StreamOutputType::microphone);
    EXPECT_EQ(handled, 0);
    output.didOutputSampleBuffer(sample, platform::StreamOutputType::screen);
    EXPECT_EQ(handled, 1);
}

TEST_F(VideoPathTest, FirstFrameSetsUpTheWriterAndAStillScreenKeepsTheRate) {
    rig.beginRecording("/tmp/a.mp4");
    rig.sendFrame(1, 601, start);  // a 1-pixel-wide frame still makes a valid video
    // A single frame is sent, so the twelve written frames come from the encoder's own ticks
    // repeating it: at 30 per second that is about 0.4 s.
    ASSERT_TRUE(pumpUntil([&] { return rig.writer->framesCopy().size() >= 12; }));

    {
        std::lock_guard lock(rig.writer->mutex);
        ASSERT_EQ(rig.writer->videoSettings.size(), 1u);
        const auto& video = rig.writer->videoSettings[0];
        // The 1-pixel-wide source is set up 2 wide while the odd height 601 is kept; the frames
        // below still carry sourceWidth 1.
        EXPECT_EQ(video.width, 2);
        EXPECT_EQ(video.height, 601);
        EXPECT_EQ(video.averageBitRate, 6'000'000);
        // 60 frames at a media timescale of 30 puts a key frame at least every 2 s.
        EXPECT_EQ(video.maxKeyFrameInterval, 60);
        EXPECT_EQ(video.mediaTimeScale, 30);
        EXPECT_EQ(rig.writer->audioInputs, 1);
        // The writer's session starts at the first frame's capture stamp, not at zero.
        EXPECT_EQ(rig.writer->sessionStart, start);
        EXPECT_EQ(rig.writer->createdPaths, std::vector<std::string>{"/tmp/a.mp4"});
    }
    // No new frame arrived, yet the newest picture is written on every slot from the first.
    const auto frames = rig.writer->framesCopy();
    // Timestamps never fall before the start and strictly increase, even though the picture never
    // changes.
    for (std::size_t k = 0; k < frames.size(); ++k) {
        EXPECT_GE(frames[k].pts, start);
        EXPECT_EQ(frames[k].sourceWidth, 1);
        if (k > 0) {
            EXPECT_GT(frames[k].pts, frames[k - 1].pts);
        }
    }
    EXPECT_EQ(frames[0].pts, start);
    const auto stats = rig.recorder->video().stats();
    EXPECT_EQ(stats.videoSize, std::make_pair(2, 601));
    EXPECT_TRUE(stats.isEncoderRunning);
}

TEST_F(VideoPathTest, SlotsFollowTheClockAndAreAllWrittenWhenTheQueueStalls) {
    rig.beginRecording();
    rig.sendFrame(640, 480, start);
    ASSERT_TRUE(pumpUntil([&] { return rig.writer->framesCopy().size() >= 3; }));
    const auto begin = std::chrono::steady_clock::now();
    // A busy video queue: several ticks come due while it works.
    rig.recorder->video().videoQueue().post(
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); });
    // The 250 ms task blocks the video queue for about 7 slots of 1/30 s, which come due while it
    // runs.
    fakes::pumpFor(700);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Stopping the encoder freezes frameIndex, so the count can be compared with what the writer
    // holds.
    rig.recorder->video().stopEncoder();

    // Every slot's time is firstPTS + k/30, and every slot holds the picture.
    const auto frames = rig.writer->framesCopy();
    const auto stats = rig.recorder->video().stats();
    ASSERT_EQ(static_cast<std::int64_t>(frames.size()), stats.frameIndex);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Slot i is written at start + i/30: slot 3, for example, at 5.1 s.
        ASSERT_EQ(frames[i].pts, start + MediaTime(static_cast<std::int64_t>(i), 30)) << i;
    }
    EXPECT_EQ(stats.droppedFrameSlots, 0u);
    EXPECT_GE(stats.lateSlotsFilled, 3u) << "the stall's slots are filled, not skipped";
    EXPECT_EQ(rig.writer->renders.load(), 1) << "one picture, converted once";
    // The extra 0.1 s covers the 3 slots written before `begin`; with 0.95 s elapsed, at most
    // (1.05 × 30) + 3 = 34.5 slots are allowed and at least 0.95 × 30 − 3 = 25.5.
    const double slotsExpected = (elapsed + 0.1) * 30;  // plus the frames before `begin`
    EXPECT_LE(static_cast<double>(stats.frameIndex), slotsExpected + 3);
    EXPECT_GE(static_cast<double>(stats.frameIndex), elapsed * 30 - 3);
}

TEST_F(VideoPathTest, ABusyInputDropsTheFrameButTheTimelineMovesOn) {
    rig.beginRecording();
    // With the writer input not ready, the first slot's frame cannot be appended.
    rig.writer->videoReady = false;  // the first slot finds the input busy
    rig.sendFrame(640, 480, start);
    // Once the second slot is counted, the first one's tick is over: it found the input busy.
    ASSERT_TRUE(pumpUntil([&] { return rig.recorder->video().stats().frameIndex >= 2; }));
    rig.writer->videoReady = true;
    ASSERT_TRUE(pumpUntil([&] { return !rig.writer->framesCopy().empty(); }));
    const auto first = rig.writer->framesCopy().front();
    EXPECT_GT(first.pts, start) << "a dropped slot must not be reused by the next frame";
    // Converting to timescale 30 changes nothing only when the gap is a whole number of 1/30 s
    // slots, so the dropped slot still advanced the timeline by a full slot.
    EXPECT_EQ((first.pts - start).convertScale(30), first.pts - start);
}

TEST_F(VideoPathTest, APauseLeavesNoTraceInTheTimeline) {
    rig.beginRecording();
    rig.sendFrame(320, 240, start);
    ASSERT_TRUE(pumpUntil([&] { return rig.writer->framesCopy().size() >= 5; }));
    rig.recorder->setIsPaused(true);
    fakes::pumpFor(80);
    const auto before = rig.writer->framesCopy();
    const auto indexWhilePaused = rig.recorder->video().stats().frameIndex;
    // An 800×600 frame sent while paused; the last check shows that only 320-wide pictures were
    // written.
    rig.sendFrame(800, 600, start + MediaTime(1, 1));  // dropped while paused
    fakes::pumpFor(300);
    EXPECT_EQ(rig.recorder->video().stats().frameIndex, indexWhilePaused);
    EXPECT_EQ(rig.writer->framesCopy().size(), before.size());
    rig.recorder->setIsPaused(false);
    ASSERT_TRUE(pumpUntil([&] { return rig.writer->framesCopy().size() > before.size() + 2; }));
    const auto after = rig.writer->framesCopy();
    // The gap from the last frame before the pause to the first after it, in 1/30 s slots: under
    // 6, though the pause lasted over 380 ms.
    const auto resumeGap = (after[before.size()].pts - before.back().pts).convertScale(30).value;
    EXPECT_LT(resumeGap, 6) << "300 ms (9 slots) of pause must not appear in the file";
    EXPECT_EQ(after.back().sourceWidth, 320) << "frames sent while paused are not kept";
}

TEST_F(VideoPathTest, NoPendingFileDropsFramesAndAWriterThatWillNotStartEndsTheRecording) {
    // Sent before any recording began: with no file pending, no writer is made.
    rig.sendFrame(320, 240, start);
    fakes::pumpFor(100);
    EXPECT_FALSE(rig.recorder->video().stats().hasWriter);

    // From here on, the fake writer fails when asked to start.
    rig.writer->failStart = true;
    rig.beginRecording();
    rig.sendFrame(320, 240, start);
    rig.sendFrame(320, 240, start + MediaTime(1, 30));
    // The recording ends by itself, finalized without finishing the failed writer.
    ASSERT_TRUE(pumpUntil([&] { return !rig.recorder->isRecording(); }));
    EXPECT_TRUE(rig.recorder->isShowError());
    EXPECT_EQ(rig.recorder->errorMessageText(), QStringLiteral("fake writer refused"));
    EXPECT_FALSE(rig.recorder->video().stats().hasWriter);
    EXPECT_TRUE(rig.writer->framesCopy().empty());
    std::lock_guard lock(rig.writer->mutex);
    // The failed writer is never finished.
    EXPECT_FALSE(rig.writer->finished);
}

TEST_F(VideoPathTest, StopFinishesTheWriterAndClearsTheState) {
    rig.beginRecording();
    rig.sendFrame(320, 240, start);
    ASSERT_TRUE(pumpUntil([&] { return rig.writer->framesCopy().size() >= 2; }));
    rig.recorder->finishRecording();
    ASSERT_TRUE(pumpUntil([&] { return !rig.recorder->isRecording(); }));
    const auto stats = rig.recorder->video().stats();
    EXPECT_FALSE(stats.hasWriter);
    // After the finish the first-frame flag and slot count are reset, so a next recording starts a
    // fresh timeline.
    EXPECT_FALSE(stats.hasFirstFrame);
    EXPECT_EQ(stats.frameIndex, 0);
    EXPECT_FALSE(stats.isEncoderRunning);
    std::lock_guard lock(rig.writer->mutex);
    EXPECT_TRUE(rig.writer->finished);
}
