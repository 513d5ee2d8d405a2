/*
 * Keeps a connection alive across server outages and turns the asynchronous client API into
 * bounded, blocking calls. ensure() reuses a working connection or tears the old one down and
 * connects again, with a pause after each failure. The caller sleeps in waitUntil() with the loop
 * lock released, while callbacks on the loop's thread record results and signal it to look again.
 * ready_ and lost_ carry the connection's state between the two threads.
 */
#include "halcydsdk/sound_server/server_connection.h"

#include <atomic>
#include <cstdlib>

#include <unistd.h>

#include "halcydsdk/logger.h"

namespace halcyd::soundserver {

namespace {

// Shared by waitUntil() and its timer callback. Both touch it with the loop lock held, so a plain
// bool is enough.
struct Deadline {
    bool passed = false;
    pa_threaded_mainloop *loop = nullptr;
};

void onDeadline(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
    auto *d = static_cast<Deadline *>(userdata);
    d->passed = true;
    pa_threaded_mainloop_signal(d->loop, 0);
}

// Holds a process id instead of a flag because a forked child inherits the value. If process 100
// logged the refusal, its child 101 still finds 100 here, logs once itself, and then finds 101.
std::atomic<pid_t> g_refusalLoggedIn{0};

std::string serverName() {
    const char *server = std::getenv("PULSE_SERVER");
    return server && *server ? server : "the default server";
}

} // namespace

ServerConnection::ServerConnection(ServerTiming timing) : timing_(timing) {}

ServerConnection::~ServerConnection() {
    disconnect();
}

bool ServerConnection::ensure() {
    // A broken connection keeps ready_ set until disconnect(), so lost_ has to be checked as well.
    if (ready_.load() && !lost_.load()) {
        return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now < nextAttempt_) {
        return false;
    }
    // Also clears what a failed attempt left: connect() may return false with loop_ and context_
    // still in place, because the check below needs the context's state.
    disconnect();
    if (connect()) {
        unreachableLogged_ = false;
        return true;
    }
    bool silent = false;
    if (loop_ && context_) {
        ServerLock lock(*this);
        silent = pa_context_get_state(context_) != PA_CONTEXT_FAILED;
    }
    // The pause counts from the end of the attempt. Counted from its start, a 2000 ms time-out
    // would already have used up a 200 ms pause.
    nextAttempt_ = std::chrono::steady_clock::now() + (silent ? timing_.silentPause : timing_.absentPause);
    return false;
}

bool ServerConnection::connect() {
    int parent = 0;
    if (!clientLibraryServesThisProcess(&parent)) {
        if (g_refusalLoggedIn.exchange(::getpid()) != ::getpid()) {
            HLOG(Error,
                 "sound server: not reachable from this process: it was forked from process {} after that process "
                 "used the sound server, and the server's client library serves no such child; a process that drives "
                 "the virtual device from a fork has to fork before the library uses the server, or run a program "
                 "of its own",
                 parent);
        }
        return false;
    }
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
        HLOG(Error, "sound server: no main loop");
        return false;
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
        HLOG(Error, "sound server: the main loop does not start");
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        return false;
    }
    // The loop's thread is already running, so the context is set up under the lock. The lock is
    // held until connect() returns, except while waitUntil() sleeps.
    ServerLock lock(*this);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Halcydsdk");
    if (context_ == nullptr) {
        HLOG(Error, "sound server: no context");
        return false;
    }
    pa_context_set_state_callback(context_, &ServerConnection::onState, this);
    pa_context_set_subscribe_callback(context_, &ServerConnection::onSubscription, this);
    const bool asked = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    // A context that fails or terminates ends the wait as well, so a server that refuses at once
    // does not cost the full time-out.
    const bool answered = asked && waitUntil(
                                       [this] {
                                           auto state = pa_context_get_state(context_);
                                           return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
                                       },
                                       timing_.connectTimeoutMs);
    if (!answered || pa_context_get_state(context_) != PA_CONTEXT_READY) {
        if (!unreachableLogged_) {
            // A server that never answered left the context without an error:
            // its last error would read "OK".
            HLOG(Error, "no sound server at {}: {}", serverName(),
                 asked && !answered ? "no answer within " + std::to_string(timing_.connectTimeoutMs) + " ms"
                                    : lastError());
            unreachableLogged_ = true;
        }
        return false;
    }
    auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_MODULE | PA_SUBSCRIPTION_MASK_SERVER);
    if (!wait(pa_context_subscribe(context_, mask, &ServerConnection::onSuccess, this), timing_.connectTimeoutMs)) {
        HLOG(Error, "sound server: events cannot be subscribed: {}", lastError());
        return false;
    }
    // Until ready_ is set, onState() takes a failing context for a failed attempt and does not
    // call onLost. lost_ is cleared first so that a ready connection does not still show the
    // previous loss.
    lost_.store(false);
    ready_.store(true);
    generation_.fetch_add(1);
    HLOG(Info, "connected to the sound server {} (protocol {})", serverName(),
         pa_context_get_server_protocol_version(context_));
    return true;
}

