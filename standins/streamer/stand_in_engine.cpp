// The stand-in streaming engine: a shared library with the one exported
// exchange function of the real engine, plus a control entry for tests. It
// answers each slot with a configurable result, records what it was handed and
// calls the program back from threads of its own, one callback at a time and
// never inside a slot call. A room whose first signalling server is
// "unix:<path>" is relayed to the stand-in peer process listening there
// (peer_wire.h): what the program sends goes to the peer, what the peer
// answers becomes callbacks (made by the link's reader while the engine thread
// has nothing queued, else by the engine thread, in order), and the end of the
// peer's socket is reported as a real engine reports a lost peer.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standins/streamer/peer_wire.h"
#include "standins/streamer/stand_in_engine_control.h"

namespace streamer_standin {
namespace {

namespace wire = streamer_peer_wire;
using Callback = std::function<void(const StreamerCallbackTable &)>;

// Callback states a real engine reports when the far side goes away.
constexpr int32_t kRoomLoggedOut = 0; // room state: the signalling server is gone
constexpr int32_t kPeerError = 6;     // peer state: the link to the device broke

// Bytes of peer callbacks waiting for the engine thread: past this the link's
// reader stops reading, so a peer that sends faster than the program takes
// waits in its socket instead of in this process's memory.
constexpr size_t kMaxQueuedBytes = 16u << 20;

std::u16string copyWide(const char16_t *text) {
    return text == nullptr ? std::u16string() : std::u16string(text);
}

std::string copyBytes(const char *data, int32_t length) {
    return (data == nullptr || length <= 0) ? std::string() : std::string(data, static_cast<size_t>(length));
}

// Bytes of a send that the record of calls and the link to the peer share: the
// engine copies what the program hands it once, however many keep it.
using SharedBytes = std::shared_ptr<const std::string>;

// The memory of sends the record has forgotten and the link has written, for
// the next sends: a tunnel or a file transfer sends a block of up to 512 KiB
// after another, and fresh memory for each costs its page faults on the
// program's sending thread. Bounded in count and size; never destroyed, as
// the engine is not.
class SendBuffers {
public:
    SharedBytes copy(const char *data, int32_t length) {
        std::string buffer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                buffer = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (data != nullptr && length > 0) {
            const auto size = static_cast<size_t>(length);
            if (buffer.capacity() < size && size <= kMaxKeptBytes) {
                // Sends differ in size (a tunnel sends what each read got): a
                // buffer that fits any of their sizes is never outgrown, and
                // never replaced by fresh memory, when it comes round again.
                size_t capacity = kMinBytes;
                while (capacity < size) {
                    capacity *= 2;
                }
                buffer.reserve(capacity);
            }
            buffer.assign(data, size);
        }
        return SharedBytes(new std::string(std::move(buffer)), [this](const std::string *done) {
            give(std::move(*const_cast<std::string *>(done)));
            delete done;
        });
    }

private:
    static constexpr size_t kKept = 8;
    static constexpr size_t kMinBytes = 4u << 10;
    static constexpr size_t kMaxKeptBytes = 1u << 20;

    void give(std::string &&buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() < kKept && buffer.capacity() <= kMaxKeptBytes) {
            buffer.clear();
            free_.push_back(std::move(buffer));
        }
    }

