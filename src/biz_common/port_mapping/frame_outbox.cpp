#include "biz_common/port_mapping/frame_outbox.h"

#include "base/log/log.h"

namespace port_mapping {

namespace {
constexpr const char *kLog = LogModule::ClientControlled;
}

FrameOutbox::FrameOutbox(uint64_t ruleId, FrameSender sender, std::function<void()> onRoom)
    : rule_id_(ruleId), sender_(std::move(sender)), onRoom_(std::move(onRoom)) {
    for (size_t i = 0; i < kReadBuffers; ++i) {
        free_.push_back(std::make_unique<StreamReadBuffer>());
    }
    thread_ = std::thread([this] { run(); });
}

FrameOutbox::~FrameOutbox() {
    close();
    join();
}

std::unique_ptr<StreamReadBuffer> FrameOutbox::takeBuffer() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) {
        return nullptr;
    }
    std::unique_ptr<StreamReadBuffer> buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
}

void FrameOutbox::giveBack(std::unique_ptr<StreamReadBuffer> buffer) {
    if (buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(buffer));
    }
}

bool FrameOutbox::hasFreeBuffer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !free_.empty();
}

void FrameOutbox::postData(uint64_t streamId, std::unique_ptr<StreamReadBuffer> buffer, size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            free_.push_back(std::move(buffer));
            return;
        }
        Entry entry;
        entry.stream_id = streamId;
        entry.type = zq_pb::PortMappingFrame::DATA;
        entry.buffer = std::move(buffer);
        entry.size = size;
        queue_.push_back(std::move(entry));
    }
    work_.notify_one();
}

void FrameOutbox::post(uint64_t streamId, zq_pb::PortMappingFrame_FrameType type, std::string payload) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return;
        }
        Entry entry;
        entry.stream_id = streamId;
        entry.type = type;
        entry.payload = std::move(payload);
        queue_.push_back(std::move(entry));
    }
    work_.notify_one();
}

bool FrameOutbox::flush(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return sent_.wait_until(lock, deadline, [this] { return queue_.empty() && !sending_; });
}

void FrameOutbox::close() {
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        onRoom_ = nullptr;
        // A FIN still goes once the transport takes frames again: until it
        // arrives the peer holds a connection to the target for the stream.
        std::deque<Entry> kept;
        for (Entry &entry : queue_) {
            if (entry.type == zq_pb::PortMappingFrame::FIN) {
                kept.push_back(std::move(entry));
                continue;
            }
            ++dropped;
            if (entry.buffer) {
                free_.push_back(std::move(entry.buffer));
            }
        }
        queue_.swap(kept);
    }
    work_.notify_all();
    sent_.notify_all();
    if (dropped != 0) {
        LOG_WARN(kLog) << "[PM] frames not sent rule=" << rule_id_ << " count=" << static_cast<uint64_t>(dropped);
    }
}

bool FrameOutbox::idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !sending_ && queue_.empty();
}

void FrameOutbox::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void FrameOutbox::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        sending_ = true;
        lock.unlock();
        const FramePayload payload =
            entry.buffer ? entry.buffer->payload(entry.size) : FramePayload(std::string_view(entry.payload));
        if (sender_) {
            try {
                sender_(rule_id_, entry.stream_id, entry.type, payload);
            } catch (const std::exception &e) {
                LOG_ERROR(kLog) << "[PM] frame sender threw rule=" << rule_id_ << " stream=" << entry.stream_id << ": "
                                << e.what();
            }
        }
        lock.lock();
        sending_ = false;
        if (entry.buffer) {
            free_.push_back(std::move(entry.buffer));
            // Under the lock, so that close() knows no call is left once it returns.
            if (onRoom_) {
                onRoom_();
            }
        }
        sent_.notify_all();
    }
}

} // namespace port_mapping
