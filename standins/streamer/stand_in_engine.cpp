// The stand-in streaming engine: a shared library with the one exported
// exchange function of the real engine, plus a control entry for tests. It
// answers each slot with a configurable result, records what it was handed and
// calls the program back from a thread of its own, never inside a slot call.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "standins/streamer/stand_in_engine_control.h"

namespace streamer_standin {
namespace {

std::u16string copyWide(const char16_t *text) {
    return text == nullptr ? std::u16string() : std::u16string(text);
}

std::string copyBytes(const char *data, int32_t length) {
    return (data == nullptr || length <= 0) ? std::string() : std::string(data, static_cast<size_t>(length));
}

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
        stopThread();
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
};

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
    return engine().record(std::move(call));
}

int32_t exitRoom(int32_t handle) {
    return engine().record(handleCall(3, handle));
}

int32_t startControlSession(int32_t handle, const StreamerConnectParams *p) {
    RecordedCall call = handleCall(4, handle);
    call.bytes["options"] = copyBytes(p->options, p->options_length);
    call.bytes["source_id"] = copyBytes(p->source_id, p->source_id_length);
    return engine().record(std::move(call));
}

int32_t disconnect(int32_t handle) {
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
