// The stand-in streaming engine: a shared library with the one exported
// exchange function of the real engine, plus a control entry for tests. It
// answers each slot with a configurable result, records what it was handed and
// calls the program back from a thread of its own, never inside a slot call.
// A room whose first signalling server is "unix:<path>" is relayed to the
// stand-in peer process listening there (peer_wire.h): what the program sends
// goes to the peer, what the peer answers becomes callbacks on the engine thread.
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "standins/streamer/peer_wire.h"
#include "standins/streamer/stand_in_engine_control.h"

namespace streamer_standin {
namespace {

std::u16string copyWide(const char16_t *text) {
    return text == nullptr ? std::u16string() : std::u16string(text);
}

std::string copyBytes(const char *data, int32_t length) {
    return (data == nullptr || length <= 0) ? std::string() : std::string(data, static_cast<size_t>(length));
}

// What one peer line makes the engine call; null when the line names no
// callback or is malformed (logged). The task owns the bytes it points into.
std::function<void(const StreamerCallbackTable &)> callbackFor(const nlohmann::json &line, int32_t linkHandle);

// One room relayed to the peer process: the socket and the thread reading the
// peer's lines. Lines are posted to the engine thread through `post`.
class PeerLink {
public:
    PeerLink(int fd, int32_t handle, std::function<void(std::function<void(const StreamerCallbackTable &)>)> post)
        : fd_(fd), handle_(handle), post_(std::move(post)) {
        reader_ = std::thread([this] { read(); });
    }
    ~PeerLink() {
        ::shutdown(fd_, SHUT_RDWR);
        reader_.join();
        ::close(fd_);
    }
    PeerLink(const PeerLink &) = delete;
    PeerLink &operator=(const PeerLink &) = delete;

    void send(const nlohmann::json &line) {
        std::lock_guard<std::mutex> lock(writeMutex_);
        streamer_peer_wire::writeLine(fd_, line);
    }

private:
    void read() {
        streamer_peer_wire::LineReader reader(fd_);
        std::string text;
        while (reader.next(text)) {
            std::string error;
            auto line = streamer_peer_wire::parseObject(text, error);
            if (!line) {
                std::fprintf(stderr, "stand-in engine: peer line dropped: %s\n", error.c_str());
                continue;
            }
            if (auto task = callbackFor(*line, handle_)) {
                post_(std::move(task));
            }
        }
    }

    int fd_;
    int32_t handle_;
    std::function<void(std::function<void(const StreamerCallbackTable &)>)> post_;
    std::mutex writeMutex_;
    std::thread reader_;
};

class Engine : public EngineControl {
public:
    Engine() { resetLocked(); }

    // ---- control ----
    void setResult(int slot, int32_t result) override {
        std::lock_guard<std::mutex> lock(mutex_);
        results_[slot] = result;
    }
    void setRefuseExchange(bool refuse) override {
        std::lock_guard<std::mutex> lock(mutex_);
        refuse_ = refuse;
    }
    void setDecoderCapability(const std::string &json, bool present) override {
        std::lock_guard<std::mutex> lock(mutex_);
        decoder_ = json;
        decoderPresent_ = present;
    }
    void setVersion(const std::string &version) override {
        std::lock_guard<std::mutex> lock(mutex_);
        version_ = version;
    }
    std::vector<RecordedCall> calls() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void fire(const std::function<void(const StreamerCallbackTable &)> &fire) override {
        std::mutex doneMutex;
        std::condition_variable doneCv;
        bool done = false;
        post([&](const StreamerCallbackTable &table) {
            fire(table);
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
            doneCv.notify_all();
        });
        std::unique_lock<std::mutex> lock(doneMutex);
        doneCv.wait(lock, [&] { return done; });
    }
    void post(const std::function<void(const StreamerCallbackTable &)> &fire) override {
        startThread();
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(fire);
        cv_.notify_all();
    }
    void reset() override {
        closeLinks();
        stopThread();
        std::lock_guard<std::mutex> lock(mutex_);
        resetLocked();
    }
    StreamerSignalHandler savedAbortHandler() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return savedAbort_;
    }

