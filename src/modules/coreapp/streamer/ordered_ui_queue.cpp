#include "modules/coreapp/streamer/ordered_ui_queue.h"

#include <algorithm>

#include "base/log/log.h"
#include "platform/heap_slack.h"

void OrderedUiQueue::push(Task task) {
    bool schedule = false;
    {
        base::MutexLock lock(mutex_);
        Entry entry;
        entry.run = std::move(task);
        pending_.push_back(std::move(entry));
        schedule = !turnPosted_;
        turnPosted_ = true;
    }
    if (schedule) {
        scheduleTurn_();
    }
}

OrderedUiQueue::Taken OrderedUiQueue::pushStream(StreamKey key, size_t bytes, size_t limit, Task message, Task cut,
                                                 const char *what, size_t held) {
    const size_t cost = std::max(bytes, held) + kMessageOverhead;
    Taken taken = Taken::Queued;
    bool schedule = false;
    size_t waiting = 0;
    {
        base::MutexLock lock(mutex_);
        StreamState &state = streams_[key];
        waiting = state.bytes;
        Entry entry;
        entry.counted = true;
        entry.key = key;
        if (state.cut) {
            ++state.droppedMessages;
            state.droppedBytes += bytes;
            return Taken::Dropped;
        }
        if (state.bytes != 0 && (cost > limit || state.bytes > limit - cost)) {
            state.cut = true;
            state.droppedMessages = 1;
            state.droppedBytes = bytes;
            entry.run = std::move(cut);
            entry.cut = true;
            taken = Taken::Cut;
        } else {
            state.bytes += cost;
            waiting_ += cost;
            peakWaiting_ = std::max(peakWaiting_, waiting_);
            entry.run = std::move(message);
            entry.cost = cost;
        }
        pending_.push_back(std::move(entry));
        schedule = !turnPosted_;
        turnPosted_ = true;
    }
    if (taken == Taken::Cut) {
        LOG_ERROR(LogModule::ClientControlled) << what << ": handle " << static_cast<uint32_t>(key.handle) << " has "
                                               << waiting << " bytes waiting for the GUI thread, its bound is " << limit
                                               << "; the stream is cut here and its receiver told";
    }
    if (schedule) {
        scheduleTurn_();
    }
    return taken;
}

void OrderedUiQueue::runTurn() {
    size_t turn = 0;
    {
        base::MutexLock lock(mutex_);
        turnPosted_ = false;
        turn = pending_.size();
    }
    // What waited when the turn began: a peer that keeps sending does not
    // hold the thread in one turn, and whoever posted behind the turn finds
    // all of it run.
    for (; turn > 0; --turn) {
        Entry entry;
        bool schedule = false;
        {
            base::MutexLock lock(mutex_);
            if (pending_.empty()) {
                return;
            }
            entry = std::move(pending_.front());
            pending_.pop_front();
            schedule = !pending_.empty() && !turnPosted_;
            turnPosted_ = turnPosted_ || schedule;
        }
        // Posted before the task runs: one that runs a nested loop does not
        // hold the tasks after it, which that loop then runs in order.
        if (schedule) {
            scheduleTurn_();
        }
        // The task's payload goes before its bytes are given back, whichever
        // way the task leaves.
        struct Settle {
            OrderedUiQueue &queue;
            Entry &entry;
            ~Settle() {
                entry.run = nullptr;
                queue.settle(entry);
            }
        } settle{*this, entry};
        entry.run();
    }
}

void OrderedUiQueue::settle(const Entry &entry) {
    if (!entry.counted) {
        return;
    }
    uint64_t droppedMessages = 0;
    uint64_t droppedBytes = 0;
    bool release = false;
    {
        base::MutexLock lock(mutex_);
        auto found = streams_.find(entry.key);
        if (found == streams_.end()) {
            return;
        }
        StreamState &state = found->second;
        state.bytes -= entry.cost;
        waiting_ -= entry.cost;
        if (waiting_ == 0 && peakWaiting_ >= kReleaseAfterBytes) {
            peakWaiting_ = 0;
            release = true;
        }
        if (entry.cut) {
            droppedMessages = state.droppedMessages;
            droppedBytes = state.droppedBytes;
            state.cut = false;
            state.droppedMessages = 0;
            state.droppedBytes = 0;
        }
        if (state.bytes == 0 && !state.cut) {
            streams_.erase(found);
        }
    }
    if (release) {
        // The payload of this task is gone already (its bytes are back in the
        // pool or freed), so what the burst held is free to give back.
        platform::releaseFreeHeap();
    }
    if (entry.cut) {
        LOG_ERROR(LogModule::ClientControlled)
            << "handle " << static_cast<uint32_t>(entry.key.handle) << ": " << droppedMessages << " messages ("
            << droppedBytes << " bytes) of a cut stream were dropped; it is taken again from here";
    }
}
