// The zlib packing of file lists and folder listings. Bytes come from the peer,
// so what matters is: interoperable output (plain RFC 1950 stream, readable by
// zlib's one-shot uncompress as the peer uses it), and a reader that reports
// broken or oversized input instead of handing back an empty list.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "rpc_file_transfer.pb.h"
#include "zq_list_codec.h"

namespace {

using zq_proto::compressBytes;
using zq_proto::compressList;
using zq_proto::decompressBytes;
using zq_proto::decompressList;
using zq_proto::ListCodecStatus;

// The zlib stream of `count` zero bytes, deflated from one small buffer so that
// a packet of tens of MiB costs no buffer of that size on the writing side.
std::string packedZeros(size_t count) {
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, Z_BEST_SPEED), Z_OK);
    const std::string zeros(1024 * 1024, '\0');
    std::string packed;
    char out[64 * 1024];
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        const size_t slice = std::min(count, zeros.size());
        count -= slice;
        flush = count == 0 ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
        zs.avail_in = static_cast<uInt>(slice);
        do {
            zs.next_out = reinterpret_cast<Bytef *>(out);
            zs.avail_out = sizeof out;
            deflate(&zs, flush);
            packed.append(out, sizeof out - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return packed;
}

zq_pb::FileList sampleList(int count) {
    zq_pb::FileList list;
    for (int i = 0; i < count; ++i) {
        auto *f = list.add_files();
        f->set_rel_path("folder\\sub\\file_" + std::to_string(i) + ".bin");
        f->set_size(4096u * i);
        f->set_modified_time(13300000000ull + i);
    }
    return list;
}

TEST(ListCodec, FileListAndDirectoryDataRoundTrip) {
    const zq_pb::FileList list = sampleList(500);
    std::string packed;
    ASSERT_EQ(compressList(list, &packed), ListCodecStatus::Ok);
    EXPECT_LT(packed.size(), list.ByteSizeLong());
    zq_pb::FileList back;
    ASSERT_EQ(decompressList(packed, &back), ListCodecStatus::Ok);
    EXPECT_EQ(back.SerializeAsString(), list.SerializeAsString());

    zq_pb::DirectoryData dir;
    auto *e = dir.add_entries();
    e->set_entry_type(zq_pb::FT_File);
    e->set_name("a.txt");
    e->set_size(5);
    ASSERT_EQ(compressList(dir, &packed), ListCodecStatus::Ok);
    zq_pb::DirectoryData dirBack;
    ASSERT_EQ(decompressList(packed, &dirBack), ListCodecStatus::Ok);
    ASSERT_EQ(dirBack.entries_size(), 1);
    EXPECT_EQ(dirBack.entries(0).name(), "a.txt");
}

TEST(ListCodec, OutputIsAPlainZlibStreamThePeerCanUncompress) {
    const zq_pb::FileList list = sampleList(20);
    std::string packed;
    ASSERT_EQ(compressList(list, &packed), ListCodecStatus::Ok);
    ASSERT_GE(packed.size(), 2u);
    // RFC 1950 header of the default level, and no prefix of our own.
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x9c);

    std::string raw(list.ByteSizeLong(), '\0');
    uLongf rawLen = raw.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(raw.data()), &rawLen, reinterpret_cast<const Bytef *>(packed.data()),
                         packed.size()),
              Z_OK);
    raw.resize(rawLen);
    EXPECT_EQ(raw, list.SerializeAsString());
}

TEST(ListCodec, ReadsWhatThePeersCompressWrites) {
    const std::string raw = sampleList(3).SerializeAsString();
    std::string packed(compressBound(raw.size()), '\0');
    uLongf packedLen = packed.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef *>(packed.data()), &packedLen,
                       reinterpret_cast<const Bytef *>(raw.data()), raw.size()),
              Z_OK);
    packed.resize(packedLen);
    zq_pb::FileList list;
    ASSERT_EQ(decompressList(packed, &list), ListCodecStatus::Ok);
    EXPECT_EQ(list.files_size(), 3);
}

