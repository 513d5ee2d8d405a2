// A file block request read where it lies must be the request the generated
// parser gives, and anything laid out otherwise must be left to that parser.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "main.pb.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_block_message.h"

namespace file_transfer {
namespace {

// A zero request id, or a zero task id together with a zero file index, leaves the whole
// submessage out. Merely calling its mutable accessor would create it, and an empty submessage is
// still written to the wire.
zq_pb::Message blockMessage(int64_t requestId, int32_t taskId, int32_t fileIndex, int32_t blockId, std::string data) {
    zq_pb::Message message;
    auto *request = message.mutable_rpc_request();
    if (requestId != 0) {
        request->mutable_request_header()->set_request_id(requestId);
    }
    auto *block = request->mutable_file_transfer_ftp_request()->mutable_file_block();
    if (taskId != 0 || fileIndex != 0) {
        block->mutable_id()->set_task_id(taskId);
        block->mutable_id()->set_file_index(fileIndex);
    }
    block->set_block_id(blockId);
    block->set_data(std::move(data));
    return message;
}

// The product is taken before the shift, so the bytes start 0, 16, 32. The sequence repeats after
// 2048 bytes, so data shifted by less than that does not compare equal.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 131 >> 3);
    }
    return bytes;
}

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC
// 02. The loop tests at its end so that 0 still yields one byte.
std::string varint(uint64_t value) {
    std::string out;
    do {
        out.push_back(static_cast<char>((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
        value >>= 7;
    } while (value != 0);
    return out;
}

// A length-delimited field by hand.
std::string field(int number, const std::string &bytes) {
    // The low three bits of the key hold the wire type, 2 for length-delimited. Field 21 gives
    // 170, which already needs two bytes.
    return varint(uint64_t(number) << 3 | 2) + varint(bytes.size()) + bytes;
}

TEST(BlockMessageTest, ReadsWhatTheGeneratedParserReads) {
    const struct {
        const char *name;
        zq_pb::Message message;
    } cases[] = {
        {"block of 200 KB", blockMessage(7, 7, 1, 3, pattern(204800))},
        {"no header", blockMessage(0, 7, 1, 3, pattern(10))},
        {"no task id", blockMessage(7, 0, 0, 3, pattern(10))},
        {"block number 0 left out", blockMessage(7, 7, 1, 0, pattern(10))},
        {"negative block number in ten bytes", blockMessage(7, 7, 1, -5, pattern(10))},
        {"large ids", blockMessage(INT64_MAX, INT32_MIN, INT32_MAX, INT32_MAX, pattern(1))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.message.SerializeAsString();
        zq_pb::RpcRequest read;
        std::string buffer;
        // Larger than the biggest block, so the data fits without a new allocation. It is also far
        // beyond what a string stores inside itself, so the move hands over this memory and the
        // address taken next stays comparable.
        buffer.reserve(300000);
        const char *memory = buffer.data();
        ASSERT_TRUE(readBlockRequest(bytes, std::move(buffer), read));
        EXPECT_EQ(read.SerializeAsString(), c.message.rpc_request().SerializeAsString());
        // The bytes went into the memory handed in.
        EXPECT_EQ(read.file_transfer_ftp_request().file_block().data().data(), memory);
    }
}

TEST(BlockMessageTest, LeavesOtherLayoutsToTheParser) {
    const std::string data = field(3, "abc");
    const std::string id = field(1, varint(1 << 3) + varint(7));
    const std::string blockId = varint(2 << 3) + varint(3);
    // Wraps a block in its three outer fields: 21 for the request, 8 for the file transfer request
    // and 4 for the block.
    const auto message = [](const std::string &block) { return field(21, field(8, field(4, block))); };
    zq_pb::Message withSeq = blockMessage(7, 7, 1, 3, "abc");
    withSeq.set_seq(1);
    zq_pb::Message otherRequest;
    otherRequest.mutable_rpc_request()->mutable_file_transfer_ftp_request()->mutable_file_ask()->set_file_size(1);
    // The last column is the generated parser's verdict, not the reader's. The reader must refuse
    // every row but the first, including those that are valid messages, so new rows go after the
    // first. The empty input shows the difference: it parses as an empty message but holds no
    // block.
    const struct {
        const char *name;
        std::string bytes;
        bool parses; // by the generated parser
    } cases[] = {
        {"the layout itself", message(id + blockId + data), true}, // the table's reference line
        {"another field of the message", withSeq.SerializeAsString(), true},
        {"another request", otherRequest.SerializeAsString(), true},
        {"no bytes in the block", blockMessage(7, 7, 1, 3, "").SerializeAsString(), true},
        {"block number after the bytes", message(id + data + blockId), true},
        {"bytes twice", message(id + blockId + data + data), true},
        {"unknown field in the block", message(id + blockId + data + field(9, "x")), true},
        {"unknown field before the request", field(21, field(1000, "x") + field(8, field(4, id + data))), true},
        {"task id that is not a message", message(field(1, "\xff") + data), false},
        {"bytes cut short", message(id + blockId + data).substr(0, 12), false},
        {"length past the end", message(id + blockId + varint(3 << 3 | 2) + varint(100) + "abc"), false},
        {"key of more than 32 bits", varint((uint64_t(1) << 35) | (21 << 3) | 2) + varint(0), false},
        {"nothing", "", true},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        zq_pb::Message parsed;
        EXPECT_EQ(parsed.ParseFromString(c.bytes), c.parses);
        zq_pb::RpcRequest read;
        EXPECT_EQ(readBlockRequest(c.bytes, std::string(), read), i == 0);
    }
}

// `value` written in exactly `count` bytes (more than it needs, when it
// needs fewer), with `extra` set in the last byte: bits beyond the value's.
std::string varintIn(uint64_t value, size_t count, uint8_t extra = 0) {
    // The value 3 in three bytes is 83 80 00. A count too small for the value would lose its upper
    // bits, so callers must pass enough bytes.
    std::string out;
    for (size_t i = 0; i + 1 < count; ++i) {
        out.push_back(static_cast<char>(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out.push_back(static_cast<char>((value & 0x7F) | extra));
    return out;
}

// The layout the reader takes, each key, length and value written as a case
// asks: the generated parser reads a key or length of up to five bytes (a key
// kept to 32 bits, a length below 2 GiB) and a value of up to ten, and
// refuses longer ones. The reader must take exactly what it takes.
TEST(BlockMessageTest, KeysLengthsAndValuesCountAsTheGeneratedParserCountsThem) {
    struct Layout {
        std::string outerKey = varint(21 << 3 | 2), outerLength;
        std::string blockKey = varint(4 << 3 | 2);
        std::string id = field(1, varint(1 << 3) + varint(7));
        std::string blockId = varint(2 << 3) + varint(3);
        std::string dataKey = varint(3 << 3 | 2), dataLength = varint(3);
        // The inner lengths are computed from the parts as they are, so padding one part does not
        // make the lengths around it wrong. An empty outerLength means that it is computed too.
        std::string bytes() const {
            const std::string block = id + blockId + dataKey + dataLength + "abc";
            const std::string ftp = blockKey + varint(block.size()) + block;
            const std::string rpc = field(8, ftp);
            return outerKey + (outerLength.empty() ? varint(rpc.size()) : outerLength) + rpc;
        }
    };
    // The default layout is 18 bytes long, so this is 15, which fits in the single byte of the
    // shortest length case.
    const size_t rpcSize = Layout{}.bytes().size() - 3; // after the two bytes of key and one of length
    // Unknown groups of field 9 `n` deep in the task id.
    const auto groupsInId = [](size_t n) {
        // The two bytes are the start and end keys of a group with number 9: 9 * 8 + 3 and 9 * 8 +
        // 4.
        return field(1, varint(1 << 3) + varint(7) + std::string(n, '\x4B') + std::string(n, '\x4C'));
    };
    std::vector<std::pair<std::string, Layout>> cases;
    cases.emplace_back("as written", Layout{});
    // Runs past both limits, five bytes for keys and lengths and ten for values, so accepted and
    // refused encodings are both covered.
    for (size_t count = 1; count <= 11; ++count) {
        const std::string n = std::to_string(count) + " bytes";
        Layout l;
        // This key is 170 and does not fit in one byte, so a count of 1 is raised to 2.
        l.outerKey = varintIn(21 << 3 | 2, std::max<size_t>(count, 2));
        cases.emplace_back("message key in " + n, l);
        l = Layout{};
        l.outerLength = varintIn(rpcSize, count);
        cases.emplace_back("request length in " + n, l);
        l = Layout{};
        l.blockKey = varintIn(4 << 3 | 2, count);
        cases.emplace_back("block key in " + n, l);
        l = Layout{};
        l.dataKey = varintIn(3 << 3 | 2, count);
        cases.emplace_back("data key in " + n, l);
        l = Layout{};
        l.dataLength = varintIn(3, count);
        cases.emplace_back("data length in " + n, l);
        l = Layout{};
        l.blockId = varint(2 << 3) + varintIn(3, count);
        cases.emplace_back("block number in " + n, l);
    }
    Layout l;
    // The fifth byte carries bits 28 to 34, and 0x70 sets bits 32 to 34, just above those a key
    // keeps.
    l.outerKey = varintIn(21 << 3 | 2, 5, 0x70);
    cases.emplace_back("message key with bits beyond 32", l);
    l = Layout{};
    // In the fifth byte 0x08 is bit 31, which turns the length into 2 GiB plus 3.
    l.dataLength = varintIn(3, 5, 0x08);
    cases.emplace_back("data length beyond 2 GiB", l);
    l = Layout{};
    // The tenth byte has room for bit 63 alone; 0x7E sets the bits above it.
    l.blockId = varint(2 << 3) + varintIn(3, 10, 0x7E);
    cases.emplace_back("block number with bits beyond 64", l);
    l = Layout{};
    // The request, the file transfer request, the block and the id are four levels. With 96 groups
    // that makes 100, protobuf's default nesting limit, and one more group exceeds it.
    l.id = groupsInId(96);
    cases.emplace_back("task id nesting to the budget", l);
    l = Layout{};
    l.id = groupsInId(97);
    cases.emplace_back("task id nesting beyond the budget", l);
    for (const auto &[name, layout] : cases) {
        SCOPED_TRACE(name);
        const std::string bytes = layout.bytes();
        zq_pb::Message parsed;
        // The expected result comes from the generated parser itself and not from a table, so the
        // reader is held to whatever the linked protobuf library accepts.
        const bool parses = parsed.ParseFromString(bytes);
        zq_pb::RpcRequest read;
        ASSERT_EQ(readBlockRequest(bytes, std::string(), read), parses);
        if (parses) {
            EXPECT_EQ(read.SerializeAsString(), parsed.rpc_request().SerializeAsString());
        }
    }
}

} // namespace
} // namespace file_transfer
