#include "support/proxy_digest_gate.h"

#include <sys/socket.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "support/proxy_wire.h"

namespace quillon::test {

namespace {

using proxy_wire::headerValue;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string basicAnswer(const std::string &user, const std::string &password) {
    const std::string plain = user + ":" + password;
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(encoded.data()),
                        reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()));
    return "Basic " + encoded.substr(0, static_cast<size_t>(n));
}

} // namespace

DigestGateProxy::DigestGateProxy(std::string user, std::string password, std::vector<std::string> firstChallenges,
                                 Scheme scheme)
    : DigestGateProxy(std::move(user), std::move(password), std::move(firstChallenges), scheme, Manner()) {}

DigestGateProxy::DigestGateProxy(std::string user, std::string password, std::vector<std::string> firstChallenges,
                                 Scheme scheme, Manner manner)
    : digest_("quillon-test", user, password), basicAnswer_(basicAnswer(user, password)),
      firstChallenges_(std::move(firstChallenges)), scheme_(scheme), manner_(manner),
      server_([this](int fd) { serve(fd); }) {}

std::string DigestGateProxy::url(const std::string &credentials) const {
    const std::string base = server_.baseUrl("http");
    return credentials.empty() ? base : "http://" + credentials + "@" + base.substr(7);
}

std::vector<std::vector<std::string>> DigestGateProxy::heads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
}

bool DigestGateProxy::rightAnswer(const std::vector<std::string> &head) const {
    const std::string answer = headerValue(head, "proxy-authorization");
    const std::string &line = head[0];
    const std::string method = line.substr(0, line.find(' '));
    const std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    // For an absolute-form target some clients (curl among them) digest its path,
    // which proxies take as well.
    const std::string::size_type scheme = target.find("://");
    const std::string path =
        scheme == std::string::npos ? target : target.substr(std::min(target.find('/', scheme + 3), target.size()));
    return digest_.verifies(answer, method, target) || (path != target && digest_.verifies(answer, method, path));
}

int DigestGateProxy::ntlmMessage(const std::vector<std::string> &head) {
    const std::string answer = headerValue(head, "proxy-authorization");
    if (lower(answer.substr(0, 5)) != "ntlm ") {
        return 0;
    }
    const std::string text = answer.substr(5);
    std::string bytes(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 12 || bytes.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) {
        return 0;
    }
    return static_cast<unsigned char>(bytes[8]);
}

void DigestGateProxy::serve(int client) {
    std::string bytes;
    std::vector<std::string> head;
    bool negotiated = false; // NTLM: this connection has had its challenge
    for (;;) {
        head = proxy_wire::readHead(client, bytes);
        if (head.empty()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            heads_.push_back(head);
        }
        std::string challenge = digest_.header();
        if (scheme_ == Scheme::Ntlm) {
            const int message = ntlmMessage(head);
            if (message == 3 && negotiated) {
                ++answered_;
                break;
            }
            // Type 2: no target name, Unicode, NTLM and its v2 session security,
            // an eight-byte challenge, target information of its end mark only.
            static const unsigned char kChallenge[52] = {
                'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 0, 0, 0, 0, 52, 0, 0,  0, 1, 2, 0x88, 0, 1, 2,
                3,   4,   5,   6,   7,   8,   0,   0, 0, 0, 0, 0, 0, 0, 4, 0, 4,  0, 48, 0, 0, 0, 0,    0, 0, 0};
            negotiated = message == 1;
            if (negotiated) {
                unsigned char encoded[80] = {};
                EVP_EncodeBlock(encoded, kChallenge, sizeof kChallenge);
                challenge = "NTLM " + std::string(reinterpret_cast<const char *>(encoded));
            } else {
                challenge = "NTLM";
            }
        } else if (scheme_ == Scheme::Basic) {
            challenge = "Basic realm=\"quillon-test\"";
            if (headerValue(head, "proxy-authorization") == basicAnswer_) {
                ++answered_;
                break;
            }
        } else if (rightAnswer(head)) {
            if (!manner_.staleForever) {
                ++answered_;
                break;
            }
            // Right, yet "stale": a nonce cache that keeps nothing.
            digest_.renewNonce();
            challenge = digest_.header(true);
        }
        ++refused_;
        // The refused request's body is not carried anywhere.
        const std::string length = headerValue(head, "content-length");
        const size_t skip = length.empty() ? 0 : std::stoul(length);
        char buffer[4096];
        while (bytes.size() < skip) {
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            bytes.append(buffer, static_cast<size_t>(n));
        }
        bytes.erase(0, skip);
        const bool keepOpen = manner_.close == Close::Kept && head[0].size() > 8 &&
                              head[0].substr(head[0].size() - 8) == "HTTP/1.1" &&
                              lower(headerValue(head, "connection")) != "close";
        std::string closing;
        if (!keepOpen && manner_.close != Close::Unsaid) {
            closing =
                manner_.close == Close::InProxyConnection ? "Proxy-Connection: close\r\n" : "Connection: close\r\n";
        }
        const std::string body = "<html><body>proxy authentication required</body></html>";
        std::string refusal = "HTTP/1.1 407 Proxy Authentication Required\r\n";
        for (const std::string &other : firstChallenges_) {
            refusal += "Proxy-Authenticate: " + other + "\r\n";
        }
        refusal += "Proxy-Authenticate: " + challenge +
                   "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + closing +
                   "\r\n" + body;
        if (!proxy_wire::sendAll(client, refusal) || !keepOpen) {
            return;
        }
    }
    // Let through: the inner proxy gets the request as it came.
    std::string forward;
    for (const std::string &line : head) {
        forward += line + "\r\n";
    }
    forward += "\r\n" + bytes;
    const std::string inner = inner_.url();
    proxy_wire::carryTo(client, std::stoi(inner.substr(inner.rfind(':') + 1)), forward);
}

} // namespace quillon::test
