#pragma once

// An HTTP proxy on 127.0.0.1 that wants Digest credentials: a request without a
// right Digest answer gets "407" with a Digest challenge (after any challenges
// of other schemes it is told to offer first), and one with a right answer is
// carried on through an inner RecordingProxy. It never takes Basic, so a client
// that answers only with Basic never gets through. Connections are served one
// at a time; a 407 to an HTTP/1.1 request keeps the connection open for the
// answer, as proxies do.
// Asked to, it wants NTLM instead: the negotiation and the answer to its
// challenge on one connection, as NTLM binds them (the answer's content is not
// checked beyond its form); or Basic.
// Its Manner plays proxies met in company networks: one that closes the
// connection after each 407, saying so in "Connection", in "Proxy-Connection"
// as older proxies do, or not at all; one whose nonce cache is broken and meets
// every right Digest answer with a new challenge marked stale=true, so that
// nothing ever gets through.
//
//   DigestGateProxy proxy("du", "dp");
//   env.set("https_proxy", proxy.url("du:dp"));
//   ... proxy.answered() == 1, proxy.heads() holds both requests
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/digest_challenge.h"
#include "support/raw_http_server.h"
#include "support/recording_proxy.h"

namespace quillon::test {

class DigestGateProxy {
public:
    // `firstChallenges`: Proxy-Authenticate values sent before the Digest one
    // (e.g. "Negotiate"), which a client must pass over.
    enum class Scheme { Digest, Ntlm, Basic };
    // After a 407: the connection kept for the answer (to an HTTP/1.1 request
    // that did not ask to close), or closed, said in one header or not said.
    enum class Close { Kept, InConnection, InProxyConnection, Unsaid };
    struct Manner {
        Close close = Close::Kept;
        bool staleForever = false;
    };
    DigestGateProxy(std::string user, std::string password, std::vector<std::string> firstChallenges = {},
                    Scheme scheme = Scheme::Digest);
    DigestGateProxy(std::string user, std::string password, std::vector<std::string> firstChallenges, Scheme scheme,
                    Manner manner);
    DigestGateProxy(const DigestGateProxy &) = delete;
    DigestGateProxy &operator=(const DigestGateProxy &) = delete;

    // "http://127.0.0.1:<port>", with "user:password@" when given.
    std::string url(const std::string &credentials = "") const;
    // Request line and header lines of each request, in arrival order.
    std::vector<std::vector<std::string>> heads() const;
    // Requests let through with a right Digest answer.
    int answered() const { return answered_; }
    // Requests refused with 407 (right answers to a stale-for-ever proxy among them).
    int refused() const { return refused_; }

private:
    void serve(int client);
    bool rightAnswer(const std::vector<std::string> &head) const;
    // The NTLM message type (1 negotiation, 3 answer) of the head's answer; 0 for none.
    static int ntlmMessage(const std::vector<std::string> &head);

    DigestChallenge digest_; // its nonce renewed on the server's thread only
    const std::string basicAnswer_;
    const std::vector<std::string> firstChallenges_;
    const Scheme scheme_;
    const Manner manner_;
    std::atomic<int> answered_{0};
    std::atomic<int> refused_{0};
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> heads_;
    RecordingProxy inner_;
    RawHttpServer server_; // last: its thread stops before the members above go
};

} // namespace quillon::test
