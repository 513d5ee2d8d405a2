/*
 * Turns a protobuf message into one zlib stream and back. Writing serializes and then compresses;
 * reading inflates chunk by chunk under a byte cap, measures the raw wire fields without building
 * any objects, and parses only what passes the caller's limits. The two decompressList overloads
 * part after inflation: one checks a plain entry count, the other goes through parseList, which
 * weighs bytes and entries together. The functions share no state, and outputs are cleared on
 * entry so that an early return leaves no earlier result behind.
 */
#include "zq_list_codec.h"

#include "zq_wire_reader.h"

#include <google/protobuf/message_lite.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace zq_proto {

const char *listCodecStatusName(ListCodecStatus status) {
    switch (status) {
    case ListCodecStatus::Ok:
        return "ok";
    case ListCodecStatus::SerializeFailed:
        return "serialize failed";
    case ListCodecStatus::CompressFailed:
        return "compress failed";
    case ListCodecStatus::InflateFailed:
        return "inflate failed";
    case ListCodecStatus::TooLarge:
        return "inflated list too large";
    case ListCodecStatus::ParseFailed:
        return "parse failed";
    case ListCodecStatus::TooManyEntries:
        return "too many list entries";
    case ListCodecStatus::TooCostly:
        return "list too costly to hold";
    case ListCodecStatus::TextTooLong:
        return "a text of an entry too long";
    }
    // Reached only by a value that is none of the enumerators. Without a default label, a compiler
    // can warn when a new status has no case.
    return "unknown";
}

ListCodecStatus compressBytes(std::string_view raw, std::string *out, int *zlibCode) {
    out->clear();
    // compressBound gives the worst-case size, so a single compress2 call has room enough.
    // packedLen goes in as the capacity and comes back as the length used, to which the string is
    // cut below.
    uLongf packedLen = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedLen, '\0');
    const int rc =
        compress2(reinterpret_cast<Bytef *>(packed.data()), &packedLen, reinterpret_cast<const Bytef *>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
    if (zlibCode)
        *zlibCode = rc;
    if (rc != Z_OK)
        return ListCodecStatus::CompressFailed;
    packed.resize(packedLen);
    *out = std::move(packed);
    return ListCodecStatus::Ok;
}

namespace {

// Ends the inflate stream on every path out of decompressBytes.
struct InflateStream {
    // Zeroed because inflateInit reads the allocator and input fields; null allocators select
    // zlib's own.
    z_stream zs{};
    bool open = false;
    ~InflateStream() {
        if (open)
            inflateEnd(&zs);
    }
};

} // namespace

ListCodecStatus decompressBytes(std::string_view packed, std::string *out, std::size_t maxOutput, int *zlibCode) {
    out->clear();
    if (zlibCode)
        *zlibCode = Z_OK;
    // An empty input holds no stream header and would fail in inflate, so it is answered before
    // zlib is involved.
    if (packed.empty())
        return ListCodecStatus::Ok;

    // Common exit for failures: drops the partial output and asks for its memory back, since it
    // may already be large.
    auto fail = [&](ListCodecStatus status, int rc) {
        out->clear();
        out->shrink_to_fit();
        if (zlibCode)
            *zlibCode = rc;
        return status;
    };

    InflateStream stream;
    int rc = inflateInit(&stream.zs);
    if (rc != Z_OK)
        return fail(ListCodecStatus::InflateFailed, rc);
    // Set only after inflateInit succeeded, so the destructor ends only a stream that was really
    // set up.
    stream.open = true;

    // zlib counts input in 32-bit units; feed a larger input in slices.
    constexpr std::size_t kMaxSlice = std::numeric_limits<uInt>::max();
    std::size_t consumed = 0;
    std::array<unsigned char, 64 * 1024> chunk;
    for (;;) {
        // Refills only once zlib has used up the previous slice; replacing next_in earlier would
        // lose unread input.
        if (stream.zs.avail_in == 0 && consumed < packed.size()) {
            const std::size_t slice = std::min(packed.size() - consumed, kMaxSlice);
            stream.zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data() + consumed));
            stream.zs.avail_in = static_cast<uInt>(slice);
            consumed += slice;
        }
        stream.zs.next_out = chunk.data();
        stream.zs.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&stream.zs, Z_NO_FLUSH);
        const std::size_t produced = chunk.size() - stream.zs.avail_out;
        // Tested before appending, so out never exceeds maxOutput and the subtraction cannot wrap.
        // With a cap of 100000, a first full chunk of 65536 leaves 34464; a second chunk of 34465
        // is refused. The reported code is inflate's last one, which can be Z_OK.
        if (produced > maxOutput - out->size())
            return fail(ListCodecStatus::TooLarge, rc);
        out->append(reinterpret_cast<const char *>(chunk.data()), produced);

        if (rc == Z_STREAM_END) {
            // The stream is the whole field; anything after it means the bytes
            // are not what the writer produced.
            if (stream.zs.avail_in != 0 || consumed < packed.size())
                return fail(ListCodecStatus::InflateFailed, Z_DATA_ERROR);
            return ListCodecStatus::Ok;
        }
        if (rc == Z_BUF_ERROR && stream.zs.avail_in == 0 && consumed == packed.size())
            return fail(ListCodecStatus::InflateFailed, Z_DATA_ERROR); // truncated stream
        // Z_BUF_ERROR only means no progress in this round, so the loop goes on. Z_NEED_DICT is a
        // positive code, not an error to zlib, but no preset dictionary is supplied here, so it is
        // reported as bad data.
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            return fail(ListCodecStatus::InflateFailed, rc == Z_NEED_DICT ? Z_DATA_ERROR : rc);
    }
}

