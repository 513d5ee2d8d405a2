#pragma once

// Which host of the user drives the virtual device: the one that holds an
// exclusive lock on the folder of the device's microphone FIFO. The device
// has one microphone feed, so one host at a time; another host's start is
// refused, and so is its removal of the device. The kernel lets the lock go
// with its process however that ends (the descriptor is close-on-exec and
// the guardian inherits none of the host's), so a crashed host leaves no
// claim behind. Its guardian takes the lock before it puts the server back,
// and leaves a device that another host took over meanwhile alone.
//
//   DeviceClaim claim;
//   std::string why;
//   if (claim.take("/run/user/1000/halcyd-Ab12Cd/microphone.fifo", &why) == ClaimOutcome::Busy) {
//       // another host of the user uses the device
//   }
//
// Threading: callers serialise.
#include <chrono>
#include <string>

namespace halcyd::soundserver {

enum class ClaimOutcome {
    Held,    // this process holds the device now
    Busy,    // another process holds it
    Gone,    // its folder is no more: nobody can hold it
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
    // Takes it, trying again while it is busy, for at most `limit`.
    ClaimOutcome takeWithin(const std::string &fifo, std::chrono::milliseconds limit, std::string *reason);
    bool holds(const std::string &fifo) const { return fd_ >= 0 && fifo == fifo_; }
    // The FIFO of the device held, empty when none.
    const std::string &fifo() const { return fifo_; }
    void release();

private:
    int fd_ = -1;
    std::string fifo_;
};

} // namespace halcyd::soundserver
