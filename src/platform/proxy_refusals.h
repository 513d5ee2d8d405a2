#pragma once

// How long a client goes on answering a proxy that wants credentials. NTLM
// takes two rounds and a Digest nonce may go stale once; a proxy that asks
// again after those refuses the credentials, whatever its challenge says (a
// broken nonce cache would otherwise have every right answer met with a new
// challenge, for ever). Every client of the program stops there.
//
// curl answers the challenges by itself and has no such end; a client of curl
// feeds each line its header callback sees (a tunnel's CONNECT answers
// included) and ends the transfer once told to:
//
//   platform::ProxyRefusals refusals;              // one per request
//   ... in the header callback:
//   if (!refusals.take(line)) { why = platform::ProxyRefusals::reason(); return 0; }
//
// Not thread-safe: it belongs to the one transfer whose callback feeds it.
#include <string>
#include <string_view>

namespace platform {

// The answers a client gives to the challenges of one proxy for one request.
constexpr int kMaxProxyAnswers = 3;

class ProxyRefusals {
public:
    // Takes one header line as received (with or without its line end).
    // False when it is the status line of a 407 that follows kMaxProxyAnswers
    // answered ones: the transfer is to end rather than answer again. Any
    // other final answer (a tunnel set up, the server's own) starts the count
    // anew, so a redirect's new tunnel may be answered again.
    bool take(std::string_view line);

    // Why the transfer ended, for its error.
    static std::string reason();

private:
    int refusals_ = 0;
};

} // namespace platform
