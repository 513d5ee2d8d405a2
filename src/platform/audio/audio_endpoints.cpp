#include "platform/audio/audio_endpoints.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <pulse/pulseaudio.h>

#include "base/log/log.h"
#include "base/thread_annotations.h"
#include "platform/text.h"

namespace platform::audio {

namespace {

using Clock = std::chrono::steady_clock;

// How long one connection or one query may take before the server counts as
// unreachable; a local server answers in milliseconds.
constexpr auto kServerTimeout = std::chrono::seconds(3);
constexpr int kPollSliceUs = 100 * 1000;

std::atomic<EndpointSource *> g_source{nullptr};

std::u16string toU16(const char *text) {
    return text ? platform::utf8ToUtf16(text) : std::u16string();
}

// Every endpoint this process has seen, by id: lookups still find endpoints
// that are gone, as Windows keeps unplugged devices in its store.
class KnownEndpoints {
public:
    static KnownEndpoints &instance() {
        static KnownEndpoints known;
        return known;
    }
    void remember(const AudioEndpoint &endpoint) {
        std::lock_guard<std::mutex> lock(mutex_);
        endpoints_[endpoint.id] = endpoint;
    }
    void markGone(const std::string &id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = endpoints_.find(id);
        if (it != endpoints_.end()) {
            it->second.state = kStateNotPresent;
        }
    }
    bool find(const std::string &id, AudioEndpoint &out) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = endpoints_.find(id);
        if (it == endpoints_.end()) {
            return false;
        }
        out = it->second;
        return true;
    }

private:
    std::mutex mutex_;
    std::map<std::string, AudioEndpoint> endpoints_;
};

AudioEndpoint endpointOfSource(const pa_source_info *info) {
    AudioEndpoint endpoint;
    endpoint.id = info->name ? info->name : "";
    endpoint.friendlyName = toU16(info->description);
    endpoint.flow = Flow::Capture;
    endpoint.state = kStateActive;
    return endpoint;
}

AudioEndpoint endpointOfSink(const pa_sink_info *info) {
    AudioEndpoint endpoint;
    endpoint.id = info->name ? info->name : "";
    endpoint.friendlyName = toU16(info->description);
    endpoint.flow = Flow::Render;
    endpoint.state = kStateActive;
    return endpoint;
}

bool isMonitor(const pa_source_info *info) {
    return info->monitor_of_sink != PA_INVALID_INDEX;
}

// A connection to the server driven by the calling thread: each wait is
// bounded, so a stuck server costs at most kServerTimeout per step, and ends
// early once `cancel` is set (its owner then wakes the mainloop).
class PulseConnection {
public:
    explicit PulseConnection(const std::atomic<bool> *cancel = nullptr)
        : mainloop_(pa_mainloop_new()), cancel_(cancel) {
        if (mainloop_) {
            context_ = pa_context_new(pa_mainloop_get_api(mainloop_), "quillon");
        }
    }
    ~PulseConnection() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (mainloop_) {
            pa_mainloop_free(mainloop_);
        }
    }
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection &operator=(const PulseConnection &) = delete;

