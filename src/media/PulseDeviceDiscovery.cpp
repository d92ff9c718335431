#include "media/PulseDeviceDiscovery.h"
#include "media/PulseConnection.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

namespace platform {

namespace {

using pulse::Connection;

bool containsInsensitive(std::string text, std::string_view word) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find(word) != std::string::npos;
}

bool isInternalPort(const pa_source_port_info* port) {
    return port && port->name &&
           (containsInsensitive(port->name, "internal") ||
            containsInsensitive(port->name, "builtin"));
}

// The machine's own audio input. udev marks a laptop's sound card "internal" (PipeWire's own
// name for the property has a hyphen; either is taken). Without that mark, a source with an
// internal microphone port is the built-in one whichever port is active: a headset plugged into
// the laptop's jack does not make the laptop's card external.
bool isBuiltIn(const pa_source_info& info) {
    for (const char* key : {PA_PROP_DEVICE_FORM_FACTOR, "device.form-factor"}) {
        const char* formFactor = pa_proplist_gets(info.proplist, key);
        if (formFactor && std::string_view(formFactor) == "internal") {
            return true;
        }
    }
    for (uint32_t i = 0; info.ports && i < info.n_ports; ++i) {
        if (isInternalPort(info.ports[i])) {
            return true;
        }
    }
    return false;
}

// Retries after the sound server went away, closer together at first: a restarted server is
// heard from within a fifth of a second, at the cost of a refused connect now and then.
constexpr std::chrono::milliseconds kFirstRetry{50};
constexpr std::chrono::milliseconds kLongestRetry{200};

void fireAndForget(pa_operation* operation) {
    if (operation) {
        pa_operation_unref(operation);
    }
}

// Lists the machine's sources, then follows Pulse's source events into a cache, so devices()
// never waits on the server. When the server goes away its sources go with it; the connection is
// tried again until it is back, its sources are listed afresh and kSoundServerDidReturn is
// posted.
class PulseDeviceDiscovery final : public CaptureDeviceDiscovery {
  public:
    PulseDeviceDiscovery() {
        auto connection = Connection::create("Korvane devices",
                                             [this](pa_context_state_t state) { onState(state); });
        if (!connection) {
            return;  // no main loop: no devices
        }
        m_connection = std::move(*connection);
        if (!m_connection->start()) {
            m_connection.reset();  // no context or no loop thread: no devices
            return;
        }
        Connection::Lock lock(*m_connection);
        // The first answer, or its absence, is waited for: the list is complete once built.
        m_connection->waitUntil([this] { return m_listed || m_away; }, pulse::kConnectTimeout);
        m_announces = true;
    }

    ~PulseDeviceDiscovery() override {
        if (m_connection) {
            Connection::Lock lock(*m_connection);
            m_closing = true;
            if (m_retry) {
                m_connection->freeTimer(m_retry);
                m_retry = nullptr;
            }
            if (pa_context* context = m_connection->context()) {
                pa_context_set_subscribe_callback(context, nullptr, nullptr);
            }
        }
        // Pending info callbacks hold `this`; the connection joins Pulse's thread before we go.
        m_connection.reset();
    }

    std::vector<CaptureDevice> devices() const override {
        std::lock_guard lock(m_mutex);
        std::vector<CaptureDevice> result;
        result.reserve(m_devices.size());
        for (const auto& [index, device] : m_devices) {
            result.push_back(device);
        }
        return result;
    }

    std::optional<CaptureDevice> defaultDevice() const override {
        std::lock_guard lock(m_mutex);
        if (m_devices.empty()) {
            return std::nullopt;
        }
        for (const auto& [index, device] : m_devices) {
            if (device.uniqueID == m_defaultName) {
                return device;
            }
        }
        return m_devices.begin()->second;  // the default is a monitor or unknown
    }

  private:
    // Pulse's thread (or the constructor's, for a connect that fails at once).
    void onState(pa_context_state_t state) {
        if (m_closing) {
            return;
        }
        if (state == PA_CONTEXT_READY) {
            follow(m_connection->context());
        } else if (!PA_CONTEXT_IS_GOOD(state) && state != PA_CONTEXT_UNCONNECTED) {
            serverLost();
        }
    }

    // Subscribes before listing (the server answers in order), so a source added in between is
    // not missed.
    void follow(pa_context* context) {
        pa_context_set_subscribe_callback(context, &PulseDeviceDiscovery::onEvent, this);
        fireAndForget(
            pa_context_subscribe(context,
                                 static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                                     PA_SUBSCRIPTION_MASK_SERVER),
                                 nullptr, nullptr));
        fireAndForget(
            pa_context_get_server_info(context, &PulseDeviceDiscovery::onServerInfo, this));
        fireAndForget(
            pa_context_get_source_info_list(context, &PulseDeviceDiscovery::onListedSource, this));
    }

