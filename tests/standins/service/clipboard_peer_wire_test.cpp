// The peer's messages as the stand-in writes them straight into their text
// must be, byte for byte, what a generic JSON object of the same message gave:
// programs and tests read the stand-in's pipe as it always was.
#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "clipboard_peer.h"
#include "clipboard_peer_wire.h"
#include "rpc_main.pb.h"

namespace {

constexpr size_t kBlock = 131072;

// The same message through a generic JSON object, compacted: the reference.
std::string viaJsonObject(int cmd, const std::string &serialised) {
    const QJsonObject object{
        {"cmd", cmd}, {"handle", 0}, {"data", QString::fromLatin1(QByteArray::fromStdString(serialised).toBase64())}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

std::string requestBytes(int64_t id, const zq_pb::ClipboardRequest &clip) {
    zq_pb::Message message;
    message.mutable_rpc_request()->mutable_request_header()->set_request_id(id);
    *message.mutable_rpc_request()->mutable_clip_request() = clip;
    return message.SerializeAsString();
}

std::string responseBytes(int64_t id, const zq_pb::ClipboardResponse &clip) {
    zq_pb::Message message;
    message.mutable_rpc_response()->mutable_response_header()->set_request_id(id);
    *message.mutable_rpc_response()->mutable_clip_response() = clip;
    return message.SerializeAsString();
}

zq_pb::ClipboardRequest blockRequest(const std::string &key, int32_t id, const std::string &data) {
    zq_pb::ClipboardRequest clip;
    clip.mutable_data_block()->set_block_key(key);
    clip.mutable_data_block()->set_block_id(id);
    clip.mutable_data_block()->set_data(data);
    return clip;
}

// Every byte value in turn, so each Base64 character and every padding occurs.
std::string allByteValues(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    return bytes;
}

std::vector<std::string> expand(std::vector<clip_wire::Outgoing> outgoing) {
    std::vector<std::string> payloads;
    for (clip_wire::Outgoing &message : outgoing) {
        while (!message.done()) {
            payloads.push_back(message.take());
        }
    }
    return payloads;
}

} // namespace

TEST(ClipboardPeerWire, CarriesAnyBytesAsTheGenericObjectDid) {
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one byte", std::string(1, '\0')},
        {"two bytes", "\xff\xfe"},
        {"three bytes", "abc"},
        // Where encoders that wrap lines would break one: the wire's lines are never cut.
        {"54 bytes", allByteValues(54)},
        {"57 bytes", allByteValues(57)},
        {"76 bytes", allByteValues(76)},
        {"non-ASCII and line breaks", "caf\xc3\xa9\r\nline \"two\"\\\n\x80\x81\x00\x01"},
        {"a block", allByteValues(kBlock)},
        {"a block and one byte", allByteValues(kBlock + 1)},
        {"a block less one byte", allByteValues(kBlock - 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int cmd : {19, 20}) {
            EXPECT_EQ(clip_wire::carry(cmd, c.bytes), viaJsonObject(cmd, c.bytes));
        }
    }
}

TEST(ClipboardPeerWire, MessagesAsTheGenericObjectGaveThem) {
    const std::string data = allByteValues(kBlock);
    zq_pb::ClipboardResponse confirm;
    confirm.mutable_format_data_confirm()->set_err(zq_pb::CB_SUCCEEDED);
    confirm.mutable_format_data_confirm()->set_block_key("k\xc3\xa9y");
    confirm.mutable_format_data_confirm()->set_block_count(3);
    EXPECT_EQ(clip_wire::response(7, confirm), viaJsonObject(20, responseBytes(7, confirm)));
    EXPECT_EQ(clip_wire::request(1ll << 40, blockRequest("key", 2, data)),
              viaJsonObject(19, requestBytes(1ll << 40, blockRequest("key", 2, data))));
    // A block made from a view of the whole format is the block request itself.
    const std::string format = "head" + data + "tail";
    EXPECT_EQ(clip_wire::dataBlock(9, "key", 1, std::string_view(format).substr(4, kBlock)),
              viaJsonObject(19, requestBytes(9, blockRequest("key", 1, data))));
    EXPECT_EQ(clip_wire::dataBlock(9, "key", 1, {}), viaJsonObject(19, requestBytes(9, blockRequest("key", 1, ""))));
}

// The peer's answer to an ask of a format of several blocks, and the offer
// that follows it: the same messages, ids and bytes as the peer always sent.
TEST(ClipboardPeerWire, AnswersAnAskBlockByBlockWithTheIdsItAlwaysUsed) {
    struct Case {
        const char *name;
        size_t size;
    } cases[] = {{"one short block", 5}, {"exactly two blocks", 2 * kBlock}, {"two blocks and a part", 2 * kBlock + 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string format = allByteValues(c.size);
        const QJsonObject offered{
            {"id", 13}, {"name", ""}, {"base64", QString::fromLatin1(QByteArray::fromStdString(format).toBase64())}};
        std::string error;
        auto peer = ClipboardPeer::fromScript(QJsonObject{{"offer", QJsonArray{offered}}}, &error);
        ASSERT_TRUE(peer) << error;

        zq_pb::ClipboardRequest offer;
        auto *entry = offer.mutable_format_list()->add_formats();
        entry->set_id(13);
        entry->set_name("");
        EXPECT_EQ(peer->onConnect(), std::vector<std::string>{viaJsonObject(19, requestBytes(1, offer))});

        zq_pb::ClipboardRequest ask;
        ask.mutable_format_data_ask()->set_format_id(13);
        ask.mutable_format_data_ask()->set_block_key("the-key");
        const QJsonObject command{
            {"cmd", 17},
            {"handle", 0},
            {"data", QString::fromLatin1(QByteArray::fromStdString(requestBytes(40, ask)).toBase64())}};
        std::vector<QJsonObject> records;
        const std::vector<std::string> sent = expand(peer->onProgramMessage(command, &records));

        const size_t blocks = (c.size + kBlock - 1) / kBlock;
        zq_pb::ClipboardResponse confirm;
        confirm.mutable_format_data_confirm()->set_err(zq_pb::CB_SUCCEEDED);
        confirm.mutable_format_data_confirm()->set_block_key("the-key");
        confirm.mutable_format_data_confirm()->set_block_count(static_cast<int32_t>(blocks));
        std::vector<std::string> expected{viaJsonObject(20, responseBytes(40, confirm))};
        for (size_t i = 0; i < blocks; ++i) {
            expected.push_back(viaJsonObject(
                19, requestBytes(static_cast<int64_t>(2 + i), blockRequest("the-key", static_cast<int32_t>(i + 1),
                                                                           format.substr(i * kBlock, kBlock)))));
        }
        ASSERT_EQ(sent.size(), expected.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_TRUE(sent[i] == expected[i]) << "message " << i << " differs";
        }

        // The next message of the peer takes the id after the blocks'.
        const auto changed = peer->changeOffer(QJsonObject{{"clipboard_offer", QJsonArray{offered}}}, &error);
        ASSERT_TRUE(changed) << error;
        EXPECT_EQ(*changed, viaJsonObject(19, requestBytes(static_cast<int64_t>(2 + blocks), offer)));
    }
}
