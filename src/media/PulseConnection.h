#pragma once

// Internal to the PulseAudio engine and device discovery.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace platform::pulse {

inline constexpr std::chrono::milliseconds kConnectTimeout{2000};

// A context on its own threaded main loop. Every call below except open(), create(), start()
// and the destructor expects the loop lock to be held (see Lock), or runs on the loop's thread.
class Connection {
  public:
    // Hears each state of the context, and of those that replace it, on the loop's thread.
    using StateHandler = std::function<void(pa_context_state_t)>;
    using TimerCallback = void (*)(pa_mainloop_api*, pa_time_event*, const struct timeval*, void*);

    // Connects without autospawning a server; fails with a readable text after the timeout.
    static std::expected<std::unique_ptr<Connection>, std::string> open(
        const char* clientName, std::chrono::milliseconds timeout);
    // A loop that does not run yet, for a caller that follows the states itself: it keeps the
    // connection before start(), so the handler may reach it from the first state on.
    static std::expected<std::unique_ptr<Connection>, std::string> create(const char* clientName,
                                                                          StateHandler onState);
    // Starts connecting and the loop, and returns at once: how it goes, the handler hears (a
    // connect that fails at once is heard before this returns, on the caller's thread). Fails
    // only when no context or loop can be made.
    std::expected<void, std::string> start();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return m_loop; }
    pa_context* context() const { return m_context; }
    bool inLoopThread() const;

    // Waits (lock held) until done() is true; false when the timeout passed first.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Waits for an operation to finish and releases it; false on timeout or a null operation.
    bool finish(pa_operation* operation, std::chrono::milliseconds timeout);
    // Wakes the waiters (from a callback).
    void signal();
    std::string lastError() const;
    // Drops a context the server ended and starts connecting a new one on the same loop, heard
    // by the same handler. False when none could be made.
    bool reconnect();
    // Calls `callback` once after `delay` on the loop's thread; the callback frees its event
    // with freeTimer(), as does whoever cancels it first.
    pa_time_event* startTimer(std::chrono::milliseconds delay, TimerCallback callback,
                              void* userdata);
    void freeTimer(pa_time_event* timer);

    class Lock {
      public:
        explicit Lock(Connection& connection) : m_loop(connection.loop()) {
            pa_threaded_mainloop_lock(m_loop);
        }
        ~Lock() { pa_threaded_mainloop_unlock(m_loop); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* m_loop;
    };

  private:
    Connection() = default;
    bool connectContext();
    static void onContextState(pa_context* context, void* userdata);

    std::string m_clientName;
    StateHandler m_onState;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
};

}  // namespace platform::pulse
