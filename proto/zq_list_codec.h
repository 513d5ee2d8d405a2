#pragma once

// Packing of the file lists and folder listings that travel in the bytes fields
// of the file-transfer messages (list_data, dir_data): the serialized message
// as one zlib stream (RFC 1950, default level), with nothing added around it.
//
// The reader is strict on purpose. The bytes come from the peer, so inflation
// is capped, and bytes that do not inflate or parse are reported as an error
// instead of being read as an empty list: an empty list would look like a
// legitimate "nothing to transfer" and silently drop the peer's files.

#include <cstddef>
#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}

namespace zq_proto {

// What one list may cost its reader in memory: its inflated bytes, and its
// entries once parsed (ListCost below). Set from the largest honest folder: a
// project's dependency folder of four million files, whose paths of real
// length (63 bytes on average) take some 90 bytes an entry on the wire and
// 250 with what the reader holds for each.
inline constexpr std::size_t kMaxListCost = std::size_t{1} << 30;

// What a parsed entry of a list holds beside its bytes on the wire.
inline constexpr std::size_t kListEntryCost = 160;

// The most bytes one list may inflate to. The bytes count toward the list's
// cost, so no list that the memory bound takes is refused for its bytes: that
// bound does the refusing.
inline constexpr std::size_t kMaxInflatedListBytes = kMaxListCost;

// No bound on the entries: the inflated bytes alone bound the list.
inline constexpr std::size_t kUnboundedListEntries = static_cast<std::size_t>(-1);

enum class ListCodecStatus {
    Ok,
    SerializeFailed, // the message could not be serialized
    CompressFailed,  // zlib refused to compress
    InflateFailed,   // the bytes are not one complete zlib stream
    TooLarge,        // the inflated data exceeds the cap
    ParseFailed,     // the inflated data is not a valid message of the expected type
    TooManyEntries,  // the list holds more entries than the reader takes
    TooCostly,       // the parsed list would cost more memory than the reader gives it
    TextTooLong,     // an entry holds a text (a path) longer than the reader takes
};

// What a list costs its reader once parsed: its inflated bytes, and `entryCost`
// more for each entry (the parsed form of an entry holds far more than its few
// bytes on the wire). A reader that holds the bytes more than once (inflated
// and parsed at the same time, copied, written out) counts them `bytesTimes`
// times. A list past `maxCost` is refused before it is parsed, and so is one
// with a text in an entry (a length-delimited field of an entry, a path)
// longer than `maxTextBytes`.
struct ListCost {
    std::size_t entryCost = 0;
    std::size_t maxCost = static_cast<std::size_t>(-1);
    std::size_t bytesTimes = 1;
    std::size_t maxTextBytes = static_cast<std::size_t>(-1);
};

// A list as counted before it is parsed.
struct ListShape {
    std::size_t bytes = 0;       // inflated
    std::size_t entries = 0;     // top-level fields
    std::size_t longestText = 0; // the longest text in an entry, when the reader bounds them
};

// What `shape` costs by `cost`'s rule (the largest size_t when that overflows),
// and whether that is within `cost.maxCost` (never when it overflows).
std::size_t listCost(const ListShape &shape, const ListCost &cost);
bool withinListCost(const ListShape &shape, const ListCost &cost);

// A short English name of the status, for log lines.
const char *listCodecStatusName(ListCodecStatus status);

// Compresses raw bytes into one zlib stream. On failure `out` is left empty and
// `zlibCode` (when given) holds zlib's result code.
ListCodecStatus compressBytes(std::string_view raw, std::string *out, int *zlibCode = nullptr);

// Inflates one zlib stream. The whole input must be that stream: a truncated
// stream or bytes after its end are InflateFailed. More than `maxOutput` bytes
// of output is TooLarge; inflation stops there. On failure `out` is left empty
// and `zlibCode` (when given) holds zlib's result code (Z_DATA_ERROR, -3, for
// bytes that are not a zlib stream). Empty input inflates to empty output.
ListCodecStatus decompressBytes(std::string_view packed, std::string *out,
                                std::size_t maxOutput = kMaxInflatedListBytes, int *zlibCode = nullptr);

// Serializes `list` (a FileList or DirectoryData) and compresses it.
ListCodecStatus compressList(const google::protobuf::MessageLite &list, std::string *out);

// Inflates and parses `packed` into `list`, which is cleared first. Empty bytes
// are an empty list (absent and empty bytes fields are the same on the wire).
// On any failure `list` is left empty and the status says why. A list message
// has one repeated field, so its entries are its top-level fields: they are
// counted on the wire before anything is parsed, since a parsed entry costs
// far more memory than its few bytes on the wire; more than `maxEntries` is
// TooManyEntries.
ListCodecStatus decompressList(std::string_view packed, google::protobuf::MessageLite *list,
                               std::size_t maxOutput = kMaxInflatedListBytes,
                               std::size_t maxEntries = kUnboundedListEntries);

// The same, bounded by what the list costs instead of its entries alone: a
// list whose bytes and entries together cost more than `cost` allows is
// TooCostly, and so is one whose bytes alone inflate past it (then `shape`
// holds the bytes inflated when inflation stopped, more than the bound, and
// no entries); one with a text longer than `cost.maxTextBytes` is TextTooLong. `shape` (when given) receives what was
// counted, also on refusal, so that the refusal can name it; it stays empty when the bytes do not inflate.
ListCodecStatus decompressList(std::string_view packed, google::protobuf::MessageLite *list, std::size_t maxOutput,
                               const ListCost &cost, ListShape *shape = nullptr);

// Parses a list already inflated, bounded by what it costs as decompressList
// above bounds it (the bytes given are the inflated ones).
ListCodecStatus parseList(std::string_view raw, google::protobuf::MessageLite *list, const ListCost &cost,
                          ListShape *shape = nullptr);

} // namespace zq_proto
