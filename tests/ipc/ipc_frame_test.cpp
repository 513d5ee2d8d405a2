/*
 * Checks in memory, without a socket, how payloads become frames and how a byte stream becomes
 * payloads again. Most tests build a stream with encodedFrame, cut it into reads of awkward sizes
 * and expect the same payloads back, whichever of the decoder or the cutter does the work. A
 * broken header ends both, but the decoder reports it and empties its buffer, while the cutter
 * hands the remaining bytes on raw. The receive buffer, the send ring and the payload pool are
 * tested alone for growth, counter wrap and reuse of storage.
 */
#include "ipc/ipc_frame.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

std::string encodedFrame(const std::string &payload) {
    std::string frame;
    EXPECT_TRUE(encodeIpcFrame(payload.data(), static_cast<uint32_t>(payload.size()), &frame));
    return frame;
}

// Copies the struct's bytes as they lie in memory and checks nothing, so it can build headers the
// encoder would refuse. total counts the header too: a payload of 8 bytes needs 20.
std::string header(uint32_t magic, uint32_t total) {
    IpcFrameHeader h{magic, total, 0};
    return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

} // namespace

TEST(IpcFrame, EncodingAndSizeLimit) {
    const std::string frame = encodedFrame("{}");
    ASSERT_EQ(frame.size(), 14u);
    EXPECT_EQ(frame.substr(0, 4), "mipc");
    // The explicit count of 8 is needed because the literal holds zero bytes; without it the
    // string would end after the first byte.
    EXPECT_EQ(frame.substr(4, 8), std::string("\x0e\0\0\0\0\0\0\0", 8)); // length 14, reserved 0
    // The four letters read as a little-endian number: 'm' is 0x6D and ends up in the lowest byte.
    EXPECT_EQ(ipcMagicValue(), 0x6370696Du);

    // 12 bytes are left for the header, so this payload fills the largest frame exactly and one
    // more byte must be refused.
    std::string largest(kIpcMaxFrameSize - 12, 'x');
    std::string out;
    EXPECT_TRUE(encodeIpcFrame(largest.data(), static_cast<uint32_t>(largest.size()), &out));
    EXPECT_EQ(out.size(), kIpcMaxFrameSize);
    largest.push_back('x');
    // Emptied first, so that the check below shows the refused call left no partial frame behind.
    out.clear();
    EXPECT_FALSE(encodeIpcFrame(largest.data(), static_cast<uint32_t>(largest.size()), &out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(encodedFrame("").size(), 12u);
}

TEST(IpcRecvBuffer, GrowsInPageStepsAndTakes) {
    // Growth goes to the next multiple of 4096 strictly above the size: 8193 gives 3 * 4096 =
    // 12288, and 12288, itself a multiple, gives 16384. Exactly 8192 bytes still fit without
    // growing.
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
    // take hands out a pointer into the buffer instead of a copy, so the bytes are compared before
    // the buffer is changed again.
    ASSERT_TRUE(buffer.take(4, &at));
    EXPECT_EQ(std::string(at, 4), "abcd");
    // Only two bytes are left; a request for more fails and consumes nothing, as the later take of
    // "ef" shows.
    EXPECT_FALSE(buffer.take(3, &at));
    buffer.compact();
    EXPECT_EQ(buffer.size(), 2u);
    ASSERT_TRUE(buffer.take(2, &at));
    EXPECT_EQ(std::string(at, 2), "ef");
    // Clearing also brings the capacity back to 8192, so one large frame does not keep its memory
    // for good.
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
        // push is only called on a ring that is not full, and pop below only on one that is not
        // empty; the assertions stop the test before either rule is broken.
        ASSERT_FALSE(ring.isFull());
        const std::string frame = std::to_string(i);
        ring.push(frame.data(), static_cast<uint32_t>(frame.size()));
    }
    EXPECT_TRUE(ring.isFull());
    // The counters start at 0xFFFFFF9B, so the 101st push takes the write counter to 0. Comparing
    // the two by size would now mislead, while the unsigned difference is still right: 0 -
    // 0xFFFFFF9B = 101.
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
    const std::string a = encodedFrame("first");
    const std::string b = encodedFrame("");
    const std::string c = encodedFrame(std::string(3000, 'c'));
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
            // The decoder, headerSeen and frames all live across the reads of one cut, because a
            // frame may begin in one call and end in a later one.
            ASSERT_EQ(decoder.onRecvData(stream.data() + at, static_cast<int>(n), &headerSeen, &frames),
                      IpcFrameDecoder::Result::Ok);
            at += n;
        }
        // The second cut adds up to 3029 of the 3041 stream bytes, so the last 12 bytes of the
        // third payload arrive here; the other two cuts leave nothing over.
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
    // 17 reads for one frame: the header completes at the 12th byte and the payload at the last.
    for (char ch : a) {
        decoder.onRecvData(&ch, 1, &headerSeen, &frames);
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], "first");
}

