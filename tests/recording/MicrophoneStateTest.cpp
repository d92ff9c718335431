/*
 * Checks how the recorder's microphone state reacts to the trader's choices, to access being
 * denied or granted, to lost and returning devices, and to engines that fail to start: the mute,
 * the selection, and which input the engine starts. Each test builds a fresh fake rig, drives the
 * recorder through its public calls or by posting device notifications, then pumps the event loop
 * until the expected state shows. The helpers share the rig's device list and fake engine, and
 * each read or write takes that object's own mutex. Many checks tell a mute the trader set apart
 * from one the recorder set, and check which events lift which.
 */
#include "RecorderFakes.h"

#include "Await.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using fakes::pumpUntil;
using platform::AuthorizationStatus;

namespace {

class MicrophoneStateTest : public ::testing::Test {
  protected:
    void SetUp() override { rig.build(); }
    // The recorder goes first, while the fakes it observes and the log capture still exist; the
    // rest of the rig goes with the fixture.
    void TearDown() override { rig.recorder.reset(); }
    bool engineRunning() {
        // Read under the engine's mutex, the same lock every helper here takes on the engine.
        std::lock_guard lock(rig.engine->mutex);
        return rig.engine->running;
    }
    // The name matches the default device "mic-1", which the rig lists as "Desk Microphone".
    void select() { rig.recorder->setSelectedMicrophoneName(QStringLiteral("Desk Microphone")); }
    // A headset besides the default "mic-1", chosen by the trader.
    void chooseHeadset() {
        {
            std::lock_guard lock(rig.devices->mutex);
            rig.devices->list.push_back({"usb-7", "USB Headset", false});
        }
        // The key goes into the fake defaults before the name is set on the recorder.
        rig.defaults->setString("SelectedMicrophoneKey", "usb-7");
        rig.recorder->setSelectedMicrophoneName(QStringLiteral("USB Headset"));
    }
    // The device no longer starts; `listed`: the device list has not caught up yet.
    void unplug(const std::string& id, bool listed = false) {
        // With `listed` true the device stays in the list, so a lookup still finds it while the
        // engine refuses it.
        if (!listed) {
            std::lock_guard lock(rig.devices->mutex);
            std::erase_if(rig.devices->list, [&](const auto& d) { return d.uniqueID == id; });
        }
        std::lock_guard lock(rig.engine->mutex);
        // The fake engine fails any start of an ID in `missing`.
        rig.engine->missing.insert(id);
    }
    std::vector<std::string> started() {
        std::lock_guard lock(rig.engine->mutex);
        // Returned as a copy so callers can compare it without holding the lock; it holds only
        // starts that succeeded, in order.
        return rig.engine->startedDeviceIds;
    }
    // Takes the fake window; the microphone starts with the first frame, as in a real take.
    void takeWithFirstFrame() {
        auto& r = *rig.recorder;
        // Selects the first fake window with its own frame as the crop, then waits for recording
        // before sending the frame.
        r.capture().applyPickerFilter(
            {{rig.windowServer->windows().front()}, {}, rig.windowServer->windows().front().frame});
        r.startRecording();
        ASSERT_TRUE(pumpUntil([&] { return r.isRecording(); }));
        // One 1000x600 frame at time 0/30 is enough for the writer to start.
        fakes::FakeCaptureStream::deliver(*rig.stream, platform::PixelBuffer::make(1000, 600),
                                          platform::MediaTime(0, 30));
        ASSERT_TRUE(pumpUntil([&] { return r.video().stats().writerStarted; }));
    }
    // Every change of the mute the bar hears, and whether each came on the main thread.
    struct MuteWatch {
        explicit MuteWatch(recording::ScreenRecorder& r)
            : spy(&r, &recording::ScreenRecorder::isMicrophoneMutedChanged) {
            // A direct connection runs the lambda on the emitting thread, so comparing it with the
            // application thread counts every emission made off the main thread.
            QObject::connect(
                &r, &recording::ScreenRecorder::isMicrophoneMutedChanged, &r,
                [this] { offMain += QThread::currentThread() != qApp->thread() ? 1 : 0; },
                Qt::DirectConnection);
        }
        QSignalSpy spy;
        int offMain = 0;
    };
    fakes::Rig rig;
    LogCapture log;
};

}  // namespace

