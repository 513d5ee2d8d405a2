#pragma once

// The sound server's default sink and source as a new client sees them, which
// is what every program that starts to play or record gets.
//
// A long-lived connection is no witness of them: PipeWire's PulseAudio
// protocol keeps the defaults per client, and an old client's may stay behind
// the server's own (even name the virtual device while every new client is
// given the user's speaker), or be the placeholder "@DEFAULT_SINK@" while no
// default is chosen. So they are read on a connection of their own, made for
// the question; a placeholder reads as no default.
//
//   ServerDefaults now = readServerDefaults(1000);
//   if (now.read && now.names[0] == kSinkName) { ... }
//
// Runs on the caller's thread; every wait is bounded. It logs nothing (the
// guardian has no logger); the caller reports the outcome.
#include <functional>
#include <string>

#include "halcydsdk/sound_server/short_session.h"

namespace halcyd::soundserver {

struct ServerDefaults {
    bool read = false;
    std::string names[2]; // the sink's and the source's server names; empty: none
    std::string error;    // why they were not read
};

ServerDefaults readServerDefaults(int timeoutMs);
// On a session the caller has open.
ServerDefaults readServerDefaults(ShortSession &session);

struct DefaultSwitch {
    bool reached = false; // the server answered
    bool refused = false; // it refused the switch (no such device)
    bool applied = false; // a new client gets the new default
    std::string seen;     // the default a new client got last
    std::string error;    // why it was not applied
};

// Makes `name` the server's default sink (flow 0) or source (flow 1) and
// waits until a new client gets it: PipeWire's session manager applies a
// chosen default a moment after the server took the choice. Each request is
// bounded by `timeoutMs`, the wait by `settleMs`. `beforeSwitch`, when given,
// is told the defaults a new client got just before the switch is asked
// for (not when `name` is the default already).
DefaultSwitch switchServerDefault(int flow, const std::string &name, int timeoutMs, int settleMs,
                                  const std::function<void(const ServerDefaults &)> &beforeSwitch = {});

} // namespace halcyd::soundserver
