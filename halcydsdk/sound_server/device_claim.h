#pragma once

// Which host of the user drives the virtual device: the holder of the write
// lock of the claim's lock file in the folder of the device's microphone
// FIFO. The device has one microphone feed, so one host at a time; another
// host's start is refused, and so is its removal of the device. The lock
// belongs to the claim's own open file description: it conflicts with every
// other claim, another copy of the library in the same process (a program
// and a plug-in that each bring one) included, and only the holder's release
// or end lets it go. The kernel lets it go with its process however that
// ends; a child the host forks without exec (a worker, a crash handler)
// closes its inherited copies of the descriptors as it is forked, so a
// crashed host leaves no claim behind even while its children live. Its
// guardian takes the lock before it puts the server back, and leaves a
// device that another host took over meanwhile alone.
//
//   DeviceClaim claim;
//   std::string why;
//   if (claim.take("/run/user/1000/halcyd-Ab12Cd/microphone.fifo", &why) == ClaimOutcome::Busy) {
//       // another host of the user uses the device
//   }
//
// A claim object that a forked child inherited holds nothing there.
//
// Threading: callers serialise the calls on one object; claims on different
// objects may run on different threads.
#include <chrono>
#include <string>

#include <sys/types.h>

namespace halcyd::soundserver {

enum class ClaimOutcome {
    Held,    // this process holds the device now
    Busy,    // another process holds it, or another claim of this process
    Gone,    // its folder is no more, or is going: nobody can hold it
    Refused, // not a folder the library made, or it cannot be opened; `reason` says why
};

class DeviceClaim {
public:
    DeviceClaim() = default;
    ~DeviceClaim() { release(); }
    DeviceClaim(const DeviceClaim &) = delete;
    DeviceClaim &operator=(const DeviceClaim &) = delete;

    // Takes the device whose microphone FIFO is `fifo`, without waiting; a
    // claim on another device is let go first.
    ClaimOutcome take(const std::string &fifo, std::string *reason);
    // Takes the device of a FIFO folder this process has just made: its lock
    // file is made here.
    ClaimOutcome takeNew(const std::string &fifo, std::string *reason);
    // Takes it, trying again while it is busy, for at most `limit`.
    ClaimOutcome takeWithin(const std::string &fifo, std::chrono::milliseconds limit, std::string *reason);
    bool holds(const std::string &fifo) const { return mine() && fifo == fifo_; }
    // The FIFO of the device held, empty when none.
    std::string fifo() const;
    void release();

private:
    ClaimOutcome open(const std::string &fifo, bool create, std::string *reason);
    bool mine() const;
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();

    int fd_ = -1;
    pid_t owner_ = -1; // the process that took the lock
    std::string fifo_;
    DeviceClaim *next_ = nullptr; // in the process's list of claims with a lock file open
};

} // namespace halcyd::soundserver
