/*
 * Puts TLS on top of RawHttpServer, which does the listening, threading and closing of sockets.
 * For each connection serveConnection makes a session from the shared context_, does the
 * handshake, reads the first head and passes both to serve_. The callback can then use the static
 * write and readHead on that session. The context must exist before the listener starts and
 * outlast its thread.
 */
#include "support/raw_tls_server.h"

#include <stdexcept>
#include <utility>

#include <openssl/pem.h>

#include "support/test_certs.h"

namespace quillon::test {

RawTlsServer::RawTlsServer(Serve serve) : serve_(std::move(serve)) {
    const TestCertificates &certs = testCertificates();
    context_ = SSL_CTX_new(TLS_server_method());
    // A memory BIO reads the PEM text in place without copying it, so the text must stay put until
    // the BIO is freed.
    BIO *certBio = BIO_new_mem_buf(certs.serverCertPem.data(), static_cast<int>(certs.serverCertPem.size()));
    BIO *keyBio = BIO_new_mem_buf(certs.serverKeyPem.data(), static_cast<int>(certs.serverKeyPem.size()));
    X509 *cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO_free(keyBio);
    const bool loaded = context_ && cert && key && SSL_CTX_use_certificate(context_, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(context_, key) == 1;
    // The context holds references of its own to the certificate and key, so these are released
    // whether or not loading worked; both calls accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!loaded) {
        // A destructor does not run for an object whose constructor throws, so the context is
        // freed here.
        SSL_CTX_free(context_);
        throw std::runtime_error("raw TLS server: cannot load the test certificate");
    }
    server_ = std::make_unique<RawHttpServer>([this](int fd) { serveConnection(fd); });
}

RawTlsServer::~RawTlsServer() {
    // Joins the serving thread first, as it may still be using a session made from the context.
    server_.reset();
    SSL_CTX_free(context_);
}

std::string RawTlsServer::baseUrl() const {
    return server_->baseUrl("https");
}

bool RawTlsServer::write(SSL *ssl, const std::string &bytes) {
    size_t written = 0;
    // Empty input succeeds without calling OpenSSL.
    return bytes.empty() || (SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size());
}

std::vector<std::string> RawTlsServer::readHead(SSL *ssl) {
    // Byte by byte: what follows the head stays for the next read.
    std::string request;
    char byte = 0;
    size_t got = 0;
    while (request.size() < 4 || request.compare(request.size() - 4, 4, "\r\n\r\n") != 0) {
        if (SSL_read_ex(ssl, &byte, 1, &got) != 1) {
            return {};
        }
        request += byte;
    }
    std::vector<std::string> head;
    // The bound leaves out the closing four bytes: "GET / HTTP/1.1" with its blank line is 18
    // bytes, so the loop stops after the line ending at 14.
    for (std::string::size_type start = 0; start < request.size() - 4;) {
        const std::string::size_type stop = request.find("\r\n", start);
        head.push_back(request.substr(start, stop - start));
        start = stop + 2;
    }
    return head;
}

void RawTlsServer::serveConnection(int fd) {
    SSL *ssl = SSL_new(context_);
    if (!ssl) {
        return;
    }
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        const std::vector<std::string> head = readHead(ssl);
        if (!head.empty()) {
            serve_(ssl, head);
        }
    }
    // Sends no closure alert, so the connection ends without one unless the callback called
    // SSL_shutdown. The descriptor stays open for RawHttpServer to close.
    SSL_free(ssl);
}

} // namespace quillon::test