    // Never starts a server of its own.
    bool connect() {
        if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return false;
        }
        return waitUntil([this] {
                   pa_context_state_t state = pa_context_get_state(context_);
                   return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
               }) &&
               pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    // Runs the operation to its end; false when it failed to start or timed out.
    bool complete(pa_operation *op) {
        if (!op) {
            return false;
        }
        bool done = waitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (!done) {
            pa_operation_cancel(op);
        }
        pa_operation_unref(op);
        return done && pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    pa_context *context() const { return context_; }
    pa_mainloop *mainloop() const { return mainloop_; }

private:
    template <typename Done> bool waitUntil(Done done) {
        const auto deadline = Clock::now() + kServerTimeout;
        while (!done()) {
            if (Clock::now() >= deadline || (cancel_ && cancel_->load())) {
                return false;
            }
            if (pa_mainloop_prepare(mainloop_, kPollSliceUs) < 0 || pa_mainloop_poll(mainloop_) < 0 ||
                pa_mainloop_dispatch(mainloop_) < 0) {
                return false;
            }
        }
        return true;
    }

    pa_mainloop *mainloop_ = nullptr;
    pa_context *context_ = nullptr;
    const std::atomic<bool> *cancel_ = nullptr;
};

struct ListQuery {
    std::vector<AudioEndpoint> endpoints;
    std::vector<uint32_t> indexes;
};

void collectSource(pa_context *, const pa_source_info *info, int eol, void *userdata) {
    if (eol != 0 || !info || isMonitor(info)) {
        return;
    }
    auto *query = static_cast<ListQuery *>(userdata);
    query->endpoints.push_back(endpointOfSource(info));
    query->indexes.push_back(info->index);
}

void collectSink(pa_context *, const pa_sink_info *info, int eol, void *userdata) {
    if (eol != 0 || !info) {
        return;
    }
    auto *query = static_cast<ListQuery *>(userdata);
    query->endpoints.push_back(endpointOfSink(info));
    query->indexes.push_back(info->index);
}

bool listEndpoints(PulseConnection &connection, Flow flow, ListQuery &sources, ListQuery &sinks) {
    if (flow != Flow::Render &&
        !connection.complete(pa_context_get_source_info_list(connection.context(), collectSource, &sources))) {
        return false;
    }
    if (flow != Flow::Capture &&
        !connection.complete(pa_context_get_sink_info_list(connection.context(), collectSink, &sinks))) {
        return false;
    }
    return true;
}

struct DefaultNames {
    std::string source;
    std::string sink;
};

void collectServer(pa_context *, const pa_server_info *info, void *userdata) {
    auto *names = static_cast<DefaultNames *>(userdata);
    if (info) {
        names->source = info->default_source_name ? info->default_source_name : "";
        names->sink = info->default_sink_name ? info->default_sink_name : "";
    }
}

// One delivery to the clients: the same change for every registered client.
using Notification = std::function<void(IEndpointNotificationClient *)>;

// The server watched by a connection of its own while clients are registered.
// A thread of the monitor drives that connection: it connects, lists the
// endpoints, subscribes to their changes and serves the change events; when
// the connection is lost it reports every endpoint gone and connects again
// after a pause. The notifications themselves are handed to a dispatch
// thread, so a client that enumerates from inside a notification reads the
// monitor's list instead of waiting on the thread that is calling it.
class PulseMonitor {
public:
    // What the monitor can tell of the server's endpoints.
    enum class Knowledge { NotWatching, Unreachable, Known };

    static PulseMonitor &instance() {
        static PulseMonitor monitor;
        return monitor;
    }

    // With `noWait` set (now or while it waits), the registration does not
    // wait for the server.
    long registerClient(IEndpointNotificationClient *client, const std::atomic<bool> &noWait) {
        if (!client) {
            return kInvalidArg;
        }
        base::MutexLock lifecycle(lifecycleMutex_);
        base::MutexLock lock(stateMutex_);
        for (const Registration &known : clients_) {
            if (known.client == client) {
                return kOk;
            }
        }
        if (!watching_) {
            lock.unlock();
            startLocked();
            lock.lock();
        }
        if (!connected_) {
            awaitAttachLocked(lock, noWait);
        }
        // Only what is posted from now on reaches the new client: it counts
        // what is there itself.
        clients_.push_back({client, posted_});
        return connected_ ? kOk : kFalse;
    }

    long waitForEndpoints(const std::atomic<bool> &stop) {
        base::MutexLock lock(stateMutex_);
        if (!watching_) {
            return kFail;
        }
        if (!connected_) {
            awaitAttachLocked(lock, stop);
        }
        return connected_ ? kOk : kFalse;
    }

    // Wakes the waits for the server, which then look at their stop flags.
    void wakeWaiters() {
        base::MutexLock lock(stateMutex_);
        linkChanged_.notify_all();
    }

