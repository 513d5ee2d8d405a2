#include "support/recording_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace quillon::test {

namespace {

bool sendAll(int fd, const std::string &bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Copies both ways until either side closes or both stay quiet for 10 s.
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

// The head's lines; what came after it stays in `rest`.
std::vector<std::string> readHead(int fd, std::string &rest) {
    std::string bytes;
    char buffer[4096];
    std::string::size_type end;
    while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return {};
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    rest = bytes.substr(end + 4);
    std::vector<std::string> lines;
    for (std::string::size_type start = 0; start < end;) {
        const std::string::size_type stop = bytes.find("\r\n", start);
        lines.push_back(bytes.substr(start, stop - start));
        start = stop + 2;
    }
    return lines;
}

} // namespace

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
        if (line.size() >= sizeof kName - 1 &&
            std::equal(kName, kName + sizeof kName - 1, line.begin(),
                       [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
            return line;
        }
    }
    return {};
}

void RecordingProxy::serve(int client) {
    std::string rest;
    const std::vector<std::string> head = readHead(client, rest);
    if (head.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        heads_.push_back(head);
    }
    const std::string &line = head[0];
    if (line.find(' ') == line.rfind(' ')) {
        return; // not "METHOD target VERSION"
    }
    const std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    const std::string authorization = proxyAuthorization(head);
    const std::string answer = authorization.substr(std::min(authorization.size(), authorization.find(':') + 1));
    const size_t blank = answer.find_first_not_of(' ');
    if (digest_ && !digest_->verifies(blank == std::string::npos ? "" : answer.substr(blank), method, target)) {
        sendAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + digest_->header() +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (!digest_ && credentials_ == Credentials::Asked && authorization.empty()) {
        sendAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string forward;
    if (method == "CONNECT") {
        if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
            return;
        }
    } else {
        target = target.substr(target.find("://") + 3); // host:port/path
        forward = method + " " + target.substr(target.find('/')) + line.substr(line.rfind(' ')) + "\r\n";
        for (size_t i = 1; i < head.size(); ++i) {
            forward += head[i] + "\r\n";
        }
        forward += "\r\n" + rest;
        target = target.substr(0, target.find('/'));
    }
    const int port = std::stoi(target.substr(target.rfind(':') + 1));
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
