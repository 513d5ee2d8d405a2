#pragma once

#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace quillon::test {

// An HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, serving on its
// own thread. Register handlers on server() before start(). The HTTPS flavour
// presents a certificate of the generated test CA; clients trust caFile().
class LoopbackServer {
public:
    // HttpsOtherName presents a certificate of the test CA issued to another host name.
    enum class Scheme { Http, Https, HttpsOtherName };

    explicit LoopbackServer(Scheme scheme = Scheme::Http);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    httplib::Server &server() { return *server_; }

    // Binds and starts serving; returns the port.
    int start();
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"
    std::string baseUrl() const;
    // PEM file of the test CA (written into the current test's sysroot).
    std::string caFile() const;

private:
    Scheme scheme_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

} // namespace quillon::test
