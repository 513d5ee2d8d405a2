#pragma once

// Puts the sound server back as the user had it before the virtual device:
// each direction whose default is still the virtual device gets back the
// default the device took over (when the server still has it), then the
// device's modules are unloaded and the microphone's FIFO folder removed.
// A stop that removes the device and the guardian after a host that ended
// without one both go through here.
//
// A device whose microphone reads another FIFO than the orders name was
// loaded by another host: it is left alone, its defaults too. A default the
// device took over that the server no longer has (the output was unplugged
// meanwhile) cannot come back; that is no failure: when the virtual device
// goes, the server falls back to a device of its own choice.
//
//   PutBackOrders orders{fifo, {"alsa_output.analog-stereo", "alsa_input.analog-stereo"}};
//   PutBackOutcome outcome = putServerBack(orders, 1000);
//
// Runs on the caller's thread with a connection of its own; every request is
// bounded by `timeoutMs` and the server is never started. A patient caller
// (the guardian) waits for a server that holds the connection without
// answering; `silent` tells when it stopped answering all the same. It logs nothing
// (the guardian has no logger); the caller reports the outcome.
#include <string>

namespace halcyd::soundserver {

struct PutBackOrders {
    std::string fifo;       // the device's microphone FIFO; empty: whichever device is loaded
    std::string restore[2]; // the speaker's and the microphone's default the device took over
};

struct PutBackOutcome {
    bool reached = false;      // the server answered
    bool silent = false;       // the server is there but stopped answering: not done, try again
    bool othersDevice = false; // another host's device is loaded: nothing was touched
    int defaultsRestored = 0;
    int modulesUnloaded = 0;
    std::string gone[2]; // per direction, the default to give back that the server no longer has
    std::string error;   // the first failure, empty when none
};

enum class ServerWait { Bounded, Patient };

PutBackOutcome putServerBack(const PutBackOrders &orders, int timeoutMs, ServerWait wait = ServerWait::Bounded);

} // namespace halcyd::soundserver
