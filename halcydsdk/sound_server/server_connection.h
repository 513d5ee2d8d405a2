#pragma once

// One connection to the desktop's sound server (PulseAudio, or PipeWire through
// its PulseAudio protocol) on a threaded main loop of its own. The server is
// never started on demand. Every request is bounded by a time-out, so a server
// that does not answer costs the caller at most that long.
//
//   ServerConnection c;
//   if (c.ensure()) {
//       ServerLock lock(c);
//       pa_operation *op = pa_context_set_default_sink(c.context(), name, &ServerConnection::onSuccess, &c);
//       bool done = c.wait(op, 1000);
//   }
//
// A server that took the connection but never answered is asked again only
// after a longer pause, so the library's background threads do not wait for
// it again and again; a caller's own operation lifts that pause
// (reachAtOnce) and tries at once.
//
// Threading: ensure(), reachAtOnce() and wait() run on the caller's thread
// (never the loop's), serialised by the caller; the loop's thread runs the
// callbacks, which must not block.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <pulse/pulseaudio.h>

#include "halcydsdk/sound_server/short_session.h"

namespace halcyd::soundserver {

// How long a connection waits, and how long it lets an unreachable server be.
struct ServerTiming {
    int connectTimeoutMs = 2000;
    // A server that is not there is asked again at most this often;
    std::chrono::milliseconds absentPause{200};
    // one that took a connection but never answered, less often.
    std::chrono::milliseconds silentPause{5000};
};

class ServerConnection {
public:
    explicit ServerConnection(ServerTiming timing = {});
    ~ServerConnection();
    ServerConnection(const ServerConnection &) = delete;
    ServerConnection &operator=(const ServerConnection &) = delete;

    // Connected, or connects anew (a lost connection too). False when the
    // server cannot be reached; the reason is logged once per outage.
    bool ensure();
    // The next ensure() tries at once, whatever pause the last failure left.
    void reachAtOnce() { nextAttempt_ = {}; }
    bool lost() const { return lost_.load(); }
    const ServerTiming &timing() const { return timing_; }
    // Counts connections: what was opened on an older one is gone.
    std::uint64_t generation() const { return generation_.load(); }

    pa_threaded_mainloop *loop() const { return loop_; }
    pa_context *context() const { return context_; }

    // Waits, loop lock held, until `op` is done; false when it failed, was
    // cancelled or outlived `timeoutMs` (then it is cancelled). Unrefs `op`.
    bool wait(pa_operation *op, int timeoutMs);
    // Waits, loop lock held, until `done` holds or `timeoutMs` passed.
    bool waitUntil(const std::function<bool()> &done, int timeoutMs);
    void wake() { pa_threaded_mainloop_signal(loop_, 0); }
    std::string lastError() const;

    // Called on the loop's thread for every subscribed server event.
    std::function<void(pa_subscription_event_type_t, std::uint32_t)> onEvent;
    // Called on the loop's thread when an established connection breaks.
    std::function<void()> onLost;

    static void onSuccess(pa_context *, int success, void *self);
    bool lastSuccess() const { return lastSuccess_; }

private:
    bool connect();
    void disconnect();
    static void onState(pa_context *context, void *self);
    static void onSubscription(pa_context *, pa_subscription_event_type_t type, std::uint32_t index, void *self);

    const ServerTiming timing_;
    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    std::atomic<bool> ready_{false};
    std::atomic<bool> lost_{false};
    std::atomic<std::uint64_t> generation_{0};
    bool unreachableLogged_ = false;
    bool lastSuccess_ = false;
    std::chrono::steady_clock::time_point nextAttempt_{};
};

// Holds the loop's lock for a scope.
class ServerLock {
public:
    explicit ServerLock(const ServerConnection &c) : loop_(c.loop()) { pa_threaded_mainloop_lock(loop_); }
    ~ServerLock() { pa_threaded_mainloop_unlock(loop_); }
    ServerLock(const ServerLock &) = delete;
    ServerLock &operator=(const ServerLock &) = delete;

private:
    pa_threaded_mainloop *loop_;
};

} // namespace halcyd::soundserver
