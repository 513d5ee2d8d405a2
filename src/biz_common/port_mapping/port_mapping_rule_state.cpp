#include "biz_common/port_mapping/port_mapping_rule_state.h"

#include "biz_common/port_mapping/frame_outbox.h"

#include "base/log/log.h"
#include "platform/json_depth.h"
#include "platform/socket_errors.h"
#include "platform/udp_socket.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>

namespace port_mapping {

namespace {
constexpr const char *kLog = LogModule::ClientControlled;
// A SYN_ACK is a handful of keys; anything much larger is not one.
constexpr size_t kMaxSynAckBytes = 4096;
// A stream keeps the memory of a written-out entry up to a frame's worth of
// the peer's bytes (a few bytes over a read's chunk), not whatever a peer's
// frame was.
constexpr size_t kMaxSpareBytes = 2 * kReadChunkBytes;
} // namespace

std::string buildSynBody(const std::string &targetHost, uint16_t targetPort) {
    // nlohmann's object keeps its keys sorted, which is the order the peer expects.
    nlohmann::json body = {{"target_host", targetHost}, {"target_port", targetPort}, {"version", 1}};
    return body.dump();
}

SynAckBody parseSynAckBody(std::string_view payload) {
    SynAckBody result;
    if (payload.size() > kMaxSynAckBytes || !platform::jsonNestingWithin(payload)) {
        return result;
    }
    const nlohmann::json doc = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!doc.is_object()) {
        return result;
    }
    result.parsed = true;
    // Lenient reading: what is missing or of another type counts as false / 0.
    if (auto it = doc.find("ok"); it != doc.end()) {
        if (it->is_boolean()) {
            result.ok = it->get<bool>();
        } else if (it->is_number()) {
            result.ok = it->get<double>() != 0.0;
        }
    }
    if (auto it = doc.find("version"); it != doc.end()) {
        if (it->is_number_integer() || it->is_number_unsigned()) {
            const int64_t v = it->get<int64_t>();
            result.version = (v > INT32_MAX || v < INT32_MIN) ? 0 : static_cast<int>(v);
        } else if (it->is_number_float()) {
            const double v = it->get<double>();
            result.version = (v > INT32_MAX || v < INT32_MIN) ? 0 : static_cast<int>(v);
        } else if (it->is_boolean()) {
            result.version = it->get<bool>() ? 1 : 0;
        }
    }
    return result;
}

RuleStateBase::RuleStateBase(uint64_t ruleId, FrameSender sender, RuleTimings timings,
                             std::shared_ptr<OutboxSender> lane)
    : rule_id_(ruleId), sender_(std::move(sender)), timings_(timings),
      lane_(lane ? std::move(lane) : std::make_shared<OutboxSender>()) {
    initWakeup();
}

RuleStateBase::~RuleStateBase() = default;

size_t RuleStateBase::streamCount() const {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    return streams_.size();
}

int64_t RuleStateBase::monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool RuleStateBase::send(uint64_t streamId, zq_pb::PortMappingFrame_FrameType type, const FramePayload &payload) {
    if (outbox_) {
        outbox_->post(streamId, type, std::string(payload.bytes()));
        return true;
    }
    if (!sender_) {
        return false;
    }
    try {
        return sender_(rule_id_, streamId, type, payload);
    } catch (const std::exception &e) {
        LOG_ERROR(kLog) << "[PM] frame sender threw rule=" << rule_id_ << " stream=" << streamId << ": " << e.what();
        return false;
    }
}

void RuleStateBase::initWakeup() {
    try {
        wake_receiver_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        wake_receiver_.setBlocking(false);
        wake_sender_.connect(wake_receiver_.address());
        wakeup_ready_ = true;
    } catch (const Poco::Exception &e) {
        LOG_ERROR(kLog) << "[PM] initWakeup failed: " << e.displayText();
    }
}

void RuleStateBase::wakeIoLoop() {
    if (!wakeup_ready_) {
        return;
    }
    try {
        const char byte = 'W';
        wake_sender_.sendBytes(&byte, 1);
    } catch (...) {
        // A lost wake-up only delays the loop until its wait ends.
    }
}

