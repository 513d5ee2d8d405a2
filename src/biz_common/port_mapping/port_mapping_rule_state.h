#pragma once

// What every port-mapping rule shares: the table of forwarded streams, the
// wake-up pair that interrupts the rule's readiness wait, and the handling of
// FIN, DATA and DATA_ACK frames, stream reads and queued writes.
//
// Threading: the rule's I/O thread accepts, reads the stream sockets and writes
// what waits in their queues; what it sends to the peer leaves through the
// rule's outbox (frame_outbox.h), never from the loop itself, so that a
// transport that blocks holds up neither the loop nor a stop. Frames from the
// peer arrive on another thread,
// which writes their bytes to a stream's socket itself when nothing waits
// before them (the socket is non-blocking), queues what the socket does not
// take, removes streams, and wakes the I/O thread whenever that changes what
// it must wait for. The streams mutex guards the table and the handshake
// fields; a stream's write mutex orders its writes and is taken alone, never
// while the streams mutex is held.

#include "biz_common/port_mapping/port_mapping_frame_wire.h"
#include "port_mapping.pb.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace port_mapping {

// One forwarding rule: 127.0.0.1:listen_port here reaches target_host:target_port
// as seen from the remote device.
struct PortMappingRule {
    uint64_t rule_id = 0;
    std::string target_host;
    uint16_t target_port = 0;
    uint16_t listen_port = 0;
    uint8_t flags = 0; // kept with the rule, not interpreted here
};

// A frame's payload as a sender is handed it: its bytes, and for a DATA
// payload read from a local stream, room before them that the sender may
// overwrite. A sender that writes what precedes the payload in its message
// there sends the whole message from where the payload lies instead of
// copying up to 512 KiB into a message of its own. It reads as the bytes.
class FramePayload {
public:
    FramePayload() = default;
    FramePayload(std::string_view bytes) : bytes_(bytes) {}
    FramePayload(const std::string &bytes) : bytes_(bytes) {}
    FramePayload(const char *text) : bytes_(text) {}
    // `size` bytes at `room + roomSize`, after `roomSize` bytes free for the sender.
    static FramePayload withRoomBefore(char *room, size_t roomSize, size_t size) {
        FramePayload payload(std::string_view(room + roomSize, size));
        payload.roomSize_ = roomSize;
        return payload;
    }

    operator std::string_view() const { return bytes_; }
    std::string_view bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    // The free bytes right before the payload; 0 when it came without room.
    size_t roomBefore() const { return roomSize_; }
    // The first of them; to be written only within roomBefore().
    char *room() const { return const_cast<char *>(bytes_.data()) - roomSize_; }

private:
    std::string_view bytes_;
    size_t roomSize_ = 0;
};

// Sends one frame to the peer. The result is informational only: a frame the
// transport refuses is lost, the tunnel does not retry. The payload is only
// valid during the call (a DATA payload points into the rule's read buffer).
using FrameSender = std::function<bool(uint64_t rule_id, uint64_t stream_id, zq_pb::PortMappingFrame_FrameType type,
                                       const FramePayload &payload)>;

// Intervals of a rule, injectable so that tests need not wait for them.
struct RuleTimings {
    std::chrono::nanoseconds synAckTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds readinessWait = std::chrono::seconds(1);
    // How long a stop waits for the frames it queued (the FINs of its streams
    // included) to reach the transport; a stop returns within about this.
    std::chrono::milliseconds stopSendWait = std::chrono::seconds(1);
    // With no descriptor left for an accepted connection the listener is not
    // watched for this long; the waiting clients stay in its backlog.
    std::chrono::milliseconds acceptPause = std::chrono::milliseconds(100);
    // A wait that fails (for instance because the wake-up pair could not be
    // set up) would otherwise spin a core.
    std::chrono::milliseconds failedWaitPause = std::chrono::milliseconds(100);
};

inline constexpr size_t kReadChunkBytes = 524288;

// What a rule reads its streams into: kReadChunkBytes with room before them
// for the bytes a sender puts before a DATA payload (FramePayload). Left
// uninitialised: only the pages a read fills take memory.
class StreamReadBuffer {
public:
    StreamReadBuffer() : storage_(new char[kMaxFrameHeadBytes + kReadChunkBytes]) {}
    char *data() { return storage_.get() + kMaxFrameHeadBytes; }
    size_t size() const { return kReadChunkBytes; }
    FramePayload payload(size_t size) { return FramePayload::withRoomBefore(storage_.get(), kMaxFrameHeadBytes, size); }

private:
    std::unique_ptr<char[]> storage_;
};

// A stream whose local reader lags this far behind the peer is given up.
inline constexpr uint64_t kMaxPendingBytes = 8ull * 1024 * 1024;

