#pragma once

// One frame of a remote terminal on the binary data channel: a 16-byte
// little-endian header ("TERM", version 1, type, aux, session id, payload
// length) and at most 1 MiB of payload that only the window and the remote
// terminal understand.
#include <cstdint>
#include <optional>
#include <string>

namespace terminal_connection {

enum class TerminalFrameType : uint8_t {
    Open = 1,
    Stdin = 2,
    Resize = 3,
    Close = 4,
    Stdout = 5,
    Exit = 6,
    Signal = 7,
    Error = 8,
    ListSessionsReq = 9,
    ListSessionsResp = 10,
    KillSessionReq = 11,
    KillSessionResp = 12,
    OpenResp = 13,
    UnlockReq = 14,
    UnlockResp = 15,
    Detach = 16,
};

struct TerminalFrame {
    uint8_t type = 0;
    uint16_t aux = 0;
    uint32_t session_id = 0;
    std::string payload;
};

inline constexpr size_t kTerminalFrameHeaderSize = 16;
inline constexpr size_t kTerminalMaxPayload = 1048576;

// The name used in log lines; "unknown" for a value outside the table.
const char *terminalFrameTypeName(uint8_t type);

// Nothing when the payload is larger than kTerminalMaxPayload.
std::optional<std::string> encodeTerminalFrame(const TerminalFrame &frame);
// Nothing unless `bytes` is exactly one well-formed version-1 frame.
std::optional<TerminalFrame> decodeTerminalFrame(const std::string &bytes);

} // namespace terminal_connection
