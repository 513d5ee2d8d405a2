#pragma once

// A peer's message that is nothing but one file block request, read where it
// lies. The generated parser would put the block's bytes (200 KB) into memory
// of its own, fresh for every block; here they are copied once, into memory
// the caller chooses (a buffer of an earlier block).
//
//   std::string buffer = spare();                      // memory of an earlier block
//   zq_pb::RpcRequest request;
//   if (file_transfer::readBlockRequest(bytes, std::move(buffer), request)) { ... }
//   else { /* parse the whole message */ }
//
// Only the layout the generated code writes is read: the message's one field
// its RPC request, the request's header (when present) followed by its file
// transfer request, that one's file block, and in the block its task id and
// block number (when present) followed by its bytes, every length filling its
// place exactly. Anything else (another field, another order, an unknown
// field, a part that does not parse) is left to the parse of the whole
// message, which reads it as it always did; what is read here is what that
// parse would give. Keys, lengths and values are read by that parse's own
// rules (zq_wire_reader.h), so bytes it refuses are refused here too.

#include <string>
#include <string_view>

namespace zq_pb {
class RpcRequest;
}

namespace file_transfer {

// True when `message` is one file block request laid out as above; `request`
// then holds it, its block's bytes in `buffer`'s memory. False leaves
// `request` unspecified.
bool readBlockRequest(std::string_view message, std::string buffer, zq_pb::RpcRequest &request);

} // namespace file_transfer
