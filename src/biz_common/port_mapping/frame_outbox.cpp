/*
 * Frames posted from different threads are queued per outbox, and one sending thread hands them to
 * the outboxes' sender callbacks, a frame per turn. An outbox's methods forward to the lane, whose
 * single mutex guards the queues, flags and buffer counts. scheduled_ stays true from the moment
 * an outbox enters ready_ until its queue runs dry, including while run() holds it for a send, so
 * it is never listed twice. Read buffers go round: taken, posted, sent, returned to kept_ and then
 * announced through onRoom_.
 */
#include "biz_common/port_mapping/frame_outbox.h"

#include "base/log/log.h"

#include <set>

namespace port_mapping {

namespace {
constexpr const char *kLog = LogModule::ClientControlled;
}

// ---------------------------------------------------------------------------
// FrameOutbox: the rule's handle; its state lives under the sender's lock.

FrameOutbox::FrameOutbox(OutboxSender &lane, uint64_t ruleId, FrameSender sender, std::function<void()> onRoom)
    : lane_(lane), rule_id_(ruleId), sender_(std::move(sender)), onRoom_(std::move(onRoom)) {}

std::unique_ptr<StreamReadBuffer> FrameOutbox::takeBuffer() {
    return lane_.takeBuffer(*this);
}

void FrameOutbox::giveBack(std::unique_ptr<StreamReadBuffer> buffer) {
    // A null must stop here: returnBufferLocked lowers buffers_out_ before it looks at the
    // pointer, so passing one on would free a slot whose buffer is still out.
    if (buffer) {
        lane_.giveBack(*this, std::move(buffer));
    }
}

bool FrameOutbox::hasFreeBuffer() const {
    return lane_.hasFreeBuffer(*this);
}

void FrameOutbox::postData(uint64_t streamId, std::unique_ptr<StreamReadBuffer> buffer, size_t size) {
    Entry entry;
    entry.stream_id = streamId;
    entry.type = zq_pb::PortMappingFrame::DATA;
    entry.buffer = std::move(buffer);
    entry.size = size;
    lane_.enqueue(*this, std::move(entry));
}

void FrameOutbox::post(uint64_t streamId, zq_pb::PortMappingFrame_FrameType type, std::string payload) {
    Entry entry;
    entry.stream_id = streamId;
    entry.type = type;
    entry.payload = std::move(payload);
    lane_.enqueue(*this, std::move(entry));
}

bool FrameOutbox::flush(std::chrono::steady_clock::time_point deadline) {
    return lane_.flush(*this, deadline);
}

void FrameOutbox::close() {
    lane_.close(*this);
}

// ---------------------------------------------------------------------------
// OutboxSender

OutboxSender::~OutboxSender() {
    std::thread thread;
    {
        base::MutexLock lock(mutex_);
        stopping_ = true;
        // An outbox whose frame is being sent is not in ready_ at this moment; run() closes that
        // one itself when the send returns.
        for (const std::shared_ptr<FrameOutbox> &box : ready_) {
            box->closed_ = true;
            box->onRoom_ = nullptr;
            dropQueuedLocked(*box);
        }
        // Moved out so that the join happens without the lock, which run() needs in order to
        // finish.
        thread = std::move(thread_);
    }
    work_.notify_all();
    sent_.notify_all();
    // The FINs still go, as far as the transport takes them: the peer holds a
    // connection to the target for each stream until its FIN arrives.
    if (thread.joinable()) {
        thread.join();
    }
}

std::shared_ptr<FrameOutbox> OutboxSender::open(uint64_t ruleId, FrameSender sender, std::function<void()> onRoom) {
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<FrameOutbox>(new FrameOutbox(*this, ruleId, std::move(sender), std::move(onRoom)));
}

std::unique_ptr<StreamReadBuffer> OutboxSender::takeBuffer(FrameOutbox &box) {
    {
        base::MutexLock lock(mutex_);
        if (box.closed_ || box.buffers_out_ >= FrameOutbox::kReadBuffers) {
            return nullptr;
        }
        // The slot is claimed before the lock is dropped for the allocation. With three buffers
        // out, two threads calling at once get one buffer and one null, not five buffers out.
        ++box.buffers_out_;
        if (!kept_.empty()) {
            std::unique_ptr<StreamReadBuffer> buffer = std::move(kept_.back());
            kept_.pop_back();
            return buffer;
        }
    }
    try {
        return std::make_unique<StreamReadBuffer>();
    } catch (...) {
        base::MutexLock lock(mutex_);
        --box.buffers_out_;
        throw;
    }
}

void OutboxSender::giveBack(FrameOutbox &box, std::unique_ptr<StreamReadBuffer> buffer) {
    base::MutexLock lock(mutex_);
    returnBufferLocked(box, std::move(buffer));
}

bool OutboxSender::hasFreeBuffer(const FrameOutbox &box) const {
    base::MutexLock lock(mutex_);
    return !box.closed_ && box.buffers_out_ < FrameOutbox::kReadBuffers;
}

void OutboxSender::returnBufferLocked(FrameOutbox &box, std::unique_ptr<StreamReadBuffer> buffer) {
    // The count is unsigned, so lowering it at zero would wrap and block further reads.
    if (box.buffers_out_ > 0) {
        --box.buffers_out_;
    }
    // A buffer that finds four already kept is not stored and is freed with the parameter.
    if (buffer && kept_.size() < kKeptBuffers) {
        kept_.push_back(std::move(buffer));
    }
}

void OutboxSender::enqueue(FrameOutbox &box, Entry entry) {
    {
        base::MutexLock lock(mutex_);
        // A refused DATA frame still returns its buffer, which keeps buffers_out_ correct. The
        // stopping_ test also prevents a late post from starting a second thread after the
        // destructor has moved thread_ away.
        if (box.closed_ || stopping_) {
            if (entry.buffer) {
                returnBufferLocked(box, std::move(entry.buffer));
            }
            return;
        }
        if (!thread_.joinable()) {
            // Started with the first frame: a tunnel whose rules send nothing
            // has no sending thread. A failure reaches the poster.
            thread_ = std::thread([this] { run(); });
        }
        box.queue_.push_back(std::move(entry));
        // If the outbox is already listed or in the middle of a send, appending is enough: run()
        // sees the longer queue and lists it again.
        if (!box.scheduled_) {
            box.scheduled_ = true;
            ready_.push_back(box.shared_from_this());
        }
    }
    work_.notify_one();
}

bool OutboxSender::flush(FrameOutbox &box, std::chrono::steady_clock::time_point deadline) {
    base::MutexLock lock(mutex_);
    return lock.waitUntil(sent_, deadline, [this, &box] {
        mutex_.assertHeld();
        // An empty queue alone is not enough, since run() takes the frame off before calling the
        // sender.
        return box.queue_.empty() && !box.sending_;
    });
}

// Relies on a stream's SYN being queued before its FIN. For DATA 7, FIN 7, SYN 9, DATA 9, FIN 9,
// only FIN 7 is kept and 4 is returned.
size_t OutboxSender::dropQueuedLocked(FrameOutbox &box) {
    // A stream whose SYN never went is unknown to the peer: its FIN goes too.
    std::set<uint64_t> unheardOf;
    std::deque<Entry> kept;
    size_t dropped = 0;
    for (Entry &entry : box.queue_) {
        if (entry.type == zq_pb::PortMappingFrame::SYN) {
            unheardOf.insert(entry.stream_id);
        } else if (entry.type == zq_pb::PortMappingFrame::FIN && unheardOf.count(entry.stream_id) == 0) {
            kept.push_back(std::move(entry));
            continue;
        }
        ++dropped;
        if (entry.buffer) {
            returnBufferLocked(box, std::move(entry.buffer));
        }
    }
    box.queue_.swap(kept);
    return dropped;
}

void OutboxSender::close(FrameOutbox &box) {
    size_t dropped = 0;
    {
        base::MutexLock lock(mutex_);
        box.closed_ = true;
        box.onRoom_ = nullptr;
        dropped = dropQueuedLocked(box);
        // During a send the outbox is out of ready_, and run() clears scheduled_ afterwards.
        if (box.queue_.empty() && box.scheduled_ && !box.sending_) {
            // Nothing left to go: the sender, which may be held in the
            // transport for long, need not keep it until its next turn.
            for (auto it = ready_.begin(); it != ready_.end(); ++it) {
                if (it->get() == &box) {
                    ready_.erase(it);
                    break;
                }
            }
            box.scheduled_ = false;
        }
    }
    // Dropping the queue may be just what a waiting flush() needs.
    sent_.notify_all();
    if (dropped != 0) {
        LOG_WARN(kLog) << "[PM] frames not sent rule=" << box.rule_id_ << " count=" << static_cast<uint64_t>(dropped);
    }
}

void OutboxSender::run() {
    base::MutexLock lock(mutex_);
    for (;;) {
        lock.wait(work_, [this] {
            mutex_.assertHeld();
            return stopping_ || !ready_.empty();
        });
        // Reached only when stopping_ is set, so frames still listed at shutdown are sent before
        // the thread ends.
        if (ready_.empty()) {
            return;
        }
        // One frame of each outbox in turn, so that a rule with much to send
        // does not hold back another's SYN or FIN.
        std::shared_ptr<FrameOutbox> box = std::move(ready_.front());
        ready_.pop_front();
        if (box->queue_.empty()) {
            box->scheduled_ = false; // closed with nothing left to go
            sent_.notify_all();
            continue;
        }
        // The entry becomes a local, so close() cannot drop its bytes while the sender reads them
        // unlocked.
        Entry entry = std::move(box->queue_.front());
        box->queue_.pop_front();
        box->sending_ = true;
        lock.unlock();
        const FramePayload payload =
            entry.buffer ? entry.buffer->payload(entry.size) : FramePayload(std::string_view(entry.payload));
        if (box->sender_) {
            try {
                box->sender_(box->rule_id_, entry.stream_id, entry.type, payload);
            } catch (const std::exception &e) {
                LOG_ERROR(kLog) << "[PM] frame sender threw rule=" << box->rule_id_ << " stream=" << entry.stream_id
                                << ": " << e.what();
            }
        }
        lock.lock();
        box->sending_ = false;
        if (stopping_ && !box->closed_) {
            box->closed_ = true;
            box->onRoom_ = nullptr;
            dropQueuedLocked(*box);
        }
        if (entry.buffer) {
            // The slot is freed before onRoom_ runs, so a reader it wakes can take a buffer.
            returnBufferLocked(*box, std::move(entry.buffer));
            // Under the lock, so that close() knows no call is left once it returns.
            if (box->onRoom_) {
                box->onRoom_();
            }
        }
        if (box->queue_.empty()) {
            box->scheduled_ = false;
        } else {
            // Goes to the back: with A1, A2, A3 and B1 waiting, the order is A1, B1, A2, A3.
            ready_.push_back(std::move(box));
        }
        sent_.notify_all();
    }
}

} // namespace port_mapping