inline bool pendingOverLimit(uint64_t pendingBytes) {
    return pendingBytes > kMaxPendingBytes;
}

// SYN payload: compact JSON with its keys in sorted order.
std::string buildSynBody(const std::string &targetHost, uint16_t targetPort);

// Rule status codes (with status 1) besides the listening failures.
inline constexpr int32_t kStatusPeerRefused = 10;
inline constexpr int32_t kStatusSynAckTimeout = 11;
// A local client that lagged more than kMaxPendingBytes behind the peer was
// reset: it did not get everything the target sent.
inline constexpr int32_t kStatusClientCutOff = 12;

struct SynAckBody {
    bool parsed = false; // false when the payload is not a JSON object
    bool ok = false;
    int version = 0;
};
SynAckBody parseSynAckBody(std::string_view payload);

// One forwarded local connection, shared between the table and the code
// working on it.
struct StreamState {
    uint64_t stream_id = 0;
    Poco::Net::StreamSocket socket;
    std::atomic<bool> open{true};
    // Guarded by the rule's streams mutex.
    int32_t peer_version = 0;
    bool awaiting_syn_ack = true;
    bool accepted = false;
    int64_t created_ns = 0;
    // The peer ended the stream: what is queued still goes to the local
    // client, then its write side closes and the stream goes. Set under
    // write_mutex, read unlocked when the I/O loop builds its lists.
    std::atomic<bool> peer_fin{false};
    // Guarded by write_mutex; pending_bytes is also read unlocked by the I/O
    // loop when it builds its write list, hence atomic.
    std::deque<std::string> write_queue;
    // The memory of the last written-out entry, for the next one: a local
    // reader that lags gets a frame of up to 512 KiB queued after another,
    // and fresh memory for each is faulted in page by page.
    std::string spare;
    std::mutex write_mutex;
    uint64_t front_offset = 0;
    std::atomic<uint64_t> pending_bytes{0};
};
using StreamPtr = std::shared_ptr<StreamState>;

class FrameOutbox;
class OutboxSender;

class RuleStateBase {
public:
    // `lane` sends the rule's frames; without one the rule has its own.
    RuleStateBase(uint64_t ruleId, FrameSender sender, RuleTimings timings,
                  std::shared_ptr<OutboxSender> lane = nullptr);
    virtual ~RuleStateBase();
    RuleStateBase(const RuleStateBase &) = delete;
    RuleStateBase &operator=(const RuleStateBase &) = delete;

    virtual void start() = 0;
    virtual void stop() = 0;
    // A frame from the peer; its payload is valid during the call only.
    virtual void onFrame(const FrameView &frame) = 0;
    void onFrame(const zq_pb::PortMappingFrame &frame) { onFrame(viewOf(frame)); }

    uint64_t ruleId() const { return rule_id_; }
    size_t streamCount() const;

protected:
    void initWakeup();
    void wakeIoLoop();
    void drainWakeup();
    StreamPtr findStreamBySocket(const Poco::Net::Socket &socket) const;
    StreamPtr findStream(uint64_t streamId) const;
    bool handleCommonFrame(const FrameView &frame);
    // Reads into a buffer of the outbox; true while the stream stays (also
    // when no buffer was free and nothing was read).
    bool handleStreamReadable(const StreamPtr &stream);
    bool handleStreamWritable(const StreamPtr &stream);
    // Writes what the local socket takes of `payload` at once when nothing is
    // queued before it, and queues the rest; true when something was queued,
    // so that the I/O loop must be woken to write it.
    bool queueWrite(const StreamPtr &stream, std::string_view payload);
    // `reset`: the local client is cut off and must see an error, not an end.
    void closeStream(const StreamPtr &stream, bool reset = false);
    void removeStream(uint64_t streamId, bool reset = false);
    // True when the peer ended the stream and nothing is left to write to it.
    static bool drainedAfterPeerFin(const StreamPtr &stream);
    void cleanupAllStreams();
    bool send(uint64_t streamId, zq_pb::PortMappingFrame_FrameType type, const FramePayload &payload);
    static int64_t monotonicNs();

    const uint64_t rule_id_;
    const FrameSender sender_;
    const RuleTimings timings_;
    std::atomic<bool> running_{false};
    std::map<uint64_t, StreamPtr> streams_;
    mutable std::mutex streams_mutex_;
    Poco::Net::DatagramSocket wake_sender_;
    Poco::Net::DatagramSocket wake_receiver_;
    bool wakeup_ready_ = false;
    // Declared before the outbox, which must go first.
    const std::shared_ptr<OutboxSender> lane_;
    // Where send() queues frames while the rule's loop runs; without one
    // (before a start) frames go to the sender at once.
    std::shared_ptr<FrameOutbox> outbox_;
};

} // namespace port_mapping