    // ---- engine side ----
    StreamerEngineTable *exchange(StreamerCallbackTable *callbacks, StreamerSignalHandler savedAbort) {
        std::lock_guard<std::mutex> lock(mutex_);
        RecordedCall call;
        call.slot = -1;
        call.numbers["saved_abort"] = savedAbort != nullptr ? 1 : 0;
        calls_.push_back(call);
        if (refuse_) {
            return nullptr;
        }
        callbacks_ = callbacks;
        savedAbort_ = savedAbort;
        return &table_;
    }

    int32_t record(RecordedCall call) {
        std::lock_guard<std::mutex> lock(mutex_);
        const int slot = call.slot;
        calls_.push_back(std::move(call));
        return results_[slot];
    }

    int32_t decoderCapability(StreamerBuffer *buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        RecordedCall call;
        call.slot = 15;
        calls_.push_back(call);
        if (decoderPresent_) {
            buffer->data = decoder_.data();
            buffer->length = static_cast<int32_t>(decoder_.size());
        }
        return results_[15];
    }

    int32_t version(const char **text, int32_t *length) {
        std::lock_guard<std::mutex> lock(mutex_);
        RecordedCall call;
        call.slot = 17;
        call.numbers["length_in"] = *length;
        calls_.push_back(call);
        *text = version_.data();
        *length = static_cast<int32_t>(version_.size());
        return results_[17];
    }

    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            RecordedCall call;
            call.slot = 1;
            calls_.push_back(call);
        }
        // A child process of a test reports its release through the file the
        // test names, since its memory is gone when the test looks.
        if (const char *path = std::getenv("STREAMER_STANDIN_RELEASE_LOG")) {
            if (FILE *f = std::fopen(path, "a")) {
                std::fputs("release\n", f);
                std::fclose(f);
            }
        }
        closeLinks();
        stopThread();
    }

    // Opens the relay of a room to the peer at `server` ("unix:<path>").
    void openLink(int32_t handle, const std::string &server, const std::string &token) {
        const std::string scheme = streamer_peer_wire::kUnixScheme;
        if (server.compare(0, scheme.size(), scheme) != 0) {
            return;
        }
        const int fd = streamer_peer_wire::connectUnix(server.substr(scheme.size()));
        if (fd < 0) {
            std::fprintf(stderr, "stand-in engine: no peer at %s\n", server.c_str());
            return;
        }
        auto link = std::make_shared<PeerLink>(fd, handle, [this](auto task) { post(task); });
        std::shared_ptr<PeerLink> old;
        {
            std::lock_guard<std::mutex> lock(linksMutex_);
            old = std::move(links_[handle]);
            links_[handle] = link;
        }
        link->send({{"op", "login"}, {"handle", handle}, {"token", token}});
    }

    // Hands a line to the peer of the room, when the room is relayed.
    void relay(int32_t handle, const nlohmann::json &line) {
        std::shared_ptr<PeerLink> link;
        {
            std::lock_guard<std::mutex> lock(linksMutex_);
            auto it = links_.find(handle);
            if (it == links_.end()) {
                return;
            }
            link = it->second;
        }
        link->send(line);
    }

    void closeLink(int32_t handle) {
        std::shared_ptr<PeerLink> link;
        {
            std::lock_guard<std::mutex> lock(linksMutex_);
            auto it = links_.find(handle);
            if (it == links_.end()) {
                return;
            }
            link = std::move(it->second);
            links_.erase(it);
        }
    }

    StreamerEngineTable table_{};

