#pragma once

// A D-Bus session bus that an earlier program autolaunched on an X display (a
// bare X session has no other: no bus address in the environment, no bus
// socket in the runtime folder). The autolaunch helper that started it owns the
// display's selection _DBUS_SESSION_BUS_SELECTION_<user>_<machine id> for as
// long as the bus runs, and keeps the bus's address in the property
// _DBUS_SESSION_BUS_ADDRESS of the owning window: where the D-Bus library's
// own autolaunch looks before it would start a bus.
//
//   const platform::DisplaySessionBus bus = platform::findDisplaySessionBus(":0", std::chrono::seconds(2));
//   if (!bus.address.empty()) { ... connect there ... } else { log(bus.why); }
//
// Asks the display only: it creates nothing there (no atom, no window) and
// starts no process. A display that does not answer within the time given
// counts as having no bus; the question's connection is then cut, so nothing
// of it outlives the call.
//
// Threading rule: any thread. The question runs on a thread of its own, which
// the call ends before it returns; the caller's environment is only read.
#include <chrono>
#include <string>

namespace platform {

struct DisplaySessionBus {
    // The bus's address as its owner gives it; empty when there is none.
    std::string address;
    // Why there is none, in words for the log ("no bus autolaunched on the X display :0").
    std::string why;
};

DisplaySessionBus findDisplaySessionBus(const std::string &display, std::chrono::milliseconds timeout);

} // namespace platform