void RuleStateBase::drainWakeup() {
    if (!wakeup_ready_) {
        return;
    }
    try {
        wake_receiver_.setBlocking(false);
        char chunk[64];
        while (wake_receiver_.receiveBytes(chunk, sizeof(chunk)) > 0) {
        }
    } catch (...) {
        // Empty (would block) ends the drain as well.
    }
}

StreamPtr RuleStateBase::findStreamBySocket(const Poco::Net::Socket &socket) const {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    for (const auto &entry : streams_) {
        if (entry.second->socket == socket) {
            return entry.second;
        }
    }
    return nullptr;
}

StreamPtr RuleStateBase::findStream(uint64_t streamId) const {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    auto it = streams_.find(streamId);
    return it == streams_.end() ? nullptr : it->second;
}

bool RuleStateBase::handleCommonFrame(const FrameView &frame) {
    const uint64_t id = frame.stream_id;
    switch (frame.type) {
    case zq_pb::PortMappingFrame::FIN: {
        LOG_INFO(kLog) << "[PM] FIN received rule=" << rule_id_ << " stream=" << id;
        StreamPtr stream = findStream(id);
        if (!stream) {
            return true;
        }
        // The target's last bytes may still wait for the local client: they
        // go first, and the client then reads its end (the I/O loop removes
        // the stream once they are written).
        bool drained = false;
        {
            std::lock_guard<std::mutex> lock(stream->write_mutex);
            stream->peer_fin = true;
            drained = stream->write_queue.empty();
        }
        if (drained) {
            removeStream(id);
        }
        wakeIoLoop();
        return true;
    }
    case zq_pb::PortMappingFrame::DATA: {
        StreamPtr stream = findStream(id);
        if (!stream) {
            LOG_WARN(kLog) << "[PM] DATA for unknown stream rule=" << rule_id_ << " stream=" << id;
            return true;
        }
        // Logged once the bytes are on their way: the line is written to the
        // log file at once, which need not delay them.
        const bool queued = queueWrite(stream, frame.payload);
        if (queued) {
            wakeIoLoop();
        }
        LOG_INFO(kLog) << "[PM] DATA received rule=" << rule_id_ << " stream=" << id
                       << " len=" << static_cast<uint64_t>(frame.payload.size());
        return true;
    }
    case zq_pb::PortMappingFrame::DATA_ACK:
        return true;
    default:
        return false;
    }
}

bool RuleStateBase::handleStreamReadable(const StreamPtr &stream) {
    std::unique_ptr<StreamReadBuffer> buffer = outbox_ ? outbox_->takeBuffer() : nullptr;
    if (!buffer) {
        // Every buffer is on its way to the peer: read once one is back.
        return true;
    }
    int received = -1;
    try {
        received = stream->socket.receiveBytes(buffer->data(), static_cast<int>(buffer->size()));
        if (received < 0 && platform::lastSocketError() == platform::kWsaWouldBlock) {
            // A spurious readiness on a non-blocking socket: nothing to read yet.
            outbox_->giveBack(std::move(buffer));
            return true;
        }
    } catch (const Poco::Exception &) {
        received = -1;
    }
    if (received > 0) {
        outbox_->postData(stream->stream_id, std::move(buffer), size_t(received));
        return true;
    }
    outbox_->giveBack(std::move(buffer));
    LOG_INFO(kLog) << "[PM] peer disconnected rule=" << rule_id_ << " stream=" << stream->stream_id
                   << (received == 0 ? " (EOF)" : " (error)");
    send(stream->stream_id, zq_pb::PortMappingFrame::FIN, FramePayload());
    return false;
}

