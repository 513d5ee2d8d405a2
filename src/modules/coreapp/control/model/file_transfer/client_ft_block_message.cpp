#include "modules/coreapp/control/model/file_transfer/client_ft_block_message.h"

#include <cstdint>
#include <optional>

#include <google/protobuf/wire_format_lite.h>

#include "main.pb.h"
#include "zq_wire_reader.h"

namespace file_transfer {

namespace {

using google::protobuf::internal::WireFormatLite;

constexpr auto kLength = WireFormatLite::WIRETYPE_LENGTH_DELIMITED;

// The fields of one message's bytes in order, keys and lengths read as the
// generated parser reads them (zq_wire_reader.h): a key it would refuse fails
// the reading instead of passing for another.
class Fields {
public:
    Fields(std::string_view bytes, int depth) : fields_(bytes, depth), depth_(depth) {}

    // The nesting budget inside a message embedded here.
    int innerDepth() const { return depth_ - 1; }

    // The next field's key when it is `number` of `type`; nothing is read otherwise.
    bool next(int number, WireFormatLite::WireType type) {
        if (!peeked_) {
            uint32_t tag = 0;
            // No key (the end, or one that cannot be read) matches no field.
            peeked_ =
                !fields_.atEnd() && fields_.readTag(tag) ? std::optional<uint32_t>(tag) : std::optional<uint32_t>(0);
        }
        if (*peeked_ != WireFormatLite::MakeTag(number, type)) {
            return false;
        }
        peeked_.reset();
        return true;
    }
    // A length-delimited field's bytes; with `last`, they must end the message.
    std::optional<std::string_view> bytes(bool last) {
        std::string_view out;
        if (!fields_.readBytes(out) || (last && !(fields_.atEnd() && fields_.ok()))) {
            return std::nullopt;
        }
        return out;
    }
    // An int32 as the generated code reads it: a varint cut to its low 32 bits.
    std::optional<int32_t> int32() {
        uint64_t value = 0;
        if (!fields_.readVarint(value)) {
            return std::nullopt;
        }
        return static_cast<int32_t>(value);
    }

private:
    zq_proto::WireFields fields_;
    int depth_;
    std::optional<uint32_t> peeked_;
};

} // namespace

bool readBlockRequest(std::string_view message, std::string buffer, zq_pb::RpcRequest &request) {
    Fields outer(message, zq_proto::kWireDepth);
    std::optional<std::string_view> rpc;
    if (!outer.next(zq_pb::Message::kRpcRequestFieldNumber, kLength) || !(rpc = outer.bytes(true))) {
        return false;
    }
    Fields rpcFields(*rpc, outer.innerDepth());
    std::optional<std::string_view> header;
    if (rpcFields.next(zq_pb::RpcRequest::kRequestHeaderFieldNumber, kLength) && !(header = rpcFields.bytes(false))) {
        return false;
    }
    std::optional<std::string_view> ftp;
    if (!rpcFields.next(zq_pb::RpcRequest::kFileTransferFtpRequestFieldNumber, kLength) ||
        !(ftp = rpcFields.bytes(true))) {
        return false;
    }
    Fields ftpFields(*ftp, rpcFields.innerDepth());
    std::optional<std::string_view> block;
    if (!ftpFields.next(zq_pb::FileTransferFtpRequest::kFileBlockFieldNumber, kLength) ||
        !(block = ftpFields.bytes(true))) {
        return false;
    }
    Fields blockFields(*block, ftpFields.innerDepth());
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
    // The small parts go to the generated parser, with the nesting budget left where they lie.
    if (header && !zq_proto::mergeAtDepth(*header, *request.mutable_request_header(), rpcFields.innerDepth())) {
        return false;
    }
    zq_pb::FileTransferBlock *out = request.mutable_file_transfer_ftp_request()->mutable_file_block();
    if (id && !zq_proto::mergeAtDepth(*id, *out->mutable_id(), blockFields.innerDepth())) {
        return false;
    }
    out->set_block_id(*blockId);
    buffer.assign(data->data(), data->size());
    out->set_data(std::move(buffer));
    return true;
}

} // namespace file_transfer
