#pragma once

// Which host of the user drives the virtual device: the process that holds
// the write lock of the claim's lock file in the folder of the device's
// microphone FIFO. The device has one microphone feed, so one host at a
// time; another host's start is refused, and so is its removal of the
// device. The lock is a record lock of the process: the kernel lets it go
// with its process however that ends, and a child the host forks without
// exec (a worker, a crash handler) inherits the descriptor but not the lock,
// so a crashed host leaves no claim behind even while its children live.
// Its guardian takes the lock before it puts the server back, and leaves a
// device that another host took over meanwhile alone.
//
//   DeviceClaim claim;
//   std::string why;
//   if (claim.take("/run/user/1000/halcyd-Ab12Cd/microphone.fifo", &why) == ClaimOutcome::Busy) {
//       // another host of the user uses the device
//   }
//
// A record lock goes when its process closes ANY descriptor of the file, so
// only this class opens the lock file, and it keeps one descriptor of it per
// process: a second claim of the same process on the same device is Busy.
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
    // Closes a descriptor inherited from the parent; the registry's lock is held.
    void forget();

    int fd_ = -1;
    pid_t owner_ = -1; // the process that took the lock
    dev_t device_ = 0; // the lock file's identity
    ino_t inode_ = 0;
    std::string fifo_;
    DeviceClaim *next_ = nullptr; // in the process's list of claims with a lock file open
};

} // namespace halcyd::soundserver
