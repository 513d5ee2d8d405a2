#include "modules/coreapp/control/model/port_mapping/port_mapping_engine_sender.h"

#include "biz_common/port_mapping/port_mapping_frame_wire.h"
#include "main.pb.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

struct RecordingEngine {
    std::vector<std::pair<int32_t, std::string>> sent;
    bool sendPbData(int32_t handle, std::string_view bytes) {
        sent.emplace_back(handle, bytes);
        return true;
    }
};

TEST(EngineFrameSender, SendsOnlyTheFrameWithTheTunnelsHandle) {
    RecordingEngine engine;
    const port_mapping::FrameSender sender = port_mapping::makeEngineFrameSender(engine, 42);
    ASSERT_TRUE(sender(7, 3, zq_pb::PortMappingFrame::DATA, "abc"));
    ASSERT_TRUE(sender(7, 3, zq_pb::PortMappingFrame::FIN, ""));
    ASSERT_EQ(engine.sent.size(), 2u);

    zq_pb::Message data;
    ASSERT_TRUE(data.ParseFromString(engine.sent[0].second));
    EXPECT_EQ(engine.sent[0].first, 42);
    EXPECT_EQ(data.which_case(), zq_pb::Message::kPortMappingFrame);
    EXPECT_EQ(data.seq(), 0);
    EXPECT_EQ(data.timestamp(), 0);
    EXPECT_EQ(data.port_mapping_frame().session_id(), 0u);
    EXPECT_EQ(data.port_mapping_frame().rule_id(), 7u);
    EXPECT_EQ(data.port_mapping_frame().stream_id(), 3u);
    EXPECT_EQ(data.port_mapping_frame().type(), zq_pb::PortMappingFrame::DATA);
    EXPECT_EQ(data.port_mapping_frame().payload(), "abc");

    zq_pb::Message fin;
    ASSERT_TRUE(fin.ParseFromString(engine.sent[1].second));
    EXPECT_EQ(fin.port_mapping_frame().type(), zq_pb::PortMappingFrame::FIN);
    EXPECT_TRUE(fin.port_mapping_frame().payload().empty());
}

// The peer parses what the generated code would write; the frame's bytes are
// written by hand, so they are compared byte for byte with the generated
// code's, at the edges of every varint's length and of the payload's.
TEST(EngineFrameSender, EncodesFramesAsTheGeneratedCodeDoes) {
    struct Case {
        uint64_t rule;
        uint64_t stream;
        int type;
        size_t payloadSize;
    };
    const Case cases[] = {
        {0, 0, zq_pb::PortMappingFrame::SYN, 0},
        {1, 1, zq_pb::PortMappingFrame::SYN, 56},
        {7, 3, zq_pb::PortMappingFrame::FIN, 0},
        {127, 128, zq_pb::PortMappingFrame::DATA, 1},
        {16383, 16384, zq_pb::PortMappingFrame::DATA, 127},
        {UINT64_MAX, UINT64_MAX - 1, zq_pb::PortMappingFrame::DATA, 128},
        {1, 2, zq_pb::PortMappingFrame::DATA, 16383},
        {1, 2, zq_pb::PortMappingFrame::DATA, 16384},
        {1, 2, zq_pb::PortMappingFrame::DATA, 524288},
        {1, 2, zq_pb::PortMappingFrame::SYN_ACK, 20},
        {1, 2, zq_pb::PortMappingFrame::DATA_ACK, 0},
        {1, 2, -1, 3}, // not a known type: still the generated code's bytes
    };
    for (const Case &c : cases) {
        std::string payload(c.payloadSize, '\0');
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<char>(i * 31 + 7);
        }
        zq_pb::Message expected;
        auto *frame = expected.mutable_port_mapping_frame();
        frame->set_rule_id(c.rule);
        frame->set_stream_id(c.stream);
        frame->set_type(static_cast<zq_pb::PortMappingFrame_FrameType>(c.type));
        frame->set_payload(payload);
        const auto type = static_cast<zq_pb::PortMappingFrame_FrameType>(c.type);
        const std::string &encoded = port_mapping::encodeFrameMessage(c.rule, c.stream, type, payload);
        EXPECT_EQ(encoded, expected.SerializeAsString())
            << "rule " << c.rule << " stream " << c.stream << " type " << c.type << " payload " << c.payloadSize;

        // The same bytes when they are written in front of a payload where it
        // lies, as a rule's read buffer gives it, the payload not moved.
        std::vector<char> read(port_mapping::kMaxFrameHeadBytes + payload.size(), '\x55');
        std::copy(payload.begin(), payload.end(), read.begin() + port_mapping::kMaxFrameHeadBytes);
        const auto withRoom =
            port_mapping::FramePayload::withRoomBefore(read.data(), port_mapping::kMaxFrameHeadBytes, payload.size());
        const std::string_view inPlace = port_mapping::frameMessageOf(c.rule, c.stream, type, withRoom);
        EXPECT_EQ(inPlace, expected.SerializeAsString()) << "in place, payload " << c.payloadSize;
        EXPECT_EQ(inPlace.data() + inPlace.size(), read.data() + read.size()) << "ends where the payload ends";
        // Too little room for every head: encoded apart, the buffer untouched.
        const auto cramped = port_mapping::FramePayload::withRoomBefore(
            read.data() + port_mapping::kMaxFrameHeadBytes - 2, 2, payload.size());
        read[port_mapping::kMaxFrameHeadBytes - 2] = '\x55';
        read[port_mapping::kMaxFrameHeadBytes - 1] = '\x55';
        EXPECT_EQ(port_mapping::frameMessageOf(c.rule, c.stream, type, cramped), expected.SerializeAsString());
        EXPECT_EQ(read[port_mapping::kMaxFrameHeadBytes - 1], '\x55');
    }
}

