/*
 * Tracks microphone permission, device presence, the chosen source and the mute, and runs a
 * capture engine that feeds the audio pipeline while a recording wants the microphone. Observers
 * call back through weak pointers: hot-plug and activation lead to refreshAvailability, and the
 * sound server's return leads to soundServerReturned. Two flags separate automatic mutes (lost
 * input, no selection) from the trader's mute, so later events lift only the automatic ones. start
 * tries the chosen device, then the default input. Each engine gets a generation number, so a loss
 * reported by a replaced engine is ignored.
 */
#include "MicrophoneController.h"

#include "platform/AssignIfChanged.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"

#include <algorithm>

namespace recording {

// Construction goes through here because installObservers needs weak_from_this, which yields a
// live pointer only once a shared_ptr owns the object.
std::shared_ptr<MicrophoneController> MicrophoneController::create(
    Devices devices, Recording recording, std::shared_ptr<AudioPipeline> audio,
    std::shared_ptr<SilenceWatch> silence) {
    std::shared_ptr<MicrophoneController> controller(new MicrophoneController(
        std::move(devices), std::move(recording), std::move(audio), std::move(silence)));
    controller->installObservers();
    return controller;
}

MicrophoneController::MicrophoneController(Devices devices, Recording recording,
                                           std::shared_ptr<AudioPipeline> audio,
                                           std::shared_ptr<SilenceWatch> silence)
    : m_devices(std::move(devices)),
      m_recording(std::move(recording)),
      m_audio(std::move(audio)),
      m_silence(std::move(silence)) {
    // With this fallback, sourcesToTry can dereference defaults without a check.
    if (!m_devices.defaults) {
        m_devices.defaults = &platform::DefaultsStore::standard();
    }
}

MicrophoneController::~MicrophoneController() {
    auto& center = platform::NotificationCenter::defaultCenter();
    // Observers are removed before the engine is released, so no notification registered by this
    // object outlives it.
    for (auto token : m_observers) {
        center.removeObserver(token);
    }
    releaseEngine();
}

void MicrophoneController::installObservers() {
    // The first availability read; with no permission or no device it already mutes and stops.
    refreshAvailability();
    auto& center = platform::NotificationCenter::defaultCenter();
    // A weak capture: a strong one would keep the controller alive while the center holds the
    // callback, so the destructor that removes it would never run.
    auto refresh = [weak = weak_from_this()](const QVariantMap&) {
        if (auto self = weak.lock()) {
            self->refreshAvailability();
        }
    };
    for (const char* name :
         {platform::kCaptureDeviceWasConnected, platform::kCaptureDeviceWasDisconnected,
          platform::kApplicationDidBecomeActive}) {
        m_observers.push_back(center.addObserver(name, refresh));
    }
    m_observers.push_back(center.addObserver(platform::kSoundServerDidReturn,
                                             [weak = weak_from_this()](const QVariantMap&) {
                                                 if (auto self = weak.lock()) {
                                                     self->soundServerReturned();
                                                 }
                                             }));
}

// --- change-only setters ---

#define KORVANE_SETTER(name, field, signal)             \
    void MicrophoneController::name(bool value) {       \
        if (!platform::assignIfChanged(field, value)) { \
            return;                                     \
        }                                               \
        emit signal();                                  \
    }

KORVANE_SETTER(setAuthorized, m_authorized, authorizedChanged)
KORVANE_SETTER(setAvailable, m_available, availableChanged)
KORVANE_SETTER(setSourceSelected, m_sourceSelected, sourceSelectedChanged)
#undef KORVANE_SETTER

void MicrophoneController::setMuted(bool value) {
    // The flag is cleared before the change check, so even an unmute that changes nothing stops a
    // later server return from unmuting.
    if (!value) {
        m_autoMutedForLostInput = false;
    }
    if (!platform::assignIfChanged(m_muted, value)) {
        return;
    }
    // The pipeline hears only real changes.
    m_audio->setMuted(value);
    emit mutedChanged();
}

// --- permission and devices ---

platform::AuthorizationStatus MicrophoneController::authorizationStatus() const {
    // Without an authorization object, the status counts as authorized.
    return m_devices.authorization ? m_devices.authorization->status()
                                   : platform::AuthorizationStatus::authorized;
}

void MicrophoneController::refreshAvailability() {
    const bool authorized = authorizationStatus() == platform::AuthorizationStatus::authorized;
    // No discovery object counts as no devices.
    const bool hasDevices = m_devices.discovery && !m_devices.discovery->devices().empty();
    setAuthorized(authorized);
    setAvailable(authorized && hasDevices);
    // setAvailable has just stored authorized && hasDevices, so this reads the fresh value.
    if (!(authorized && m_available)) {
        muteAndStop();
    }
}

void MicrophoneController::muteAndStop() {
    muteForLostInput();
    // The pipeline is not reset, and the engine stops only when recordings take the microphone.
    if (m_recording.wantsMicrophone()) {
        stop(false);
    }
}

// A mute of the trader's, or for want of a choice, stays what it was.
void MicrophoneController::muteForLostInput() {
    // Suppose the trader mutes and then unplugs the device: m_muted is already true, the flag
    // stays false, and the server's return leaves the mute alone.
    if (!m_muted) {
        m_autoMutedForLostInput = true;
    }
    setMuted(true);
}

void MicrophoneController::mute() {
    // Clearing the flag means a returning sound server will not unmute.
    m_autoMutedForLostInput = false;
    setMuted(true);
}

// Only the server's return lifts the mute: a microphone plugged in again stays muted until the
// trader unmutes, but the trader did nothing to lose the narration to a restarted server.
void MicrophoneController::soundServerReturned() {
    // The refresh comes first, so the authorized and available checks see the devices as they are
    // now.
    refreshAvailability();
    if (!m_autoMutedForLostInput || !(m_authorized && m_available)) {
        return;
    }
    m_autoMutedForLostInput = false;
    // The mute stays, but it is marked as a mute for no selection, so syncSelection lifts it once
    // a source is chosen.
    if (!m_sourceSelected) {
        m_autoMutedDueToNoSelection = true;  // as if the server had been there all along
        return;
    }
    platform::logLine("The sound server is back: the microphone is live again");
    setMuted(false);
    startIfRecording();
}

void MicrophoneController::requestAccess() {
    switch (authorizationStatus()) {
        case platform::AuthorizationStatus::notDetermined:
            // Only an undetermined status asks. Authorization cannot be null here, because a null
            // object reads as authorized.
            m_devices.authorization->requestAccess([weak = weak_from_this()](bool granted) {
                if (auto self = weak.lock()) {
                    self->handleAccessResult(granted);
                }
            });
            break;
        case platform::AuthorizationStatus::denied:
        case platform::AuthorizationStatus::restricted:
            refreshAvailability();
            showAccessAlert();
            break;
        case platform::AuthorizationStatus::authorized:
            refreshAvailability();
            break;
    }
}

void MicrophoneController::handleAccessResult(bool granted) {
    // The answer may arrive on any thread, so it is handled on the main queue. A controller
    // destroyed meanwhile is skipped.
    platform::MainQueue::post([weak = weak_from_this(), granted] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->setAuthorized(granted);
        self->refreshAvailability();
        // Only a grant restarts a running recording; refreshAvailability has already muted and
        // stopped on a refusal.
        if (granted) {
            self->startIfRecording();
        }
    });
}

