// The guardian of the virtual device: started by the library with the device
// (argument: the host's process id; input: its end of the library's socket),
// it waits for the host's end. A host that stood it down removed the device
// itself; a host that stopped while its sound server did not take the device
// back hands the server's part over; any other end leaves the device on the
// server. Then the guardian puts the server back as soon as it answers,
// unless another host of the user has taken the device over meanwhile. Exit
// 0 when there was nothing to do or all was put back, 1 otherwise (with the
// reason on the error output).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "halcydsdk/guardian/host_watch.h"
#include "halcydsdk/sound_server/device_claim.h"
#include "halcydsdk/sound_server/put_back.h"
#include "halcydsdk/sound_server/virtual_modules.h"

int main(int argc, char **argv) {
    using namespace halcyd::guardian;
    using namespace halcyd::soundserver;
    char *end = nullptr;
    long host = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
    if (host <= 0 || end == nullptr || *end != 0) {
        std::fprintf(stderr, "halcyd_guardian: started by the library only (argument: the host's process id)\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    HostOrders orders = watchHost(0, static_cast<pid_t>(host));
    if (orders.standDown) {
        return 0;
    }
    const char *how =
        orders.handedOver ? "stopped while its sound server did not take the device back" : "ended without a stop";
    // The host lets go of its claim a moment after its last line: it may
    // outlast the socket by a moment. One that stays busy is another host's.
    constexpr auto kClaimWait = std::chrono::seconds(2);
    DeviceClaim claim;
    std::string why;
    if (!orders.putBack.fifo.empty() && claim.takeWithin(orders.putBack.fifo, kClaimWait, &why) == ClaimOutcome::Busy) {
        std::fprintf(stderr, "halcyd_guardian: host %ld %s; another host uses the device now (%s)\n", host, how,
                     why.c_str());
        return 0;
    }
    // A server that holds the connection without answering (stopped, or
    // swapped out) is waited for; its claim, held meanwhile, keeps other
    // hosts from taking the device until it is put back.
    constexpr int kRequestTimeoutMs = 2000;
    constexpr auto kPauseWhileSilent = std::chrono::milliseconds(200);
    PutBackOutcome outcome = putServerBack(orders.putBack, kRequestTimeoutMs, ServerWait::Patient);
    while (outcome.silent) {
        std::this_thread::sleep_for(kPauseWhileSilent);
        outcome = putServerBack(orders.putBack, kRequestTimeoutMs, ServerWait::Patient);
    }
    if (!outcome.reached) {
        // No server, no device on it: only the folder is left to go.
        removeFifoFolder(orders.putBack.fifo);
        return 0;
    }
    if (outcome.othersDevice) {
        std::fprintf(stderr, "halcyd_guardian: host %ld %s; the device loaded now is another's\n", host, how);
        return 0;
    }
    if (!outcome.error.empty()) {
        std::fprintf(stderr, "halcyd_guardian: host %ld %s; the sound server is put back in part: %s\n", host, how,
                     outcome.error.c_str());
        return 1;
    }
    std::string gone;
    for (const std::string &name : outcome.gone) {
        gone += name.empty() ? "" : "; " + name + " is no longer there, the server chose another";
    }
    std::fprintf(stderr,
                 "halcyd_guardian: host %ld %s; the sound server is put back (%d defaults restored, %d modules "
                 "unloaded%s)\n",
                 host, how, outcome.defaultsRestored, outcome.modulesUnloaded, gone.c_str());
    return 0;
}