TEST(ListCodec, EmptyBytesAreAnEmptyList) {
    zq_pb::FileList list = sampleList(2);
    EXPECT_EQ(decompressList("", &list), ListCodecStatus::Ok);
    EXPECT_EQ(list.files_size(), 0);

    // An empty list packs to a real stream (not to nothing) and reads back empty.
    std::string packed;
    ASSERT_EQ(compressList(zq_pb::FileList(), &packed), ListCodecStatus::Ok);
    EXPECT_FALSE(packed.empty());
    list = sampleList(2);
    EXPECT_EQ(decompressList(packed, &list), ListCodecStatus::Ok);
    EXPECT_EQ(list.files_size(), 0);
}

TEST(ListCodec, BrokenInputIsAnErrorNotAnEmptyList) {
    std::string good;
    ASSERT_EQ(compressList(sampleList(50), &good), ListCodecStatus::Ok);
    std::string badChecksum = good;
    badChecksum.back() = static_cast<char>(badChecksum.back() ^ 0x01);
    std::string notProtobuf;
    ASSERT_EQ(compressBytes("\xff\xff\xff", &notProtobuf), ListCodecStatus::Ok);

    struct Case {
        const char *name;
        std::string bytes;
        ListCodecStatus expected;
    };
    const Case cases[] = {
        {"not zlib at all", "this is not a zlib stream", ListCodecStatus::InflateFailed},
        {"truncated stream", good.substr(0, good.size() / 2), ListCodecStatus::InflateFailed},
        {"checksum mismatch", badChecksum, ListCodecStatus::InflateFailed},
        {"bytes after the stream", good + "junk", ListCodecStatus::InflateFailed},
        {"gzip wrapper instead of zlib", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10),
         ListCodecStatus::InflateFailed},
        {"inflates but is no list", notProtobuf, ListCodecStatus::ParseFailed},
    };
    for (const Case &c : cases) {
        zq_pb::FileList list = sampleList(2); // stale content must not survive
        EXPECT_EQ(decompressList(c.bytes, &list), c.expected) << c.name;
        EXPECT_EQ(list.files_size(), 0) << c.name;
    }

    int code = 0;
    std::string out = "stale";
    EXPECT_EQ(decompressBytes("this is not a zlib stream", &out, zq_proto::kMaxInflatedListBytes, &code),
              ListCodecStatus::InflateFailed);
    EXPECT_EQ(code, Z_DATA_ERROR);
    EXPECT_TRUE(out.empty());
}

TEST(ListCodec, InflationIsCapped) {
    const std::string raw(1000, 'x');
    std::string packed;
    ASSERT_EQ(compressBytes(raw, &packed), ListCodecStatus::Ok);

    std::string out;
    EXPECT_EQ(decompressBytes(packed, &out, 1000), ListCodecStatus::Ok);
    EXPECT_EQ(out, raw);
    EXPECT_EQ(decompressBytes(packed, &out, 999), ListCodecStatus::TooLarge);
    EXPECT_TRUE(out.empty());
}

// The paths of a project's dependency folder, 63 bytes on average.
zq_pb::FileList dependencyFolder(int files) {
    zq_pb::FileList list;
    static const char *const kinds[] = {"lib", "dist\\esm", "src\\internal", "build\\cjs\\helpers"};
    for (int i = 0; i < files; ++i) {
        char name[160];
        std::snprintf(name, sizeof name, "node_modules\\@scope-%02d\\package-%04d\\%s\\module-%06d.%s", i % 97, i / 250,
                      kinds[i % 4], i, i % 3 == 0 ? "d.ts" : "js");
        zq_pb::FileInfo *info = list.add_files();
        info->set_rel_path(name);
        info->set_size(static_cast<uint64_t>(i) * 37 % 100000);
        info->set_modified_time(133500000000000000ull + static_cast<uint64_t>(i));
    }
    return list;
}

// The largest honest list passes what a list may cost; what refuses a list is
// the memory it would take, not its bytes.
TEST(ListCodec, AMillionEntriesOfRealPathLengthsAreTakenWithinWhatAListMayCost) {
    const zq_proto::ListCost cost{zq_proto::kListEntryCost, zq_proto::kMaxListCost};
    std::string packed;
    {
        const zq_pb::FileList folder = dependencyFolder(1000000);
        ASSERT_EQ(compressList(folder, &packed), ListCodecStatus::Ok);
    }
    zq_pb::FileList list;
    zq_proto::ListShape shape;
    ASSERT_EQ(decompressList(packed, &list, zq_proto::kMaxInflatedListBytes, cost, &shape), ListCodecStatus::Ok);
    EXPECT_EQ(list.files_size(), 1000000);
    EXPECT_EQ(shape.entries, 1000000u);
    EXPECT_GT(shape.bytes, 80u * 1000000u) << "real path lengths, past the former 64 MiB";
    EXPECT_EQ(list.files(999999).rel_path().substr(0, 13), "node_modules\\");
    // Four times as many still fit what one list may cost.
    EXPECT_LE(4 * (shape.bytes + shape.entries * zq_proto::kListEntryCost), zq_proto::kMaxListCost);
}