void MicrophoneController::showAccessAlert() {
    // Without a settings UI there is no alert. Settings open only when runAccessAlert returns
    // true.
    if (m_devices.settingsUi &&
        m_devices.settingsUi->runAccessAlert(
            "Microphone Access Needed",
            "Please allow microphone access in System Settings to record audio.",
            "Open System Settings", "Cancel")) {
        openPrivacySettings();
    }
}

void MicrophoneController::openPrivacySettings() {
    if (m_devices.settingsUi) {
        m_devices.settingsUi->openMicrophoneSettings();
    }
}

// --- the trader's choices ---

void MicrophoneController::setMutedByTrader(bool muted) {
    // The refresh comes first, so both branches work from current permission and devices.
    refreshAvailability();
    if (muted) {
        mute();
        // The silence watch learns of the trader's mute.
        m_silence->microphoneMuted();
        return;
    }
    if (m_authorized && m_available) {
        setMuted(false);
        // The engine starts only into a recording that is running and wants the microphone.
        if (m_recording.wantsMicrophone() && m_recording.isRecording()) {
            startOrMute();
        }
    } else {
        // The trader wants it live: it goes live when the sound server is back.
        m_autoMutedForLostInput = m_authorized;
        setMuted(true);
    }
}

void MicrophoneController::setSelectedName(std::optional<QString> name) {
    // Setting the same name again does not resync the selection.
    if (!platform::assignIfChanged(m_selectedName, std::move(name))) {
        return;
    }
    emit selectedNameChanged();
    syncSelection();
}

