/*
 * Connects to a PulseAudio server through a threaded main loop and lets a caller block, with a
 * time limit, until the context or an operation settles. open chains create, which makes the loop,
 * and start, which makes and connects the context and then runs the loop thread. Loop-thread
 * callbacks only signal the loop; waitUntil, run with the loop lock held, rechecks its condition
 * after each wake.
 */
#include "media/PulseConnection.h"

namespace platform::pulse {

namespace {
// Shared with the loop thread by pointer: onDeadline sets passed while the loop holds its lock,
// and the waiter reads it under that same lock.
struct Deadline {
    Connection* connection;
    bool passed = false;
};

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    deadline->connection->signal();
}
}  // namespace

// Every failure comes back as text. Since lock is declared after opened, it is released before a
// failed Connection is destroyed, so the destructor can take the loop lock itself.
std::expected<std::unique_ptr<Connection>, std::string> Connection::open(
    const char* clientName, std::chrono::milliseconds timeout) {
    auto opened = create(clientName, {});
    if (!opened) {
        return std::unexpected(opened.error());
    }
    Connection& connection = **opened;
    if (auto started = connection.start(); !started) {
        return std::unexpected(started.error());
    }
    Lock lock(connection);
    pa_context* context = connection.m_context;
    // Any failed or terminated state also settles the wait, so a refused connection returns at
    // once instead of after the whole timeout.
    const bool settled = connection.waitUntil(
        [context] {
            const pa_context_state_t state = pa_context_get_state(context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        timeout);
    if (!settled) {
        return std::unexpected("no PulseAudio server (no answer within the time limit)");
    }
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
        return std::unexpected("no PulseAudio server (" + connection.lastError() + ")");
    }
    return std::move(*opened);
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::create(const char* clientName,
                                                                           StateHandler onState) {
    std::unique_ptr<Connection> connection(new Connection());
    connection->m_clientName = clientName;
    connection->m_onState = std::move(onState);
    connection->m_loop = pa_threaded_mainloop_new();
    if (!connection->m_loop) {
        return std::unexpected("cannot create a PulseAudio main loop");
    }
    return connection;
}

std::expected<void, std::string> Connection::start() {
    if (!connectContext()) {
        return std::unexpected("cannot connect to PulseAudio (" + lastError() + ")");
    }
    if (pa_threaded_mainloop_start(m_loop) < 0) {
        return std::unexpected("cannot start the PulseAudio main loop");
    }
    return {};
}

bool Connection::connectContext() {
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), m_clientName.c_str());
    if (!m_context) {
        return false;
    }
    pa_context_set_state_callback(m_context, &Connection::onContextState, this);
    // Never autospawn: with no server the caller hears of it at once instead of a hang. A server
    // that cannot be reached at all fails the context here, and its handler has heard so.
    return pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 ||
           pa_context_get_state(m_context) == PA_CONTEXT_FAILED;
}

void Connection::onContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    self->signal();
    if (self->m_onState) {
        self->m_onState(pa_context_get_state(context));
    }
}

// The old context's callback is cleared first, so its disconnect is not reported through
// onContextState.
bool Connection::reconnect() {
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    return connectContext();
}

// The deadline is absolute on the loop's clock: a delay of 1500 ms becomes now plus 1,500,000
// microseconds. Without a context no timer is made and null comes back.
pa_time_event* Connection::startTimer(std::chrono::milliseconds delay, TimerCallback callback,
                                      void* userdata) {
    if (!m_context) {
        return nullptr;
    }
    return pa_context_rttime_new(
        m_context, pa_rtclock_now() + static_cast<pa_usec_t>(delay.count()) * PA_USEC_PER_MSEC,
        callback, userdata);
}

void Connection::freeTimer(pa_time_event* timer) {
    pa_threaded_mainloop_get_api(m_loop)->time_free(timer);
}

// The callback is detached under the loop lock before the disconnect, so no state change reaches
// this object while it is torn down.
Connection::~Connection() {
    if (m_context) {
        if (m_loop) {
            pa_threaded_mainloop_lock(m_loop);
        }
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        if (m_loop) {
            pa_threaded_mainloop_unlock(m_loop);
        }
    }
    if (m_loop) {
        // Joins the loop thread (a no-op when it never started): no callback runs after this.
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
    }
}

bool Connection::inLoopThread() const {
    return pa_threaded_mainloop_in_thread(m_loop) != 0;
}

// With no timer the loop never waits and the current answer of done is returned.
bool Connection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) {
        return true;
    }
    // pa_threaded_mainloop_wait has no time limit: a timer on the loop wakes us at the deadline.
    Deadline deadline{this};
    pa_time_event* timer = startTimer(timeout, onDeadline, &deadline);
    bool result = false;
    while (!(result = done()) && !deadline.passed && timer) {
        pa_threaded_mainloop_wait(m_loop);
    }
    // Freed before returning, because the timer points at the Deadline on this stack.
    if (timer) {
        freeTimer(timer);
    }
    return result;
}

// Returns whether the operation left the running state in time; a null operation counts as not
// done. The operation's reference is dropped here either way.
bool Connection::finish(pa_operation* operation, std::chrono::milliseconds timeout) {
    if (!operation) {
        return false;
    }
    pa_operation_set_state_callback(
        operation,
        [](pa_operation*, void* userdata) { static_cast<Connection*>(userdata)->signal(); }, this);
    const bool done = waitUntil(
        [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
    if (!done) {
        pa_operation_cancel(
            operation);  // its callback, which may point at the caller's stack, never runs now
    }
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    return done;
}

// Wakes every waiting thread; the 0 lets the loop thread go on without waiting for them to accept.
void Connection::signal() {
    pa_threaded_mainloop_signal(m_loop, 0);
}

// Falls back to a fixed message when there is no context, as after reconnect failed to make one.
std::string Connection::lastError() const {
    return m_context ? pa_strerror(pa_context_errno(m_context)) : "no PulseAudio context";
}

}  // namespace platform::pulse
