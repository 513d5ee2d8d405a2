/*
 * Pins the terminal frame format from both sides: hand-built headers go through the decoder, and a
 * largest-size frame goes through the encoder and back. The header is 16 bytes: magic, version,
 * type, a two-byte aux, then session id and payload length, with the integers little-endian.
 */
#include "modules/coreapp/terminal/terminal_frame.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace terminal_connection;

std::string header(uint8_t version, uint8_t type, uint32_t sessionId, uint32_t length) {
    std::string out = "TERM";
    out += static_cast<char>(version);
    out += static_cast<char>(type);
    out += std::string("\x34\x12", 2); // aux 0x1234
    for (uint32_t v : {sessionId, length}) {
        // Lowest byte first: 0x01020304 is written as 04 03 02 01.
        for (int i = 0; i < 4; ++i) {
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    }
    return out;
}

TEST(TerminalFrameCodec, DecodesOnlyExactVersionOneFrames) {
    const std::string stdinFrame = header(1, 2, 0x01020304, 0);
    const auto frame = decodeTerminalFrame(stdinFrame);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->type, 2);
    EXPECT_EQ(frame->aux, 0x1234);
    EXPECT_EQ(frame->session_id, 0x01020304u);
    EXPECT_TRUE(frame->payload.empty());

    struct Bad {
        const char *what;
        std::string bytes;
    };
    // Each entry breaks one rule and keeps the rest valid. The last carries all 0x100001 bytes it
    // declares, so only the size cap can reject it, and the short header is cut to 15 bytes, one
    // too few.
    const Bad bad[] = {
        {"version 2", header(2, 2, 1, 0)},
        {"length 1 without the byte", header(1, 2, 1, 1)},
        {"one byte more than the length", header(1, 2, 1, 0) + "x"},
        {"wrong magic", "TERX" + header(1, 2, 1, 0).substr(4)},
        {"short header", header(1, 2, 1, 0).substr(0, 15)},
        {"length above 1 MiB", header(1, 2, 1, 0x100001) + std::string(0x100001, 'a')},
    };
    for (const Bad &b : bad) {
        EXPECT_FALSE(decodeTerminalFrame(b.bytes).has_value()) << b.what;
    }
}

TEST(TerminalFrameCodec, PayloadsUpToOneMebibyteRoundTrip) {
    TerminalFrame frame{5, 0xBEEF, 77, std::string(kTerminalMaxPayload, 'x')};
    const auto bytes = encodeTerminalFrame(frame);
    ASSERT_TRUE(bytes.has_value());
    // 16 header bytes plus 1048576 payload bytes.
    EXPECT_EQ(bytes->size(), 1048592u);
    const auto back = decodeTerminalFrame(*bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->aux, 0xBEEF);
    EXPECT_EQ(back->session_id, 77u);
    EXPECT_EQ(back->payload, frame.payload);

    // One byte past the cap makes the encoder return no value instead of a truncated frame.
    frame.payload.push_back('y');
    EXPECT_FALSE(encodeTerminalFrame(frame).has_value());
}

TEST(TerminalFrameCodec, TypeNames) {
    // Checks 1 and 16 along with the values just outside them, 0 and 17.
    EXPECT_STREQ(terminalFrameTypeName(1), "open");
    EXPECT_STREQ(terminalFrameTypeName(16), "detach");
    EXPECT_STREQ(terminalFrameTypeName(0), "unknown");
    EXPECT_STREQ(terminalFrameTypeName(17), "unknown");
}

} // namespace