ListCodecStatus compressList(const google::protobuf::MessageLite &list, std::string *out) {
    out->clear();
    std::string raw;
    if (!list.SerializeToString(&raw))
        return ListCodecStatus::SerializeFailed;
    return compressBytes(raw, out);
}

namespace {

// The top-level fields of `raw`, counted up to `stopAfter` + 1. Bytes the
// reader cannot step over end the count: they are left to the parser, which
// refuses them.
std::size_t countEntries(std::string_view raw, std::size_t stopAfter) {
    WireFields fields(raw, kWireDepth);
    std::size_t count = 0;
    // One past the bound is enough to prove an excess: with a bound of 3, a list of 10 fields
    // stops at 4. parseList passes the byte count as the bound, which the count cannot exceed
    // because a field takes at least one byte.
    while (count <= stopAfter && !fields.atEnd()) {
        uint32_t tag = 0;
        if (!fields.readTag(tag) || !fields.skipField(tag))
            break;
        ++count;
    }
    return count;
}

constexpr uint32_t kLengthDelimited = 2;

// Gives `take` each length-delimited field of `bytes`, read with `depth` as
// the nesting budget, and steps over the others. What does not read as fields
// is left to the parser.
template <typename Take> void eachLengthDelimited(std::string_view bytes, int depth, Take take) {
    WireFields fields(bytes, depth);
    while (!fields.atEnd()) {
        uint32_t tag = 0;
        std::string_view field;
        if (!fields.readTag(tag))
            return;
        // The low three bits of a tag are its wire type, the rest the field number: tag 10 is
        // field 1 with type 2.
        if ((tag & 7) != kLengthDelimited) {
            if (!fields.skipField(tag))
                return;
            continue;
        }
        if (!fields.readBytes(field))
            return;
        take(field);
    }
}

// The longest length-delimited field inside the entries of `raw` (each entry
// an embedded message).
std::size_t longestText(std::string_view raw) {
    std::size_t longest = 0;
    eachLengthDelimited(raw, kWireDepth, [&longest](std::string_view entry) {
        // One level of the nesting budget is already spent on the entry itself. A nested message
        // or bytes field counts by its whole length too, as the wire does not tell it from a
        // string.
        eachLengthDelimited(entry, kWireDepth - 1,
                            [&longest](std::string_view text) { longest = std::max(longest, text.size()); });
    });
    return longest;
}

} // namespace

std::size_t listCost(const ListShape &shape, const ListCost &cost) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // Multiplies, saturating at the maximum. The test divides instead, as an overflowed product
    // could look small; zero is handled first to avoid dividing by it.
    const auto times = [](std::size_t a, std::size_t b) { return b == 0 || a <= kMax / b ? a * b : kMax; };
    const std::size_t bytes = times(shape.bytes, cost.bytesTimes);
    const std::size_t entries = times(shape.entries, cost.entryCost);
    return bytes <= kMax - entries ? bytes + entries : kMax;
}

