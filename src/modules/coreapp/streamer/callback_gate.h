#pragma once

// A gate that callbacks pass through while their owner lives. The owner closes
// it before it goes: no pass is given after that, and close() waits for the
// passes still held on other threads, so nothing the owner frees is in use.
//
//   CallbackGate::Pass pass = gate.enter();   // any thread
//   if (!pass) return;                        // the owner is going
//   ...use the owner...
//
//   gate.close(std::chrono::seconds(10));     // the owner's destructor
//
// Threading rule: passes held on the closing thread itself (a listener that
// destroys the owner from inside its callback) are not waited for, or the
// thread would wait for itself. The gate must outlive every pass: keep it in
// a record the pass holders share.
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "base/thread_annotations.h"

class CallbackGate {
public:
    class Pass {
    public:
        Pass() = default;
        Pass(Pass &&other) noexcept : gate_(other.gate_), holder_(other.holder_) { other.gate_ = nullptr; }
        Pass &operator=(Pass &&other) noexcept;
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;
        ~Pass() { release(); }
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        friend class CallbackGate;
        Pass(CallbackGate *gate, std::thread::id holder) : gate_(gate), holder_(holder) {}
        void release();
        CallbackGate *gate_ = nullptr;
        std::thread::id holder_;
    };

    CallbackGate() = default;
    CallbackGate(const CallbackGate &) = delete;
    CallbackGate &operator=(const CallbackGate &) = delete;

    // An empty pass once the gate is closed.
    Pass enter() EXCLUDES(mutex_);
    // Gives no pass from now on and waits up to `limit` for the passes held on
    // other threads; false when some were still held when it gave up.
    bool close(std::chrono::milliseconds limit) EXCLUDES(mutex_);
    bool closed() EXCLUDES(mutex_);

private:
    void leave(std::thread::id holder) EXCLUDES(mutex_);

    base::Mutex mutex_;
    std::condition_variable left_;
    bool closed_ GUARDED_BY(mutex_) = false;
    std::multiset<std::thread::id> holders_ GUARDED_BY(mutex_);
};
