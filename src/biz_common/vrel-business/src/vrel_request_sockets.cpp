#include "biz_common/vrel-business/src/vrel_request_sockets.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include "biz_common/vrel-business/src/vrel_proxy_answer.h"

using Registries = std::vector<std::shared_ptr<VrelRequestSockets>>;

// A TCP socket that tells its registries when its descriptor exists and when it
// is closed. The session creates the descriptor inside its connect, so this is
// the only place that sees it before the connect and the handshake block.
class WatchedSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    explicit WatchedSocketImpl(Registries owners) : owners_(std::move(owners)) {}

    void close() override {
        forget();
        StreamSocketImpl::close();
    }

protected:
    ~WatchedSocketImpl() override { forget(); }

    void init(int af) override {
        StreamSocketImpl::init(af);
        for (const auto &owner : owners_) {
            try {
                owner->add(this);
            } catch (...) {
                forget();
                throw;
            }
        }
    }

private:
    void forget() {
        for (const auto &owner : owners_) {
            owner->remove(this);
        }
    }

    Registries owners_;
};

namespace {

// "host:port" as a CONNECT request names it; an IPv6 literal in brackets.
std::string authority(const std::string &host, Poco::UInt16 port) {
    const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return name + ":" + std::to_string(port);
}

// An HTTPS session through an HTTP proxy. The library's own tunnel opens its
// proxy connection on a socket nobody can reach, which neither the deadline nor
// the shut-down could end; this one opens it on a watched socket. The proxy is
// also set on the session, so that the connect resolves the proxy's name, not
// the server's, which a proxy-only network may not resolve; the TLS session's
// own request line and credentials stay as without a proxy.
class TunnelledHttpsSession : public Poco::Net::HTTPSClientSession {
public:
    TunnelledHttpsSession(const Poco::Net::Context::Ptr &tls, VrelProxy proxy,
                          std::function<Poco::Net::StreamSocket()> socket)
        : HTTPSClientSession(tls), tls_(tls), proxy_(std::move(proxy)), socket_(std::move(socket)) {
        setProxy(proxy_.host, proxy_.port);
    }

protected:
    void connect(const Poco::Net::SocketAddress &) override {
        Poco::Net::HTTPClientSession tunnel(socket_());
        tunnel.setHost(proxy_.host);
        tunnel.setPort(proxy_.port);
        tunnel.setTimeout(getTimeout());
        // NTLM answers on the connection that was challenged.
        tunnel.setKeepAlive(true);
        const std::string target = authority(getHost(), getPort());
        VrelProxyAnswer answer(proxy_);
        Poco::Net::HTTPResponse response;
        // Whether the request goes on a connection an earlier one left open,
        // which the proxy may have closed meanwhile without a word.
        bool reused = false;
        for (;;) {
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_CONNECT, target,
                                           Poco::Net::HTTPMessage::HTTP_1_1);
            request.set(Poco::Net::HTTPRequest::HOST, target);
            answer.apply(request);
            std::istream *body = nullptr;
            try {
                tunnel.sendRequest(request);
                body = &tunnel.receiveResponse(response);
            } catch (const Poco::Net::NetException &e) {
                // A kept connection the proxy closed without a word fails this
                // way (no answer, or reset): the same request goes once more,
                // on a new one. The shut-down refuses the new socket.
                if (reused) {
                    reused = false;
                    tunnel.reset();
                    continue;
                }
                if (dynamic_cast<const Poco::Net::NoMessageException *>(&e)) {
                    throw Poco::Net::NoMessageException("the proxy closed the connection without answering CONNECT");
                }
                throw;
            }
            if (!answer.take(response)) {
                break;
            }
            reused = vrelProxyKeepsConnection(response) && vrelSkipRefusal(*body);
            if (!reused) {
                tunnel.reset(); // the answer goes on a new connection
            }
        }
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
            throw Poco::Net::HTTPException("the proxy refused the tunnel", std::to_string(response.getStatus()));
        }
        // The handshake checks the certificate against the server's name.
        attachSocket(Poco::Net::SecureStreamSocket::attach(tunnel.detachSocket(), getHost(), tls_));
    }

private:
    Poco::Net::Context::Ptr tls_;
    VrelProxy proxy_;
    std::function<Poco::Net::StreamSocket()> socket_;
};

