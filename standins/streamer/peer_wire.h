#pragma once

// The protocols of the stand-in peer's socket. Shared by the stand-in engine,
// the peer and the tests (header-only, no zq_pb code: the engine library must
// not carry a copy of it).
//
// Engine <-> peer: binary frames, so channel bytes travel as they are. A frame
// is a 12-byte header (the magic "QSF1", the length of its meta text and the
// length of its payload, both 32-bit little-endian), the meta text (one JSON
// object naming the operation or callback) and the payload (the channel's
// bytes, unchanged). Both lengths are checked against their caps before
// anything is read: a frame that breaks them ends the connection, as nothing
// after it can be trusted.
//
//   engine -> peer: {"op":"login","handle":1,"token":"..."}
//                   {"op":"connect","handle":1,"source_id":"..."} + the connect options
//                   {"op":"send","handle":1,"slot":10} + the bytes
//                   {"op":"disconnect","handle":1}   {"op":"exit","handle":1}
//   peer -> engine: {"cb":"room_state","state":2}, {"cb":"channel"} + the channel's name,
//                   {"cb":"data3"} + the bytes ... (one frame per engine callback;
//                   see stand_in_engine.cpp)
//
// Test -> peer (control): one JSON object per line, {"op":"control"} first,
// then {"do":[...]}, {"echo":{...}} ...; bytes in a "do" line are hex text.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace streamer_peer_wire {

// A control line longer than this is refused: both ends read from a peer they do not trust.
constexpr size_t kMaxLine = 4u << 20;
constexpr int kMaxDepth = 64;

// Frame caps: the meta text is a handful of keys; a payload is at most one
// channel message (a file block with its envelope, a tunnel frame, a cursor,
// the packed file list of a folder of a few million files: some 9 bytes an
// entry, 36 MB for four million).
constexpr uint32_t kMaxMeta = 64u << 10;
constexpr uint32_t kMaxPayload = 64u << 20;
constexpr char kMagic[4] = {'Q', 'S', 'F', '1'};
constexpr size_t kHeaderSize = 12;

inline std::string toHex(std::string_view bytes) {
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
inline std::optional<nlohmann::json> parseObject(std::string_view text, std::string &error) {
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
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), guard, false);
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

