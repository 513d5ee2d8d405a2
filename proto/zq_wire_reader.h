#pragma once

// Reading a message's wire bytes field by field where they lie, by the rules
// of the generated parser itself: the same reading of keys (at most five
// bytes, kept to 32 bits), lengths (at most five bytes, below 2 GiB, within
// the bytes left), values (at most ten bytes), unknown fields and groups, and
// the same nesting budget. A reader of a few fields that must not copy a large
// one (a tunnel frame's payload, a file block) reads them with it, and accepts
// exactly the bytes the generated parser accepts.
//
//   zq_proto::WireFields fields(bytes, zq_proto::kWireDepth);
//   while (!fields.atEnd()) {
//       uint32_t tag = 0;
//       if (!fields.readTag(tag)) return false;
//       if (tag == kPayloadTag) { std::string_view payload; if (!fields.readBytes(payload)) return false; }
//       else if (!fields.skipField(tag)) return false;
//   }
//   return fields.ok();
//
// A reader is used on one thread at a time; the bytes must outlive it and the
// views it gives.

#include <cstdint>
#include <string_view>

#include <google/protobuf/parse_context.h>

namespace google::protobuf {
class MessageLite;
}

namespace zq_proto {

// The nesting budget of a message parsed on its own (protobuf's default
// recursion limit). Each embedded message and each group takes one: the
// fields of a message embedded in a parsed message are read with one less.
inline constexpr int kWireDepth = 100;

// The fields of one message's bytes (not those of a message it embeds: read
// an embedded message's bytes with a reader of their own, one level deeper).
class WireFields {
public:
    WireFields(std::string_view bytes, int depth);
    WireFields(const WireFields &) = delete;
    WireFields &operator=(const WireFields &) = delete;

    // True when every field has been read, or after a failure.
    bool atEnd();
    // True unless a read failed or the last field ran past the end.
    bool ok() const { return ptr_ != nullptr; }

    // The next field's key. False when it is cut or longer than five bytes.
    bool readTag(uint32_t &tag);
    // A varint field's value (longer ones keep their low bits, as the generated code does).
    bool readVarint(uint64_t &value);
    // A length-delimited field's bytes, in place.
    bool readBytes(std::string_view &bytes);
    // Steps over a field this reader does not read, as the generated code
    // keeps an unknown field: groups are read to their matching end, within the
    // budget. False for what the generated code refuses: field number 0, a
    // key that ends a group or the message here, wire types 6 and 7, a cut field.
    bool skipField(uint32_t tag);

private:
    size_t offset() const;
    bool fail();

    std::string_view bytes_;
    const char *ptr_ = nullptr;
    google::protobuf::internal::ParseContext ctx_;
};

// Merges `bytes` into `message` with the generated parser as ParseFromArray
// does, with `depth` as the nesting budget left where the bytes lie.
bool mergeAtDepth(std::string_view bytes, google::protobuf::MessageLite &message, int depth);

} // namespace zq_proto