void MicrophoneController::syncSelection() {
    // An empty name counts as no selection.
    const bool selected = m_selectedName && !m_selectedName->isEmpty();
    setSourceSelected(selected);
    if (selected) {
        // Only a mute that this path set itself is lifted.
        if (m_autoMutedDueToNoSelection) {
            m_autoMutedDueToNoSelection = false;
            setMuted(false);
        }
        startIfRecording();
        return;
    }
    // An existing mute, such as the trader's, is not relabelled as a mute for no selection.
    if (!m_muted) {
        m_autoMutedDueToNoSelection = true;
        setMuted(true);
    }
    stop(false);
}

// --- the engine ---

void MicrophoneController::startIfRecording() {
    if (m_recording.isRecording() && m_recording.wantsMicrophone() && !m_muted) {
        startOrMute();
    }
}

// A running engine also blocks the start, so calling start twice starts one engine.
bool MicrophoneController::mayStart() const {
    return m_recording.wantsMicrophone() && !m_muted && m_sourceSelected && m_authorized &&
           m_available && !(m_engine && m_engine->isRunning());
}

// The microphone the trader picked while it is there, then the system's default input: a
// microphone unplugged since it was chosen must not turn the narration into silence.
std::vector<platform::CaptureDevice> MicrophoneController::sourcesToTry() const {
    const std::string chosen =
        m_devices.defaults->string("SelectedMicrophoneKey").value_or(std::string());
    const auto devices = m_devices.discovery->devices();
    std::vector<platform::CaptureDevice> sources;
    // When the chosen device is absent, a log line is written only if a choice was stored.
    if (const auto it = std::ranges::find(devices, chosen, &platform::CaptureDevice::uniqueID);
        it != devices.end()) {
        sources.push_back(*it);
    } else if (!chosen.empty()) {
        platform::logLine("The chosen microphone " + chosen + " is not there");
    }
    // The default input is added unless it is the chosen device, so no device is tried twice. With
    // chosen A present and default B the list is [A, B]. With A gone it is [B]. With neither it is
    // empty, and start returns "no microphone input".
    if (auto fallback = m_devices.discovery->defaultDevice();
        fallback && fallback->uniqueID != chosen) {
        sources.push_back(std::move(*fallback));
    }
    return sources;
}

std::expected<void, std::string> MicrophoneController::start() {
    refreshAvailability();
    // Not being allowed to start counts as success, so startOrMute does not mute in that case.
    if (!mayStart()) {
        return {};
    }
    // The error reported is the one from the last source tried.
    std::string failure = "no microphone input";
    for (const auto& source : sourcesToTry()) {
        auto started = startFrom(source);
        if (started) {
            return {};
        }
        failure = started.error();
        platform::logLine("The microphone " + source.uniqueID + " did not start: " + failure);
    }
    return std::unexpected(failure);
}

