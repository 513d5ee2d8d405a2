#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace quillon::test {

// A stand-in for the business API server on loopback: it checks every
// request's "X-Param-SIGN" the way the real server does and can sign answers
// with a test RSA key whose public half the client is configured to trust.
class BusinessApiServer {
public:
    explicit BusinessApiServer(LoopbackServer::Scheme scheme = LoopbackServer::Scheme::Http);

    httplib::Server &server() { return loopback_.server(); }
    int start() { return loopback_.start(); }
    void stop() { loopback_.stop(); }
    std::string baseUrl() const { return loopback_.baseUrl(); }
    std::string caFile() const { return loopback_.caFile(); }

    // Recomputes the HMAC over method, path-and-query, sorted x-param headers and body.
    static bool signatureValid(const httplib::Request &req, const std::string &key);
    static std::string signingText(const httplib::Request &req);

    // Echoes the request's nonce and signs the answer's x-param headers and body.
    static void signAnswer(const httplib::Request &req, httplib::Response &res, const std::string &body);

    // PEM of the public key that verifies signAnswer().
    static const std::string &answerPublicKeyPem();

    static const std::string kDefaultKey;
    static const std::string kPluginKey;

private:
    LoopbackServer loopback_;
};

} // namespace quillon::test
