/*
 * Takes one request per connection, records its head, and then either answers 407 or carries the
 * connection on to a loopback port. serve runs on the server's thread and shares heads_ with
 * heads() under mutex_. proxy_wire does the socket work, while serve decides on credentials and
 * rewrites the request. A refused client has to connect again, which adds a second head to the
 * record.
 */
#include "support/recording_proxy.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "support/proxy_wire.h"

namespace quillon::test {

// The server may call serve before this constructor returns, so server_ is initialised after the
// members serve uses.
RecordingProxy::RecordingProxy(Credentials credentials)
    : credentials_(credentials), server_([this](int fd) { serve(fd); }) {}

RecordingProxy::RecordingProxy(DigestChallenge digest)
    : credentials_(Credentials::Asked), digest_(std::move(digest)), server_([this](int fd) { serve(fd); }) {}

std::string RecordingProxy::url(const std::string &credentials) const {
    const std::string base = server_.baseUrl("http");
    return credentials.empty() ? base : "http://" + credentials + "@" + base.substr(7);
}

std::vector<std::vector<std::string>> RecordingProxy::heads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
}

std::string RecordingProxy::proxyAuthorization(const std::vector<std::string> &head) {
    constexpr char kName[] = "proxy-authorization:";
    for (size_t i = 1; i < head.size(); ++i) {
        const std::string &line = head[i];
        // The size check keeps std::equal from reading past a short line. The name is compared
        // without regard to case, and sizeof less one leaves out the closing null.
        if (line.size() >= sizeof kName - 1 &&
            std::equal(kName, kName + sizeof kName - 1, line.begin(),
                       [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
            return line;
        }
    }
    return {};
}

void RecordingProxy::serve(int client) {
    using proxy_wire::sendAll;
    std::string rest;
    const std::vector<std::string> head = proxy_wire::readHead(client, rest);
    if (head.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        heads_.push_back(head);
    }
    const std::string &line = head[0];
    // Equal positions mean one space or none at all, where both searches give npos.
    if (line.find(' ') == line.rfind(' ')) {
        return; // not "METHOD target VERSION"
    }
    const std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    const std::string authorization = proxyAuthorization(head);
    // Checked against the target as the client sent it, before it is cut down below.
    if (digest_ && !digest_->verifies(proxy_wire::headerValue(head, "proxy-authorization"), method, target)) {
        sendAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + digest_->header() +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // The Digest constructor sets Asked as well, so digest_ is tested to keep Basic out of that
    // case. Here the presence of the header is enough; its content is not looked at.
    if (!digest_ && credentials_ == Credentials::Asked && authorization.empty()) {
        sendAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string forward;
    if (method == "CONNECT") {
        // Sent before the target port is tried, so if nothing listens there the client sees a
        // tunnel that opens and then closes.
        if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
            return;
        }
    } else {
        target = target.substr(target.find("://") + 3); // host:port/path
        forward = method + " " + target.substr(target.find('/')) + line.substr(line.rfind(' ')) + "\r\n";
        for (size_t i = 1; i < head.size(); ++i) {
            forward += head[i] + "\r\n";
        }
        // Body bytes that came in with the head must follow it here, since the relay sees only
        // what is still unread.
        forward += "\r\n" + rest;
        target = target.substr(0, target.find('/'));
    }
    // Just the port is taken from the target; whatever host it names, the connection goes to
    // loopback.
    proxy_wire::carryTo(client, std::stoi(target.substr(target.rfind(':') + 1)), forward);
}

} // namespace quillon::test
