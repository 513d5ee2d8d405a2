#pragma once

// What the guardian learns from its host while it waits for the host's end.
#include <sys/types.h>

#include "halcydsdk/sound_server/put_back.h"

namespace halcyd::guardian {

struct HostOrders {
    soundserver::PutBackOrders putBack; // the host's device and the defaults it took over
    bool standDown = false;             // the host removed the device itself
    bool handedOver = false;            // the host stopped; the server did not take the device back
};

// Reads the host's lines from `input` until the host stood the guardian down,
// handed the server's part over to it, closed its end, or (watched through a pidfd) ended: a child the host forked
// without exec may hold the socket, the process id tells the truth.
HostOrders watchHost(int input, pid_t host);

} // namespace halcyd::guardian
