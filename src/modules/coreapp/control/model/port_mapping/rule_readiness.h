#pragma once

// The readiness wait of a rule's I/O loop. One set of watched sockets lives as
// long as the loop and is brought up to date with what the loop wants to watch
// in each cycle, changing only the sockets that came, went or changed
// direction; a select over freshly built lists would create, fill and close a
// whole kernel set on every wait, a third of the loop's time under traffic.
//
//   RuleReadiness readiness;
//   readiness.watch(listenSocket, RuleReadiness::kRead);   // every cycle, in handling order
//   readiness.watch(stream, RuleReadiness::kRead | RuleReadiness::kWrite);
//   RuleReadiness::Ready ready = readiness.wait(oneSecond);
//   // ready.readable and ready.writable keep the order of the watch calls
//
// Used by the loop's thread alone. A socket errored or hung up counts as ready
// in the directions it is watched in, as a select reports it, so that the
// read or write that follows finds the error and the stream goes.

#include <Poco/Net/PollSet.h>
#include <Poco/Net/Socket.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace port_mapping {

class RuleReadiness {
public:
    static constexpr int kRead = 1;
    static constexpr int kWrite = 2;

    struct Ready {
        std::vector<Poco::Net::Socket> readable;
        std::vector<Poco::Net::Socket> writable;
    };

    // Names a socket to watch in this cycle; a socket not named since the last
    // wait leaves the set at the next one. A mode of 0 watches nothing.
    void watch(const Poco::Net::Socket &socket, int mode);

    // Waits at most `timeout` for a watched socket to become ready. Raises what
    // the set raises; the sockets named for this cycle are forgotten then too.
    Ready wait(const Poco::Timespan &timeout);

    size_t watchedCount() const { return registered_.size(); }

private:
    struct Registered {
        Poco::Net::Socket socket; // held, so that its descriptor stays ours while in the set
        int mode = 0;
        uint64_t cycle = 0; // the last cycle that named it
    };
    void bringSetUpToDate();

    Poco::Net::PollSet set_;
    std::unordered_map<const Poco::Net::SocketImpl *, Registered> registered_;
    std::vector<std::pair<Poco::Net::Socket, int>> wanted_;
    uint64_t cycle_ = 0;
};

} // namespace port_mapping