    long unregisterClient(IEndpointNotificationClient *client) {
        base::MutexLock lifecycle(lifecycleMutex_);
        const bool onDispatch = std::this_thread::get_id() == dispatchThreadId_;
        bool found = false;
        bool last = false;
        {
            // Off the dispatch thread, wait for a notification in progress so
            // the client is never called after this returns.
            std::unique_lock<std::mutex> delivery(deliveryMutex_, std::defer_lock);
            if (!onDispatch) {
                delivery.lock();
            }
            base::MutexLock lock(stateMutex_);
            auto it = std::find_if(clients_.begin(), clients_.end(),
                                   [client](const Registration &known) { return known.client == client; });
            if (it != clients_.end()) {
                clients_.erase(it);
                found = true;
                last = clients_.empty();
            }
        }
        if (!found) {
            return kNotFound;
        }
        if (last && !onDispatch) {
            stopLocked();
        }
        return kOk;
    }

    // The endpoints of `flow` whose state has a bit of `stateMask`, as the
    // watch last saw them.
    Knowledge endpoints(Flow flow, uint32_t stateMask, std::vector<AudioEndpoint> &out) {
        base::MutexLock lock(stateMutex_);
        if (!watching_) {
            return Knowledge::NotWatching;
        }
        if (!connected_) {
            return Knowledge::Unreachable;
        }
        for (const auto *list : {&sources_, &sinks_}) {
            for (const auto &[index, endpoint] : *list) {
                const bool wanted = flow == Flow::All || endpoint.flow == flow;
                if (wanted && (endpoint.state & stateMask) != 0) {
                    out.push_back(endpoint);
                }
            }
        }
        return Knowledge::Known;
    }

    // Known: the id is an endpoint the server has now. Unreachable: it is not,
    // or the server cannot be reached.
    Knowledge find(const std::string &id, AudioEndpoint &out) {
        base::MutexLock lock(stateMutex_);
        if (!watching_) {
            return Knowledge::NotWatching;
        }
        if (connected_) {
            for (const auto *list : {&sources_, &sinks_}) {
                for (const auto &[index, endpoint] : *list) {
                    if (endpoint.id == id) {
                        out = endpoint;
                        return Knowledge::Known;
                    }
                }
            }
        }
        return Knowledge::Unreachable;
    }

private:
    // How long a registration waits for the next step of the monitor's
    // connection; a local server answers each in milliseconds.
    static constexpr auto kRegistrationStall = std::chrono::seconds(1);
    // Pauses between attempts to reach the server: doubling from the first to
    // the last, and from the first again after a connection that lasted.
    static constexpr auto kRetryFirst = std::chrono::milliseconds(100);
    static constexpr auto kRetryLast = std::chrono::seconds(2);

    struct Registration {
        IEndpointNotificationClient *client;
        // The notifications posted before the registration are not its.
        uint64_t since;
    };
    struct Posted {
        uint64_t number;
        Notification notification;
    };

    PulseMonitor() = default;
    ~PulseMonitor() {
        base::MutexLock lifecycle(lifecycleMutex_);
        stopLocked();
    }

    // An attempt now rather than after the pause, and its outcome waited for
    // while it moves on (unless `stop` is set): a server that stops answering
    // is waited for on the monitor's thread, not on the caller's, while a busy
    // machine that answers slowly is still waited for.
    void awaitAttachLocked(base::MutexLock &lock, const std::atomic<bool> &stop) REQUIRES(stateMutex_) {
        const uint64_t seen = attempts_;
        const auto giveUp = Clock::now() + kServerTimeout;
        retryNow_ = true;
        retry_.notify_all();
        while (!connected_ && attempts_ == seen && watching_ && !stop.load() && Clock::now() < giveUp) {
            const uint64_t progress = progress_;
            if (!lock.waitFor(linkChanged_, kRegistrationStall, [&] {
                    stateMutex_.assertHeld();
                    return connected_ || attempts_ > seen || progress_ != progress || !watching_ || stop.load();
                })) {
                break;
            }
        }
    }

    void startLocked() REQUIRES(lifecycleMutex_) {
        {
            base::MutexLock lock(stateMutex_);
            queue_.clear();
            dispatchStop_ = false;
            connected_ = false;
            retryNow_ = false;
            sources_.clear();
            sinks_.clear();
            defaults_ = DefaultNames();
            watching_ = true;
        }
        stopping_.store(false);
        dispatchThread_ = std::thread([this] { runDispatch(); });
        dispatchThreadId_ = dispatchThread_.get_id();
        watchThread_ = std::thread([this] { runWatch(); });
    }