    std::mutex mutex_;
    std::vector<std::string> free_;
};

SendBuffers &sendBuffers() {
    static SendBuffers *buffers = new SendBuffers();
    return *buffers;
}

// What one peer frame makes the engine call; null when the frame names no
// callback or is malformed (logged). The task owns the bytes it points into.
Callback callbackFor(const nlohmann::json &meta, std::shared_ptr<const wire::Payload> payload, int32_t linkHandle);

// The id of the last "mark" line a peer sent: set in callback order, so once a
// test sees its mark every callback the peer sent before it has been made.
std::atomic<uint64_t> lastMark{0};

// The engine's side of links: where their callbacks go.
class LinkOwner {
public:
    virtual ~LinkOwner() = default;
    // Queues a peer callback of `bytes` payload bytes; waits while the queue is
    // full, unless `closing` is set. False when it gave up because of that.
    virtual bool postFromPeer(Callback task, size_t bytes, const std::atomic<bool> &closing) = 0;
};

// What the program sends waits here for the link's writer: past this the
// sender waits, as it would for a real engine's full channel.
constexpr size_t kMaxOutgoingBytes = 16u << 20;
// A larger send is handed to the link's writer whatever waits before it, as an
// engine hands bulk data to its network thread: the caller (a tunnel's reading
// thread, a file sender) goes on with its next block while the socket copies
// this one, instead of doing both in turn.
constexpr size_t kDirectSendBytes = 64u << 10;
// How long a link that closes lets its writer hand on what is queued.
constexpr auto kDrainTime = std::chrono::seconds(2);

// One room relayed to the peer process: the socket, the thread reading the
// peer's frames and the thread writing the program's, so that a send slot
// returns once the bytes are queued rather than once the socket took them.
// A link the engine did not close itself reports its end.
class PeerLink {
public:
    PeerLink(int fd, int32_t handle, LinkOwner &owner) : fd_(fd), handle_(handle), owner_(owner) {
        wire::widenSocketBuffers(fd_);
        reader_ = std::thread([this] { read(); });
        writer_ = std::thread([this] { write(); });
    }
    ~PeerLink() {
        closing_ = true;
        {
            // What was sent before the close (the exit) still reaches the peer,
            // unless it stopped reading.
            std::unique_lock<std::mutex> lock(outMutex_);
            stopWriter_ = true;
            outReady_.notify_all();
            outSpace_.notify_all();
            outDrained_.wait_for(lock, kDrainTime, [this] { return outgoing_.empty() && !writing_; });
        }
        ::shutdown(fd_, SHUT_RDWR);
        writer_.join();
        reader_.join();
        ::close(fd_);
    }
    PeerLink(const PeerLink &) = delete;
    PeerLink &operator=(const PeerLink &) = delete;

    // Sends one frame; false when the link is broken or the frame breaks a cap.
    // When nothing waits before it, what the socket takes of a short frame at
    // once goes from the caller's buffer, sparing the copy and the writer's
    // turn (a thread hop on every small tunnel frame); the rest is copied and
    // queued for the writer, so a send never waits for the peer to read.
    bool send(const nlohmann::json &meta, const char *data = nullptr, size_t size = 0) {
        return send(meta, std::make_shared<const std::string>(data == nullptr ? "" : data, data == nullptr ? 0 : size));
    }
    // Sends one frame whose payload the caller shares (the record of calls
    // keeps the same bytes).
    bool send(const nlohmann::json &meta, SharedBytes payload) {
        std::string head = wire::frameHead(meta, payload->size());
        if (head.empty()) {
            std::fprintf(stderr, "stand-in engine: a frame over its caps was not sent\n");
            return false;
        }
        iovec storage[2] = {{head.data(), head.size()}, {const_cast<char *>(payload->data()), payload->size()}};
        iovec *parts = storage;
        int count = storage[1].iov_len > 0 ? 2 : 1;
        std::unique_lock<std::mutex> lock(outMutex_);
        outSpace_.wait(lock, [this] { return broken_ || stopWriter_ || outgoingBytes_ < kMaxOutgoingBytes; });
        if (broken_ || stopWriter_) {
            return false;
        }
        if (outgoing_.empty() && !writing_ && payload->size() <= kDirectSendBytes) {
            if (!wire::sendParts(fd_, parts, count, false)) {
                // The peer is gone; the reader reports the end.
                broken_ = true;
                outSpace_.notify_all();
                return false;
            }
            if (count == 0) {
                return true;
            }
        }
        // What the socket did not take waits for the writer: the rest of the
        // header, and the payload from where the socket stopped.
        Outgoing frame;
        size_t payloadLeft = 0;
        for (const iovec *part = parts; part != parts + count; ++part) {
            if (part == &storage[0]) {
                frame.head.assign(static_cast<const char *>(part->iov_base), part->iov_len);
            } else {
                payloadLeft = part->iov_len;
            }
        }
        frame.offset = payload->size() - payloadLeft;
        frame.payload = std::move(payload);
        outgoingBytes_ += frame.payload->size() - frame.offset;
        outgoing_.push_back(std::move(frame));
        outReady_.notify_one();
        return true;
    }
    // The engine leaves the room: whatever the peer does now is no news.
    void markClosing() { closing_ = true; }
    void setPeerLinkOpen(bool open) { peerLinkOpen_ = open; }

private:
    // What is left of a frame: its header and meta text (empty once written)
    // and its payload from `offset` on.
    struct Outgoing {
        std::string head;
        SharedBytes payload;
        size_t offset = 0;
    };

