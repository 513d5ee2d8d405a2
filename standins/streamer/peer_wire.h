#pragma once

// The line protocol between the stand-in engine and the stand-in peer: one JSON
// object per line over a Unix stream socket. Bytes travel as hex text so that a
// line never holds a raw line break. Shared by both sides (header-only, no
// zq_pb code: the engine library must not carry a copy of it).
//
//   engine -> peer: {"op":"login","handle":1,"token":"..."}
//                   {"op":"connect","handle":1,"options":"<hex>","source_id":"..."}
//                   {"op":"send","handle":1,"slot":10,"data":"<hex>"}
//                   {"op":"disconnect","handle":1}   {"op":"exit","handle":1}
//   peer -> engine: {"cb":"room_state","state":2}, {"cb":"channel","name":"..."} ...
//                   (one line per engine callback; see stand_in_engine.cpp)
//   test -> peer:   {"op":"control"} first, then {"do":[...]}, {"echo":{...}}
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace streamer_peer_wire {

// A line longer than this is refused: both ends read from a peer they do not trust.
constexpr size_t kMaxLine = 4u << 20;
constexpr int kMaxDepth = 64;

inline std::string toHex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline std::optional<std::string> fromHex(const std::string &hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// Parses one object; refuses deeper nesting before anything recurses over it.
inline std::optional<nlohmann::json> parseObject(const std::string &text, std::string &error) {
    int depth = 0;
    bool tooDeep = false;
    auto guard = [&](int d, nlohmann::json::parse_event_t event, nlohmann::json &) {
        (void)d;
        if (event == nlohmann::json::parse_event_t::object_start ||
            event == nlohmann::json::parse_event_t::array_start) {
            if (++depth > kMaxDepth) {
                tooDeep = true;
            }
        } else if (event == nlohmann::json::parse_event_t::object_end ||
                   event == nlohmann::json::parse_event_t::array_end) {
            --depth;
        }
        return !tooDeep;
    };
    nlohmann::json value = nlohmann::json::parse(text, guard, false);
    if (tooDeep) {
        error = "nested deeper than 64";
        return std::nullopt;
    }
    if (value.is_discarded() || !value.is_object()) {
        error = "not a JSON object";
        return std::nullopt;
    }
    return value;
}

// Reads '\n'-terminated lines from a socket; false at the end of the stream,
// on an error or on a line over the limit.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    bool next(std::string &line) {
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            if (buffer_.size() > kMaxLine) {
                return false;
            }
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

inline bool writeLine(int fd, const nlohmann::json &value) {
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\n');
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// A connected stream socket to `path`, or -1.
inline int connectUnix(const std::string &path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The signalling address of a room that the stand-in peer serves.
constexpr const char *kUnixScheme = "unix:";

} // namespace streamer_peer_wire
