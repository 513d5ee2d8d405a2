#include "zq_wire_reader.h"

#include <climits>

#include <google/protobuf/message_lite.h>

namespace zq_proto {

namespace {

using google::protobuf::internal::ParseContext;

google::protobuf::StringPiece pieceOf(std::string_view bytes) {
    // Above INT_MAX the parser refuses the bytes; an empty piece is refused below.
    return bytes.size() > static_cast<size_t>(INT_MAX) ? google::protobuf::StringPiece()
                                                       : google::protobuf::StringPiece(bytes.data(), bytes.size());
}

// Steps over unknown fields as the generated code's unknown-field parser does
// when it keeps nothing: the same key, length and group rules, no copy.
struct Skipper {
    void AddVarint(uint32_t, uint64_t) {}
    void AddFixed64(uint32_t, uint64_t) {}
    void AddFixed32(uint32_t, uint32_t) {}
    const char *ParseLengthDelimited(uint32_t, const char *ptr, ParseContext *ctx) {
        const int size = static_cast<int>(google::protobuf::internal::ReadSize(&ptr));
        return ptr == nullptr ? nullptr : ctx->Skip(ptr, size);
    }
    const char *ParseGroup(uint32_t number, const char *ptr, ParseContext *ctx) {
        return ctx->ParseGroup(this, ptr, number * 8 + 3);
    }
    const char *_InternalParse(const char *ptr, ParseContext *ctx) {
        return google::protobuf::internal::WireFormatParser(*this, ptr, ctx);
    }
};

} // namespace

WireFields::WireFields(std::string_view bytes, int depth) : bytes_(bytes), ctx_(depth, false, &ptr_, pieceOf(bytes)) {
    if (bytes.size() > static_cast<size_t>(INT_MAX)) {
        ptr_ = nullptr;
    }
}

bool WireFields::atEnd() {
    return ptr_ == nullptr || ctx_.Done(&ptr_);
}

// With no limit pushed, the bytes up to the limit are those up to the end,
// wherever the parser's pointer lies (the last bytes are read from a copy).
size_t WireFields::offset() const {
    return bytes_.size() - static_cast<size_t>(ctx_.BytesUntilLimit(ptr_));
}

bool WireFields::fail() {
    ptr_ = nullptr;
    return false;
}

// Keys and values are read up to ten bytes ahead, which the parser keeps
// readable; one that ran past the end was cut.
bool WireFields::readTag(uint32_t &tag) {
    ptr_ = ptr_ ? google::protobuf::internal::ReadTag(ptr_, &tag) : nullptr;
    return ptr_ != nullptr && ctx_.BytesUntilLimit(ptr_) >= 0 ? true : fail();
}

bool WireFields::readVarint(uint64_t &value) {
    ptr_ = ptr_ ? google::protobuf::internal::VarintParse(ptr_, &value) : nullptr;
    return ptr_ != nullptr && ctx_.BytesUntilLimit(ptr_) >= 0 ? true : fail();
}

bool WireFields::readBytes(std::string_view &bytes) {
    if (ptr_ == nullptr) {
        return false;
    }
    const int size = static_cast<int>(google::protobuf::internal::ReadSize(&ptr_));
    if (ptr_ == nullptr || ctx_.BytesUntilLimit(ptr_) < size) {
        return fail();
    }
    const size_t at = offset();
    ptr_ = ctx_.Skip(ptr_, size);
    if (ptr_ == nullptr) {
        return false;
    }
    bytes = bytes_.substr(at, static_cast<size_t>(size));
    return true;
}

bool WireFields::skipField(uint32_t tag) {
    if (ptr_ == nullptr || tag == 0 || (tag & 7) == 4) {
        // The generated code ends the message at such a key, and a message
        // read on its own that ends before its bytes do is refused.
        return fail();
    }
    Skipper skipper;
    ptr_ = google::protobuf::internal::FieldParser(tag, skipper, ptr_, &ctx_);
    return ptr_ != nullptr;
}

bool mergeAtDepth(std::string_view bytes, google::protobuf::MessageLite &message, int depth) {
    if (bytes.size() > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    const char *ptr = nullptr;
    ParseContext ctx(depth, false, &ptr, pieceOf(bytes));
    ptr = message._InternalParse(ptr, &ctx);
    return ptr != nullptr && ctx.EndedAtLimit();
}

} // namespace zq_proto