// A reader that holds a list's bytes more than once counts them as often,
// and one that bounds the texts of its entries (paths) refuses a list with a
// longer one before parsing it; each rule decides alone, and together the
// cost is checked first.
TEST(ListCodec, ByteCopiesAndTextLengthsAreBoundedAsTheReaderSays) {
    const auto listOf = [](std::vector<std::size_t> pathBytes) {
        zq_pb::FileList list;
        for (std::size_t bytes : pathBytes) {
            zq_pb::FileInfo *info = list.add_files();
            info->set_rel_path(std::string(bytes, 'p'));
            info->set_size(bytes);
        }
        std::string packed;
        EXPECT_EQ(compressList(list, &packed), ListCodecStatus::Ok);
        return packed;
    };
    const std::string paths = listOf({10, 4095, 200});
    zq_proto::ListShape shape;
    zq_pb::FileList list;
    ASSERT_EQ(decompressList(paths, &list, zq_proto::kMaxInflatedListBytes, zq_proto::ListCost{}, &shape),
              ListCodecStatus::Ok);
    const std::size_t bytes = shape.bytes;
    const struct {
        const char *name;
        std::string packed;
        zq_proto::ListCost cost;
        ListCodecStatus expected;
        std::size_t longest; // as counted, when texts are bounded
    } cases[] = {
        {"bytes once, within", paths, {10, bytes + 30}, ListCodecStatus::Ok, 0},
        {"bytes four times, past", paths, {10, bytes + 30, 4}, ListCodecStatus::TooCostly, 0},
        {"bytes four times, within", paths, {10, 4 * bytes + 30, 4}, ListCodecStatus::Ok, 0},
        {"texts up to the bound", paths, {0, SIZE_MAX, 1, 4095}, ListCodecStatus::Ok, 4095},
        {"a text past the bound", listOf({10, 4096}), {0, SIZE_MAX, 1, 4095}, ListCodecStatus::TextTooLong, 4096},
        {"a costly list with a long text: its cost refuses it",
         listOf({4096}),
         {5000, 5000, 1, 4095},
         ListCodecStatus::TooCostly,
         4096},
        {"bytes inflating past the cost over their copies",
         packedZeros(1000),
         {0, 1000, 4},
         ListCodecStatus::TooCostly,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decompressList(c.packed, &list, zq_proto::kMaxInflatedListBytes, c.cost, &shape), c.expected);
        EXPECT_EQ(shape.longestText, c.longest);
        if (c.expected != ListCodecStatus::Ok) {
            EXPECT_EQ(list.files_size(), 0);
        }
    }
    EXPECT_EQ(zq_proto::listCost({100, 3, 0}, {7, SIZE_MAX, 4}), 421u);
    EXPECT_EQ(zq_proto::listCost({SIZE_MAX / 2, 1, 0}, {0, SIZE_MAX, 4}), SIZE_MAX) << "no wrap";
}

TEST(ListCodec, BytesPastWhatAListMayCostAreRefusedForItsCost) {
    EXPECT_EQ(zq_proto::kMaxInflatedListBytes, zq_proto::kMaxListCost);
    // A small packet that inflates just past the bound: the kind a hostile peer sends.
    const std::string packed = packedZeros(zq_proto::kMaxListCost + 2);
    EXPECT_LT(packed.size(), 8u << 20);
    zq_pb::FileList list = sampleList(3);
    zq_proto::ListShape shape;
    EXPECT_EQ(decompressList(packed, &list, zq_proto::kMaxInflatedListBytes,
                             zq_proto::ListCost{zq_proto::kListEntryCost, zq_proto::kMaxListCost}, &shape),
              ListCodecStatus::TooCostly);
    EXPECT_EQ(list.files_size(), 0);
    EXPECT_EQ(shape.bytes, zq_proto::kMaxListCost + 1) << "more than the bound, where inflation stopped";
    EXPECT_EQ(shape.entries, 0u);
}

