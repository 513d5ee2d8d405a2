#pragma once

// An HTTP proxy on 127.0.0.1 that records the head of each request it gets and
// carries the request on, as a proxy-only network's proxy would: CONNECT
// tunnels to the named loopback port, an absolute-form request is forwarded in
// origin form. Connections are served one at a time on its own thread.
// Asked to, it answers a request without credentials "407" with a Basic
// challenge, as a proxy that wants them does, and records the request either way.
// Given a Digest challenge, it answers "407" with it to every request whose
// Proxy-Authorization does not answer it with the right credentials.
//
//   RecordingProxy proxy;
//   env.set("https_proxy", proxy.url());
//   ... proxy.heads()[0][0] == "CONNECT 127.0.0.1:4431 HTTP/1.1"
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/digest_challenge.h"
#include "support/raw_http_server.h"

namespace quillon::test {

class RecordingProxy {
public:
    enum class Credentials { Optional, Asked };
    explicit RecordingProxy(Credentials credentials = Credentials::Optional);
    explicit RecordingProxy(DigestChallenge digest);
    RecordingProxy(const RecordingProxy &) = delete;
    RecordingProxy &operator=(const RecordingProxy &) = delete;

    // "http://127.0.0.1:<port>", with "user:password@" when given.
    std::string url(const std::string &credentials = "") const;
    // Request line and header lines of each request, in arrival order.
    std::vector<std::vector<std::string>> heads() const;
    // The "Proxy-Authorization: ..." line of a head; empty when it has none.
    static std::string proxyAuthorization(const std::vector<std::string> &head);

private:
    void serve(int client);

    const Credentials credentials_;
    const std::optional<DigestChallenge> digest_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> heads_;
    RawHttpServer server_; // last: its thread stops before the members above go
};

} // namespace quillon::test
