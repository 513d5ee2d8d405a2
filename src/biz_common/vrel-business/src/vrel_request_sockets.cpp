#include "biz_common/vrel-business/src/vrel_request_sockets.h"

#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>

// A TCP socket that tells the registry when its descriptor exists and when it
// is closed. The session creates the descriptor inside its connect, so this is
// the only place that sees it before the connect and the handshake block.
class WatchedSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    explicit WatchedSocketImpl(std::shared_ptr<VrelRequestSockets> owner) : owner_(std::move(owner)) {}

    void close() override {
        owner_->remove(this);
        StreamSocketImpl::close();
    }

protected:
    ~WatchedSocketImpl() override { owner_->remove(this); }

    void init(int af) override {
        StreamSocketImpl::init(af);
        owner_->add(this);
    }

private:
    std::shared_ptr<VrelRequestSockets> owner_;
};

std::unique_ptr<Poco::Net::HTTPClientSession> VrelRequestSockets::makeSession(const Poco::URI &uri,
                                                                              const Poco::Net::Context::Ptr &tls) {
    Poco::Net::StreamSocket plain(new WatchedSocketImpl(shared_from_this()));
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (tls) {
        // The TLS layer takes the plain socket over the way SecureStreamSocket::attach does.
        Poco::Net::StreamSocket carrier(
            new Poco::Net::SecureStreamSocketImpl(static_cast<Poco::Net::StreamSocketImpl *>(plain.impl()), tls));
        session = std::make_unique<Poco::Net::HTTPSClientSession>(Poco::Net::SecureStreamSocket(carrier));
    } else {
        session = std::make_unique<Poco::Net::HTTPClientSession>(plain);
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
