#include "ipc/ipc_frame.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

std::string frameOf(const std::string &payload) {
    std::string frame;
    EXPECT_TRUE(encodeIpcFrame(payload.data(), static_cast<uint32_t>(payload.size()), &frame));
    return frame;
}

std::string header(uint32_t magic, uint32_t total) {
    IpcFrameHeader h{magic, total, 0};
    return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

} // namespace

TEST(IpcFrame, EncodingAndSizeLimit) {
    const std::string frame = frameOf("{}");
    ASSERT_EQ(frame.size(), 14u);
    EXPECT_EQ(frame.substr(0, 4), "mipc");
    EXPECT_EQ(frame.substr(4, 8), std::string("\x0e\0\0\0\0\0\0\0", 8)); // length 14, reserved 0
    EXPECT_EQ(ipcMagicValue(), 0x6370696Du);

    std::string largest(kIpcMaxFrameSize - 12, 'x');
    std::string out;
    EXPECT_TRUE(encodeIpcFrame(largest.data(), static_cast<uint32_t>(largest.size()), &out));
    EXPECT_EQ(out.size(), kIpcMaxFrameSize);
    largest.push_back('x');
    out.clear();
    EXPECT_FALSE(encodeIpcFrame(largest.data(), static_cast<uint32_t>(largest.size()), &out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(frameOf("").size(), 12u);
}

TEST(IpcRecvBuffer, GrowsInPageStepsAndTakes) {
    struct Case {
        uint32_t append;
        uint32_t capacity;
    } cases[] = {{8192, 8192}, {8193, 12288}, {12288, 16384}, {524288, 528384}};
    for (const Case &c : cases) {
        IpcRecvBuffer buffer;
        std::string bytes(c.append, 'a');
        EXPECT_EQ(buffer.append(bytes.data(), c.append), c.append);
        EXPECT_EQ(buffer.capacity(), c.capacity) << c.append;
    }
    IpcRecvBuffer buffer;
    buffer.append("abcdef", 6);
    const char *at = nullptr;
    ASSERT_TRUE(buffer.take(4, &at));
    EXPECT_EQ(std::string(at, 4), "abcd");
    EXPECT_FALSE(buffer.take(3, &at));
    buffer.compact();
    EXPECT_EQ(buffer.size(), 2u);
    ASSERT_TRUE(buffer.take(2, &at));
    EXPECT_EQ(std::string(at, 2), "ef");
    buffer.clear();
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.capacity(), 8192u);
}

TEST(IpcSendRing, FullEmptyAndCounterWrap) {
    IpcSendRing ring;
    EXPECT_TRUE(ring.isEmpty());
    // Start just below the 32-bit wrap so the counters pass it while in use.
    ring.resetCountersForTest(0xFFFFFFFFu - 100);
    for (uint32_t i = 0; i < IpcSendRing::kCapacity; ++i) {
        ASSERT_FALSE(ring.isFull());
        const std::string frame = std::to_string(i);
        ring.push(frame.data(), static_cast<uint32_t>(frame.size()));
    }
    EXPECT_TRUE(ring.isFull());
    EXPECT_LT(ring.writeCount(), ring.readCount()); // wrapped
    for (uint32_t i = 0; i < IpcSendRing::kCapacity; ++i) {
        ASSERT_FALSE(ring.isEmpty());
        EXPECT_EQ(ring.pop(), std::to_string(i));
    }
    EXPECT_TRUE(ring.isEmpty());
    ring.push(std::string("moved"));
    std::string out;
    ring.popInto(&out);
    EXPECT_EQ(out, "moved");
}

TEST(IpcFrameDecoder, ReassemblesWholeFramesAcrossReads) {
    const std::string a = frameOf("first");
    const std::string b = frameOf("");
    const std::string c = frameOf(std::string(3000, 'c'));
    const std::string stream = a + b + c;
    // The same stream cut into reads in different ways.
    const std::vector<std::vector<size_t>> cuts = {
        {stream.size()},                        // everything in one read
        {5, 12, a.size() + 12 - 17, 100, 2900}, // header and payload split
        {a.size() + 3, 1, stream.size() - a.size() - 4},
    };
    for (const auto &cut : cuts) {
        IpcFrameDecoder decoder("IPCClientChannel");
        std::vector<std::string> frames;
        bool headerSeen = false;
        size_t at = 0;
        for (size_t n : cut) {
            ASSERT_EQ(decoder.onRecvData(stream.data() + at, static_cast<int>(n), &headerSeen, &frames),
                      IpcFrameDecoder::Result::Ok);
            at += n;
        }
        if (at < stream.size()) {
            decoder.onRecvData(stream.data() + at, static_cast<int>(stream.size() - at), &headerSeen, &frames);
        }
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0], "first");
        EXPECT_EQ(frames[1], "");
        EXPECT_EQ(frames[2], std::string(3000, 'c'));
        EXPECT_TRUE(headerSeen);
        EXPECT_EQ(decoder.buffer().size(), 0u);
    }
    // Byte by byte.
    IpcFrameDecoder decoder("IPCClientChannel");
    std::vector<std::string> frames;
    bool headerSeen = false;
    for (char ch : a) {
        decoder.onRecvData(&ch, 1, &headerSeen, &frames);
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], "first");
}

TEST(IpcFrameDecoder, RefusesBrokenHeaders) {
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"bad magic", header(0x41414141, 20) + std::string(8, 'x')},
        {"length below the header", header(ipcMagicValue(), 11) + "x"},
        {"length above the largest frame", header(ipcMagicValue(), kIpcMaxFrameSize + 1)},
    };
    for (const Case &c : cases) {
        IpcFrameDecoder decoder("IPCServerChannel");
        std::vector<std::string> frames;
        bool headerSeen = false;
        // A good frame before the broken one is still delivered.
        const std::string bytes = frameOf("ok") + c.bytes;
        EXPECT_EQ(decoder.onRecvData(bytes.data(), static_cast<int>(bytes.size()), &headerSeen, &frames),
                  IpcFrameDecoder::Result::BadFrame)
            << c.what;
        ASSERT_EQ(frames.size(), 1u) << c.what;
        EXPECT_EQ(frames[0], "ok");
        EXPECT_EQ(decoder.buffer().size(), 0u) << c.what;
    }
    // The largest frame is accepted.
    IpcFrameDecoder decoder("IPCServerChannel");
    std::vector<std::string> frames;
    bool headerSeen = false;
    const std::string largest = frameOf(std::string(kIpcMaxPayloadSize, 'z'));
    EXPECT_EQ(decoder.onRecvData(largest.data(), static_cast<int>(largest.size()), &headerSeen, &frames),
              IpcFrameDecoder::Result::Ok);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), kIpcMaxPayloadSize);
}
