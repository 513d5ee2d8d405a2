/*
 * Runs an httplib server on a thread of its own and hands tests the address and CA file they need
 * to reach it. The constructor picks plain HTTP or TLS with one of two generated certificates.
 * start() binds first, then serves on the thread, and baseUrl() depends on the port it stored.
 * stop() ends the loop and joins the thread; the destructor calls it too.
 */
#include "support/loopback_server.h"

#include <chrono>
#include <memory>
#include <stdexcept>

#include <openssl/pem.h>

#include "support/temp_sysroot.h"
#include "support/test_certs.h"

namespace quillon::test {

namespace {

std::unique_ptr<httplib::Server> makeTlsServer(bool otherName) {
    // The two memory BIOs read the PEM strings in place, so the strings must outlive the parsing;
    // they belong to the shared test certificates.
    const TestCertificates &certs = testCertificates();
    const std::string &certPem = otherName ? certs.otherNameCertPem : certs.serverCertPem;
    const std::string &keyPem = otherName ? certs.otherNameKeyPem : certs.serverKeyPem;
    BIO *certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    BIO *keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    X509 *cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!cert || !key) {
        throw std::runtime_error("loopback server: cannot load the test certificate");
    }
    auto server = std::make_unique<httplib::SSLServer>(cert, key);
    // The server's TLS context holds its own references to the certificate and key, so these two
    // are released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    return server;
}

} // namespace

LoopbackServer::LoopbackServer(Scheme scheme)
    : scheme_(scheme), server_(scheme == Scheme::Http ? std::make_unique<httplib::Server>()
                                                      : makeTlsServer(scheme == Scheme::HttpsOtherName)) {}

LoopbackServer::~LoopbackServer() {
    stop();
}

int LoopbackServer::start() {
    // Binding happens on the calling thread, so the port is known, and a failure can be thrown to
    // the caller, before any thread exists.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("loopback server: cannot bind");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket already listens; wait for the loop so that stop() cannot race its start.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return port_;
}

void LoopbackServer::stop() {
    // Not joinable before start() and after an earlier stop(), so a repeated call does nothing.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string LoopbackServer::baseUrl() const {
    return std::string(scheme_ == Scheme::Http ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackServer::caFile() const {
    // Outside a test sysroot the file goes to the system's temporary folder.
    auto dir = currentSysroot().empty() ? std::filesystem::temp_directory_path() : currentSysroot();
    return writeTextFile((dir / "test-ca.pem").string(), testCertificates().caCertPem);
}

} // namespace quillon::test