bool withinListCost(const ListShape &shape, const ListCost &cost) {
    // Works by division so that nothing overflows, and guarantees that the product below is at
    // most maxCost. With maxCost 1000, bytesTimes 2 and entryCost 160, 300 bytes cost 600; the
    // remaining 400 admit 2 entries, and a third is refused.
    if (cost.bytesTimes != 0 && shape.bytes > cost.maxCost / cost.bytesTimes)
        return false;
    const std::size_t bytes = shape.bytes * cost.bytesTimes;
    return cost.entryCost == 0 || shape.entries <= (cost.maxCost - bytes) / cost.entryCost;
}

namespace {

ListCodecStatus parseWhole(std::string_view raw, google::protobuf::MessageLite *list) {
    if (!list->ParseFromArray(raw.data(), static_cast<int>(raw.size()))) {
        // A failed parse can leave the fields read so far in the message.
        list->Clear();
        return ListCodecStatus::ParseFailed;
    }
    return ListCodecStatus::Ok;
}

} // namespace

ListCodecStatus decompressList(std::string_view packed, google::protobuf::MessageLite *list, std::size_t maxOutput,
                               std::size_t maxEntries) {
    list->Clear();
    std::string raw;
    const ListCodecStatus status = decompressBytes(packed, &raw, maxOutput);
    if (status != ListCodecStatus::Ok)
        return status;
    // The unbounded case skips the counting pass altogether.
    if (maxEntries != kUnboundedListEntries && countEntries(raw, maxEntries) > maxEntries)
        return ListCodecStatus::TooManyEntries;
    return parseWhole(raw, list);
}

ListCodecStatus decompressList(std::string_view packed, google::protobuf::MessageLite *list, std::size_t maxOutput,
                               const ListCost &cost, ListShape *shape) {
    list->Clear();
    if (shape)
        *shape = ListShape{};
    std::string raw;
    // Bytes past what the list may cost are refused for that cost, whatever
    // the caller's cap on bytes: inflation stops one byte past it.
    const std::size_t mostBytes = cost.maxCost / std::max<std::size_t>(cost.bytesTimes, 1);
    // True when the cost limit is at least as tight as maxOutput; the second test keeps the + 1
    // below from wrapping. With maxCost 1000 and bytesTimes 3, mostBytes is 333 and a roomy
    // maxOutput gives a cap of 334. Exactly 334 bytes still inflate and are refused by parseList
    // with their entries counted; more stop inflation and are refused here.
    const bool costBoundsBytes = mostBytes <= maxOutput && mostBytes < SIZE_MAX;
    const std::size_t cap = costBoundsBytes ? std::min(maxOutput, mostBytes + 1) : maxOutput;
    const ListCodecStatus status = decompressBytes(packed, &raw, cap);
    if (status == ListCodecStatus::TooLarge && costBoundsBytes) {
        if (shape)
            *shape = ListShape{mostBytes + 1, 0, 0};
        return ListCodecStatus::TooCostly;
    }
    if (status != ListCodecStatus::Ok)
        return status;
    return parseList(raw, list, cost, shape);
}

ListCodecStatus parseList(std::string_view raw, google::protobuf::MessageLite *list, const ListCost &cost,
                          ListShape *shape) {
    list->Clear();
    if (shape)
        *shape = ListShape{};
    // The whole count, also past the bound, for the refusal to name it: one
    // pass over bytes already inflated.
    ListShape counted{raw.size(), countEntries(raw, raw.size()), 0};
    // Finding the longest text takes another pass over the bytes, made only when a limit is set;
    // otherwise longestText stays 0.
    const bool textsBounded = cost.maxTextBytes != std::numeric_limits<std::size_t>::max();
    if (textsBounded)
        counted.longestText = longestText(raw);
    if (shape)
        *shape = counted;
    // Cost is tested before text length, so a list that breaks both limits is reported as
    // TooCostly.
    if (!withinListCost(counted, cost))
        return ListCodecStatus::TooCostly;
    if (textsBounded && counted.longestText > cost.maxTextBytes)
        return ListCodecStatus::TextTooLong;
    return parseWhole(raw, list);
}

} // namespace zq_proto
