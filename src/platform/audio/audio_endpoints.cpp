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
// bounded, so a stuck server costs at most kServerTimeout per step.
class PulseConnection {
public:
    PulseConnection() : mainloop_(pa_mainloop_new()) {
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
            if (Clock::now() >= deadline) {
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

// The server's change events, turned into endpoint notifications. libpulse
// calls back on the monitor's mainloop thread; the notifications themselves
// are handed to a dispatch thread, so a client that enumerates from inside a
// notification opens a connection of its own instead of waiting on the
// mainloop that is calling it.
class PulseMonitor {
public:
    static PulseMonitor &instance() {
        static PulseMonitor monitor;
        return monitor;
    }

    long registerClient(IEndpointNotificationClient *client) {
        if (!client) {
            return kInvalidArg;
        }
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            for (IEndpointNotificationClient *known : clients_) {
                if (known == client) {
                    return kOk;
                }
            }
        }
        if (!running_ && !startLocked()) {
            return kFail;
        }
        std::lock_guard<std::mutex> lock(stateMutex_);
        clients_.push_back(client);
        return kOk;
    }

    long unregisterClient(IEndpointNotificationClient *client) {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        bool last = false;
        {
            // Off the dispatch thread, wait for a notification in progress so
            // the client is never called after this returns.
            std::unique_lock<std::mutex> delivery(deliveryMutex_, std::defer_lock);
            if (std::this_thread::get_id() != dispatchThreadId_) {
                delivery.lock();
            }
            std::lock_guard<std::mutex> lock(stateMutex_);
            auto it = std::find(clients_.begin(), clients_.end(), client);
            if (it == clients_.end()) {
                return kNotFound;
            }
            clients_.erase(it);
            last = clients_.empty();
        }
        if (last && std::this_thread::get_id() != dispatchThreadId_) {
            stopLocked();
        }
        return kOk;
    }

private:
    PulseMonitor() = default;
    ~PulseMonitor() { stopLocked(); }

    bool startLocked() {
        auto connection = std::make_unique<PulseConnection>();
        if (!connection->connect()) {
            return false;
        }
        ListQuery sources;
        ListQuery sinks;
        if (!listEndpoints(*connection, Flow::All, sources, sinks) ||
            !connection->complete(pa_context_get_server_info(connection->context(), collectServer, &defaults_))) {
            return false;
        }
        sourceIds_.clear();
        sinkIds_.clear();
        for (size_t i = 0; i < sources.endpoints.size(); ++i) {
            sourceIds_[sources.indexes[i]] = sources.endpoints[i].id;
            KnownEndpoints::instance().remember(sources.endpoints[i]);
        }
        for (size_t i = 0; i < sinks.endpoints.size(); ++i) {
            sinkIds_[sinks.indexes[i]] = sinks.endpoints[i].id;
            KnownEndpoints::instance().remember(sinks.endpoints[i]);
        }
        pa_context_set_subscribe_callback(connection->context(), &PulseMonitor::onSubscription, this);
        auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
        if (!connection->complete(pa_context_subscribe(connection->context(), mask, nullptr, nullptr))) {
            return false;
        }
        connection_ = std::move(connection);
        stopping_.store(false);
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            queue_.clear();
            dispatchStop_ = false;
        }
        pulseThread_ = std::thread([this] { runMainloop(); });
        dispatchThread_ = std::thread([this] { runDispatch(); });
        dispatchThreadId_ = dispatchThread_.get_id();
        running_ = true;
        return true;
    }

    void stopLocked() {
        if (!running_) {
            return;
        }
        stopping_.store(true);
        pa_mainloop_wakeup(connection_->mainloop());
        pulseThread_.join();
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            dispatchStop_ = true;
        }
        wake_.notify_all();
        dispatchThread_.join();
        dispatchThreadId_ = std::thread::id();
        connection_.reset();
        running_ = false;
    }

    void runMainloop() {
        while (!stopping_.load()) {
            if (pa_mainloop_iterate(connection_->mainloop(), 1, nullptr) < 0) {
                break;
            }
        }
    }

    void runDispatch() {
        std::unique_lock<std::mutex> lock(stateMutex_);
        for (;;) {
            wake_.wait(lock, [this] { return dispatchStop_ || !queue_.empty(); });
            if (dispatchStop_) {
                return;
            }
            Notification notification = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            {
                std::lock_guard<std::mutex> delivery(deliveryMutex_);
                std::vector<IEndpointNotificationClient *> clients;
                {
                    std::lock_guard<std::mutex> state(stateMutex_);
                    clients = clients_;
                }
                for (IEndpointNotificationClient *client : clients) {
                    notification(client);
                }
            }
            lock.lock();
        }
    }

