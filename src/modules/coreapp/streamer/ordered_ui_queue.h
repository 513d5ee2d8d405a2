#pragma once

// What one source hands to the GUI thread, run there in the order it was
// handed in, in turns: a turn runs what waited when it began, and at most
// one turn of this queue waits in the thread's own queue at a time, however
// many tasks wait here.
//
// The peer's streams among the tasks (its terminal output, its control
// answers) are bounded by the memory they hold while they wait, not by their
// number: the bytes of a terminal stream are never thinned. A stream that
// would pass its bound is cut there instead: everything before the cut runs,
// a notice takes the place of what follows, and the stream's later messages
// are dropped until the notice has run, so its receiver can end the stream
// knowing exactly where the data stops.
//
//   OrderedUiQueue queue([] { postUi([] { queue.runTurn(); }); });
//   queue.push([] { fireRoomState(); });
//   queue.pushStream({handle, 1}, bytes, limit, [payload] { fireData(payload); },
//                    [handle] { fireCut(handle); }, "onReceiveData");
//
// Threading rule: push and pushStream from any thread; runTurn on the GUI
// thread, from the turns the scheduler posts. The scheduler is called without
// the queue's lock held.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <tuple>
#include <utility>

#include "base/thread_annotations.h"

class OrderedUiQueue {
public:
    using Task = std::function<void()>;
    // One stream of the peer's: an engine handle and which of its streams.
    struct StreamKey {
        int32_t handle = 0;
        int stream = 0;
        bool operator<(const StreamKey &o) const { return std::tie(handle, stream) < std::tie(o.handle, o.stream); }
    };
    enum class Taken { Queued, Cut, Dropped };
    // What a waiting message costs beside its bytes: its record here, its
    // payload's header and the task that carries it.
    static constexpr size_t kMessageOverhead = 256;
    // Once this much or more waited and every stream has drained, the heap's
    // free memory goes back to the system: the allocator keeps what was
    // freed, and a burst would otherwise stay resident after it passed.
    static constexpr size_t kReleaseAfterBytes = 16u << 20;

    explicit OrderedUiQueue(std::function<void()> scheduleTurn) : scheduleTurn_(std::move(scheduleTurn)) {}
    OrderedUiQueue(const OrderedUiQueue &) = delete;
    OrderedUiQueue &operator=(const OrderedUiQueue &) = delete;

    void push(Task task);
    // Queues a message of `bytes` of stream `key`, unless what the stream
    // has waiting would pass `limit` with it (one message always fits an
    // empty stream): then `cut` is queued in its place, once, and later
    // messages of the stream are dropped until it has run. `what` names the
    // stream in the log. A message is charged the memory it holds while it
    // waits: `held` when that is more than its `bytes` (a buffer with room
    // beyond them), and kMessageOverhead beside.
    Taken pushStream(StreamKey key, size_t bytes, size_t limit, Task message, Task cut, const char *what,
                     size_t held = 0);

    // Runs, oldest first, the tasks that waited when the turn began.
    void runTurn();

private:
    struct Entry {
        Task run;
        bool counted = false; // a stream's message or its cut notice
        bool cut = false;
        StreamKey key;
        size_t cost = 0;
    };
    struct StreamState {
        size_t bytes = 0;
        bool cut = false;
        uint64_t droppedMessages = 0;
        uint64_t droppedBytes = 0;
    };
    // Gives back what a task held once it ran (or threw), and the heap's free
    // memory to the system once a burst has drained.
    void settle(const Entry &entry);

    const std::function<void()> scheduleTurn_;
    base::Mutex mutex_;
    std::deque<Entry> pending_ GUARDED_BY(mutex_);
    bool turnPosted_ GUARDED_BY(mutex_) = false;
    std::map<StreamKey, StreamState> streams_ GUARDED_BY(mutex_);
    // What all streams have waiting, and the most since memory was last given back.
    size_t waiting_ GUARDED_BY(mutex_) = 0;
    size_t peakWaiting_ GUARDED_BY(mutex_) = 0;
};
