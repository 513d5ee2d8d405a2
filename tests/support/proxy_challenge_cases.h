#pragma once

// Proxies that want credentials in a scheme of their own, for a client that
// should answer in the scheme the proxy names (never Basic unasked, never
// Negotiate): a case per proxy, with the answer the client's credentials get.
//
//   for (const ProxyChallengeCase &c : proxyChallengeCases()) {
//       DigestGateProxy proxy("du", "dp", c.firstChallenges, c.scheme);
//       env.set("https_proxy", proxy.url(c.credentials));
//       ... c.passes == (proxy.answered() == 1)
//   }
#include <string>
#include <vector>

#include "support/proxy_digest_gate.h"

namespace quillon::test {

struct ProxyChallengeCase {
    const char *what;
    // Proxy-Authenticate values the proxy offers before its own scheme.
    std::vector<std::string> firstChallenges;
    // "user:password" for the proxy address; the proxy wants "du:dp".
    const char *credentials;
    bool passes;
    DigestGateProxy::Scheme scheme = DigestGateProxy::Scheme::Digest;
};

inline const std::vector<ProxyChallengeCase> &proxyChallengeCases() {
    static const std::vector<ProxyChallengeCase> cases = {
        {"Digest", {}, "du:dp", true},
        {"Negotiate offered before Digest", {"Negotiate"}, "du:dp", true},
        {"a wrong password", {}, "du:wrong", false},
        {"NTLM, Negotiate offered first", {"Negotiate"}, "du:dp", true, DigestGateProxy::Scheme::Ntlm},
    };
    return cases;
}

} // namespace quillon::test
