#pragma once

// A D-Bus session bus that an earlier program autolaunched on an X display (a
// bare X session has no other: no bus address in the environment, no bus
// socket in the runtime folder). The autolaunch helper that started it owns the
// display's selection _DBUS_SESSION_BUS_SELECTION_<user>_<machine id> for as
// long as the bus runs, and keeps the bus's address in the property
// _DBUS_SESSION_BUS_ADDRESS of the owning window: where the D-Bus library's
// own autolaunch looks before it would start a bus.
//
//   const platform::DisplaySessionBus bus = platform::findDisplaySessionBus(":0");
//   if (!bus.address.empty()) { ... connect there ... } else { log(bus.why); }
//
// Asks the display only: it creates nothing there (no atom, no window) and
// starts no process. It waits for the display's answers as any client of it
// does; the program has already made sure the display answers before it asks.
//
// Threading rule: any thread; the question has a connection of its own, closed
// before the call returns, and the caller's environment is only read.
#include <string>

namespace platform {

struct DisplaySessionBus {
    // The bus's address as its owner gives it; empty when there is none.
    std::string address;
    // Why there is none, in words for the log ("no bus autolaunched on the X display :0").
    std::string why;
};

DisplaySessionBus findDisplaySessionBus(const std::string &display);

} // namespace platform