    void stopLocked() REQUIRES(lifecycleMutex_) {
        if (!watchThread_.joinable()) {
            return;
        }
        {
            base::MutexLock lock(stateMutex_);
            stopping_.store(true);
            dispatchStop_ = true;
        }
        retry_.notify_all();
        wake_.notify_all();
        {
            base::MutexLock lock(mainloopMutex_);
            if (mainloop_) {
                pa_mainloop_wakeup(mainloop_);
            }
        }
        watchThread_.join();
        dispatchThread_.join();
        dispatchThreadId_ = std::thread::id();
        base::MutexLock lock(stateMutex_);
        watching_ = false;
        connected_ = false;
        sources_.clear();
        sinks_.clear();
        linkChanged_.notify_all();
    }

    // The watch thread: one connection at a time, for as long as the monitor runs.
    void runWatch() {
        auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kRetryFirst);
        while (!stopping_.load()) {
            {
                PulseConnection connection(&stopping_);
                setMainloop(connection.mainloop());
                const auto attachedAt = Clock::now();
                if (attach(connection)) {
                    serve(connection);
                    if (Clock::now() - attachedAt >= kRetryLast) {
                        pause = kRetryFirst;
                    }
                }
                lose();
                setMainloop(nullptr);
            }
            base::MutexLock lock(stateMutex_);
            lock.waitFor(retry_, pause, [this] {
                stateMutex_.assertHeld();
                return retryNow_ || stopping_.load();
            });
            pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kRetryLast));
        }
    }

    void setMainloop(pa_mainloop *mainloop) {
        base::MutexLock lock(mainloopMutex_);
        mainloop_ = mainloop;
    }

    // Connects, subscribes to the changes and lists the endpoints; the
    // endpoints found reach the clients as new ones.
    bool attach(PulseConnection &connection) {
        {
            base::MutexLock lock(stateMutex_);
            retryNow_ = false;
        }
        ListQuery sources;
        ListQuery sinks;
        DefaultNames defaults;
        // Each step the connection takes tells a waiting registration that the
        // server answers.
        pa_context_set_state_callback(connection.context(), &PulseMonitor::onProgress, this);
        const auto step = [this](bool done) {
            if (done) {
                onProgress(nullptr, this);
            }
            return done;
        };
        // Subscribed before anything is listed: an endpoint that comes or goes
        // meanwhile is then in a change event if the lists miss it. The events
        // wait until the lists are the monitor's and follow them in the
        // server's order.
        heldEvents_.clear();
        holdingEvents_ = true;
        pa_context_set_subscribe_callback(connection.context(), &PulseMonitor::onSubscription, this);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                              PA_SUBSCRIPTION_MASK_SERVER);
        const char *failed = nullptr;
        if (!connection.connect()) {
            failed = "connecting";
        } else if (!step(connection.complete(pa_context_subscribe(connection.context(), mask, nullptr, nullptr)))) {
            failed = "subscribing to changes";
        } else if (!step(listEndpoints(connection, Flow::Capture, sources, sinks))) {
            failed = "listing the sources";
        } else if (!step(listEndpoints(connection, Flow::Render, sources, sinks))) {
            failed = "listing the sinks";
        } else if (!connection.complete(pa_context_get_server_info(connection.context(), collectServer, &defaults))) {
            failed = "asking for the defaults";
        }
        const bool attached = failed == nullptr;
        holdingEvents_ = false;
        std::vector<HeldEvent> held;
        held.swap(heldEvents_);
        if (failed && failed != lastFailure_ && !stopping_.load()) {
            // Once per kind of failure in a row: a server that stays away is
            // retried every few seconds.
            const int error = pa_context_errno(connection.context());
            LOG_WARN(LogModule::Global) << "Sound server monitor: " << failed
                                        << " failed: " << (error != PA_OK ? pa_strerror(error) : "no answer in time");
        }
        lastFailure_ = failed;
        {
            // Counted as the server's before a client hears of them.
            base::MutexLock lock(stateMutex_);
            ++attempts_;
            connected_ = attached;
            if (attached) {
                for (size_t i = 0; i < sources.endpoints.size(); ++i) {
                    appearedLocked(sources_, sources.indexes[i], sources.endpoints[i]);
                }
                for (size_t i = 0; i < sinks.endpoints.size(); ++i) {
                    appearedLocked(sinks_, sinks.indexes[i], sinks.endpoints[i]);
                }
                defaultsLocked(defaults.source, defaults.sink);
            }
            linkChanged_.notify_all();
        }
        if (attached) {
            for (const HeldEvent &event : held) {
                onSubscription(connection.context(), event.type, event.index, this);
            }
        }
        return attached;
    }

    // Serves the change events until the connection is lost or the monitor stops.
    void serve(PulseConnection &connection) {
        while (!stopping_.load()) {
            if (pa_mainloop_iterate(connection.mainloop(), 1, nullptr) < 0 ||
                pa_context_get_state(connection.context()) != PA_CONTEXT_READY) {
                return;
            }
        }
    }

    // The server is gone (or the monitor stops): whatever it had is reported
    // gone, the defaults with it.
    void lose() {
        base::MutexLock lock(stateMutex_);
        connected_ = false;
        if (stopping_.load()) {
            // No client is left to tell, and the endpoints did not go.
            sources_.clear();
            sinks_.clear();
            return;
        }
        for (auto *list : {&sources_, &sinks_}) {
            while (!list->empty()) {
                vanishedLocked(*list, list->begin()->first);
            }
        }
        defaultsLocked("", "");
    }

    void runDispatch() {
        base::MutexLock lock(stateMutex_);
        for (;;) {
            lock.wait(wake_, [this] {
                stateMutex_.assertHeld();
                return dispatchStop_ || !queue_.empty();
            });
            if (dispatchStop_) {
                return;
            }
            Posted posted = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            {
                std::lock_guard<std::mutex> delivery(deliveryMutex_);
                std::vector<IEndpointNotificationClient *> clients;
                {
                    base::MutexLock state(stateMutex_);
                    for (const Registration &registration : clients_) {
                        if (registration.since < posted.number) {
                            clients.push_back(registration.client);
                        }
                    }
                }
                for (IEndpointNotificationClient *client : clients) {
                    posted.notification(client);
                }
            }
            lock.lock();
        }
    }

    void postLocked(Notification notification) REQUIRES(stateMutex_) {
        queue_.push_back({++posted_, std::move(notification)});
        wake_.notify_all();
    }

    void appearedLocked(std::map<uint32_t, AudioEndpoint> &list, uint32_t index, const AudioEndpoint &endpoint)
        REQUIRES(stateMutex_) {
        if (!list.emplace(index, endpoint).second) {
            return;
        }
        KnownEndpoints::instance().remember(endpoint);
        const std::string id = endpoint.id;
        postLocked([id](IEndpointNotificationClient *client) { client->onDeviceAdded(id); });
        postLocked([id](IEndpointNotificationClient *client) { client->onDeviceStateChanged(id, kStateActive); });
    }

    void vanishedLocked(std::map<uint32_t, AudioEndpoint> &list, uint32_t index) REQUIRES(stateMutex_) {
        auto it = list.find(index);
        if (it == list.end()) {
            return;
        }
        const std::string id = it->second.id;
        list.erase(it);
        KnownEndpoints::instance().markGone(id);
        postLocked([id](IEndpointNotificationClient *client) { client->onDeviceStateChanged(id, kStateNotPresent); });
        postLocked([id](IEndpointNotificationClient *client) { client->onDeviceRemoved(id); });
    }

    void defaultsLocked(const std::string &source, const std::string &sink) REQUIRES(stateMutex_) {
        if (source != defaults_.source) {
            defaults_.source = source;
            postLocked([source](IEndpointNotificationClient *client) {
                client->onDefaultDeviceChanged(Flow::Capture, Role::Console, source);
            });
        }
        if (sink != defaults_.sink) {
            defaults_.sink = sink;
            postLocked([sink](IEndpointNotificationClient *client) {
                client->onDefaultDeviceChanged(Flow::Render, Role::Console, sink);
            });
        }
    }

    static void onProgress(pa_context *, void *userdata) {
        auto *self = static_cast<PulseMonitor *>(userdata);
        base::MutexLock lock(self->stateMutex_);
        ++self->progress_;
        self->linkChanged_.notify_all();
    }

    static void onSubscription(pa_context *context, pa_subscription_event_type_t type, uint32_t index, void *userdata) {
        auto *self = static_cast<PulseMonitor *>(userdata);
        if (self->holdingEvents_) {
            self->heldEvents_.push_back({type, index});
            return;
        }
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        pa_operation *op = nullptr;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
            if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
                op = pa_context_get_source_info_by_index(context, index, &PulseMonitor::onNewSource, self);
            } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
                base::MutexLock lock(self->stateMutex_);
                self->vanishedLocked(self->sources_, index);
            }
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
                op = pa_context_get_sink_info_by_index(context, index, &PulseMonitor::onNewSink, self);
            } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
                base::MutexLock lock(self->stateMutex_);
                self->vanishedLocked(self->sinks_, index);
            }
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            op = pa_context_get_server_info(context, &PulseMonitor::onServerInfo, self);
        }
        if (op) {
            pa_operation_unref(op);
        }
    }

    static void onNewSource(pa_context *, const pa_source_info *info, int eol, void *userdata) {
        if (eol != 0 || !info || isMonitor(info)) {
            return;
        }
        auto *self = static_cast<PulseMonitor *>(userdata);
        base::MutexLock lock(self->stateMutex_);
        self->appearedLocked(self->sources_, info->index, endpointOfSource(info));
    }

    static void onNewSink(pa_context *, const pa_sink_info *info, int eol, void *userdata) {
        if (eol != 0 || !info) {
            return;
        }
        auto *self = static_cast<PulseMonitor *>(userdata);
        base::MutexLock lock(self->stateMutex_);
        self->appearedLocked(self->sinks_, info->index, endpointOfSink(info));
    }

    static void onServerInfo(pa_context *, const pa_server_info *info, void *userdata) {
        if (!info) {
            return;
        }
        auto *self = static_cast<PulseMonitor *>(userdata);
        base::MutexLock lock(self->stateMutex_);
        self->defaultsLocked(info->default_source_name ? info->default_source_name : "",
                             info->default_sink_name ? info->default_sink_name : "");
    }

    // Held for a whole registration or unregistration (never by the threads).
    base::Mutex lifecycleMutex_ ACQUIRED_BEFORE(stateMutex_);
    // Held while one notification is delivered.
    std::mutex deliveryMutex_;
    // Guards the clients, the queue and what the watch knows.
    base::Mutex stateMutex_;
    std::condition_variable wake_;
    std::condition_variable retry_;
    std::condition_variable linkChanged_;
    std::vector<Registration> clients_ GUARDED_BY(stateMutex_);
    std::deque<Posted> queue_ GUARDED_BY(stateMutex_);
    uint64_t posted_ GUARDED_BY(stateMutex_) = 0;
    bool dispatchStop_ GUARDED_BY(stateMutex_) = false;
    // From the first registration until the last client has gone.
    bool watching_ GUARDED_BY(stateMutex_) = false;
    // Connected and subscribed: the lists below are the server's.
    bool connected_ GUARDED_BY(stateMutex_) = false;
    // Attempts to reach the server that have ended, either way, and the steps
    // taken by the connection of the current one.
    uint64_t attempts_ GUARDED_BY(stateMutex_) = 0;
    uint64_t progress_ GUARDED_BY(stateMutex_) = 0;
    bool retryNow_ GUARDED_BY(stateMutex_) = false;
    std::map<uint32_t, AudioEndpoint> sources_ GUARDED_BY(stateMutex_);
    std::map<uint32_t, AudioEndpoint> sinks_ GUARDED_BY(stateMutex_);
    DefaultNames defaults_ GUARDED_BY(stateMutex_);
    std::atomic<bool> stopping_{false};

    // Only the watch thread's: the change events that came while it attached,
    // and how its last attempt failed (nullptr: it did not).
    struct HeldEvent {
        pa_subscription_event_type_t type;
        uint32_t index;
    };
    bool holdingEvents_ = false;
    std::vector<HeldEvent> heldEvents_;
    const char *lastFailure_ = nullptr;

    // The watch's current mainloop, woken to stop it.
    base::Mutex mainloopMutex_;
    pa_mainloop *mainloop_ GUARDED_BY(mainloopMutex_) = nullptr;

    std::thread watchThread_ GUARDED_BY(lifecycleMutex_);
    std::thread dispatchThread_ GUARDED_BY(lifecycleMutex_);
    std::thread::id dispatchThreadId_;
};

