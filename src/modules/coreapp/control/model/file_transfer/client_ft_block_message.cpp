#include "modules/coreapp/control/model/file_transfer/client_ft_block_message.h"

#include <climits>
#include <cstdint>
#include <optional>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "main.pb.h"

namespace file_transfer {

namespace {

using google::protobuf::internal::WireFormatLite;

// Reads fields of one message's bytes in order.
class Fields {
public:
    explicit Fields(std::string_view bytes)
        : bytes_(bytes), in_(reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<int>(bytes.size())) {}

    // The next field's key when it is `number` of `type`; nothing is read otherwise.
    bool next(int number, WireFormatLite::WireType type) {
        if (!peeked_) {
            // Keys and lengths in full: a 32-bit read would drop high bits.
            peeked_ = in_.ReadVarint64(&key_) ? std::optional<uint64_t>(key_) : std::optional<uint64_t>(UINT64_MAX);
        }
        if (*peeked_ != WireFormatLite::MakeTag(number, type)) {
            return false;
        }
        peeked_.reset();
        return true;
    }
    // A length-delimited field's bytes; with `last`, they must end the message.
    std::optional<std::string_view> bytes(bool last) {
        uint64_t length = 0;
        if (!in_.ReadVarint64(&length)) {
            return std::nullopt;
        }
        const auto at = static_cast<size_t>(in_.CurrentPosition());
        const size_t left = bytes_.size() - at;
        if (length > left || (last && length != left) || !in_.Skip(static_cast<int>(length))) {
            return std::nullopt;
        }
        return bytes_.substr(at, static_cast<size_t>(length));
    }
    // An int32 as the generated code reads it: a varint cut to its low 32 bits.
    std::optional<int32_t> int32() {
        uint32_t value = 0;
        if (!in_.ReadVarint32(&value)) {
            return std::nullopt;
        }
        return static_cast<int32_t>(value);
    }

private:
    std::string_view bytes_;
    google::protobuf::io::CodedInputStream in_;
    uint64_t key_ = 0;
    std::optional<uint64_t> peeked_;
};

constexpr auto kLength = WireFormatLite::WIRETYPE_LENGTH_DELIMITED;

} // namespace

bool readBlockRequest(std::string_view message, std::string buffer, zq_pb::RpcRequest &request) {
    if (message.size() > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    Fields outer(message);
    std::optional<std::string_view> rpc;
    if (!outer.next(zq_pb::Message::kRpcRequestFieldNumber, kLength) || !(rpc = outer.bytes(true))) {
        return false;
    }
    Fields rpcFields(*rpc);
    std::optional<std::string_view> header;
    if (rpcFields.next(zq_pb::RpcRequest::kRequestHeaderFieldNumber, kLength) && !(header = rpcFields.bytes(false))) {
        return false;
    }
    std::optional<std::string_view> ftp;
    if (!rpcFields.next(zq_pb::RpcRequest::kFileTransferFtpRequestFieldNumber, kLength) ||
        !(ftp = rpcFields.bytes(true))) {
        return false;
    }
    Fields ftpFields(*ftp);
    std::optional<std::string_view> block;
    if (!ftpFields.next(zq_pb::FileTransferFtpRequest::kFileBlockFieldNumber, kLength) ||
        !(block = ftpFields.bytes(true))) {
        return false;
    }
    Fields blockFields(*block);
    std::optional<std::string_view> id;
    if (blockFields.next(zq_pb::FileTransferBlock::kIdFieldNumber, kLength) && !(id = blockFields.bytes(false))) {
        return false;
    }
    std::optional<int32_t> blockId = 0;
    if (blockFields.next(zq_pb::FileTransferBlock::kBlockIdFieldNumber, WireFormatLite::WIRETYPE_VARINT) &&
        !(blockId = blockFields.int32())) {
        return false;
    }
    std::optional<std::string_view> data;
    if (!blockFields.next(zq_pb::FileTransferBlock::kDataFieldNumber, kLength) || !(data = blockFields.bytes(true))) {
        return false;
    }
    request.Clear();
    if (header && !request.mutable_request_header()->ParseFromArray(header->data(), static_cast<int>(header->size()))) {
        return false;
    }
    zq_pb::FileTransferBlock *out = request.mutable_file_transfer_ftp_request()->mutable_file_block();
    if (id && !out->mutable_id()->ParseFromArray(id->data(), static_cast<int>(id->size()))) {
        return false;
    }
    out->set_block_id(*blockId);
    buffer.assign(data->data(), data->size());
    out->set_data(std::move(buffer));
    return true;
}

} // namespace file_transfer