TEST_F(MicrophoneStateTest, ChoosingAMicrophoneLiftsOnlyTheAutomaticMute) {
    auto& r = *rig.recorder;
    rig.beginRecording();
    select();
    EXPECT_FALSE(r.isMicrophoneMuted());
    EXPECT_FALSE(r.microphone().autoMutedDueToNoSelection());
    EXPECT_TRUE(engineRunning()) << "chosen while recording: the microphone starts";

    // The engine keeps running under the trader's mute, so unmuting needs no restart.
    r.setMicrophoneMuted(true);
    EXPECT_TRUE(engineRunning()) << "muting keeps the pipeline";
    r.setSelectedMicrophoneName(QStringLiteral("Headset"));
    EXPECT_TRUE(r.isMicrophoneMuted()) << "the trader's own mute stays";

    // Clearing the selection stops the engine, but the mute stays marked as the trader's.
    r.setSelectedMicrophoneName(QString());
    EXPECT_FALSE(r.isMicrophoneSourceSelected()) << "an empty name is no choice";
    EXPECT_FALSE(engineRunning());
    EXPECT_FALSE(r.microphone().autoMutedDueToNoSelection())
        << "already muted: not an automatic mute";
}

TEST_F(MicrophoneStateTest, WithoutAccessUnmutingLeavesTheRecorderMuted) {
    rig.authorization->current = AuthorizationStatus::denied;
    rig.beginRecording();
    select();
    auto& r = *rig.recorder;
    // Denied access overrides the unmute: the recorder stays muted and the engine never starts.
    r.setMicrophoneMuted(false);
    EXPECT_FALSE(r.isMicrophoneAuthorized());
    EXPECT_FALSE(r.isMicrophoneAvailable());
    EXPECT_TRUE(r.isMicrophoneMuted());
    EXPECT_FALSE(engineRunning());

    r.requestMicrophoneAccess();
    ASSERT_EQ(rig.ui->alerts.size(), 1u);
    // The fake UI joins title, message and button labels with '|'.
    EXPECT_EQ(rig.ui->alerts[0],
              "Microphone Access Needed|Please allow microphone access in System Settings to "
              "record audio.|"
              "Open System Settings|Cancel");
    EXPECT_EQ(rig.ui->opened, 0);
    // The fake UI now answers with the first button, so the second request opens System Settings
    // once.
    rig.ui->answerFirst = true;
    r.requestMicrophoneAccess();
    EXPECT_EQ(rig.ui->opened, 1);
}

TEST_F(MicrophoneStateTest, AGrantDuringARecordingStartsTheMicrophoneWithoutUnmuting) {
    rig.authorization->current = AuthorizationStatus::notDetermined;
    rig.beginRecording();
    auto& r = *rig.recorder;
    // While access is undetermined, refreshing availability leaves the recorder muted.
    r.microphone().refreshAvailability();
    EXPECT_TRUE(r.isMicrophoneMuted());

    // Not muted by the trader and chosen: the grant alone starts the microphone.
    rig.authorization->current = AuthorizationStatus::authorized;
    select();
    r.setMicrophoneMuted(false);
    ASSERT_FALSE(r.isMicrophoneMuted());
    // The microphone is stopped so the grant below has to start it again.
    rig.recorder->microphone().stop(false);
    rig.authorization->current = AuthorizationStatus::notDetermined;
    r.requestMicrophoneAccess();
    ASSERT_TRUE(rig.authorization->pending);
    rig.authorization->current = AuthorizationStatus::authorized;
    // The grant comes on a plain thread; the recorder must carry it to the main loop, which
    // pumpUntil drives.
    std::thread([cb = rig.authorization->pending] { cb(true); }).join();  // from another thread
    ASSERT_TRUE(pumpUntil([&] { return engineRunning(); }));
    EXPECT_TRUE(r.isMicrophoneAuthorized());
}

TEST_F(MicrophoneStateTest, UnpluggingTheLastMicrophoneMutesAndPluggingItBackDoesNot) {
    rig.beginRecording();
    select();
    ASSERT_TRUE(engineRunning());
    {
        std::lock_guard lock(rig.devices->mutex);
        rig.devices->list.clear();
    }
    // With the list already empty, the disconnect leaves no device to fall back to.
    platform::NotificationCenter::defaultCenter().post(platform::kCaptureDeviceWasDisconnected,
                                                       {{"uniqueID", "mic-1"}});
    auto& r = *rig.recorder;
    EXPECT_FALSE(r.isMicrophoneAvailable());
    EXPECT_TRUE(r.isMicrophoneMuted());
    EXPECT_FALSE(engineRunning());

    {
        std::lock_guard lock(rig.devices->mutex);
        rig.devices->list.push_back({"mic-1", "Desk Microphone", true});
    }
    // Reconnecting makes the microphone available but starts nothing, because the mute stays.
    platform::NotificationCenter::defaultCenter().post(platform::kCaptureDeviceWasConnected,
                                                       {{"uniqueID", "mic-1"}});
    EXPECT_TRUE(r.isMicrophoneAvailable());
    EXPECT_TRUE(r.isMicrophoneMuted());
    EXPECT_FALSE(engineRunning());

    // Once the recorder is gone its observers are too.
    const auto before = platform::NotificationCenter::defaultCenter().observerCount(
        platform::kCaptureDeviceWasConnected);
    rig.recorder.reset();
    // Destroying the recorder removes exactly one connect observer.
    EXPECT_EQ(platform::NotificationCenter::defaultCenter().observerCount(
                  platform::kCaptureDeviceWasConnected),
              before - 1);
}