    void write() {
        std::unique_lock<std::mutex> lock(outMutex_);
        for (;;) {
            outReady_.wait(lock, [this] { return stopWriter_ || !outgoing_.empty(); });
            if (outgoing_.empty()) {
                outDrained_.notify_all();
                return;
            }
            Outgoing frame = std::move(outgoing_.front());
            outgoing_.pop_front();
            writing_ = true;
            lock.unlock();
            const size_t left = frame.payload->size() - frame.offset;
            iovec parts[2];
            int count = 0;
            if (!frame.head.empty()) {
                parts[count++] = {frame.head.data(), frame.head.size()};
            }
            if (left > 0) {
                parts[count++] = {const_cast<char *>(frame.payload->data() + frame.offset), left};
            }
            const bool sent = wire::sendAll(fd_, parts, count);
            lock.lock();
            writing_ = false;
            outgoingBytes_ -= left;
            if (!sent) {
                // The peer is gone: what is queued goes nowhere, and the
                // reader reports the end.
                broken_ = true;
                outgoing_.clear();
                outgoingBytes_ = 0;
            }
            outSpace_.notify_all();
            if (outgoing_.empty()) {
                outDrained_.notify_all();
            }
        }
    }

    void read() {
        wire::FrameReader reader(fd_);
        wire::Frame frame;
        std::string error;
        for (;;) {
            const auto result = reader.next(frame, error);
            if (result == wire::FrameReader::Result::End) {
                break;
            }
            if (result == wire::FrameReader::Result::Malformed) {
                std::fprintf(stderr, "stand-in engine: peer link %d closed: %s\n", handle_, error.c_str());
                break;
            }
            if (result == wire::FrameReader::Result::Dropped) {
                std::fprintf(stderr, "stand-in engine: peer frame dropped: %s\n", error.c_str());
                continue;
            }
            const size_t bytes = frame.payload.size();
            auto payload = std::make_shared<wire::Payload>(std::move(frame.payload));
            if (auto task = callbackFor(frame.meta, payload, handle_)) {
                if (!owner_.postFromPeer(std::move(task), bytes, closing_)) {
                    return;
                }
            }
            if (payload.use_count() == 1) {
                // The callback ran here and let go: the next frame is read into
                // the same memory rather than into fresh pages.
                frame.payload = std::move(*payload);
            }
        }
        if (closing_) {
            return;
        }
        // The peer went away on its own: with the device's link open that is a
        // broken peer link, otherwise the room's signalling is gone.
        const bool linkOpen = peerLinkOpen_;
        std::fprintf(stderr, "stand-in engine: the peer of room %d went away\n", handle_);
        nlohmann::json meta = {{"cb", linkOpen ? "peer_state" : "room_state"},
                               {"state", linkOpen ? kPeerError : kRoomLoggedOut}};
        if (auto task = callbackFor(meta, std::make_shared<const wire::Payload>(), handle_)) {
            owner_.postFromPeer(std::move(task), 0, closing_);
        }
    }