// An integer of the meta text within the 32-bit range; nullopt when it is
// absent, not an integer or out of range.
inline std::optional<int32_t> metaInt(const nlohmann::json &meta, const char *key) {
    const auto it = meta.find(key);
    if (it == meta.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    if (it->is_number_unsigned()) {
        const uint64_t value = it->get<uint64_t>();
        return value <= INT32_MAX ? std::optional<int32_t>(static_cast<int32_t>(value)) : std::nullopt;
    }
    const int64_t value = it->get<int64_t>();
    if (value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// Writes `parts` and moves `parts` and `count` past what went; false when the
// socket failed. Without `wait` it stops where the socket would block, which
// leaves `count` above 0.
inline bool sendParts(int fd, iovec *&parts, int &count, bool wait) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (n <= 0) {
            return false;
        }
        auto left = static_cast<size_t>(n);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char *>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

inline bool sendAll(int fd, iovec *parts, int count) {
    return sendParts(fd, parts, count, true);
}

inline void putLength(char *at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

inline uint32_t getLength(const char *at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    }
    return value;
}

// Room for several file blocks in the socket, so that neither side stops on
// every block while the other is busy. The system's cap on socket buffers is
// lifted where the process may (as root); elsewhere the cap applies.
inline void widenSocketBuffers(int fd) {
    const int size = 8 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

// The header and meta text of a frame whose payload has `size` bytes; empty
// when a cap is broken.
inline std::string frameHead(const nlohmann::json &meta, size_t size) {
    const std::string text = meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kMaxMeta || size > kMaxPayload) {
        return std::string();
    }
    std::string head(kHeaderSize, '\0');
    std::memcpy(head.data(), kMagic, sizeof kMagic);
    putLength(head.data() + 4, static_cast<uint32_t>(text.size()));
    putLength(head.data() + 8, static_cast<uint32_t>(size));
    return head + text;
}

// Writes a frame made by frameHead and its payload.
inline bool writeFramed(int fd, const std::string &head, const char *payload, size_t size) {
    iovec parts[2] = {{const_cast<char *>(head.data()), head.size()}, {const_cast<char *>(payload), size}};
    return !head.empty() && sendAll(fd, parts, size > 0 ? 2 : 1);
}

// Writes one frame; the payload goes from the caller's buffer to the socket
// without a copy. False when a cap is broken or the socket is gone.
inline bool writeFrame(int fd, const nlohmann::json &meta, const char *payload, size_t size) {
    return writeFramed(fd, frameHead(meta, size), payload, size);
}

inline bool writeFrame(int fd, const nlohmann::json &meta, const std::string &payload = std::string()) {
    return writeFrame(fd, meta, payload.data(), payload.size());
}

// Writes one frame whose payload is `first` followed by `second`, neither
// copied (a message's head and the bytes it carries).
inline bool writeFrame(int fd, const nlohmann::json &meta, std::string_view first, std::string_view second) {
    std::string head = frameHead(meta, first.size() + second.size());
    iovec parts[3] = {{head.data(), head.size()},
                      {const_cast<char *>(first.data()), first.size()},
                      {const_cast<char *>(second.data()), second.size()}};
    return !head.empty() && sendAll(fd, parts, 3);
}

// Writes one frame whose payload is `parts` in order, none of them copied (a
// message serialised around the bytes it carries).
inline bool writeFrame(int fd, const nlohmann::json &meta, const std::vector<std::string_view> &parts) {
    size_t size = 0;
    for (std::string_view part : parts) {
        size += part.size();
    }
    std::string head = frameHead(meta, size);
    if (head.empty()) {
        return false;
    }
    std::vector<iovec> iov;
    iov.reserve(parts.size() + 1);
    iov.push_back({head.data(), head.size()});
    for (std::string_view part : parts) {
        iov.push_back({const_cast<char *>(part.data()), part.size()});
    }
    for (size_t at = 0; at < iov.size();) {
        // Within the system's cap on parts per write.
        iovec *batch = iov.data() + at;
        int count = static_cast<int>(std::min<size_t>(iov.size() - at, 64));
        at += static_cast<size_t>(count);
        if (!sendAll(fd, batch, count)) {
            return false;
        }
    }
    return true;
}

// A frame's payload. It is read straight from the socket into a buffer that
// is not zero-filled first (a file block is 200 KB), and the buffer is kept
// for the next frame when it is large enough. A terminating zero follows the
// bytes, so a text payload reads as a C string.
class Payload {
public:
    Payload() = default;
    Payload(Payload &&other) noexcept { *this = std::move(other); }
    Payload &operator=(Payload &&other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    const char *data() const { return data_ ? data_.get() : ""; }
    char *data() { return data_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return std::string_view(data(), size_); }
    void resize(size_t size) {
        if (size + 1 > capacity_) {
            data_.reset(new char[size + 1]);
            capacity_ = size + 1;
        }
        size_ = size;
        data_[size] = '\0';
    }

private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

struct Frame {
    nlohmann::json meta;
    Payload payload;
};

// Reads frames from a socket. next() answers Frame with one whole frame;
// Dropped when a frame had valid lengths but a meta text that is not a JSON
// object (the stream goes on after it); End at the end of the stream; and
// Malformed when the stream cannot be trusted any more (bad magic, a length
// over its cap, a frame cut short). `error` says why for the last two.
class FrameReader {
public:
    enum class Result { Frame, Dropped, End, Malformed };

    explicit FrameReader(int fd) : fd_(fd) {}

    Result next(Frame &frame, std::string &error) {
        char header[kHeaderSize];
        const Fill got = fill(header, sizeof header);
        if (got == Fill::End) {
            return Result::End;
        }
        if (got == Fill::Short) {
            error = "frame header cut short";
            return Result::Malformed;
        }
        if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
            error = "not a frame (bad magic)";
            return Result::Malformed;
        }
        const uint32_t metaLength = getLength(header + 4);
        const uint32_t payloadLength = getLength(header + 8);
        if (metaLength < 2 || metaLength > kMaxMeta) {
            error = "meta text of " + std::to_string(metaLength) + " bytes";
            return Result::Malformed;
        }
        if (payloadLength > kMaxPayload) {
            error = "payload of " + std::to_string(payloadLength) + " bytes";
            return Result::Malformed;
        }
        std::string text(metaLength, '\0');
        frame.payload.resize(payloadLength);
        if (fill(text.data(), text.size()) != Fill::Whole ||
            (payloadLength > 0 && fill(frame.payload.data(), payloadLength) != Fill::Whole)) {
            error = "frame cut short";
            return Result::Malformed;
        }
        auto meta = parseObject(text, error);
        if (!meta) {
            error = "meta text " + error;
            return Result::Dropped;
        }
        frame.meta = std::move(*meta);
        return Result::Frame;
    }

private:
    enum class Fill { Whole, End, Short };

    // Fills `size` bytes: first from what is buffered, then straight from the
    // socket into the destination when the rest is large (a block's payload).
    Fill fill(char *out, size_t size) {
        size_t done = 0;
        while (done < size) {
            if (begin_ < end_) {
                const size_t n = std::min(size - done, end_ - begin_);
                std::memcpy(out + done, buffer_ + begin_, n);
                begin_ += n;
                done += n;
                continue;
            }
            // Waiting in poll rather than in recv: a reader asleep in recv on a
            // Unix socket is woken each time the far end reads what this side
            // wrote, while poll sleeps until there is something to read.
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
                continue;
            }
            const bool direct = size - done >= sizeof buffer_;
            const ssize_t n =
                direct ? ::recv(fd_, out + done, size - done, 0) : ::recv(fd_, buffer_, sizeof buffer_, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return done == 0 ? Fill::End : Fill::Short;
            }
            if (direct) {
                done += static_cast<size_t>(n);
            } else {
                begin_ = 0;
                end_ = static_cast<size_t>(n);
            }
        }
        return Fill::Whole;
    }

    int fd_;
    char buffer_[16384];
    size_t begin_ = 0;
    size_t end_ = 0;
};

// Reads '\n'-terminated lines from a socket; false at the end of the stream,
// on an error or on a line over the limit. `preset` is what was read before.
class LineReader {
public:
    explicit LineReader(int fd, std::string preset = std::string()) : fd_(fd), buffer_(std::move(preset)) {}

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
    iovec part{text.data(), text.size()};
    return sendAll(fd, &part, 1);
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
