#pragma once

// D-Bus session buses on a test's X display, as a bare X session has them: one
// that an earlier program's D-Bus library autolaunched there, and the bus
// processes that a run started for itself.
//
//   quillon::test::XvfbDisplay x;
//   quillon::test::AutolaunchedBus bus(x.display());
//   ASSERT_FALSE(bus.address().empty());
//   ... start the program on x.display() ...
//   EXPECT_TRUE(contains(bus.clientPids(), app.pid()));
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quillon::test {

// The D-Bus processes (dbus-launch, dbus-daemon) whose environment has the
// given HOME: those that one run started. An autolaunched daemon is no child
// of whoever asked for it (it is reparented), so the environment, which it
// inherits, is what tells it from other tests' buses. Whatever is found is
// ended with the object, so that a failure leaves no bus behind.
class BusProcesses {
public:
    explicit BusProcesses(std::filesystem::path home) : home_(std::move(home)) {}
    ~BusProcesses();
    BusProcesses(const BusProcesses &) = delete;
    BusProcesses &operator=(const BusProcesses &) = delete;

    std::vector<pid_t> find() const;
    // One line per process ("<pid> <name>") and one per address file that an
    // autolaunch left in the home; empty when there is none.
    std::string describe() const;

private:
    std::filesystem::path home_;
};

// A bus autolaunched on the display beforehand, as the D-Bus library does it
// (`dbus-launch --autolaunch` with the machine id that `dbus-uuidgen --get`
// reads): dbus-launch owns the display's bus selection and the daemon runs,
// with a home of their own. Both end with the object.
class AutolaunchedBus {
public:
    explicit AutolaunchedBus(const std::string &display);
    AutolaunchedBus(const AutolaunchedBus &) = delete;
    AutolaunchedBus &operator=(const AutolaunchedBus &) = delete;

    // The bus's address; empty when it did not start.
    const std::string &address() const { return address_; }
    // The process ids of the bus's clients now (dbus-send's own among them).
    std::vector<uint32_t> clientPids() const;

private:
    std::filesystem::path home_;
    BusProcesses processes_;
    std::string address_;
};

} // namespace quillon::test