void MicrophoneController::startOrMute() {
    // Failure mutes for lost input and stops, so the bar never shows a live microphone that
    // records nothing.
    if (auto started = start(); !started) {
        platform::logLine("No microphone records (" + started.error() + "): muted");
        muteAndStop();
    }
}

std::expected<void, std::string> MicrophoneController::startFrom(
    const platform::CaptureDevice& source) {
    // A missing factory and a null engine both give an error, and start then moves on to the next
    // source.
    auto engine = m_devices.engineFactory ? m_devices.engineFactory(source.uniqueID) : nullptr;
    if (!engine) {
        return std::unexpected(std::string("No audio engine"));
    }
    std::shared_ptr<platform::AudioConverter> converter =
        m_devices.converterFactory
            ? m_devices.converterFactory(engine->inputFormat(), AudioPipeline::targetFormat())
            : nullptr;
    if (!converter) {
        // Without one the tap's sound never reaches the track: another input, or the mute.
        platform::logLine("Failed to create AVAudioConverter");
        return std::unexpected(std::string("its sound cannot be converted to the track's format"));
    }
    // The pipeline is set up before the tap exists, so the first buffers find their converter.
    m_audio->beginMicrophone(converter, engine->stampsCaptureTime());
    // The tap holds the pipeline weakly, so a pipeline that is gone drops buffers.
    engine->installTap(tapBufferFrames, [weak = std::weak_ptr<AudioPipeline>(m_audio)](
                                            const platform::PcmBuffer& buffer) {
        if (auto audio = weak.lock()) {
            audio->handleTap(buffer);
        }
    });
    // The loss handler is installed before start, which bumps the generation for this engine.
    watchForLoss(*engine);
    if (auto started = engine->start(); !started) {
        engine->removeTap();
        return std::unexpected(started.error());
    }
    // The engine is kept only after it has started. m_hasEngine is atomic because other threads
    // read it.
    m_engine = std::move(engine);
    m_hasEngine = true;
    m_silence->microphoneStarted();
    platform::logLine("Recording the microphone \"" + source.localizedName + "\" (" +
                      source.uniqueID + ")");
    return {};
}

void MicrophoneController::watchForLoss(platform::AudioEngine& engine) {
    engine.setLossHandler(
        [weak = weak_from_this(), generation = ++m_engineGeneration](const std::string& reason) {
            // Loss may be reported on any thread, so it is handled on the main queue.
            platform::MainQueue::post([weak, generation, reason] {
                if (auto self = weak.lock()) {
                    self->engineLost(generation, reason);
                }
            });
        });
}

// The device went away under a running recording: the narration goes on from another input at
// once, or the bar shows the microphone muted.
void MicrophoneController::engineLost(std::uint64_t generation, const std::string& reason) {
    // If engine 3 reports a loss after engine 4 has replaced it, the generations differ and the
    // report is dropped. After a stop, m_engine is null and the report is dropped too.
    if (generation != m_engineGeneration || !m_engine) {
        return;  // stopped or replaced meanwhile
    }
    platform::logLine("The microphone was lost: " + reason);
    stop(false);
    // The refresh may mute the microphone if no device is left. Otherwise startIfRecording tries
    // the sources again at once.
    refreshAvailability();
    startIfRecording();
}

void MicrophoneController::releaseEngine() {
    // With no engine there is nothing to do, so calling this again is harmless.
    if (!m_engine) {
        return;
    }
    // The tap is removed before the engine stops.
    m_engine->removeTap();
    m_engine->stop();
    m_engine.reset();
    m_hasEngine = false;
}

void MicrophoneController::stop(bool resetPipeline) {
    releaseEngine();
    if (resetPipeline) {
        m_audio->reset();
    }
    // The silence watch is told even when no engine was running.
    m_silence->microphoneStopped();
}

}  // namespace recording
