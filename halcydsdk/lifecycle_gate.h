#pragma once

// Lets the manager's starts, stops and its teardown at unload run one at a
// time. A start that arrives while another start runs does not start again:
// it waits for that one and answers with its result, so every caller of a
// burst of starts sees the same outcome. Anything else waits its turn.
//
//   std::uint32_t joined = 0;
//   switch (gate.enterStart(joined)) {
//   case LifecycleGate::Entry::JoinedStart: return joined;
//   case LifecycleGate::Entry::Taken: break;
//   default: return refused;
//   }
//   LifecycleGate::Turn turn(gate);
//   return turn.finish(runStartSequence());
//
// A thread that is inside a turn already (the host's log sink calling back)
// is refused instead of waiting for itself; one that must not wait (a call
// from inside the log sink, the unload at the process's end) is refused while
// another thread's turn runs, and does not join a running start either. Once
// the unload closed the gate, nothing enters any more.
//
// Threading: any thread; the gate's lock is never held while a turn runs, so
// a turn may log and call the host.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace halcyd {

class LifecycleGate {
public:
    enum class Entry {
        Taken,       // the caller runs now and leaves with a Turn
        JoinedStart, // a start ran meanwhile; its result is handed over
        Reentered,   // the calling thread is inside a turn already
        Busy,        // another thread's turn (a start too) runs and the caller would not wait
        Closed,      // the library is unloading
    };

    // For a start: its turn, or (when it may wait) the result of the start that runs now.
    Entry enterStart(std::uint32_t &joinedResult, bool wait = true);
    // For a stop (wait) or the unload (wait, unless on a library thread that
    // the running turn may be waiting for).
    Entry enter(bool wait);

    // Leaves the turn taken on this thread when it goes out of scope; a
    // start's result reaches those who joined it.
    // Around a fork: the gate is held from before the fork until after it in
    // the parent and the child, so that a child sees it whole. Between the
    // two, `runningAtFork` says whether a turn ran (in the child: one whose
    // thread it has not).
    void holdForFork() { mutex_.lock(); }
    bool runningAtFork() const { return busy_ || start_; }
    void releaseAfterFork() { mutex_.unlock(); }

    class Turn {
    public:
        Turn(LifecycleGate &gate, std::uint32_t resultIfAbandoned) : gate_(gate), result_(resultIfAbandoned) {}
        ~Turn() { gate_.leave(result_, closing_); }
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        std::uint32_t finish(std::uint32_t result) { return result_ = result; }
        // No turn after this one: later calls are refused with Closed.
        void closeGate() { closing_ = true; }

    private:
        LifecycleGate &gate_;
        std::uint32_t result_;
        bool closing_ = false;
    };

private:
    struct StartRun {
        bool done = false;
        std::uint32_t result = 0;
    };
    Entry take(std::unique_lock<std::mutex> &lock, bool wait, bool starting, std::uint32_t *joinedResult);
    void leave(std::uint32_t result, bool closing);

    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false;               // guarded by mutex_
    bool closed_ = false;             // guarded by mutex_
    std::shared_ptr<StartRun> start_; // the start that runs; guarded by mutex_
};

} // namespace halcyd
