/*
 * Turns the peer's clipboard messages into payload text and reads the program's back. request,
 * response and dataBlock fill a zq_pb::Message, wrap serialises it, and carry writes the JSON text
 * around the Base64 in a single buffer. Outgoing puts one finished payload or a run of blocks
 * behind the same take() and done(), and encodes a block only when it is taken.
 */
#include "clipboard_peer_wire.h"

#include <climits>
#include <cstring>

#include <QByteArray>
#include <openssl/evp.h>

#include "rpc_main.pb.h"

namespace clip_wire {

namespace {

Payload wrap(int cmd, const zq_pb::Message &message) {
    std::string serialised;
    message.SerializeToString(&serialised);
    return carry(cmd, serialised);
}

} // namespace

Payload carry(int cmd, std::string_view serialised) {
    // No JSON escaping is needed around the data, as the Base64 alphabet has neither quotes nor
    // backslashes.
    static constexpr std::string_view kData = ",\"data\":\"";
    static constexpr std::string_view kEnd = "\",\"handle\":0}";
    // The library encodes at most INT_MAX bytes a call: larger never fits a frame anyway.
    if (serialised.size() > static_cast<size_t>(INT_MAX) / 4 * 3) {
        // An empty payload is the sign of refusal; a written one always has at least the head and
        // the end.
        return {};
    }
    const std::string head = "{\"cmd\":" + std::to_string(cmd);
    // Every started group of 3 bytes becomes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    const size_t encoded = (serialised.size() + 2) / 3 * 4;
    Payload payload;
    // One byte more for the NUL the library writes after the text.
    payload.resize(head.size() + kData.size() + encoded + 1 + kEnd.size());
    char *at = payload.data();
    std::memcpy(at, head.data(), head.size());
    at += head.size();
    std::memcpy(at, kData.data(), kData.size());
    at += kData.size();
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(at), reinterpret_cast<const unsigned char *>(serialised.data()),
                    static_cast<int>(serialised.size()));
    at += encoded;
    // Must follow the encoding, because it overwrites the NUL left at this position. The spare
    // byte is then at the very end, where the resize removes it.
    std::memcpy(at, kEnd.data(), kEnd.size());
    payload.resize(payload.size() - 1);
    return payload;
}

Payload request(int64_t id, const zq_pb::ClipboardRequest &clip) {
    zq_pb::Message message;
    message.mutable_rpc_request()->mutable_request_header()->set_request_id(id);
    *message.mutable_rpc_request()->mutable_clip_request() = clip;
    return wrap(19, message);
}

Payload response(int64_t id, const zq_pb::ClipboardResponse &clip) {
    zq_pb::Message message;
    message.mutable_rpc_response()->mutable_response_header()->set_request_id(id);
    *message.mutable_rpc_response()->mutable_clip_response() = clip;
    return wrap(20, message);
}

Payload dataBlock(int64_t id, const std::string &key, int32_t blockId, std::string_view bytes) {
    zq_pb::Message message;
    message.mutable_rpc_request()->mutable_request_header()->set_request_id(id);
    auto *block = message.mutable_rpc_request()->mutable_clip_request()->mutable_data_block();
    block->set_block_key(key);
    block->set_block_id(blockId);
    block->set_data(bytes.data(), bytes.size());
    return wrap(19, message);
}

Outgoing Outgoing::blocks(std::shared_ptr<const std::string> bytes, std::string key, int64_t firstId,
                          size_t blockSize) {
    Outgoing run;
    // Rounded up, so 10 bytes in blocks of 4 make 3 blocks. A blockSize of 0 or empty bytes give a
    // run that is done from the start. The size is read here because the next line moves bytes
    // away.
    run.count_ = blockSize == 0 ? 0 : (bytes->size() + blockSize - 1) / blockSize;
    run.bytes_ = std::move(bytes);
    run.key_ = std::move(key);
    run.firstId_ = firstId;
    run.blockSize_ = blockSize;
    return run;
}

Payload Outgoing::take() {
    const size_t index = next_++;
    // Without shared bytes this is the single message, which is moved out and cannot be taken
    // twice.
    if (!bytes_) {
        return std::move(single_);
    }
    const std::string_view all(*bytes_);
    // Index 0 gives block id 1 and request id firstId_. substr shortens the last block: for 10
    // bytes in blocks of 4, index 2 yields the 2 bytes from offset 8.
    return dataBlock(firstId_ + static_cast<int64_t>(index), key_, static_cast<int32_t>(index + 1),
                     all.substr(index * blockSize_, blockSize_));
}

bool parse(const QJsonObject &command, zq_pb::Message *message) {
    const QByteArray bytes = QByteArray::fromBase64(command.value("data").toString().toLatin1());
    return message->ParseFromArray(bytes.constData(), bytes.size());
}

QString base64(const std::string &bytes) {
    return QString::fromLatin1(QByteArray::fromStdString(bytes).toBase64());
}

} // namespace clip_wire