private:
    void resetLocked() {
        results_.clear();
        results_[2] = 1; // the handle of the first room
        results_[4] = 1; // control session started
        refuse_ = false;
        decoder_ = R"({"H264":[{"width":3840,"height":2160,"chroma_sampling":1}]})";
        decoderPresent_ = true;
        version_ = "1.0.0.1";
        calls_.clear();
        callbacks_ = nullptr;
        savedAbort_ = nullptr;
        queue_.clear();
    }

    void closeLinks() {
        std::map<int32_t, std::shared_ptr<PeerLink>> links;
        {
            std::lock_guard<std::mutex> lock(linksMutex_);
            links.swap(links_);
        }
    }

    void startThread() {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (thread_.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> l(mutex_);
            stop_ = false;
        }
        thread_ = std::thread([this] { run(); });
    }

    void stopThread() {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (!thread_.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> l(mutex_);
            stop_ = true;
            cv_.notify_all();
        }
        thread_.join();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // What was queued before the stop still runs: a test waits for it.
            if (queue_.empty()) {
                return;
            }
            auto task = std::move(queue_.front());
            queue_.pop_front();
            StreamerCallbackTable *callbacks = callbacks_;
            lock.unlock();
            if (callbacks != nullptr) {
                task(*callbacks);
            } else {
                task(StreamerCallbackTable{});
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<int, int32_t> results_;
    bool refuse_ = false;
    std::string decoder_;
    bool decoderPresent_ = true;
    std::string version_;
    std::vector<RecordedCall> calls_;
    StreamerCallbackTable *callbacks_ = nullptr;
    StreamerSignalHandler savedAbort_ = nullptr;
    std::deque<std::function<void(const StreamerCallbackTable &)>> queue_;
    bool stop_ = false;
    std::mutex threadMutex_;
    std::thread thread_;
    std::mutex linksMutex_;
    std::map<int32_t, std::shared_ptr<PeerLink>> links_;
};

// The bytes of a peer line: "hex" (any bytes) or "text" (UTF-8); empty when neither.
bool lineBytes(const nlohmann::json &line, std::string &out) {
    if (line.contains("hex") && line["hex"].is_string()) {
        auto bytes = streamer_peer_wire::fromHex(line["hex"].get<std::string>());
        if (!bytes) {
            return false;
        }
        out = *bytes;
        return true;
    }
    if (line.contains("text") && line["text"].is_string()) {
        out = line["text"].get<std::string>();
        return true;
    }
    out.clear();
    return true;
}

int32_t lineInt(const nlohmann::json &line, const char *key, int32_t fallback) {
    auto it = line.find(key);
    return (it != line.end() && it->is_number_integer()) ? it->get<int32_t>() : fallback;
}

std::function<void(const StreamerCallbackTable &)> callbackFor(const nlohmann::json &line, int32_t linkHandle) {
    auto cbIt = line.find("cb");
    if (cbIt == line.end() || !cbIt->is_string()) {
        std::fprintf(stderr, "stand-in engine: peer line without \"cb\"\n");
        return nullptr;
    }
    const std::string cb = cbIt->get<std::string>();
    const int32_t h = lineInt(line, "handle", linkHandle);
    auto bytes = std::make_shared<std::string>();
    if (!lineBytes(line, *bytes)) {
        std::fprintf(stderr, "stand-in engine: bad hex in a \"%s\" line\n", cb.c_str());
        return nullptr;
    }
    const int32_t n = static_cast<int32_t>(bytes->size());
    using Table = StreamerCallbackTable;
    auto data = [h, bytes, n](StreamerDataCallback Table::*entry) {
        return [h, bytes, n, entry](const Table &t) {
            if (t.*entry) {
                (t.*entry)(h, bytes->data(), n);
            }
        };
    };
    auto state = [h, &line](StreamerStateCallback Table::*entry) {
        const int32_t value = lineInt(line, "state", lineInt(line, "code", 0));
        return [h, value, entry](const Table &t) {
            if (t.*entry) {
                (t.*entry)(h, value);
            }
        };
    };
    auto json = [h, bytes](StreamerJsonCallback Table::*entry) {
        return [h, bytes, entry](const Table &t) {
            if (t.*entry) {
                (t.*entry)(h, bytes->c_str());
            }
        };
    };
    if (cb == "room_state") {
        return state(&Table::onRoomState);
    }
    if (cb == "peer_state") {
        return state(&Table::onPeerConnectionState);
    }
    if (cb == "state_code") {
        return state(&Table::onConnectionStateCode);
    }
    if (cb == "channel") {
        return data(&Table::onReceiveDataChannel);
    }
    if (cb == "control_data") {
        return data(&Table::onReceiveControlData);
    }
    if (cb == "data2") {
        return data(&Table::onReceiveData2);
    }
    if (cb == "data3") {
        return data(&Table::onReceiveData3);
    }
    if (cb == "data4") {
        return data(&Table::onReceiveData4);
    }
    if (cb == "signal_push") {
        return data(&Table::onSignalPush);
    }
    if (cb == "signal_data") {
        return data(&Table::onSignalData);
    }
    if (cb == "negotiate") {
        return data(&Table::onDualNegotiateCapability);
    }
    if (cb == "media_track") {
        return json(&Table::onReceiveMediaTrack);
    }
    if (cb == "statistics") {
        return json(&Table::onQosStats);
    }
    if (cb == "report_event") {
        auto name = std::make_shared<std::string>(line.value("name", std::string()));
        return [h, name, bytes, n](const Table &t) {
            if (t.onReportEvent) {
                t.onReportEvent(h, name->data(), static_cast<int32_t>(name->size()), bytes->data(), n);
            }
        };
    }
    if (cb == "frame_rect") {
        // The engine hands six floats: x, y, width, height and the two offsets
        // (a script may leave the offsets out; they are then 0).
        std::array<float, 6> rect{};
        auto r = line.find("rect");
        if (r == line.end() || !r->is_array() || (r->size() != 4 && r->size() != 6)) {
            std::fprintf(stderr, "stand-in engine: \"frame_rect\" needs four or six numbers\n");
            return nullptr;
        }
        for (size_t i = 0; i < r->size(); ++i) {
            if (!(*r)[i].is_number()) {
                return nullptr;
            }
            rect[i] = (*r)[i].get<float>();
        }
        const int32_t source = lineInt(line, "source_id", 0);
        const int32_t track = lineInt(line, "track", 0);
        return [h, source, track, rect](const Table &t) {
            if (t.onFrameSizeChange) {
                t.onFrameSizeChange(h, 0, 0, source, track, rect.data());
            }
        };
    }
    std::fprintf(stderr, "stand-in engine: unknown callback \"%s\"\n", cb.c_str());
    return nullptr;
}

// Never destroyed: the program's wrapper releases the engine from its own
// static destructor, which may run after this library's statics are gone.
Engine &engine() {
    static Engine *instance = new Engine();
    return *instance;
}

RecordedCall handleCall(int slot, int32_t handle) {
    RecordedCall call;
    call.slot = slot;
    call.numbers["handle"] = handle;
    return call;
}

int32_t init(const char16_t *first, const char16_t *config, const char16_t *second) {
    RecordedCall call;
    call.slot = 0;
    call.texts["first"] = copyWide(first);
    call.texts["config"] = copyWide(config);
    call.texts["second"] = copyWide(second);
    return engine().record(std::move(call));
}

void release() {
    engine().release();
}

int32_t loginRoom(const StreamerLoginRoomParams *p) {
    RecordedCall call;
    call.slot = 2;
    call.bytes["token"] = copyBytes(p->token, p->token_length);
    call.numbers["server_count"] = p->server_count;
    for (int32_t i = 0; i < p->server_count; ++i) {
        call.servers.push_back(std::string(p->servers[i], static_cast<size_t>(p->server_lengths[i])));
        call.numbers["server_nul_" + std::to_string(i)] = p->servers[i][p->server_lengths[i]] == '\0' ? 1 : 0;
    }
    call.numbers["ws_connect_timeout_ms"] = p->ws_connect_timeout_ms;
    call.numbers["streamer_retry_delta_ms"] = p->streamer_retry_delta_ms;
    call.bytes["report_token"] = copyBytes(p->report_token, p->report_token_length);
    call.bytes["report_url"] = copyBytes(p->report_url, p->report_url_length);
    call.bytes["report_server_address"] = copyBytes(p->report_server_address, p->report_server_address_length);
    call.numbers["reserved"] = p->reserved;
    const std::string token = call.bytes["token"];
    const std::string first = call.servers.empty() ? std::string() : call.servers.front();
    const int32_t handle = engine().record(std::move(call));
    if (handle != 0 && !first.empty()) {
        engine().openLink(handle, first, token);
    }
    return handle;
}

int32_t exitRoom(int32_t handle) {
    engine().relay(handle, {{"op", "exit"}, {"handle", handle}});
    engine().closeLink(handle);
    return engine().record(handleCall(3, handle));
}

int32_t startControlSession(int32_t handle, const StreamerConnectParams *p) {
    RecordedCall call = handleCall(4, handle);
    call.bytes["options"] = copyBytes(p->options, p->options_length);
    call.bytes["source_id"] = copyBytes(p->source_id, p->source_id_length);
    engine().relay(handle, {{"op", "connect"},
                            {"handle", handle},
                            {"options", streamer_peer_wire::toHex(call.bytes["options"])},
                            {"source_id", call.bytes["source_id"]}});
    return engine().record(std::move(call));
}

int32_t disconnect(int32_t handle) {
    engine().relay(handle, {{"op", "disconnect"}, {"handle", handle}});
    return engine().record(handleCall(5, handle));
}

int32_t startVideoRender(int32_t handle, const StreamerVideoRenderParams *p) {
    RecordedCall call = handleCall(6, handle);
    call.numbers["window"] = static_cast<int64_t>(reinterpret_cast<intptr_t>(p->window));
    call.numbers["video_track_index"] = p->video_track_index;
    call.numbers["render_mode"] = p->render_mode;
    return engine().record(std::move(call));
}

int32_t startAudioRender(int32_t handle, const StreamerAudioRenderParams *p) {
    RecordedCall call = handleCall(7, handle);
    call.numbers["audio_track_index"] = p->audio_track_index;
    return engine().record(std::move(call));
}

int32_t stopVideoRender(int32_t handle, int32_t index) {
    RecordedCall call = handleCall(8, handle);
    call.numbers["index"] = index;
    return engine().record(std::move(call));
}

int32_t stopAudioRender(int32_t handle, int32_t index) {
    RecordedCall call = handleCall(9, handle);
    call.numbers["index"] = index;
    return engine().record(std::move(call));
}

int32_t sendOn(int slot, int32_t handle, const char *data, int32_t length) {
    RecordedCall call = handleCall(slot, handle);
    call.bytes["data"] = copyBytes(data, length);
    engine().relay(
        handle,
        {{"op", "send"}, {"handle", handle}, {"slot", slot}, {"data", streamer_peer_wire::toHex(call.bytes["data"])}});
    return engine().record(std::move(call));
}

int32_t sendCustomData(int32_t h, const char *d, int32_t n) {
    return sendOn(10, h, d, n);
}
int32_t sendTextData(int32_t h, const char *d, int32_t n) {
    return sendOn(11, h, d, n);
}
int32_t sendBinaryData(int32_t h, const char *d, int32_t n) {
    return sendOn(12, h, d, n);
}
int32_t sendPbData(int32_t h, const char *d, int32_t n) {
    return sendOn(13, h, d, n);
}

int32_t requestQosStats(int32_t handle) {
    return engine().record(handleCall(14, handle));
}

int32_t getDecodeCapability(StreamerBuffer *buffer) {
    return engine().decoderCapability(buffer);
}

int32_t unused16() {
    return engine().record(handleCall(16, 0));
}

int32_t getVersion(const char **text, int32_t *length) {
    return engine().version(text, length);
}

int32_t setUseRelay(int32_t handle, const StreamerRelayParams *p) {
    RecordedCall call = handleCall(18, handle);
    call.numbers["use_relay"] = p->use_relay;
    return engine().record(std::move(call));
}

int32_t startAudioCapture(int32_t handle, const StreamerAudioCaptureParams *p) {
    RecordedCall call = handleCall(19, handle);
    call.numbers["capture_target"] = p->capture_target;
    call.numbers["audio_track_index"] = p->audio_track_index;
    call.numbers["source_index"] = p->source_index;
    return engine().record(std::move(call));
}

int32_t stopAudioCapture(int32_t handle, int32_t index) {
    RecordedCall call = handleCall(20, handle);
    call.numbers["index"] = index;
    return engine().record(std::move(call));
}

} // namespace
} // namespace streamer_standin

extern "C" __attribute__((visibility("default"))) StreamerEngineTable *
ExchangeControllerInterface(StreamerCallbackTable *callbacks, StreamerSignalHandler savedAbortHandler) {
    using namespace streamer_standin;
    Engine &e = engine();
    e.table_ = StreamerEngineTable{init,
                                   release,
                                   loginRoom,
                                   exitRoom,
                                   startControlSession,
                                   disconnect,
                                   startVideoRender,
                                   startAudioRender,
                                   stopVideoRender,
                                   stopAudioRender,
                                   sendCustomData,
                                   sendTextData,
                                   sendBinaryData,
                                   sendPbData,
                                   requestQosStats,
                                   getDecodeCapability,
                                   unused16,
                                   getVersion,
                                   setUseRelay,
                                   startAudioCapture,
                                   stopAudioCapture};
    return e.exchange(callbacks, savedAbortHandler);
}

extern "C" __attribute__((visibility("default"))) streamer_standin::EngineControl *StreamerStandInControl() {
    return &streamer_standin::engine();
}
