// The file-list codec inflating and parsing list bytes from the peer.
#include <string>

#include "fuzz_support.h"
#include "rpc_file_transfer.pb.h"
#include "zq_list_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view packed = quillon::fuzz::asText(data, size);
    zq_pb::FileList files;
    zq_proto::decompressList(packed, &files);
    zq_pb::DirectoryData directory;
    zq_proto::decompressList(packed, &directory);
    // As the readers take a peer's list: bounded by what it costs.
    zq_proto::ListShape shape;
    zq_proto::decompressList(packed, &files, zq_proto::kMaxInflatedListBytes,
                             zq_proto::ListCost{zq_proto::kListEntryCost, zq_proto::kMaxListCost}, &shape);
    std::string raw;
    zq_proto::decompressBytes(packed, &raw, 1 << 20);
    return 0;
}