    int fd_;
    int32_t handle_;
    LinkOwner &owner_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> peerLinkOpen_{false};
    std::mutex outMutex_;
    std::condition_variable outReady_;
    std::condition_variable outSpace_;
    std::condition_variable outDrained_;
    std::deque<Outgoing> outgoing_;
    size_t outgoingBytes_ = 0;
    bool writing_ = false;
    bool stopWriter_ = false;
    bool broken_ = false;
    std::thread reader_;
    std::thread writer_;
};

// The record of calls keeps the most recent ones within these bounds, so that
// a long transfer does not keep every byte it sent. Tests read the last few
// calls of a kind; a record of many megabytes would only keep the memory of
// each bulk send from coming round again to the next (SendBuffers), so that
// every send of a tunnel or a transfer is copied into fresh pages.
constexpr size_t kMaxRecordedBytes = 4u << 20;
constexpr size_t kMaxRecordedCalls = 100000;

// One call in the record. A send's bytes stay shared with the link that
// carries them, and become the call's "data" only when a test reads the record.
struct Recorded {
    RecordedCall call;
    SharedBytes data;
};

size_t recordedSize(const Recorded &entry) {
    size_t size = entry.data ? entry.data->size() : 0;
    for (const auto &bytes : entry.call.bytes) {
        size += bytes.second.size();
    }
    return size;
}

class Engine : public EngineControl, public LinkOwner {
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
        std::vector<RecordedCall> out;
        out.reserve(calls_.size());
        for (const Recorded &entry : calls_) {
            out.push_back(entry.call);
            if (entry.data) {
                out.back().bytes["data"] = *entry.data;
            }
        }
        return out;
    }
    uint64_t forgottenCalls() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return forgotten_;
    }
    uint64_t lastPeerMark() override { return lastMark.load(); }
    void fire(const Callback &fire) override {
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
    void post(const Callback &fire) override {
        startThread();
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({fire, 0});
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

    bool postFromPeer(Callback task, size_t bytes, const std::atomic<bool> &closing) override {
        startThread();
        std::unique_lock<std::mutex> lock(mutex_);
        if (queue_.empty() && !running_) {
            // Nothing waits and nothing runs: the link's reader makes the call
            // itself, still one callback at a time and in order, instead of
            // handing it to the engine thread (a thread hop on every frame).
            runLocked(lock, task);
            return true;
        }
        while (queuedBytes_ > 0 && queuedBytes_ + bytes > kMaxQueuedBytes) {
            if (closing) {
                return false;
            }
            // Woken when the engine thread takes a task; the time-out only
            // notices a link that closes meanwhile.
            space_.wait_for(lock, std::chrono::milliseconds(20));
        }
        queuedBytes_ += bytes;
        queue_.push_back({std::move(task), bytes});
        cv_.notify_all();
        return true;
    }

    // ---- engine side ----
    StreamerEngineTable *exchange(StreamerCallbackTable *callbacks, StreamerSignalHandler savedAbort) {
        std::lock_guard<std::mutex> lock(mutex_);
        RecordedCall call;
        call.slot = -1;
        call.numbers["saved_abort"] = savedAbort != nullptr ? 1 : 0;
        addCall(std::move(call));
        if (refuse_) {
            return nullptr;
        }
        callbacks_ = callbacks;
        savedAbort_ = savedAbort;
        return &table_;
    }

    int32_t record(RecordedCall call, SharedBytes data = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        const int slot = call.slot;
        addCall(std::move(call), std::move(data));
        return results_[slot];
    }

    int32_t decoderCapability(StreamerBuffer *buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        RecordedCall call;
        call.slot = 15;
        addCall(std::move(call));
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
        addCall(std::move(call));
        *text = version_.data();
        *length = static_cast<int32_t>(version_.size());
        return results_[17];
    }

    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            RecordedCall call;
            call.slot = 1;
            addCall(std::move(call));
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
        const std::string scheme = wire::kUnixScheme;
        if (server.compare(0, scheme.size(), scheme) != 0) {
            return;
        }
        const int fd = wire::connectUnix(server.substr(scheme.size()));
        if (fd < 0) {
            std::fprintf(stderr, "stand-in engine: no peer at %s\n", server.c_str());
            return;
        }
        auto link = std::make_shared<PeerLink>(fd, handle, *this);
        std::shared_ptr<PeerLink> old;
        {
            std::lock_guard<std::mutex> lock(linksMutex_);
            old = std::move(links_[handle]);
            links_[handle] = link;
        }
        if (old) {
            old->markClosing();
        }
        link->send({{"op", "login"}, {"handle", handle}, {"token", token}});
    }

    std::shared_ptr<PeerLink> link(int32_t handle) {
        std::lock_guard<std::mutex> lock(linksMutex_);
        auto it = links_.find(handle);
        return it == links_.end() ? nullptr : it->second;
    }

    // Hands a frame to the peer of the room, when the room is relayed.
    void relay(int32_t handle, const nlohmann::json &meta, SharedBytes payload) {
        if (auto l = link(handle)) {
            l->send(meta, std::move(payload));
        }
    }

    // Leaves the room: the peer hears of it, and its end is no news.
    void exitLink(int32_t handle) {
        std::shared_ptr<PeerLink> l;
        {
            std::lock_guard<std::mutex> lock(linksMutex_);
            auto it = links_.find(handle);
            if (it == links_.end()) {
                return;
            }
            l = std::move(it->second);
            links_.erase(it);
        }
        l->markClosing();
        l->send({{"op", "exit"}, {"handle", handle}});
    }

    StreamerEngineTable table_{};

private:
    struct Queued {
        Callback task;
        size_t bytes;
    };

    // Under mutex_. The oldest calls go first when the record is over its bounds.
    void addCall(RecordedCall call, SharedBytes data = nullptr) {
        calls_.push_back(Recorded{std::move(call), std::move(data)});
        recordedBytes_ += recordedSize(calls_.back());
        while (calls_.size() > 1 && (recordedBytes_ > kMaxRecordedBytes || calls_.size() > kMaxRecordedCalls)) {
            recordedBytes_ -= recordedSize(calls_.front());
            calls_.pop_front();
            ++forgotten_;
        }
    }

    void resetLocked() {
        results_.clear();
        results_[2] = 1; // the handle of the first room
        results_[4] = 1; // control session started
        refuse_ = false;
        decoder_ = R"({"H264":[{"width":3840,"height":2160,"chroma_sampling":1}]})";
        decoderPresent_ = true;
        version_ = "1.0.0.1";
        calls_.clear();
        recordedBytes_ = 0;
        forgotten_ = 0;
        callbacks_ = nullptr;
        savedAbort_ = nullptr;
        queue_.clear();
        queuedBytes_ = 0;
    }

    void closeLinks() {
        std::map<int32_t, std::shared_ptr<PeerLink>> links;
        {
            std::lock_guard<std::mutex> lock(linksMutex_);
            links.swap(links_);
        }
        for (auto &entry : links) {
            entry.second->markClosing();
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
            cv_.wait(lock, [this] { return !running_ && (stop_ || !queue_.empty()); });
            // What was queued before the stop still runs: a test waits for it.
            if (queue_.empty()) {
                return;
            }
            Queued next = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= next.bytes;
            space_.notify_all();
            runLocked(lock, next.task);
        }
    }

    // Makes one callback with mutex_ released meanwhile; callbacks never overlap.
    void runLocked(std::unique_lock<std::mutex> &lock, const Callback &task) {
        running_ = true;
        StreamerCallbackTable *callbacks = callbacks_;
        lock.unlock();
        if (callbacks != nullptr) {
            task(*callbacks);
        } else {
            task(StreamerCallbackTable{});
        }
        lock.lock();
        running_ = false;
        // The engine thread waits for the end of a callback only when it has a
        // task to take or is being stopped; waking it otherwise costs it a
        // wake-up on every frame a link's reader calls back itself.
        if (stop_ || !queue_.empty()) {
            cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable space_;
    std::map<int, int32_t> results_;
    bool refuse_ = false;
    std::string decoder_;
    bool decoderPresent_ = true;
    std::string version_;
    std::deque<Recorded> calls_;
    size_t recordedBytes_ = 0;
    uint64_t forgotten_ = 0;
    StreamerCallbackTable *callbacks_ = nullptr;
    StreamerSignalHandler savedAbort_ = nullptr;
    std::deque<Queued> queue_;
    size_t queuedBytes_ = 0;
    // A callback is being made (on the engine thread or a link's reader).
    bool running_ = false;
    bool stop_ = false;
    std::mutex threadMutex_;
    std::thread thread_;
    std::mutex linksMutex_;
    std::map<int32_t, std::shared_ptr<PeerLink>> links_;
};

// A report event's name is short text; a longer one is refused.
constexpr size_t kMaxEventName = 1024;

Callback callbackFor(const nlohmann::json &meta, std::shared_ptr<const wire::Payload> payload, int32_t linkHandle) {
    auto cbIt = meta.find("cb");
    if (cbIt == meta.end() || !cbIt->is_string()) {
        std::fprintf(stderr, "stand-in engine: peer frame without \"cb\"\n");
        return nullptr;
    }
    const std::string cb = cbIt->get<std::string>();
    int32_t h = linkHandle;
    if (meta.contains("handle")) {
        const auto handle = wire::metaInt(meta, "handle");
        if (!handle) {
            std::fprintf(stderr, "stand-in engine: \"%s\" frame with a bad handle\n", cb.c_str());
            return nullptr;
        }
        h = *handle;
    }
    const auto n = static_cast<int32_t>(payload->size());
    using Table = StreamerCallbackTable;
    auto data = [h, payload, n](StreamerDataCallback Table::*entry) -> Callback {
        return [h, payload, n, entry](const Table &t) {
            if (t.*entry) {
                (t.*entry)(h, payload->data(), n);
            }
        };
    };
    auto state = [h, &meta, &cb](StreamerStateCallback Table::*entry) -> Callback {
        const char *key = meta.contains("code") ? "code" : "state";
        const auto value = meta.contains(key) ? wire::metaInt(meta, key) : std::optional<int32_t>(0);
        if (!value) {
            std::fprintf(stderr, "stand-in engine: \"%s\" frame with a bad %s\n", cb.c_str(), key);
            return nullptr;
        }
        return [h, v = *value, entry](const Table &t) {
            if (t.*entry) {
                (t.*entry)(h, v);
            }
        };
    };
    auto json = [h, payload](StreamerJsonCallback Table::*entry) -> Callback {
        return [h, payload, entry](const Table &t) {
            if (t.*entry) {
                (t.*entry)(h, payload->data());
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
        const auto nameIt = meta.find("name");
        if (nameIt != meta.end() &&
            (!nameIt->is_string() || nameIt->get_ref<const std::string &>().size() > kMaxEventName)) {
            std::fprintf(stderr, "stand-in engine: \"report_event\" with a bad name\n");
            return nullptr;
        }
        auto name = std::make_shared<std::string>(nameIt == meta.end() ? std::string() : nameIt->get<std::string>());
        return [h, name, payload, n](const Table &t) {
            if (t.onReportEvent) {
                t.onReportEvent(h, name->data(), static_cast<int32_t>(name->size()), payload->data(), n);
            }
        };
    }
    if (cb == "frame_rect") {
        // The engine hands six floats: x, y, width, height and the two offsets
        // (a script may leave the offsets out; they are then 0).
        std::array<float, 6> rect{};
        auto r = meta.find("rect");
        if (r == meta.end() || !r->is_array() || (r->size() != 4 && r->size() != 6)) {
            std::fprintf(stderr, "stand-in engine: \"frame_rect\" needs four or six numbers\n");
            return nullptr;
        }
        for (size_t i = 0; i < r->size(); ++i) {
            if (!(*r)[i].is_number()) {
                return nullptr;
            }
            rect[i] = (*r)[i].get<float>();
        }
        const auto source = meta.contains("source_id") ? wire::metaInt(meta, "source_id") : std::optional<int32_t>(0);
        const auto track = meta.contains("track") ? wire::metaInt(meta, "track") : std::optional<int32_t>(0);
        if (!source || !track) {
            std::fprintf(stderr, "stand-in engine: \"frame_rect\" with a bad source or track\n");
            return nullptr;
        }
        return [h, s = *source, tr = *track, rect](const Table &t) {
            if (t.onFrameSizeChange) {
                t.onFrameSizeChange(h, 0, 0, s, tr, rect.data());
            }
        };
    }
    if (cb == "mark") {
        const auto id = meta.find("id");
        if (id == meta.end() || !id->is_number_unsigned()) {
            std::fprintf(stderr, "stand-in engine: \"mark\" needs an unsigned id\n");
            return nullptr;
        }
        return [value = id->get<uint64_t>()](const Table &) { lastMark.store(value); };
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
    engine().exitLink(handle);
    return engine().record(handleCall(3, handle));
}

int32_t startControlSession(int32_t handle, const StreamerConnectParams *p) {
    RecordedCall call = handleCall(4, handle);
    call.bytes["options"] = copyBytes(p->options, p->options_length);
    call.bytes["source_id"] = copyBytes(p->source_id, p->source_id_length);
    const std::string options = call.bytes["options"];
    const std::string source = call.bytes["source_id"];
    const int32_t result = engine().record(std::move(call));
    // A start the engine refuses (0) opens nothing at the peer.
    if (result != 0) {
        if (auto link = engine().link(handle)) {
            link->setPeerLinkOpen(true);
            link->send({{"op", "connect"}, {"handle", handle}, {"source_id", source}}, options.data(), options.size());
        }
    }
    return result;
}

int32_t disconnect(int32_t handle) {
    if (auto link = engine().link(handle)) {
        link->setPeerLinkOpen(false);
        link->send({{"op", "disconnect"}, {"handle", handle}});
    }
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
    // The one copy of the bytes, which the record and the link share.
    SharedBytes bytes = sendBuffers().copy(data, length);
    const int32_t result = engine().record(handleCall(slot, handle), bytes);
    // Only what the engine accepts (0) reaches the peer.
    if (result == 0) {
        engine().relay(handle, {{"op", "send"}, {"handle", handle}, {"slot", slot}}, std::move(bytes));
    }
    return result;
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