    void post(Notification notification) {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            queue_.push_back(std::move(notification));
        }
        wake_.notify_all();
    }

    void endpointAppeared(const AudioEndpoint &endpoint) {
        KnownEndpoints::instance().remember(endpoint);
        const std::string id = endpoint.id;
        post([id](IEndpointNotificationClient *client) { client->onDeviceAdded(id); });
        post([id](IEndpointNotificationClient *client) { client->onDeviceStateChanged(id, kStateActive); });
    }

    void endpointVanished(std::map<uint32_t, std::string> &ids, uint32_t index) {
        auto it = ids.find(index);
        if (it == ids.end()) {
            return;
        }
        const std::string id = it->second;
        ids.erase(it);
        KnownEndpoints::instance().markGone(id);
        post([id](IEndpointNotificationClient *client) { client->onDeviceStateChanged(id, kStateNotPresent); });
        post([id](IEndpointNotificationClient *client) { client->onDeviceRemoved(id); });
    }

    static void onSubscription(pa_context *context, pa_subscription_event_type_t type, uint32_t index, void *userdata) {
        auto *self = static_cast<PulseMonitor *>(userdata);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        pa_operation *op = nullptr;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
            if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
                op = pa_context_get_source_info_by_index(context, index, &PulseMonitor::onNewSource, self);
            } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->endpointVanished(self->sourceIds_, index);
            }
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
                op = pa_context_get_sink_info_by_index(context, index, &PulseMonitor::onNewSink, self);
            } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->endpointVanished(self->sinkIds_, index);
            }
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            op = pa_context_get_server_info(context, &PulseMonitor::onServerInfo, self);
        }
        if (op) {
            pa_operation_unref(op);
        }
    }

    static void onNewSource(pa_context *, const pa_source_info *info, int eol, void *userdata) {
        auto *self = static_cast<PulseMonitor *>(userdata);
        if (eol != 0 || !info || isMonitor(info) || self->sourceIds_.count(info->index) != 0) {
            return;
        }
        AudioEndpoint endpoint = endpointOfSource(info);
        self->sourceIds_[info->index] = endpoint.id;
        self->endpointAppeared(endpoint);
    }

    static void onNewSink(pa_context *, const pa_sink_info *info, int eol, void *userdata) {
        auto *self = static_cast<PulseMonitor *>(userdata);
        if (eol != 0 || !info || self->sinkIds_.count(info->index) != 0) {
            return;
        }
        AudioEndpoint endpoint = endpointOfSink(info);
        self->sinkIds_[info->index] = endpoint.id;
        self->endpointAppeared(endpoint);
    }

    static void onServerInfo(pa_context *, const pa_server_info *info, void *userdata) {
        auto *self = static_cast<PulseMonitor *>(userdata);
        if (!info) {
            return;
        }
        const std::string source = info->default_source_name ? info->default_source_name : "";
        const std::string sink = info->default_sink_name ? info->default_sink_name : "";
        if (source != self->defaults_.source) {
            self->defaults_.source = source;
            self->post([source](IEndpointNotificationClient *client) {
                client->onDefaultDeviceChanged(Flow::Capture, Role::Console, source);
            });
        }
        if (sink != self->defaults_.sink) {
            self->defaults_.sink = sink;
            self->post([sink](IEndpointNotificationClient *client) {
                client->onDefaultDeviceChanged(Flow::Render, Role::Console, sink);
            });
        }
    }

    // Held for a whole registration or unregistration (never by the threads).
    std::mutex lifecycleMutex_;
    // Held while one notification is delivered.
    std::mutex deliveryMutex_;
    // Guards the clients and the queue.
    std::mutex stateMutex_;
    std::condition_variable wake_;
    std::vector<IEndpointNotificationClient *> clients_;
    std::deque<Notification> queue_;
    bool dispatchStop_ = false;

    bool running_ = false;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<PulseConnection> connection_;
    std::thread pulseThread_;
    std::thread dispatchThread_;
    std::thread::id dispatchThreadId_;
    // Owned by the mainloop thread while it runs.
    std::map<uint32_t, std::string> sourceIds_;
    std::map<uint32_t, std::string> sinkIds_;
    DefaultNames defaults_;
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
        PulseConnection connection;
        if (connection.connect()) {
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
        return PulseMonitor::instance().registerClient(client);
    }

    long unregisterEndpointNotificationCallback(IEndpointNotificationClient *client) override {
        return PulseMonitor::instance().unregisterClient(client);
    }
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
