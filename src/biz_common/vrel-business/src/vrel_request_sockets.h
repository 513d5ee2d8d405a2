#pragma once

// The sockets of the business requests that are running, so that shutting the
// transport down can wake every request at once, wherever it waits: in the
// connect, in the TLS handshake or for the answer. A request's time-out alone
// does not do: a request without one waits as long as the server stays silent,
// and one that ends while the process exits answers after the log is gone.
// One attempt keeps a registry of its own as well, which its deadline cancels.
//
//   auto session = sockets->makeSession(uri, context, {attemptSockets}, proxy); // on the request's thread
//   sockets->cancelAll();                                                       // on any thread
//
// Thread rule: a socket registers when its descriptor is created and leaves when
// it is closed, both under the registry's lock, and the lock is held while the
// registry shuts sockets down; a descriptor is never shut after its close.
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include "biz_common/vrel-business/src/vrel_proxy.h"

namespace Poco::Net {
class SocketImpl;
}

// After a proxy's 407 to a request of a plain session from makeSession: true
// when the proxy's challenge is to be answered, and the same request sent again
// on `session` (from a fresh copy) carries the answer. False: the 407 stands.
bool vrelAnswerProxy(Poco::Net::HTTPClientSession &session, const Poco::Net::HTTPResponse &refusal);

// Whether a proxy keeps the connection its answer came on: neither
// "Connection" nor "Proxy-Connection" says "close", and an HTTP/1.0 answer
// says "keep-alive" in one of them.
bool vrelProxyKeepsConnection(const Poco::Net::HTTPResponse &response);

// Reads the rest of a refused answer's body, so that its connection can carry
// the next request; false when it is longer than a refusal page (the caller
// then opens a new connection).
bool vrelSkipRefusal(std::istream &body);

class VrelRequestSockets : public std::enable_shared_from_this<VrelRequestSockets> {
public:
    // A session for the URI's host and port whose sockets are registered here
    // and in each of `also`; HTTPS when `tls` is set. Through `proxy` an HTTPS
    // session tunnels with CONNECT and verifies the server beyond it, a plain
    // one sends its requests to the proxy.
    std::unique_ptr<Poco::Net::HTTPClientSession>
    makeSession(const Poco::URI &uri, const Poco::Net::Context::Ptr &tls,
                const std::vector<std::shared_ptr<VrelRequestSockets>> &also = {},
                const std::optional<VrelProxy> &proxy = std::nullopt);

    // Shuts every registered socket down; a socket created afterwards fails at
    // once, until reopen(). Calling it again catches a socket that was being
    // created meanwhile.
    void cancelAll();
    void reopen();

private:
    friend class WatchedSocketImpl;
    // Refuses (throws) while cancelled.
    void add(Poco::Net::SocketImpl *socket);
    void remove(Poco::Net::SocketImpl *socket);

    std::mutex mutex_;
    std::set<Poco::Net::SocketImpl *> live_;
    bool cancelled_ = false;
};