TEST_F(MicrophoneStateTest, ClearSelectionForgetsTheMicrophoneAndMutes) {
    rig.beginRecording();
    select();
    auto& r = *rig.recorder;
    r.clearSelection();
    EXPECT_FALSE(r.selectedMicrophoneName().has_value());
    EXPECT_FALSE(r.isMicrophoneSourceSelected());
    EXPECT_TRUE(r.isMicrophoneMuted());
    EXPECT_FALSE(engineRunning());
}

TEST_F(MicrophoneStateTest, AnEngineThatCannotStartLeavesTheRecordingRunning) {
    {
        std::lock_guard lock(rig.engine->mutex);
        // Every engine start now fails with this error.
        rig.engine->startError = "device busy";
    }
    rig.beginRecording();
    select();
    EXPECT_FALSE(engineRunning());
    EXPECT_FALSE(rig.recorder->microphone().hasEngine());
    EXPECT_TRUE(rig.recorder->isMicrophoneMuted()) << "no live microphone over silence";
}

TEST_F(MicrophoneStateTest, AMicrophoneWhoseSoundCannotBeConvertedGivesWayToTheDefaultOrMutes) {
    auto& r = *rig.recorder;
    chooseHeadset();
    {
        std::lock_guard lock(rig.engine->mutex);
        // Both the headset and the default then fail the same way, so the recorder falls back once
        // and then mutes.
        rig.engine->format.sampleType = platform::SampleType::other;  // no converter takes it
    }
    MuteWatch watch(r);
    takeWithFirstFrame();
    ASSERT_TRUE(pumpUntil([&] { return r.isMicrophoneMuted(); }));
    EXPECT_EQ(log.linesStartingWith("The microphone usb-7 did not start").size(), 1u);
    EXPECT_EQ(log.linesStartingWith("The microphone mic-1 did not start").size(), 1u);
    // One mute change, on the main thread, although two devices failed in turn.
    EXPECT_EQ(watch.spy.count(), 1);
    EXPECT_EQ(watch.offMain, 0);
    EXPECT_FALSE(r.microphone().hasEngine());
}

TEST_F(MicrophoneStateTest, AChosenMicrophoneGoneBeforeATakeRecordsFromTheDefaultInput) {
    auto& r = *rig.recorder;
    chooseHeadset();
    unplug("usb-7");  // between choosing it and Start
    takeWithFirstFrame();
    // The headset cannot start, so the first start that succeeds is the default "mic-1".
    ASSERT_TRUE(pumpUntil([&] { return started().size() == 1; }));
    EXPECT_EQ(started().back(), "mic-1");
    EXPECT_FALSE(r.isMicrophoneMuted());
    EXPECT_EQ(log.linesStartingWith("Recording the microphone \"Desk Microphone\" (mic-1)").size(),
              1u);

    // Plugged back, it records the next take; unplugged between that take and the Repeat's, the
    // Repeat's take records from the default input again.
    {
        std::lock_guard lock(rig.engine->mutex);
        rig.engine->missing.clear();
    }
    {
        std::lock_guard lock(rig.devices->mutex);
        rig.devices->list.push_back({"usb-7", "USB Headset", false});
    }
    // Take 2 finds the headset back and starts "usb-7"; take 3 loses it after its stream exists
    // but before its first frame, so it starts "mic-1".
    for (const int take : {2, 3}) {
        r.repeatRecording();
        // Waiting for the stream count to reach the take makes rig.stream the new take's stream
        // before a frame goes to it.
        ASSERT_TRUE(pumpUntil([&] { return rig.streamsMade == take && r.isRecording(); }));
        if (take == 3) {
            unplug("usb-7");
        }
        fakes::FakeCaptureStream::deliver(*rig.stream, platform::PixelBuffer::make(1000, 600),
                                          platform::MediaTime(0, 30));
        ASSERT_TRUE(pumpUntil([&] { return started().size() == std::size_t(take); }));
    }
    EXPECT_EQ(started(), (std::vector<std::string>{"mic-1", "usb-7", "mic-1"}));
    EXPECT_FALSE(r.isMicrophoneMuted());
}

