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
//   if (!refusals.take(line)) { why = refusals.why(); return 0; }
//
// A server that asks for credentials (401) is held to the same few answers,
// counted apart: a client that answers a server's Digest challenges would
// otherwise go on as long as the server's nonces come stale.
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
    // False when it is the status line of a 407 (or a 401) that follows
    // kMaxProxyAnswers answered ones: the transfer is to end rather than answer
    // again. Any other final answer (a tunnel set up, the server's own) starts
    // the proxy's count anew, so a redirect's new tunnel may be answered again;
    // the server's count starts anew at a redirect only, since a new tunnel to
    // the same server brings the same server's challenge.
    bool take(std::string_view line);

    // Why the transfer ended, for its error: the proxy's refusal or the server's.
    std::string why() const;
    // The proxy's refusal, for a client that counts its answers itself.
    static std::string reason();

private:
    int refusals_ = 0;
    int serverRefusals_ = 0;
    bool serverEnded_ = false;
};

} // namespace platform