bool RuleStateBase::handleStreamWritable(const StreamPtr &stream) {
    std::lock_guard<std::mutex> lock(stream->write_mutex);
    while (!stream->write_queue.empty()) {
        const std::string &front = stream->write_queue.front();
        const uint64_t remaining = front.size() - stream->front_offset;
        int sent = 0;
        try {
            sent = stream->socket.sendBytes(front.data() + stream->front_offset, static_cast<int>(remaining));
            if (sent < 0 && platform::lastSocketError() == platform::kWsaWouldBlock) {
                return true;
            }
        } catch (const Poco::Net::NetException &e) {
            if (platform::toWinsockError(e.code()) == platform::kWsaWouldBlock) {
                return true;
            }
            LOG_ERROR(kLog) << "[PM] sendBytes failed rule=" << rule_id_ << " stream=" << stream->stream_id << ": "
                            << e.displayText();
            return false;
        } catch (const Poco::Exception &e) {
            LOG_ERROR(kLog) << "[PM] sendBytes failed rule=" << rule_id_ << " stream=" << stream->stream_id << ": "
                            << e.displayText();
            return false;
        }
        if (sent <= 0) {
            return false;
        }
        if (uint64_t(sent) < remaining) {
            stream->front_offset += uint64_t(sent);
            stream->pending_bytes -= uint64_t(sent);
            return true;
        }
        stream->pending_bytes -= remaining;
        const size_t kept = stream->write_queue.front().capacity();
        if (kept > stream->spare.capacity() && kept <= kMaxSpareBytes) {
            stream->spare = std::move(stream->write_queue.front());
        }
        stream->write_queue.pop_front();
        stream->front_offset = 0;
    }
    return true;
}

bool RuleStateBase::queueWrite(const StreamPtr &stream, std::string_view payload) {
    if (payload.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(stream->write_mutex);
    if (stream->write_queue.empty() && stream->open) {
        // Usually the local socket takes a frame's bytes at once: written here,
        // they cost neither a copy nor a wake-up and a turn of the I/O loop on
        // their way. Whatever it does not take, for any reason, is queued; the
        // loop's next write meets the same condition (a full socket, a reset)
        // and handles it as for any queued bytes.
        try {
            const int sent = stream->socket.sendBytes(
                payload.data(), static_cast<int>(std::min<size_t>(payload.size(), size_t(INT_MAX))));
            if (sent > 0) {
                payload.remove_prefix(size_t(sent));
            }
        } catch (const Poco::Exception &) {
        }
        if (payload.empty()) {
            return false;
        }
    }
    stream->pending_bytes += payload.size();
    std::string bytes = std::move(stream->spare);
    stream->spare = std::string();
    bytes.assign(payload.data(), payload.size());
    stream->write_queue.push_back(std::move(bytes));
    return true;
}

void RuleStateBase::closeStream(const StreamPtr &stream, bool reset) {
    stream->open = false;
    try {
        if (reset) {
            // No shutdown, which would send an ordinary end first: the
            // descriptor's close, with the last holder, sends the reset.
            stream->socket.setLinger(true, 0);
        } else {
            stream->socket.shutdown();
        }
    } catch (...) {
        // Already reset by the other end; the descriptor goes with the last holder.
    }
}

bool RuleStateBase::drainedAfterPeerFin(const StreamPtr &stream) {
    if (!stream->peer_fin) {
        return false;
    }
    std::lock_guard<std::mutex> lock(stream->write_mutex);
    return stream->write_queue.empty();
}

void RuleStateBase::removeStream(uint64_t streamId, bool reset) {
    StreamPtr stream;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        auto it = streams_.find(streamId);
        if (it == streams_.end()) {
            return;
        }
        stream = std::move(it->second);
        streams_.erase(it);
    }
    closeStream(stream, reset);
    LOG_INFO(kLog) << "[PM] removeStream rule=" << rule_id_ << " stream=" << streamId;
}

void RuleStateBase::cleanupAllStreams() {
    std::map<uint64_t, StreamPtr> taken;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        taken.swap(streams_);
    }
    for (auto &entry : taken) {
        closeStream(entry.second);
    }
    LOG_INFO(kLog) << "[PM] cleanupAllStreams rule=" << rule_id_ << " count=" << static_cast<uint64_t>(taken.size());
}

} // namespace port_mapping