// Each case has one defect: a wrong magic with a length that fits, a length one below the 12-byte
// header, and a length one above the limit. The last brings no payload, so the refusal has to come
// from the header alone.
TEST(IpcFrameDecoder, RefusesBrokenHeaders) {
    struct Case {
        const char *what;
        std::string bytes;
        const char *line; // the whole log line, level included
    } cases[] = {
        {"bad magic", header(0x41414141, 20) + std::string(8, 'x'), "info|IPCServerChannel::onRecvData 2 41414141\n"},
        {"length below the header", header(ipcMagicValue(), 11) + "x", "info|IPCServerChannel::onRecvData 3\n"},
        {"length above the largest frame", header(ipcMagicValue(), kIpcMaxFrameSize + 1),
         "info|IPCServerChannel::onRecvData 3\n"},
    };
    for (const Case &c : cases) {
        // A fresh capture for each case matters, since the two length cases expect the same line
        // and the second could otherwise pass on the log of the first.
        quillon::test::LogCapture log;
        IpcFrameDecoder decoder("IPCServerChannel");
        std::vector<std::string> frames;
        bool headerSeen = false;
        // A good frame before the broken one is still delivered.
        const std::string bytes = encodedFrame("ok") + c.bytes;
        EXPECT_EQ(decoder.onRecvData(bytes.data(), static_cast<int>(bytes.size()), &headerSeen, &frames),
                  IpcFrameDecoder::Result::BadFrame)
            << c.what;
        ASSERT_EQ(frames.size(), 1u) << c.what;
        EXPECT_EQ(frames[0], "ok");
        EXPECT_EQ(decoder.buffer().size(), 0u) << c.what;
        EXPECT_NE(log.text().find(c.line), std::string::npos) << c.what << ": " << log.text();
    }
    // The largest frame is accepted.
    IpcFrameDecoder decoder("IPCServerChannel");
    std::vector<std::string> frames;
    bool headerSeen = false;
    const std::string largest = encodedFrame(std::string(kIpcMaxPayloadSize, 'z'));
    EXPECT_EQ(decoder.onRecvData(largest.data(), static_cast<int>(largest.size()), &headerSeen, &frames),
              IpcFrameDecoder::Result::Ok);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), kIpcMaxPayloadSize);
}

namespace {

// Feeds stream to a cutter in reads of the given sizes (each capped by the room
// the cutter offers) and returns what it cut.
std::vector<IpcReceived> cutStream(IpcFrameCutter &cutter, const std::string &stream,
                                   const std::vector<size_t> &reads) {
    std::vector<IpcReceived> out;
    size_t at = 0;
    size_t next = 0;
    while (at < stream.size()) {
        // The target and its room are asked for anew before every read, because commit may change
        // where the next bytes belong. A read is copied first and committed after, with the exact
        // number of bytes written.
        uint32_t room = 0;
        char *target = cutter.readTarget(&room);
        EXPECT_GT(room, 0u);
        // When the listed sizes run out, the rest is offered at once and the line below cuts it to
        // the room and to what is left of the stream.
        size_t n = next < reads.size() ? reads[next++] : stream.size();
        n = std::min({n, size_t(room), stream.size() - at});
        std::memcpy(target, stream.data() + at, n);
        cutter.commit(static_cast<uint32_t>(n), &out);
        at += n;
    }
    return out;
}

} // namespace

