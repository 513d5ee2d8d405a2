#pragma once

// The frames of a tunnel's rules on their way to the peer, handed to the frame
// sender on one thread for the whole tunnel (OutboxSender). The sender may
// block for as long as the transport likes (an engine whose link to the peer
// is full waits for room): a rule's I/O loop then stops reading its local
// clients, whose own TCP windows hold them back, instead of waiting inside the
// sender, and a stop waits for what is queued only up to a deadline.
//
//   auto lane = std::make_shared<OutboxSender>();               // one per tunnel
//   std::shared_ptr<FrameOutbox> outbox = lane->open(ruleId, sender, [&] { wakeIoLoop(); });
//   if (auto buffer = outbox->takeBuffer()) {            // none: read later
//       n = read(buffer->data(), buffer->size());
//       outbox->postData(streamId, std::move(buffer), n); // sent from where it was read
//   }
//   outbox->post(streamId, FIN);
//   if (!outbox->flush(deadline)) { /* the sender is stuck */ }
//   outbox->close();                                      // drops what waits but FINs
//
// What a rule costs while it sends nothing: no thread and no buffer. The
// sending thread starts with the first frame; read buffers are made when a
// rule reads and go back when their frame was sent, the sender keeping a few
// for the next reads of any rule. A closed outbox keeps only the FINs still
// to go (and, while the transport holds it, the frame being sent), so the
// rules a stalled peer leaves behind cost a few bytes each, however many.
//
// Threading: every call is safe from any thread. `onRoom` runs on the sending
// thread whenever one of the outbox's read buffers comes back, never after
// close returns. The sending thread uses nothing but the sender and the
// outboxes it holds, so a closed outbox may outlive the rule that filled it.
// The sender's destructor drops what waits but FINs, lets those go and joins
// its thread: it waits for a send the transport still holds.

#include "base/thread_annotations.h"
#include "biz_common/port_mapping/port_mapping_rule_state.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace port_mapping {

class OutboxSender;

class FrameOutbox : public std::enable_shared_from_this<FrameOutbox> {
public:
    // Read buffers of a rule: while all are queued or being sent, the rule
    // reads no stream. Enough for the reading and the sending to overlap.
    static constexpr size_t kReadBuffers = 4;

    FrameOutbox(const FrameOutbox &) = delete;
    FrameOutbox &operator=(const FrameOutbox &) = delete;

    // A read buffer, or null while kReadBuffers of this outbox are on their way
    // (or once it is closed).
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
    // Drops what waits but the FINs of streams the peer heard of, and refuses
    // what comes; the send in progress and those FINs still go. onRoom is not
    // called after this returns.
    void close();

private:
    friend class OutboxSender;
    struct Entry {
        uint64_t stream_id = 0;
        zq_pb::PortMappingFrame_FrameType type = zq_pb::PortMappingFrame::DATA;
        std::string payload;
        std::unique_ptr<StreamReadBuffer> buffer; // DATA read from a stream
        size_t size = 0;
    };
    FrameOutbox(OutboxSender &lane, uint64_t ruleId, FrameSender sender, std::function<void()> onRoom);

    OutboxSender &lane_;
    const uint64_t rule_id_;
    const FrameSender sender_;
    // The rest is touched under lane_'s mutex only (OutboxSender's REQUIRES
    // members), which the analysis cannot name from here.
    std::function<void()> onRoom_;
    std::deque<Entry> queue_;
    size_t buffers_out_ = 0; // taken and not yet back
    bool sending_ = false;
    bool scheduled_ = false; // in the lane's ready list
    bool closed_ = false;
};

class OutboxSender {
public:
    // Read buffers kept for the next reads once their frames were sent.
    static constexpr size_t kKeptBuffers = FrameOutbox::kReadBuffers;

    OutboxSender() = default;
    ~OutboxSender();
    OutboxSender(const OutboxSender &) = delete;
    OutboxSender &operator=(const OutboxSender &) = delete;

    // An outbox for a rule's frames; the sender must outlive every holder of it
    // but its own thread.
    std::shared_ptr<FrameOutbox> open(uint64_t ruleId, FrameSender sender, std::function<void()> onRoom);

private:
    friend class FrameOutbox;
    using Entry = FrameOutbox::Entry;

    std::unique_ptr<StreamReadBuffer> takeBuffer(FrameOutbox &box);
    void giveBack(FrameOutbox &box, std::unique_ptr<StreamReadBuffer> buffer);
    bool hasFreeBuffer(const FrameOutbox &box) const;
    void enqueue(FrameOutbox &box, Entry entry);
    bool flush(FrameOutbox &box, std::chrono::steady_clock::time_point deadline);
    void close(FrameOutbox &box);

    void returnBufferLocked(FrameOutbox &box, std::unique_ptr<StreamReadBuffer> buffer) REQUIRES(mutex_);
    // Drops what waits in `box` but FINs of streams whose SYN went; the count dropped.
    size_t dropQueuedLocked(FrameOutbox &box) REQUIRES(mutex_);
    void run();

    mutable base::Mutex mutex_;
    std::condition_variable work_;
    std::condition_variable sent_;
    std::deque<std::shared_ptr<FrameOutbox>> ready_ GUARDED_BY(mutex_);
    std::vector<std::unique_ptr<StreamReadBuffer>> kept_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_ GUARDED_BY(mutex_);
};

} // namespace port_mapping