TEST_F(MicrophoneStateTest, WithNoInputThatStartsTheBarShowsTheMicrophoneMuted) {
    auto& r = *rig.recorder;
    chooseHeadset();
    unplug("usb-7");
    // Both devices now fail, so the engine never starts and started() stays empty.
    unplug("mic-1", true);  // listed, but does not start
    MuteWatch watch(r);
    takeWithFirstFrame();
    ASSERT_TRUE(pumpUntil([&] { return r.isMicrophoneMuted(); }));
    EXPECT_EQ(watch.spy.count(), 1);
    EXPECT_EQ(watch.offMain, 0);
    EXPECT_FALSE(r.microphone().hasEngine());
    EXPECT_TRUE(started().empty());
}

TEST_F(MicrophoneStateTest, AMicrophoneLostMidRecordingGoesOnFromTheDefaultInputOrMutes) {
    auto& r = *rig.recorder;
    chooseHeadset();
    takeWithFirstFrame();
    ASSERT_TRUE(pumpUntil([&] { return started().size() == 1; }));
    ASSERT_EQ(started().front(), "usb-7");
    MuteWatch watch(r);

    // The engine hears of it before the device list does.
    unplug("usb-7", true);
    // Only the engine hears of the loss; the device list still names "usb-7".
    fakes::FakeAudioEngine::loseDevice(*rig.engine);
    ASSERT_TRUE(pumpUntil([&] { return started().size() == 2; }));
    EXPECT_EQ(started().back(), "mic-1");
    EXPECT_TRUE(engineRunning());
    EXPECT_FALSE(r.isMicrophoneMuted());
    // The fallback to "mic-1" keeps the recording live, so the bar sees no mute change.
    EXPECT_EQ(watch.spy.count(), 0);

    unplug("mic-1", true);
    // With no input left that starts, the recorder mutes and drops the engine.
    fakes::FakeAudioEngine::loseDevice(*rig.engine);
    ASSERT_TRUE(pumpUntil([&] { return r.isMicrophoneMuted(); }));
    EXPECT_EQ(watch.spy.count(), 1);
    EXPECT_EQ(watch.offMain, 0);
    EXPECT_FALSE(r.microphone().hasEngine());
}

// The sound server goes away and comes back, its devices with it: the microphone records again
// unless the trader had muted it; a device plugged back in (above) lifts no mute.
TEST_F(MicrophoneStateTest, TheSoundServersReturnLiftsOnlyTheMuteItsAbsenceCaused) {
    auto& r = *rig.recorder;
    chooseHeadset();
    takeWithFirstFrame();
    ASSERT_TRUE(pumpUntil([&] { return started().size() == 1; }));
    MuteWatch watch(r);
    auto& center = platform::NotificationCenter::defaultCenter();
    // Empties the device list, cuts the engine's device, then posts a disconnect for every device
    // that was listed.
    const auto serverAway = [&] {
        std::vector<platform::CaptureDevice> gone;
        {
            std::lock_guard lock(rig.devices->mutex);
            gone.swap(rig.devices->list);
        }
        fakes::FakeAudioEngine::loseDevice(*rig.engine);
        for (const auto& device : gone) {
            center.post(platform::kCaptureDeviceWasDisconnected,
                        {{"uniqueID", QString::fromStdString(device.uniqueID)}});
        }
        return gone;
    };
    // Lists each device again and posts its connect, then posts the server's return after all of
    // them.
    const auto serverBack = [&](std::vector<platform::CaptureDevice> devices) {
        for (const auto& device : devices) {
            {
                std::lock_guard lock(rig.devices->mutex);
                rig.devices->list.push_back(device);
            }
            center.post(platform::kCaptureDeviceWasConnected,
                        {{"uniqueID", QString::fromStdString(device.uniqueID)}});
        }
        center.post(platform::kSoundServerDidReturn);
    };

    auto devices = serverAway();
    // The server's absence mutes the recorder and drops the engine.
    ASSERT_TRUE(pumpUntil([&] { return r.isMicrophoneMuted() && !r.microphone().hasEngine(); }));
    serverBack(devices);
    ASSERT_TRUE(pumpUntil([&] { return !r.isMicrophoneMuted(); }));
    ASSERT_EQ(started().size(), 2u);
    // The restart goes back to the stored choice, not to the default.
    EXPECT_EQ(started().back(), "usb-7") << "the trader's choice again";
    EXPECT_TRUE(engineRunning());
    EXPECT_EQ(watch.spy.count(), 2) << "the bar shows it muted, then live";
    EXPECT_EQ(watch.offMain, 0);

    // The trader's own mute, set before this absence, must survive the return below.
    r.setMicrophoneMuted(true);
    devices = serverAway();
    ASSERT_TRUE(pumpUntil([&] { return !r.microphone().hasEngine(); }));
    serverBack(devices);
    // Leaves time for any wrong restart to show before the checks.
    pumpFor(50);
    EXPECT_TRUE(r.isMicrophoneMuted()) << "the trader's mute stays";
    EXPECT_EQ(started().size(), 2u);
}