TEST(IpcFrameCutter, CutsWholeFramesHoweverTheStreamIsRead) {
    const std::string small1 = std::string("{\"a\":1}");
    const std::string large(300000, 'L'); // read straight into its own string
    const std::string mid(20000, 'm');    // gathered in the staging block
    const std::string stream =
        encodedFrame(small1) + encodedFrame("") + encodedFrame(large) + encodedFrame(mid) + encodedFrame("end");
    // In the second cut, 5 and 7 bytes make up the first header, 19 bring its 7-byte payload
    // together with the whole empty frame, and the single byte begins the large frame's header.
    const std::vector<std::vector<size_t>> cuts = {
        {},                       // as much as the cutter takes
        {5, 7, 19, 1, 100, 4000}, // headers and payloads split
        {1},                      // the first byte alone, then the rest
    };
    for (const auto &cut : cuts) {
        // Declared before the cutter, which holds a pointer to it, so that it is destroyed after
        // the cutter.
        IpcPayloadPool pool(4);
        IpcFrameCutter cutter(&pool);
        std::vector<IpcReceived> out = cutStream(cutter, stream, cut);
        std::vector<std::string> frames;
        for (const IpcReceived &item : out) {
            // Header reports depend on how the stream was cut, so they are allowed but not
            // counted.
            if (item.kind == IpcReceived::Kind::Frame) {
                frames.push_back(item.bytes);
            } else {
                EXPECT_EQ(item.kind, IpcReceived::Kind::Header); // never raw for a sound stream
            }
        }
        EXPECT_EQ(frames, (std::vector<std::string>{small1, "", large, mid, "end"}));
        EXPECT_EQ(cutter.pending(), 0u);
    }
    // A valid header whose payload is still on its way is reported once, before
    // anything else was delivered; a whole first frame needs no report.
    IpcFrameCutter cutter;
    std::vector<IpcReceived> out = cutStream(cutter, encodedFrame(large).substr(0, 1000), {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, IpcReceived::Kind::Header);
    // Pending bytes include the header: 12 of it and 988 of the payload.
    EXPECT_EQ(cutter.pending(), 1000u);
    // Without the reset, the next stream would be taken as the missing payload of this frame.
    cutter.reset();
    EXPECT_EQ(cutter.pending(), 0u);
    out = cutStream(cutter, encodedFrame("x") + encodedFrame(large).substr(0, 1000), {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, "x");
}

TEST(IpcFrameCutter, PassesEverythingRawFromTheFirstBrokenHeader) {
    IpcFrameCutter cutter;
    const std::string bad = header(0x41414141, 20) + "12345678";
    std::vector<IpcReceived> out = cutStream(cutter, encodedFrame("ok") + bad, {});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, IpcReceived::Kind::Frame);
    EXPECT_EQ(out[0].bytes, "ok");
    EXPECT_EQ(out[1].kind, IpcReceived::Kind::Raw);
    // The raw part begins with the broken header itself, so the receiver sees every byte that was
    // not delivered as a frame.
    EXPECT_EQ(out[1].bytes, bad);
    // Even a sound frame after it is no longer cut: the link is out of step.
    out = cutStream(cutter, encodedFrame("later"), {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, IpcReceived::Kind::Raw);
    // A new connection starts afresh.
    cutter.reset();
    out = cutStream(cutter, encodedFrame("again"), {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, "again");
}

TEST(IpcPayloadPool, ReusesLargeStorageUpToItsLimit) {
    IpcPayloadPool pool(2);
    std::string a = pool.take(100000);
    EXPECT_EQ(a.size(), 100000u);
    // A string this long keeps its characters on the heap, and moving it hands over that block, so
    // the address can identify the storage later.
    const char *storage = a.data();
    pool.give(std::move(a));
    pool.give(std::string(10, 's')); // too small to keep
    EXPECT_EQ(pool.kept(), 1u);
    std::string b = pool.take(90000); // the same storage, only shortened
    EXPECT_EQ(b.size(), 90000u);
    EXPECT_EQ(b.data(), storage);
    pool.give(std::move(b));
    // With b that makes three strings for a pool of two, so one is not kept. A string of exactly
    // kMinPooled bytes is still large enough to be pooled.
    pool.give(std::string(IpcPayloadPool::kMinPooled, 'x'));
    pool.give(std::string(IpcPayloadPool::kMinPooled, 'y'));
    EXPECT_EQ(pool.kept(), 2u);
    // The smallest kept string that fits is chosen.
    EXPECT_LT(pool.take(IpcPayloadPool::kMinPooled).capacity(), 90000u);
}

TEST(IpcSendRing, LargeFramesInTwoPartsReuseRecycledStorage) {
    IpcSendRing ring;
    const std::string head = header(ipcMagicValue(), 12 + 60000);
    const std::string body(60000, 'p');
    // Header and body are joined into one entry, so a single popInto returns the whole frame.
    ring.push(head.data(), static_cast<uint32_t>(head.size()), body.data(), static_cast<uint32_t>(body.size()));
    ring.push("ab", 2, "c", 1);
    std::string out;
    ring.popInto(&out);
    EXPECT_EQ(out, head + body);
    const char *storage = out.data();
    ring.recycle(std::move(out)); // written: the storage goes back
    // A moved-from string has no specified content; a new one makes sure the old block can only
    // come back through the ring.
    out = std::string();
    ring.popInto(&out);
    EXPECT_EQ(out, "abc");
    // The small entry was queued before the recycling, so this is the first push that can use the
    // returned block; the address check below proves that it does.
    ring.push(head.data(), static_cast<uint32_t>(head.size()), body.data(), static_cast<uint32_t>(body.size()));
    ring.popInto(&out);
    EXPECT_EQ(out, head + body);
    EXPECT_EQ(out.data(), storage);
    EXPECT_TRUE(ring.isEmpty());
}