// A plain HTTP session whose requests go to a proxy. The library adds the
// proxy's credentials as Basic to every request, unasked; this one answers the
// proxy's challenge instead, once the request's URI is the one the proxy gets.
class ProxiedHttpSession : public Poco::Net::HTTPClientSession {
public:
    ProxiedHttpSession(const Poco::Net::StreamSocket &socket, const VrelProxy &proxy)
        : HTTPClientSession(socket), answer_(proxy) {}

    bool take(const Poco::Net::HTTPResponse &refusal) { return answer_.take(refusal); }

protected:
    void proxyAuthenticate(Poco::Net::HTTPRequest &request) override { answer_.apply(request); }

private:
    VrelProxyAnswer answer_;
};

} // namespace

bool vrelProxyKeepsConnection(const Poco::Net::HTTPResponse &response) {
    // Older proxies say it in "Proxy-Connection"; either header's "close" holds.
    bool keepAlive = response.getVersion() == Poco::Net::HTTPMessage::HTTP_1_1;
    for (const char *name : {"Connection", "Proxy-Connection"}) {
        for (auto it = response.find(name); it != response.end() && Poco::icompare(it->first, name) == 0; ++it) {
            for (const std::string &token : Poco::StringTokenizer(it->second, ",", Poco::StringTokenizer::TOK_TRIM)) {
                if (Poco::icompare(token, "close") == 0) {
                    return false;
                }
                keepAlive = keepAlive || Poco::icompare(token, "keep-alive") == 0;
            }
        }
    }
    return keepAlive;
}

bool vrelSkipRefusal(std::istream &body) {
    // A refusal's page is short; one that goes on is not waited for.
    constexpr std::streamsize kMaxRefusalBytes = 64 * 1024;
    char buffer[4096];
    std::streamsize total = 0;
    while (total <= kMaxRefusalBytes) {
        body.read(buffer, sizeof buffer);
        total += body.gcount();
        if (!body) {
            return body.eof() && total <= kMaxRefusalBytes;
        }
    }
    return false;
}

bool vrelAnswerProxy(Poco::Net::HTTPClientSession &session, const Poco::Net::HTTPResponse &refusal) {
    auto *proxied = dynamic_cast<ProxiedHttpSession *>(&session);
    return proxied && proxied->take(refusal);
}

std::unique_ptr<Poco::Net::HTTPClientSession> VrelRequestSockets::makeSession(const Poco::URI &uri,
                                                                              const Poco::Net::Context::Ptr &tls,
                                                                              const Registries &also,
                                                                              const std::optional<VrelProxy> &proxy) {
    Registries owners{shared_from_this()};
    owners.insert(owners.end(), also.begin(), also.end());
    auto watched = [owners] { return Poco::Net::StreamSocket(new WatchedSocketImpl(owners)); };
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (tls && proxy) {
        session = std::make_unique<TunnelledHttpsSession>(tls, *proxy, watched);
    } else if (tls) {
        Poco::Net::StreamSocket plain = watched();
        // The TLS layer takes the plain socket over the way SecureStreamSocket::attach does.
        Poco::Net::StreamSocket carrier(
            new Poco::Net::SecureStreamSocketImpl(static_cast<Poco::Net::StreamSocketImpl *>(plain.impl()), tls));
        session = std::make_unique<Poco::Net::HTTPSClientSession>(Poco::Net::SecureStreamSocket(carrier));
    } else {
        if (proxy) {
            session = std::make_unique<ProxiedHttpSession>(watched(), *proxy);
            session->setProxy(proxy->host, proxy->port);
        } else {
            session = std::make_unique<Poco::Net::HTTPClientSession>(watched());
        }
    }
    // Not connected yet: the session connects to these on its first request,
    // and the TLS session checks the certificate against this host name.
    session->setHost(uri.getHost());
    session->setPort(uri.getPort());
    return session;
}

void VrelRequestSockets::cancelAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    for (Poco::Net::SocketImpl *socket : live_) {
        try {
            socket->shutdown();
        } catch (const Poco::Exception &) {
            // Not connected yet (the next call catches it in its connect) or already closed by the peer.
        }
    }
}

void VrelRequestSockets::reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = false;
}

void VrelRequestSockets::add(Poco::Net::SocketImpl *socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) {
        throw Poco::Net::NetException("the transport is shutting down");
    }
    live_.insert(socket);
}

void VrelRequestSockets::remove(Poco::Net::SocketImpl *socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(socket);
}
