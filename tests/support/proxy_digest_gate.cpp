#include "support/proxy_digest_gate.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace quillon::test {

namespace {

bool sendAll(int fd, const std::string &bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    while (poll(fds, 2, 10000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                return;
            }
        }
    }
}

// The head's lines, reading on from `bytes`; what came after the head stays in
// `bytes`. Empty when the client closed or stayed quiet for 10 s.
std::vector<std::string> readHead(int fd, std::string &bytes) {
    char buffer[4096];
    std::string::size_type end;
    while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 10000) <= 0) {
            return {};
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return {};
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    std::vector<std::string> lines;
    for (std::string::size_type start = 0; start < end;) {
        const std::string::size_type stop = bytes.find("\r\n", start);
        lines.push_back(bytes.substr(start, stop - start));
        start = stop + 2;
    }
    bytes.erase(0, end + 4);
    return lines;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The value of header `name` (lower case), empty when missing.
std::string header(const std::vector<std::string> &head, const std::string &name) {
    for (size_t i = 1; i < head.size(); ++i) {
        const std::string::size_type colon = head[i].find(':');
        if (colon != std::string::npos && lower(head[i].substr(0, colon)) == name) {
            const std::string::size_type value = head[i].find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? std::string() : head[i].substr(value);
        }
    }
    return {};
}

// name=value and name="value" pairs of a Digest answer.
std::map<std::string, std::string> digestParameters(const std::string &text) {
    std::map<std::string, std::string> out;
    std::string::size_type at = 0;
    while (at < text.size()) {
        at = text.find_first_not_of(" ,", at);
        if (at == std::string::npos) {
            break;
        }
        const std::string::size_type equals = text.find('=', at);
        if (equals == std::string::npos) {
            break;
        }
        const std::string name = lower(text.substr(at, equals - at));
        std::string value;
        at = equals + 1;
        if (at < text.size() && text[at] == '"') {
            const std::string::size_type close = text.find('"', at + 1);
            value = text.substr(at + 1, close - at - 1);
            at = close == std::string::npos ? text.size() : close + 1;
        } else {
            const std::string::size_type comma = text.find(',', at);
            value = text.substr(at, comma - at);
            at = comma == std::string::npos ? text.size() : comma;
        }
        out[name] = value;
    }
    return out;
}

std::string md5Hex(const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string randomHex() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    return md5Hex(std::string(reinterpret_cast<const char *>(bytes), sizeof bytes));
}

constexpr char kRealm[] = "quillon-test";

} // namespace

DigestGateProxy::DigestGateProxy(std::string user, std::string password, std::vector<std::string> firstChallenges,
                                 Scheme scheme)
    : user_(std::move(user)), password_(std::move(password)), firstChallenges_(std::move(firstChallenges)),
      scheme_(scheme), nonce_(randomHex()), server_([this](int fd) { serve(fd); }) {}

std::string DigestGateProxy::url(const std::string &credentials) const {
    const std::string base = server_.baseUrl("http");
    return credentials.empty() ? base : "http://" + credentials + "@" + base.substr(7);
}

std::vector<std::vector<std::string>> DigestGateProxy::heads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
}

bool DigestGateProxy::rightAnswer(const std::vector<std::string> &head) const {
    const std::string answer = header(head, "proxy-authorization");
    if (lower(answer.substr(0, 7)) != "digest ") {
        return false;
    }
    auto p = digestParameters(answer.substr(7));
    const std::string &line = head[0];
    const std::string method = line.substr(0, line.find(' '));
    const std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    // For an absolute-form target some clients (curl among them) digest its path,
    // which proxies take as well.
    const std::string::size_type scheme = target.find("://");
    const std::string path =
        scheme == std::string::npos ? target : target.substr(std::min(target.find('/', scheme + 3), target.size()));
    if (p["username"] != user_ || p["realm"] != kRealm || p["nonce"] != nonce_ ||
        (p["uri"] != target && p["uri"] != path)) {
        return false;
    }
    const std::string ha1 = md5Hex(user_ + ":" + kRealm + ":" + password_);
    const std::string ha2 = md5Hex(method + ":" + p["uri"]);
    const std::string expected =
        p["qop"].empty() ? md5Hex(ha1 + ":" + nonce_ + ":" + ha2)
                         : md5Hex(ha1 + ":" + nonce_ + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
    return lower(p["response"]) == expected;
}

int DigestGateProxy::ntlmMessage(const std::vector<std::string> &head) {
    const std::string answer = header(head, "proxy-authorization");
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
        head = readHead(client, bytes);
        if (head.empty()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            heads_.push_back(head);
        }
        std::string challenge =
            std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + nonce_ + "\", qop=\"auth\", algorithm=MD5";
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
        } else if (rightAnswer(head)) {
            ++answered_;
            break;
        }
        ++refused_;
        // The refused request's body is not carried anywhere.
        const std::string length = header(head, "content-length");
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
        const bool keepOpen = head[0].size() > 8 && head[0].substr(head[0].size() - 8) == "HTTP/1.1" &&
                              lower(header(head, "connection")) != "close";
        const std::string body = "<html><body>proxy authentication required</body></html>";
        std::string refusal = "HTTP/1.1 407 Proxy Authentication Required\r\n";
        for (const std::string &other : firstChallenges_) {
            refusal += "Proxy-Authenticate: " + other + "\r\n";
        }
        refusal += "Proxy-Authenticate: " + challenge +
                   "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                   (keepOpen ? "" : "Connection: close\r\n") + "\r\n" + body;
        if (!sendAll(client, refusal) || !keepOpen) {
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
    const int port = std::stoi(inner.substr(inner.rfind(':') + 1));
    const int upstream = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(upstream, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && sendAll(upstream, forward)) {
        relay(client, upstream);
    }
    close(upstream);
}

} // namespace quillon::test