// A frame read out of a message without parsing the message must be the frame
// the message holds; whatever else a message may be goes to the full parse.
TEST(EngineFrameSender, OnlyAMessageOfOneFrameIsReadAsItsFrame) {
    const std::string payload(300, 'p');
    const std::string data = port_mapping::encodeFrameMessage(7, 3, zq_pb::PortMappingFrame::DATA, payload);
    const auto frame = port_mapping::onlyFrameOf(data);
    ASSERT_TRUE(frame.has_value());
    zq_pb::Message whole;
    ASSERT_TRUE(whole.ParseFromString(data));
    EXPECT_EQ(*frame, whole.port_mapping_frame().SerializeAsString());
    const std::string empty = port_mapping::encodeFrameMessage(0, 0, zq_pb::PortMappingFrame::SYN, "");
    EXPECT_EQ(port_mapping::onlyFrameOf(empty), std::string_view());
    // A key written in more bytes than it needs is still the frame's key, as
    // the full parse reads it.
    std::string longKey = data;
    longKey.replace(0, 2, std::string("\xDA\x81\x00", 3));
    ASSERT_TRUE(whole.ParseFromString(longKey));
    EXPECT_EQ(port_mapping::onlyFrameOf(longKey), std::string_view(*frame));

    zq_pb::Message withSeq;
    withSeq.set_seq(5);
    *withSeq.mutable_port_mapping_frame() = whole.port_mapping_frame();
    zq_pb::Message other;
    other.mutable_simple_action()->set_args("x");
    const std::string otherAfterFrame = data + other.SerializeAsString(); // the oneof ends as the action
    std::string longer = data;
    longer[2] = static_cast<char>(longer[2] + 1);
    const std::string cases[] = {
        "",
        data.substr(0, 2),
        data.substr(0, data.size() - 1),
        data + "x",
        withSeq.SerializeAsString(),
        otherAfterFrame,
        data + data, // two frames merge into one
        longer,
        std::string("\xDA\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 13),
    };
    for (const std::string &bytes : cases) {
        EXPECT_FALSE(port_mapping::onlyFrameOf(bytes).has_value()) << testing::PrintToString(bytes);
    }
}

// `value` written in exactly `count` bytes (more than it needs, when it
// needs fewer), with `extra` set in the last byte: bits beyond the value's.
std::string varintIn(uint64_t value, size_t count, uint8_t extra = 0) {
    std::string out;
    for (size_t i = 0; i + 1 < count; ++i) {
        out.push_back(static_cast<char>(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out.push_back(static_cast<char>((value & 0x7F) | extra));
    return out;
}

std::string varintOf(uint64_t value) {
    uint8_t bytes[10];
    const uint8_t *end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(value, bytes);
    return std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(end - bytes));
}

// Whatever `message` is, the frame taken out of it alone and read is the frame
// the generated parser reads out of the whole message, and the one is refused
// where the other is. onlyFrameOf takes a message exactly when protobuf's own
// reading of its fields finds nothing but one frame field.
void expectReadAsTheWholeMessage(const std::string &message) {
    SCOPED_TRACE(testing::PrintToString(message.substr(0, 24)));
    // A message of no fields: the generated parser keeps every field it reads as unknown.
    google::protobuf::Empty empty;
    const bool parsedAsFields = empty.ParseFromString(message);
    const google::protobuf::UnknownFieldSet &fields = empty.GetReflection()->GetUnknownFields(empty);
    const bool oneFrameField = parsedAsFields && fields.field_count() == 1 &&
                               fields.field(0).number() == zq_pb::Message::kPortMappingFrameFieldNumber &&
                               fields.field(0).type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED;
    const auto frame = port_mapping::onlyFrameOf(message);
    ASSERT_EQ(frame.has_value(), oneFrameField);
    if (!frame) {
        return;
    }
    EXPECT_EQ(*frame, fields.field(0).length_delimited());
    zq_pb::Message whole;
    const bool parsed = whole.ParseFromString(message);
    port_mapping::FrameView read;
    ASSERT_EQ(port_mapping::readFrame(*frame, read, port_mapping::kFrameInMessageDepth), parsed);
    if (parsed) {
        EXPECT_EQ(read.rule_id, whole.port_mapping_frame().rule_id());
        EXPECT_EQ(read.stream_id, whole.port_mapping_frame().stream_id());
        EXPECT_EQ(read.type, whole.port_mapping_frame().type());
        EXPECT_EQ(read.payload, whole.port_mapping_frame().payload());
    }
}

// Keys and lengths in every encoding around the ones programs write: the
// generated parser reads a key of up to five bytes (keeping 32 bits of it) and
// a length of up to five bytes below 2 GiB; longer ones it refuses, and the
// frame alone must not pass for the message.
TEST(EngineFrameSender, AMessageIsTakenAsItsFrameExactlyWhenTheParserTakesItSo) {
    const std::string data = port_mapping::encodeFrameMessage(7, 3, zq_pb::PortMappingFrame::DATA, "payload");
    const std::string body(*port_mapping::onlyFrameOf(data));
    const uint64_t key = 27 << 3 | 2;
    const std::string length = varintOf(body.size());
    std::vector<std::string> cases = {
        data,
        // Found by an independent check: the frame's one unknown field claims
        // 2^32 bytes, which the parser refuses; the frame must not be read as rule 1.
        std::string("\xDA\x01\x08\x32\x80\x80\x80\x80\x10\x10\x01", 11),
        varintOf((uint64_t{1} << 32) + key) + length + body,
        varintOf((uint64_t{1} << 63) + key) + length + body,
        varintIn(key, 2) + varintOf((uint64_t{1} << 32) + body.size()) + body,
        varintIn(key, 2) + varintOf(~uint64_t{0} - 0xFFFFFFFFu + body.size()) + body,
        varintIn(key, 2) + varintIn(uint64_t{1} << 31, 5) + body,
        varintIn(key, 2) + varintIn(0x7FFFFFF0, 5) + body,
        varintIn(key, 5, 0x70) + length + body,
        std::string("\xDA"),
        std::string("\xDA\x01"),
        std::string("\xDA\x01\x80"),
        data.substr(0, data.size() - 1),
        data + std::string(1, '\0'),
        data + data,
    };
    for (size_t count = 2; count <= 11; ++count) {
        cases.push_back(varintIn(key, count) + length + body);
        cases.push_back(varintIn(key, 2) + varintIn(body.size(), count) + body);
    }
    for (const std::string &message : cases) {
        expectReadAsTheWholeMessage(message);
    }
    // The reported message itself: refused as a whole, and so as a frame.
    port_mapping::FrameView read;
    EXPECT_FALSE(
        port_mapping::readFrame(*port_mapping::onlyFrameOf(cases[1]), read, port_mapping::kFrameInMessageDepth));
}

} // namespace

// The peer's frames are read without the generated parser (their payload is
// not copied): whatever bytes come, the reading must accept exactly what the
// generated parser accepts and give the frame it gives.
TEST(EngineFrameSender, AFrameIsReadAsTheGeneratedParserReadsIt) {
    using google::protobuf::io::CodedOutputStream;
    const auto varint = [](uint64_t value) {
        uint8_t bytes[10];
        const uint8_t *end = CodedOutputStream::WriteVarint64ToArray(value, bytes);
        return std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(end - bytes));
    };
    const auto frameOf = [](uint64_t rule, uint64_t stream, int type, const std::string &payload) {
        const std::string message = port_mapping::encodeFrameMessage(
            rule, stream, static_cast<zq_pb::PortMappingFrame_FrameType>(type), payload);
        return std::string(*port_mapping::onlyFrameOf(message));
    };
    const std::string rule7 = "\x10\x07";
    const std::string stream3 = "\x18\x03";
    const std::string data = "\x20\x02";
    const std::string payload = "\x2A\x03"
                                "abc";
    // Unknown groups of field 9, `n` deep.
    const auto groups = [](size_t n) { return std::string(n, '\x4B') + std::string(n, '\x4C'); };
    std::vector<std::string> cases = {
        // Frames as programs write them.
        "",
        frameOf(7, 3, zq_pb::PortMappingFrame::DATA, "abc"),
        frameOf(UINT64_MAX, 1, zq_pb::PortMappingFrame::FIN, ""),
        frameOf(1, 2, zq_pb::PortMappingFrame::DATA, std::string(524288, 'd')),
        frameOf(1, 2, zq_pb::PortMappingFrame::SYN_ACK, R"({"ok":true})"),
        // Order, repetition, the session id, types outside the enumeration.
        payload + data + stream3 + rule7,
        rule7 + "\x10\x09" + payload + "\x2A\x01z",
        "\x08\x05" + rule7,
        "\x20" + varint(99),
        "\x20" + varint(~uint64_t{0}),
        "\x20" + varint((uint64_t{1} << 32) + 2),
        // Unknown fields of every wire type, and known numbers of another wire type.
        "\x48\x01" + rule7,
        "\x52\x02xy" + payload,
        "\x4D" + std::string(4, 'f') + "\x49" + std::string(8, 'f') + stream3,
        "\x4B\x08\x01\x4C" + rule7,
        "\x12\x01x" + stream3,
        "\x28\x05" + rule7,
        // What no frame can be.
        "\x10",
        "\x10\x80",
        "\x2A\x04"
        "abc",
        "\x2A" + varint((uint64_t{1} << 32) + 3) + "abc",
        std::string("\x00", 1),
        std::string("\x02\x00", 2),
        "\x4C",
        rule7 + "\x4C",
        "\x0E",
        "\x0F",
        "\x4B\x08\x01",
        "\x4B\x54",
        std::string(6, '\xFF'),
        // Found by an independent check: an unknown field's length of 2^32 is
        // refused, not read as 0 with the field's bytes taken for the frame's.
        std::string("\x32\x80\x80\x80\x80\x10\x10\x01", 8),
        "\x32" + varintOf((uint64_t{1} << 32) + 2) + "xy" + rule7,
        "\x2A" + varintIn(3, 5, 0x08) + "abc",
        // Keys, values and lengths in more bytes than they need: within the
        // parser's bounds (five bytes for a key or length, ten for a value)
        // they count, beyond them the frame is refused.
        varintIn(0x10, 5) + "\x07",
        varintIn(0x10, 5, 0x10) + "\x07",
        varintIn(0x10, 6) + "\x07",
        varintIn(0x10, 10) + "\x07",
        "\x2A" + varintIn(3, 5) + "abc",
        "\x2A" + varintIn(3, 6) + "abc",
        "\x2A" + varintIn(3, 10) + "abc",
        "\x10" + varintIn(7, 10),
        "\x10" + varintIn(7, 10, 0x7E),
        "\x10" + varintIn(7, 11),
        "\x20" + varintIn(2, 10, 0x7E),
        "\x48" + varintIn(1, 10) + rule7,
        "\x48" + varintIn(1, 11) + rule7,
        varintIn(0x48, 6) + "\x01" + rule7,
        "\x52" + varintIn(2, 5) + "xy" + rule7,
        "\x52" + varintIn(2, 6) + "xy" + rule7,
        "\x2A" + varintIn(0x7FFFFFF0, 5) + "abc",
        // Cut varints, fixed fields and payloads.
        "\x10\xFF\xFF",
        "\x49" + std::string(7, 'f'),
        "\x4D" + std::string(3, 'f'),
        "\x2A\x80",
        // Groups nested to the parser's budget and one beyond it.
        groups(99),
        groups(100),
        groups(101),
    };
    // Payloads ending near the end of the frame, where the parser reads its
    // last bytes from a copy of them.
    for (size_t size = 0; size <= 40; ++size) {
        cases.push_back(rule7 + "\x2A" + varintOf(size) + std::string(size, 'p'));
        cases.push_back("\x2A" + varintOf(size) + std::string(size, 'p') + stream3);
    }
    for (const std::string &bytes : cases) {
        expectReadAsTheWholeMessage("\xDA\x01" + varintOf(bytes.size()) + bytes);
        SCOPED_TRACE(testing::PrintToString(bytes.substr(0, 16)));
        zq_pb::PortMappingFrame expected;
        const bool parsed = expected.ParseFromString(bytes);
        port_mapping::FrameView read;
        read.rule_id = 42;
        ASSERT_EQ(port_mapping::readFrame(bytes, read), parsed);
        if (!parsed) {
            EXPECT_EQ(read.rule_id, 42u) << "a refused frame leaves the output alone";
            continue;
        }
        EXPECT_EQ(read.rule_id, expected.rule_id());
        EXPECT_EQ(read.stream_id, expected.stream_id());
        EXPECT_EQ(read.type, expected.type());
        EXPECT_EQ(read.payload, expected.payload());
        if (!read.payload.empty()) {
            EXPECT_GE(read.payload.data(), bytes.data());
            EXPECT_LE(read.payload.data() + read.payload.size(), bytes.data() + bytes.size()) << "read in place";
        }
    }
}
