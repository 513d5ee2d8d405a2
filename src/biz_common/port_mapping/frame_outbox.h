#pragma once

// A rule's frames on their way to the peer, handed to the frame sender on a
// thread of the outbox's own. The sender may block for as long as the
// transport likes (an engine whose link to the peer is full waits for room):
// the rule's I/O loop then stops reading its local clients, whose own TCP
// windows hold them back, instead of waiting inside the sender, and a stop
// waits for what is queued only up to a deadline.
//
//   FrameOutbox outbox(ruleId, sender, [&] { wakeIoLoop(); });
//   if (auto buffer = outbox.takeBuffer()) {             // none: read later
//       n = read(buffer->data(), buffer->size());
//       outbox.postData(streamId, std::move(buffer), n); // sent from where it was read
//   }
//   outbox.post(streamId, FIN);
//   if (!outbox.flush(deadline)) { /* the sender is stuck */ }
//   outbox.close();                                      // drops what waits
//   outbox.join();                                       // after the send in progress
//
// Threading: every call but join is safe from any thread. `onRoom` runs on the
// sending thread whenever a read buffer comes back, never after close returns.
// The sending thread uses nothing but the outbox and its copy of the sender,
// so an outbox whose sender is stuck may outlive the rule that filled it: its
// new owner joins it once the sender returns.

#include "biz_common/port_mapping/port_mapping_rule_state.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace port_mapping {

class FrameOutbox {
public:
    // Read buffers of a rule: while all are queued or being sent, the rule
    // reads no stream. Enough for the reading and the sending to overlap.
    static constexpr size_t kReadBuffers = 4;

    FrameOutbox(uint64_t ruleId, FrameSender sender, std::function<void()> onRoom);
    // Closes and joins: the owner of a stuck outbox waits for its sender here.
    ~FrameOutbox();
    FrameOutbox(const FrameOutbox &) = delete;
    FrameOutbox &operator=(const FrameOutbox &) = delete;

    // A free read buffer, or null while every one is on its way.
    std::unique_ptr<StreamReadBuffer> takeBuffer();
    // Gives back a buffer that was not posted.
    void giveBack(std::unique_ptr<StreamReadBuffer> buffer);
    bool hasFreeBuffer() const;

    // Queues the first `size` bytes of `buffer` as one DATA frame.
    void postData(uint64_t streamId, std::unique_ptr<StreamReadBuffer> buffer, size_t size);
    // Queues a frame with a payload of its own (SYN, FIN); never refused while open.
    void post(uint64_t streamId, zq_pb::PortMappingFrame_FrameType type, std::string payload = {});

    // Waits until everything queued so far has been handed to the sender and
    // the sender returned, or the deadline passes. True when it all went.
    bool flush(std::chrono::steady_clock::time_point deadline);
    // Drops what waits but FINs and refuses what comes; the send in progress
    // and the FINs still go, then the thread ends. onRoom is not called after
    // this returns.
    void close();
    // True once nothing is being sent or waits to be.
    bool idle() const;
    // Waits for the sending thread to end; call after close.
    void join();

private:
    struct Entry {
        uint64_t stream_id = 0;
        zq_pb::PortMappingFrame_FrameType type = zq_pb::PortMappingFrame::DATA;
        std::string payload;
        std::unique_ptr<StreamReadBuffer> buffer; // DATA read from a stream
        size_t size = 0;
    };
    void run();

    const uint64_t rule_id_;
    const FrameSender sender_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable sent_;
    std::function<void()> onRoom_;
    std::deque<Entry> queue_;
    std::vector<std::unique_ptr<StreamReadBuffer>> free_;
    bool sending_ = false;
    bool closed_ = false;
    std::thread thread_;
};

} // namespace port_mapping