TEST(ListCodec, EntriesAreCountedBeforeTheListIsParsed) {
    std::string packed;
    ASSERT_EQ(compressList(sampleList(100), &packed), ListCodecStatus::Ok);
    const struct {
        size_t maxEntries;
        ListCodecStatus status;
        int parsed;
    } cases[] = {
        {100, ListCodecStatus::Ok, 100},
        {99, ListCodecStatus::TooManyEntries, 0},
        {0, ListCodecStatus::TooManyEntries, 0},
        {zq_proto::kUnboundedListEntries, ListCodecStatus::Ok, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.maxEntries);
        zq_pb::FileList list = sampleList(3); // cleared whatever the outcome
        EXPECT_EQ(decompressList(packed, &list, zq_proto::kMaxInflatedListBytes, c.maxEntries), c.status);
        EXPECT_EQ(list.files_size(), c.parsed);
    }
    // An empty list has no entries; bytes that are no list stay the parser's to refuse.
    zq_pb::FileList list;
    EXPECT_EQ(decompressList("", &list, zq_proto::kMaxInflatedListBytes, 0), ListCodecStatus::Ok);
    std::string broken;
    ASSERT_EQ(compressBytes(std::string("\x0a\xff", 2), &broken), ListCodecStatus::Ok);
    EXPECT_EQ(decompressList(broken, &list, zq_proto::kMaxInflatedListBytes, 10), ListCodecStatus::ParseFailed);
    EXPECT_STREQ(zq_proto::listCodecStatusName(ListCodecStatus::TooManyEntries), "too many list entries");
}

TEST(ListCodec, WhatAListCostsIsItsBytesAndItsEntriesCountedBeforeItIsParsed) {
    const zq_pb::FileList sample = sampleList(100);
    const std::size_t bytes = sample.ByteSizeLong();
    std::string packed;
    ASSERT_EQ(compressList(sample, &packed), ListCodecStatus::Ok);
    const struct {
        const char *name;
        zq_proto::ListCost cost;
        ListCodecStatus status;
        int parsed;
    } cases[] = {
        {"no bound", {}, ListCodecStatus::Ok, 100},
        {"exactly its cost", {10, bytes + 100 * 10}, ListCodecStatus::Ok, 100},
        {"one byte less", {10, bytes + 100 * 10 - 1}, ListCodecStatus::TooCostly, 0},
        {"its bytes alone too many", {0, bytes - 1}, ListCodecStatus::TooCostly, 0},
        {"an entry cost no count holds", {SIZE_MAX / 50, SIZE_MAX}, ListCodecStatus::TooCostly, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zq_pb::FileList list = sampleList(3); // cleared whatever the outcome
        zq_proto::ListShape shape;
        EXPECT_EQ(decompressList(packed, &list, zq_proto::kMaxInflatedListBytes, c.cost, &shape), c.status);
        EXPECT_EQ(list.files_size(), c.parsed);
        // What was counted, also on refusal, for the refusal to name.
        EXPECT_EQ(shape.bytes, bytes);
        EXPECT_EQ(shape.entries, 100u);
    }
    // Bytes past the cost stop inflation there, whatever the caller's cap.
    for (const std::size_t maxCost : {bytes - 2, std::size_t{10}}) {
        SCOPED_TRACE(maxCost);
        zq_pb::FileList list;
        zq_proto::ListShape shape;
        EXPECT_EQ(
            decompressList(packed, &list, zq_proto::kMaxInflatedListBytes, zq_proto::ListCost{0, maxCost}, &shape),
            ListCodecStatus::TooCostly);
        EXPECT_EQ(shape.bytes, maxCost + 1);
        EXPECT_EQ(shape.entries, 0u);
    }
    // Bytes that do not inflate have no shape.
    zq_pb::FileList list;
    zq_proto::ListShape shape{1, 1};
    EXPECT_EQ(decompressList("not zlib", &list, zq_proto::kMaxInflatedListBytes, zq_proto::ListCost{}, &shape),
              ListCodecStatus::InflateFailed);
    EXPECT_EQ(shape.bytes, 0u);
    EXPECT_EQ(shape.entries, 0u);
}

} // namespace
