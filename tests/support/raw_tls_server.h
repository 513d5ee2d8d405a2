#pragma once

// A TLS listener on 127.0.0.1 with the test CA's certificate that hands the
// test each connection's TLS session after the request head, so that the test
// decides how an answer ends: with TLS's closure alert or cut without it,
// which an HTTPS server library never lets it choose. Connections are served
// one at a time on its own thread; the socket is closed after `serve`, which
// may read further requests on it first.
//
//   RawTlsServer server([](SSL *ssl, const std::vector<std::string> &head) {
//       RawTlsServer::write(ssl, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody");
//       SSL_shutdown(ssl); // or not: the connection is cut
//   });
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "support/raw_http_server.h"

namespace quillon::test {

class RawTlsServer {
public:
    // `serve` gets the session and the request head's lines.
    using Serve = std::function<void(SSL *ssl, const std::vector<std::string> &head)>;
    explicit RawTlsServer(Serve serve);
    ~RawTlsServer();
    RawTlsServer(const RawTlsServer &) = delete;
    RawTlsServer &operator=(const RawTlsServer &) = delete;

    // "https://127.0.0.1:<port>"
    std::string baseUrl() const;

    static bool write(SSL *ssl, const std::string &bytes);
    // The next request head's lines on a kept connection; empty when it ends.
    static std::vector<std::string> readHead(SSL *ssl);

private:
    void serveConnection(int fd);

    const Serve serve_;
    SSL_CTX *context_ = nullptr;
    std::unique_ptr<RawHttpServer> server_; // stops before the context goes
};

} // namespace quillon::test