void ServerConnection::disconnect() {
    ready_.store(false);
    if (loop_ == nullptr) {
        return;
    }
    {
        ServerLock lock(*this);
        if (context_) {
            // The callbacks go first: disconnecting changes the context's state, which would
            // otherwise call onState() during the teardown.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }
    // Stopping joins the loop's thread, which needs the lock to finish, so the lock must have been
    // released by the scope above.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

bool ServerConnection::waitUntil(const std::function<bool()> &done, int timeoutMs) {
    Deadline deadline{false, loop_};
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(loop_);
    struct timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), static_cast<pa_usec_t>(timeoutMs) * PA_USEC_PER_MSEC);
    pa_time_event *timer = api->time_new(api, &tv, &onDeadline, &deadline);
    bool result = false;
    for (;;) {
        // Tested before the deadline, so a condition that came true together with the time-out
        // still counts as met. Any signal can end the sleep below, hence the fresh test on each
        // round.
        if (done()) {
            result = true;
            break;
        }
        if (deadline.passed) {
            break;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    // The timer holds the address of the local `deadline`, so it must be freed before this
    // function returns.
    api->time_free(timer);
    return result;
}

bool ServerConnection::wait(pa_operation *op, int timeoutMs) {
    // The client library returns no operation when a request could not even be sent.
    if (op == nullptr) {
        return false;
    }
    waitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeoutMs);
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!done) {
        // Cancelling keeps the callback from running later, when the data it points to may be
        // gone.
        pa_operation_cancel(op);
        HLOG(Error, "sound server: a request got no answer within {} ms", timeoutMs);
    }
    pa_operation_unref(op);
    return done;
}

std::string ServerConnection::lastError() const {
    return context_ ? pa_strerror(pa_context_errno(context_)) : "no context";
}

void ServerConnection::onSuccess(pa_context *, int success, void *self) {
    auto *c = static_cast<ServerConnection *>(self);
    // One flag serves all requests that use this callback, so it must be read before the next one
    // is issued. wait() reports only that an answer came, not whether it was a success.
    c->lastSuccess_ = success != 0;
    c->wake();
}

void ServerConnection::onState(pa_context *context, void *self) {
    auto *c = static_cast<ServerConnection *>(self);
    auto state = pa_context_get_state(context);
    // The exchange lets one loss be logged and reported once, however many state changes follow.
    if (!PA_CONTEXT_IS_GOOD(state) && c->ready_.load() && !c->lost_.exchange(true)) {
        HLOG(Error, "the sound server connection is lost: {}", pa_strerror(pa_context_errno(context)));
        if (c->onLost) {
            c->onLost();
        }
    }
    // Wakes on good states too: connect() sleeps until this signal lets it see the context become
    // ready.
    c->wake();
}

void ServerConnection::onSubscription(pa_context *, pa_subscription_event_type_t type, std::uint32_t index,
                                      void *self) {
    // Runs with the loop lock held on the thread that delivers answers, so a receiver that called
    // wait() here would block its own reply.
    auto *c = static_cast<ServerConnection *>(self);
    if (c->onEvent) {
        c->onEvent(type, index);
    }
}

} // namespace halcyd::soundserver