struct LookupQuery {
    bool found = false;
    AudioEndpoint endpoint;
};

void lookupSource(pa_context *, const pa_source_info *info, int eol, void *userdata) {
    auto *query = static_cast<LookupQuery *>(userdata);
    if (eol == 0 && info && !isMonitor(info)) {
        query->found = true;
        query->endpoint = endpointOfSource(info);
    }
}

void lookupSink(pa_context *, const pa_sink_info *info, int eol, void *userdata) {
    auto *query = static_cast<LookupQuery *>(userdata);
    if (eol == 0 && info) {
        query->found = true;
        query->endpoint = endpointOfSink(info);
    }
}

class PulseEnumerator : public EndpointEnumerator {
public:
    long enumAudioEndpoints(Flow flow, uint32_t stateMask, std::vector<AudioEndpoint> &out) override {
        out.clear();
        switch (PulseMonitor::instance().endpoints(flow, stateMask, out)) {
        case PulseMonitor::Knowledge::Known:
            return kOk;
        case PulseMonitor::Knowledge::Unreachable:
            return kFail;
        case PulseMonitor::Knowledge::NotWatching:
            if (neverWait_.load()) {
                return kFail;
            }
            break;
        }
        PulseConnection connection;
        ListQuery sources;
        ListQuery sinks;
        if (!connection.connect() || !listEndpoints(connection, flow, sources, sinks)) {
            return kFail;
        }
        for (const ListQuery *query : {&sources, &sinks}) {
            for (const AudioEndpoint &endpoint : query->endpoints) {
                KnownEndpoints::instance().remember(endpoint);
                if ((endpoint.state & stateMask) != 0) {
                    out.push_back(endpoint);
                }
            }
        }
        return kOk;
    }

