/*
 * Turns a terminal frame into bytes for the binary channel and back. The 16-byte header holds
 * "TERM", version, type, aux, session id and payload length, with numbers low byte first, and the
 * payload follows. Both directions apply the same payload limit and answer with an empty optional
 * on failure.
 */
#include "modules/coreapp/terminal/terminal_frame.h"

namespace terminal_connection {

namespace {

constexpr uint8_t kVersion = 1;

// Writes the low byte first: 0x0102 in two bytes becomes 02 01. Bits beyond `bytes` are dropped.
void putLe(std::string &out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

uint32_t getLe(const std::string &in, size_t offset, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        // Going through unsigned char keeps a byte such as 0xFF from being sign-extended over the
        // higher bytes. The caller must have checked the size.
        value |= static_cast<uint32_t>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
    }
    return value;
}

} // namespace

const char *terminalFrameTypeName(uint8_t type) {
    static const char *const kNames[] = {"open",
                                         "stdin",
                                         "resize",
                                         "close",
                                         "stdout",
                                         "exit",
                                         "signal",
                                         "error",
                                         "list_sessions_req",
                                         "list_sessions_resp",
                                         "kill_session_req",
                                         "kill_session_resp",
                                         "open_resp",
                                         "unlock_req",
                                         "unlock_resp",
                                         "detach"};
    // Types count from 1 and the table from 0, so 16 gives "detach", while 0 and 17 give
    // "unknown".
    if (type < 1 || type > sizeof(kNames) / sizeof(kNames[0])) {
        return "unknown";
    }
    return kNames[type - 1];
}

std::optional<std::string> encodeTerminalFrame(const TerminalFrame &frame) {
    if (frame.payload.size() > kTerminalMaxPayload) {
        return std::nullopt;
    }
    std::string out = "TERM";
    out.reserve(kTerminalFrameHeaderSize + frame.payload.size());
    // The order and widths from here on must match the offsets read in decodeTerminalFrame().
    putLe(out, kVersion, 1);
    putLe(out, frame.type, 1);
    putLe(out, frame.aux, 2);
    putLe(out, frame.session_id, 4);
    putLe(out, frame.payload.size(), 4);
    out += frame.payload;
    return out;
}

std::optional<TerminalFrame> decodeTerminalFrame(const std::string &bytes) {
    if (bytes.size() < kTerminalFrameHeaderSize || bytes.compare(0, 4, "TERM") != 0 ||
        static_cast<uint8_t>(bytes[4]) != kVersion) {
        return std::nullopt;
    }
    const uint32_t length = getLe(bytes, 12, 4);
    // The size must match exactly: a length of 5 needs 21 bytes, so cut-off data and trailing
    // bytes are both refused.
    if (length > kTerminalMaxPayload || bytes.size() != kTerminalFrameHeaderSize + length) {
        return std::nullopt;
    }
    TerminalFrame frame;
    frame.type = static_cast<uint8_t>(bytes[5]);
    frame.aux = static_cast<uint16_t>(getLe(bytes, 6, 2));
    frame.session_id = getLe(bytes, 8, 4);
    frame.payload = bytes.substr(kTerminalFrameHeaderSize);
    return frame;
}

} // namespace terminal_connection
