#pragma once

// An HTTP Digest challenge (MD5, qop "auth") as a server or proxy that wants
// credentials sends it, and the check of a client's answer: the hash is
// recomputed from the password the test knows, so only an answer made with the
// right credentials for this challenge and this request passes.
//
//   DigestChallenge digest("proxy", "du", "dp");
//   ... "Proxy-Authenticate: " + digest.header()
//   ... digest.verifies(valueOfProxyAuthorization, "CONNECT", "127.0.0.1:4431")
#include <string>

namespace quillon::test {

class DigestChallenge {
public:
    DigestChallenge(std::string realm, std::string user, std::string password);

    // The value of a WWW-Authenticate or Proxy-Authenticate header; `stale`
    // marks the nonce of an earlier challenge as expired (the answer was right).
    std::string header(bool stale = false) const;
    // A new nonce: answers to the old one no longer verify.
    void renewNonce();
    // Whether `authorization` (a header's value, "Digest username=...") answers
    // this challenge for `method` on `target`.
    bool verifies(const std::string &authorization, const std::string &method, const std::string &target) const;

private:
    std::string realm_;
    std::string user_;
    std::string password_;
    std::string nonce_;
};

} // namespace quillon::test
