// The stand-in peer writes its messages as parts gathered by one write, its
// file blocks' bytes not copied: the parts must be exactly the message's bytes.
#include <string>

#include <gtest/gtest.h>

#include "main.pb.h"
#include "standins/streamer/peer/message_parts.h"

namespace quillon::test {
namespace {

zq_pb::Message fileBlock(size_t size) {
    zq_pb::Message message;
    auto *request = message.mutable_rpc_request();
    request->mutable_request_header()->set_request_id(7);
    auto *block = request->mutable_file_transfer_ftp_request()->mutable_file_block();
    block->mutable_id()->set_task_id(7);
    block->mutable_id()->set_file_index(1);
    block->set_block_id(3);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(i * 131 >> 3);
    }
    block->set_data(std::move(data));
    return message;
}

std::string joined(const streamer_peer::MessageParts &parts) {
    std::string bytes;
    for (std::string_view part : parts.views()) {
        bytes.append(part);
    }
    return bytes;
}

TEST(PeerMessagePartsTest, PartsAreTheMessageBytesWithLargeFieldsInPlace) {
    zq_pb::Message small;
    small.set_seq(42);
    small.mutable_simple_action()->set_args("{ \"seq\" : 42 }");
    zq_pb::Message list;
    auto *answer = list.mutable_rpc_response()->mutable_file_transfer_ftp_response()->mutable_send_response();
    for (int i = 0; i < 20000; ++i) {
        answer->add_files()->set_rel_path("folder\\file" + std::to_string(i));
    }
    const struct {
        const char *name;
        zq_pb::Message message;
        bool inPlace; // the block's bytes are one part, where the message holds them
    } cases[] = {
        {"empty", zq_pb::Message(), false},
        {"small", small, false},
        {"block of 200 KB", fileBlock(204800), true},
        {"block of 1 byte", fileBlock(1), false},
        {"block just over the first chunk", fileBlock(4097), false},
        // No large field: every byte goes through the writer's growing chunks.
        {"list of many small fields", list, false},
    };
    streamer_peer::MessageParts parts; // one writer for all: its memory is reused from message to message
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(parts.serialize(c.message));
        EXPECT_EQ(joined(parts), c.message.SerializeAsString());
        if (c.inPlace) {
            const std::string &data = c.message.rpc_request().file_transfer_ftp_request().file_block().data();
            bool found = false;
            for (std::string_view part : parts.views()) {
                found = found || (part.data() == data.data() && part.size() == data.size());
            }
            EXPECT_TRUE(found);
        }
    }
    // A large message then a small one: nothing of the first is left in the parts.
    ASSERT_TRUE(parts.serialize(list));
    ASSERT_TRUE(parts.serialize(small));
    EXPECT_EQ(joined(parts), small.SerializeAsString());
}

} // namespace
} // namespace quillon::test