    void listed() {
        m_listed = true;
        m_retryDelay = kFirstRetry;
        m_connection->signal();
        if (std::exchange(m_away, false) && m_announces) {
            logLine("The sound server is back");
            NotificationCenter::defaultCenter().post(kSoundServerDidReturn);
        }
    }

    // Its sources went with it: they are gone until it is back.
    void serverLost() {
        if (!std::exchange(m_away, true)) {
            logLine("The sound server cannot be reached; trying again until it answers");
        }
        forgetAll();
        scheduleRetry();
    }

    void scheduleRetry() {
        if (m_retry) {
            return;
        }
        m_retry = m_connection->startTimer(m_retryDelay, &PulseDeviceDiscovery::onRetry, this);
        m_retryDelay = std::min(m_retryDelay * 2, kLongestRetry);
    }

    static void onRetry(pa_mainloop_api*, pa_time_event* timer, const struct timeval*,
                        void* userdata) {
        auto* self = static_cast<PulseDeviceDiscovery*>(userdata);
        self->m_connection->freeTimer(timer);
        self->m_retry = nullptr;
        if (self->m_closing) {
            return;
        }
        // A refused connect is heard as a failed state, which asks for the next try.
        if (!self->m_connection->reconnect()) {
            self->scheduleRetry();
        }
    }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<PulseDeviceDiscovery*>(userdata);
        std::lock_guard lock(self->m_mutex);
        self->m_defaultName = info && info->default_source_name ? info->default_source_name : "";
    }

    static void onListedSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* self = static_cast<PulseDeviceDiscovery*>(userdata);
        if (self->m_closing) {
            return;  // the connection is on its way out
        }
        if (eol == 0 && info) {
            self->record(*info, self->m_announces);
        } else if (eol != 0) {
            self->listed();
        }
    }

    static void onChangedSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        if (eol == 0 && info) {
            static_cast<PulseDeviceDiscovery*>(userdata)->record(*info, true);
        }
    }

    static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                        void* userdata) {
        auto* self = static_cast<PulseDeviceDiscovery*>(userdata);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // Fire and forget: the answers come back on this thread, which the destructor joins.
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            fireAndForget(
                pa_context_get_server_info(context, &PulseDeviceDiscovery::onServerInfo, self));
        } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->forget(index);
            } else {
                fireAndForget(pa_context_get_source_info_by_index(
                    context, index, &PulseDeviceDiscovery::onChangedSource, self));
            }
        }
    }

    void record(const pa_source_info& info, bool announce) {
        if (info.monitor_of_sink != PA_INVALID_INDEX) {
            return;
        }
        CaptureDevice device{info.name ? info.name : "", info.description ? info.description : "",
                             isBuiltIn(info)};
        bool added = false;
        {
            std::lock_guard lock(m_mutex);
            added = m_devices.insert_or_assign(info.index, device).second;
        }
        if (added && announce) {
            NotificationCenter::defaultCenter().post(
                kCaptureDeviceWasConnected,
                {{"uniqueID", QString::fromStdString(device.uniqueID)}});
        }
    }

    void forget(uint32_t index) {
        std::string name;
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_devices.find(index);
            if (it == m_devices.end()) {
                return;  // a monitor, or never seen
            }
            name = it->second.uniqueID;
            m_devices.erase(it);
        }
        NotificationCenter::defaultCenter().post(kCaptureDeviceWasDisconnected,
                                                 {{"uniqueID", QString::fromStdString(name)}});
    }

    void forgetAll() {
        std::map<uint32_t, CaptureDevice> gone;
        {
            std::lock_guard lock(m_mutex);
            gone.swap(m_devices);
            m_defaultName.clear();
        }
        for (const auto& [index, device] : gone) {
            NotificationCenter::defaultCenter().post(
                kCaptureDeviceWasDisconnected,
                {{"uniqueID", QString::fromStdString(device.uniqueID)}});
        }
    }

    std::unique_ptr<Connection> m_connection;
    mutable std::mutex m_mutex;                   // guards the cache, read from the main thread
    std::map<uint32_t, CaptureDevice> m_devices;  // by Pulse's source index
    std::string m_defaultName;
    // The rest is Pulse's thread's, under the loop lock.
    bool m_listed = false;     // a listing has completed
    bool m_away = false;       // the server cannot be reached now
    bool m_announces = false;  // the first listing, which the constructor waits for, posts nothing
    bool m_closing = false;
    pa_time_event* m_retry = nullptr;
    std::chrono::milliseconds m_retryDelay = kFirstRetry;
};

}  // namespace

std::unique_ptr<CaptureDeviceDiscovery> makePulseDeviceDiscovery() {
    return std::make_unique<PulseDeviceDiscovery>();
}

}  // namespace platform