    long getDevice(const std::string &id, AudioEndpoint &out) override {
        if (id.empty()) {
            return kInvalidArg;
        }
        const PulseMonitor::Knowledge knowledge = PulseMonitor::instance().find(id, out);
        if (knowledge == PulseMonitor::Knowledge::Known) {
            return kOk;
        }
        PulseConnection connection;
        if (knowledge == PulseMonitor::Knowledge::NotWatching && !neverWait_.load() && connection.connect()) {
            LookupQuery query;
            if (connection.complete(
                    pa_context_get_source_info_by_name(connection.context(), id.c_str(), lookupSource, &query)) &&
                !query.found) {
                connection.complete(
                    pa_context_get_sink_info_by_name(connection.context(), id.c_str(), lookupSink, &query));
            }
            if (query.found) {
                KnownEndpoints::instance().remember(query.endpoint);
                out = query.endpoint;
                return kOk;
            }
        }
        if (KnownEndpoints::instance().find(id, out)) {
            out.state = kStateNotPresent;
            return kOk;
        }
        return kNotFound;
    }

    long registerEndpointNotificationCallback(IEndpointNotificationClient *client) override {
        return PulseMonitor::instance().registerClient(client, neverWait_);
    }

    long unregisterEndpointNotificationCallback(IEndpointNotificationClient *client) override {
        return PulseMonitor::instance().unregisterClient(client);
    }

    void stopWaitingForServer() override {
        neverWait_.store(true);
        PulseMonitor::instance().wakeWaiters();
    }

    long waitForEndpoints() override { return PulseMonitor::instance().waitForEndpoints(neverWait_); }

private:
    std::atomic<bool> neverWait_{false};
};

} // namespace

std::unique_ptr<EndpointEnumerator> createEndpointEnumerator(long &hr) {
    if (EndpointSource *source = g_source.load()) {
        return source->createEnumerator(hr);
    }
    hr = kOk;
    return std::make_unique<PulseEnumerator>();
}

void setEndpointSource(EndpointSource *source) {
    g_source.store(source);
}

} // namespace platform::audio
