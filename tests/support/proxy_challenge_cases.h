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

#include "platform/proxy_refusals.h"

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

// Proxies of a company network that want Digest ("du:dp", which the client
// has) and end their connections or their challenges in their own manner. One
// that never stops asking is answered kMaxProxyAnswers times and no more: it
// gets one request without credentials and one per answer.
//
//   for (const ProxyMannerCase &c : proxyMannerCases()) {
//       DigestGateProxy proxy("du", "dp", {}, DigestGateProxy::Scheme::Digest, c.manner);
//       ... c.passes ? proxy.answered() == 1 : proxy.heads().size() == kRequestsToARefusingProxy
//   }
struct ProxyMannerCase {
    const char *what;
    DigestGateProxy::Manner manner;
    bool passes;
};

constexpr size_t kRequestsToARefusingProxy = 1 + platform::kMaxProxyAnswers;

inline const std::vector<ProxyMannerCase> &proxyMannerCases() {
    using Close = DigestGateProxy::Close;
    static const std::vector<ProxyMannerCase> cases = {
        {"stale for ever, on one connection", {Close::Kept, true}, false},
        {"stale for ever, closing after each 407", {Close::InConnection, true}, false},
        {"stale for ever, closing said in Proxy-Connection", {Close::InProxyConnection, true}, false},
        {"closing after its 407, said in Proxy-Connection", {Close::InProxyConnection, false}, true},
    };
    return cases;
}

} // namespace quillon::test
