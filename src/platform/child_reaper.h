#pragma once

// Children that nobody waits for any more: their handle went while they still
// ran (or they were started detached). One thread of the process layer polls
// their pidfds and reaps each one as it ends, so none stays a zombie. The
// thread runs only while there is a child to reap; the reaper's end stops and
// joins it, and children still running then are reaped by init after this
// process ends.
//
//   platform::ChildReaper reaper;           // the process layer's, one for the process
//   reaper.adopt(pid, pidfd);               // the pidfd is the reaper's from now on
//
// Threading rule: adopt from any thread; the reaper is destroyed after every
// caller of adopt is done with it.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace platform {

class ChildReaper {
public:
    ChildReaper();
    ~ChildReaper();
    ChildReaper(const ChildReaper &) = delete;
    ChildReaper &operator=(const ChildReaper &) = delete;

    // Takes over an unreaped child of this process and its pidfd (-1 when the
    // kernel gave none: such a child is looked at every kSweepMs instead).
    // One that has ended already is reaped here, without the thread.
    void adopt(pid_t pid, int pidfd);

    // Children adopted and not reaped yet, and whether the thread runs: for tests.
    size_t pending() const;
    bool running() const;

    static constexpr int kSweepMs = 100;
    // The thread's name, as the system shows it.
    static constexpr char kThreadName[] = "child reaper";

private:
    struct Child {
        uint64_t id; // a pid may come back once reaped; this never does
        pid_t pid;
        int pidfd;
    };

    void run();
    void wake();
    // The children of `children` that were reaped (or are no child of ours).
    static std::vector<uint64_t> reapEnded(const std::vector<Child> &children, const std::vector<bool> &ready);

    const int wakeFd_;
    mutable std::mutex mutex_;
    std::vector<Child> children_;
    uint64_t nextId_ = 1;
    std::thread thread_;
    bool running_ = false;
    bool stopping_ = false;
};

} // namespace platform
