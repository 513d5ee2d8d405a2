/*
 * Tests the transfer bookkeeping on disk and its helpers: task records, separate list files,
 * clean-up, error codes, resume points and compressed listings. Expected files are assembled by
 * Bytes and clientBytes() independently of the production writer, so an error made alike in writer
 * and reader still shows. Fixture tests share a metadata folder found in SetUp and a log capture,
 * and many check the logged reason beside the return value. Failing calls are also checked for
 * what they leave untouched, namely output arguments and the last good file.
 */
#include <cerrno>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "biz_common/utils/ftp_helper.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

namespace fs = std::filesystem;
using namespace file_transfer;

namespace {

// Builds the expected bytes field by field, independently of the writer.
class Bytes {
public:
    // The appenders return the object itself, so a layout reads as one chain in file order.
    Bytes &i32(int32_t v) { return raw(&v, 4); }
    Bytes &i64(int64_t v) { return raw(&v, 8); }
    Bytes &u64(uint64_t v) { return raw(&v, 8); }
    // The prefix is an 8-byte count of UTF-16 units, not bytes; each unit follows with its low
    // byte first. u"in" therefore takes 8 + 4 = 12 bytes.
    Bytes &ws(const std::u16string &s) {
        u64(s.size());
        for (char16_t c : s) {
            bytes_.push_back(static_cast<char>(c & 0xFF));
            bytes_.push_back(static_cast<char>(c >> 8));
        }
        return *this;
    }
    // Field order within a partial file entry: name, size, modification time, temporary path.
    Bytes &record(const PartialFileRecord &r) {
        return ws(r.file_name).i64(r.file_size).i64(r.modified_time).ws(r.temp_file_path);
    }
    // The reference is valid only as long as the object. On a chained temporary it must be used or
    // copied within the same expression.
    const std::string &str() const { return bytes_; }

private:
    Bytes &raw(const void *p, std::size_t n) {
        // Little-endian on every host: shift the value out byte by byte.
        uint64_t v = 0;
        std::memcpy(&v, p, n);
        for (std::size_t i = 0; i < n; ++i) {
            bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
        return *this;
    }
    std::string bytes_;
};

// Builds distinct values from i so that swapped fields or records show up. i must be 0 to 9, as it
// is turned into a single digit character.
PartialFileRecord sampleRecord(int i) {
    return {u"C:\\dl\\f" + std::u16string(1, char16_t(u'0' + i)) + u".bin", 1000 + i, 13300000000LL + i,
            u"/tmp/f" + std::u16string(1, char16_t(u'0' + i)) + u".bin.downloading"};
}

// A client record laid out by hand in file order.
Bytes clientBytes(int32_t fileIndex, const std::u16string &folder, int32_t type, const std::u16string &uid,
                  const std::u16string &binary, int64_t total, int64_t done, const std::vector<PartialFileRecord> &recs,
                  const std::vector<std::u16string> &list) {
    Bytes b;
    b.i32(fileIndex).ws(folder).i32(type).ws(uid).ws(binary).i64(total).i64(done).u64(recs.size());
    for (const auto &r : recs) {
        b.record(r);
    }
    // The list and its count belong to the record only when no separate list file is named;
    // otherwise nothing follows the partial files.
    if (binary.empty()) {
        b.u64(list.size());
        for (const auto &e : list) {
            b.ws(e);
        }
    }
    return b;
}

// Exactly 36 units long, the most the reader accepts for this field; ReaderLimits appends one
// character to go over.
const std::u16string kUid = u"0f8fad5b-d9cb-469f-a165-70867728950e";

class FtpHelper : public ::testing::Test {
protected:
    // A failed assert here keeps the test body from running with an empty base path.
    void SetUp() override { ASSERT_TRUE(getDataBasePath(base_)); }
    fs::path base_;
    quillon::test::LogCapture log_;
};

TEST_F(FtpHelper, BaseFolderAndFileNamesLiveUnderProgramData) {
    EXPECT_EQ(base_, quillon::test::currentSysroot() / "ProgramData" / "Kelvora" / "QuillonLite" / "ftp_metadata");
    EXPECT_TRUE(fs::is_directory(base_));

    fs::path path;
    ASSERT_TRUE(getClientMetaDataPath(u"1234", path));
    EXPECT_EQ(path, base_ / "task_1234.metadata");
    ASSERT_TRUE(getServerMetaDataPath(u"abc", path));
    EXPECT_EQ(path, base_ / "svr_abc.metadata");

    // The marker value shows that a refused key leaves the output path as it was.
    path = "unchanged";
    EXPECT_FALSE(getClientMetaDataPath(u"", path));
    EXPECT_TRUE(log_.has("error", "unique_id is empty"));
    // A key that is not one plain name would place the file elsewhere.
    EXPECT_FALSE(getClientMetaDataPath(u"../../x", path));
    EXPECT_EQ(path, "unchanged");
}

TEST_F(FtpHelper, ClientRecordIsWrittenAndReadInTheFileLayout) {
    const std::vector<PartialFileRecord> recs = {sampleRecord(1), sampleRecord(2)};
    ClientTaskMetadata m;
    m.file_index = 2;
    m.folder_name = u"Fotos \u4E2D";
    m.task_type = 1;
    m.task_unique_id = kUid;
    // Larger than 32 bits can hold, so a narrowed field would be noticed.
    m.total_size = 5000000000LL;
    m.transferred_file_bytes = 1234;
    m.partial_files = recs;
    m.file_list = {u"a.txt", u"sub\\b.txt"};
    const fs::path path = base_ / "task_1.metadata";
    saveMetadata(path, m);

    const std::string written = quillon::test::readBytes(path);
    EXPECT_EQ(written, clientBytes(2, m.folder_name, 1, kUid, u"", m.total_size, 1234, recs, m.file_list).str());
    // The fixed prefix: file_index at 0, the folder name's length at 4, its
    // units from 12, the task type right after them.
    const std::size_t L = m.folder_name.size();
    // The length is passed explicitly because the zero bytes would otherwise end the literal.
    EXPECT_EQ(written.substr(0, 4), std::string("\x02\0\0\0", 4));
    EXPECT_EQ(written.substr(4, 8), Bytes().u64(L).str());
    // The folder name has 7 units here, which puts the task type at byte 12 + 14 = 26.
    EXPECT_EQ(written.substr(12 + 2 * L, 4), std::string("\x01\0\0\0", 4));
    // Saving goes through a temporary file beside the target, which must be gone once the rename
    // is done.
    EXPECT_FALSE(fs::exists(base_ / "task_1.metadata.tmp"));

    // Read back from hand-made bytes, not from the writer's own output.
    const fs::path handMade = base_ / "task_2.metadata";
    quillon::test::writeBytes(handMade, clientBytes(1, u"F", 2, kUid, u"", 7, 3, recs, {u"x", u"y"}).str());
    ClientTaskMetadata r;
    ASSERT_TRUE(loadMetadata(handMade, r));
    EXPECT_EQ(r.file_index, 1);
    EXPECT_EQ(r.folder_name, u"F");
    EXPECT_EQ(r.task_type, 2);
    EXPECT_EQ(r.task_unique_id, kUid);
    EXPECT_EQ(r.total_size, 7);
    EXPECT_EQ(r.transferred_file_bytes, 3);
    ASSERT_EQ(r.partial_files.size(), 2u);
    EXPECT_EQ(r.partial_files[1].file_name, recs[1].file_name);
    EXPECT_EQ(r.partial_files[1].file_size, recs[1].file_size);
    EXPECT_EQ(r.partial_files[1].modified_time, recs[1].modified_time);
    EXPECT_EQ(r.partial_files[1].temp_file_path, recs[1].temp_file_path);
    EXPECT_EQ(r.file_list, (std::vector<std::u16string>{u"x", u"y"}));
}

TEST_F(FtpHelper, WithAListFileTheRecordEndsAfterThePartialFiles) {
    ClientTaskMetadata m;
    m.task_type = 2;
    m.task_unique_id = kUid;
    m.binary_file = (base_ / (kUid + u".list")).u16string();
    m.partial_files = {sampleRecord(1)};
    m.file_list = {u"not written"};
    const fs::path path = base_ / "task_3.metadata";
    saveMetadata(path, m);
    EXPECT_EQ(quillon::test::readBytes(path),
              clientBytes(0, u"", 2, kUid, m.binary_file, 0, 0, m.partial_files, {}).str());

    // Bytes after the records are not read as a list.
    quillon::test::writeBytes(path, quillon::test::readBytes(path) + Bytes().u64(1).ws(u"junk").str());
    ClientTaskMetadata r;
    r.file_list = {u"kept"};
    ASSERT_TRUE(loadMetadata(path, r));
    EXPECT_EQ(r.file_list, (std::vector<std::u16string>{u"kept"}));
}

TEST_F(FtpHelper, ServerRecordLayout) {
    ServerTaskMetadata m;
    m.folder_name = u"in";
    m.partial_files = {sampleRecord(3)};
    const fs::path path = base_ / "svr_x.metadata";
    saveMetadata(path, m);
    // A server record holds just the folder name, the count and the partial files, without the
    // task fields of a client record.
    EXPECT_EQ(quillon::test::readBytes(path), Bytes().ws(u"in").u64(1).record(sampleRecord(3)).str());
    ServerTaskMetadata r;
    ASSERT_TRUE(loadMetadata(path, r));
    EXPECT_EQ(r.folder_name, u"in");
    ASSERT_EQ(r.partial_files.size(), 1u);
    EXPECT_EQ(r.partial_files[0].temp_file_path, sampleRecord(3).temp_file_path);
    EXPECT_TRUE(log_.has("info", "num_files:1, meta file:"));
}

TEST_F(FtpHelper, ReaderLimits) {
    const std::u16string s512(512, u'a'), s513(513, u'a');
    std::vector<PartialFileRecord> ten(10, sampleRecord(1)), eleven(11, sampleRecord(1));
    // The rows straddle the limits: 36 units for the task id, 512 for the other strings and 10
    // partial files. The largest permitted value loads, and one more is refused with the field or
    // the count named in the log.
    const struct {
        const char *what;
        std::string bytes;
        bool loads;
        const char *logged;
    } cases[] = {
        {"uid 36", clientBytes(0, u"", 1, kUid, u"", 0, 0, {}, {}).str(), true, ""},
        {"uid 37", clientBytes(0, u"", 1, kUid + u"x", u"", 0, 0, {}, {}).str(), false,
         "Invalid string length: 37, field name:task_unique_id"},
        {"folder 512", clientBytes(0, s512, 1, kUid, u"", 0, 0, {}, {}).str(), true, ""},
        {"folder 513", clientBytes(0, s513, 1, kUid, u"", 0, 0, {}, {}).str(), false,
         "Invalid string length: 513, field name:folder_name"},
        {"binary 513", clientBytes(0, u"", 1, kUid, s513, 0, 0, {}, {}).str(), false, "field name:binary_file"},
        {"temp path 513", clientBytes(0, u"", 1, kUid, u"", 0, 0, {{u"n", 1, 2, s513}}, {}).str(), false,
         "field name:temp_file_path"},
        {"list entry 513", clientBytes(0, u"", 1, kUid, u"", 0, 0, {}, {s512, s513}).str(), false, "field name:list"},
        {"10 records", clientBytes(0, u"", 1, kUid, u"", 0, 0, ten, {}).str(), true, ""},
        {"11 records", clientBytes(0, u"", 1, kUid, u"", 0, 0, eleven, {}).str(), false,
         "Number of files in metadata exceeds the maximum allowed count: 11"},
    };
    for (const auto &c : cases) {
        // Cleared for each row, or a message from an earlier one could satisfy the check.
        log_.clear();
        const fs::path path = base_ / "limits.metadata";
        quillon::test::writeBytes(path, c.bytes);
        ClientTaskMetadata r;
        EXPECT_EQ(loadMetadata(path, r), c.loads) << c.what;
        EXPECT_TRUE(log_.has(c.loads ? "info" : "error", c.logged)) << c.what << "\n" << log_.text();
    }

    // The writer does not enforce them: an eleventh record is written, then refused.
    ClientTaskMetadata m;
    m.partial_files = eleven;
    saveMetadata(base_ / "eleven.metadata", m);
    ClientTaskMetadata r;
    EXPECT_FALSE(loadMetadata(base_ / "eleven.metadata", r));
}

TEST_F(FtpHelper, ListCountLimitAndResumeIndex) {
    ClientTaskMetadata m;
    m.binary_file = (base_ / "big.list").u16string();
    // Exactly the largest count a list file may have.
    std::vector<std::u16string> list(200000, u"sub\\file.txt");
    saveFileList(base_ / "big.list", list);
    std::vector<std::u16string> out;
    ASSERT_TRUE(loadFileList(m, out));
    EXPECT_EQ(out.size(), 200000u);

    // 200001 entries: refused by count alone, before any entry is read.
    quillon::test::writeBytes(base_ / "big.list", Bytes().u64(200001).str());
    out = {u"unchanged"};
    EXPECT_FALSE(loadFileList(m, out));
    EXPECT_TRUE(log_.has("error", "Number of lists exceeds the maximum allowed count: 200001"));
    EXPECT_EQ(out, (std::vector<std::u16string>{u"unchanged"}));

    const std::vector<std::u16string> five = {u"1", u"2", u"3", u"4", u"5"};
    saveFileList(base_ / "five.list", five);
    m.binary_file = (base_ / "five.list").u16string();
    // file_index counts from 1, so index 3 skips two entries and loads 5 - 2 = 3 of them. The
    // skipped ones are absent from the result, which begins at the file to resume with.
    m.file_index = 3;
    ASSERT_TRUE(loadFileList(m, out));
    EXPECT_EQ(out, (std::vector<std::u16string>{u"3", u"4", u"5"}));

    // The same rule for a list inside the record.
    quillon::test::writeBytes(base_ / "inline.metadata", clientBytes(3, u"", 2, kUid, u"", 0, 0, {}, five).str());
    ClientTaskMetadata r;
    ASSERT_TRUE(loadMetadata(base_ / "inline.metadata", r));
    EXPECT_EQ(r.file_list, (std::vector<std::u16string>{u"3", u"4", u"5"}));
    EXPECT_TRUE(log_.has("info", "start_index:2, num lists:5, read_item_count:3"));
}

TEST_F(FtpHelper, AFileThatEndsEarlyIsRefusedAtEveryCut) {
    const std::string full = clientBytes(1, u"F", 2, kUid, u"", 9, 4, {sampleRecord(1)}, {u"a", u"bb"}).str();
    const fs::path path = base_ / "short.metadata";
    // Tries each shorter length from the empty file to one byte missing. The index is 1, so both
    // list entries have to be read and even the last cut matters. The list given by the caller may
    // be replaced only after a complete read.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        quillon::test::writeBytes(path, full.substr(0, cut));
        ClientTaskMetadata r;
        r.file_list = {u"before"};
        ASSERT_FALSE(loadMetadata(path, r)) << "cut at " << cut;
        EXPECT_EQ(r.file_list, (std::vector<std::u16string>{u"before"})) << "cut at " << cut;
    }
    // The log is not cleared inside the loop, so it holds the messages of all the cuts, from the
    // first field to the last.
    EXPECT_TRUE(log_.has("error", "file ends early, field name:list"));
    EXPECT_TRUE(log_.has("error", "file ends early, field name:file_index"));

    const std::string server = Bytes().ws(u"in").u64(1).record(sampleRecord(1)).str();
    // The missing byte belongs to the last string of the record, hence the field named in the log.
    quillon::test::writeBytes(path, server.substr(0, server.size() - 1));
    ServerTaskMetadata s;
    EXPECT_FALSE(loadMetadata(path, s));
    EXPECT_TRUE(log_.has("error", "file ends early, field name:temp_file_path"));

    std::vector<std::u16string> out;
    ClientTaskMetadata m;
    m.binary_file = path.u16string();
    // Announces two entries but contains one.
    quillon::test::writeBytes(path, Bytes().u64(2).ws(u"a").str());
    EXPECT_FALSE(loadFileList(m, out));

    m.binary_file = (base_ / "missing.list").u16string();
    EXPECT_FALSE(loadFileList(m, out));
    EXPECT_TRUE(log_.has("error", "Failed to load file list from: "));
}

TEST_F(FtpHelper, FailedWriteOrRenameKeepsTheLastGoodFile) {
    ClientTaskMetadata good;
    good.task_unique_id = kUid;
    good.file_list = {u"a"};
    // Differs from the saved record in one field, so any overwrite changes the bytes compared
    // below.
    ClientTaskMetadata next = good;
    next.file_index = 5;

    // A full disk: the temporary file is a link to /dev/full, so its writes fail.
    const fs::path path = base_ / "task_9.metadata";
    saveMetadata(path, good);
    const std::string goodBytes = quillon::test::readBytes(path);
    // Opening the temporary name follows the link and succeeds; the failure comes when data is
    // written, with ENOSPC. That error maps to the code 5 expected in the log.
    fs::create_symlink("/dev/full", base_ / "task_9.metadata.tmp");
    saveMetadata(path, next);
    EXPECT_EQ(quillon::test::readBytes(path), goodBytes);
    // symlink_status looks at the link itself and not at the device behind it, so a link left
    // behind is noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "task_9.metadata.tmp")));
    EXPECT_TRUE(log_.has("error", "Failed to write metadata file: "));
    EXPECT_TRUE(log_.has("error", ".tmp, err:5"));

    // The same for a list file.
    saveFileList(base_ / "l.list", {u"a"});
    const std::string goodList = quillon::test::readBytes(base_ / "l.list");
    fs::create_symlink("/dev/full", base_ / "l.list.tmp");
    saveFileList(base_ / "l.list", {u"a", u"b"});
    EXPECT_EQ(quillon::test::readBytes(base_ / "l.list"), goodList);

    // A rename that fails: the target is a folder that is not empty.
    const fs::path blocked = base_ / "task_10.metadata";
    // A file cannot be renamed onto a folder. After the failure the folder must be intact and the
    // temporary file removed, or it would be left lying beside the target.
    fs::create_directories(blocked / "inside");
    saveMetadata(blocked, next);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    EXPECT_FALSE(fs::exists(base_ / "task_10.metadata.tmp"));
    EXPECT_TRUE(log_.has("error", "Failed to rename temp file: "));

    // The temporary file cannot be opened: nothing changes.
    fs::create_directories(base_ / "task_9.metadata.tmp");
    saveMetadata(path, next);
    EXPECT_EQ(quillon::test::readBytes(path), goodBytes);
    EXPECT_TRUE(log_.has("error", "Failed to open metadata file for writing: "));
}

TEST_F(FtpHelper, ClearingDeletesTheRecordAndTheTemporaryFilesItNames) {
    const fs::path dir = quillon::test::makeTempDir("target");
    const fs::path temp1 = dir / "a.bin.downloading", temp2 = dir / "b.bin.downloading";
    quillon::test::writeBytes(temp1, "x");
    quillon::test::writeBytes(temp2, "y");
    fs::create_directories(dir / "folder");
    ClientTaskMetadata m;
    // The missing file and the folder stand between the two real files, so deleting b as well
    // proves that neither one stops the loop.
    m.partial_files = {{u"a", 1, 1, temp1.u16string()},
                       {u"gone", 1, 1, (dir / "never.downloading").u16string()},
                       {u"folder", 1, 1, (dir / "folder").u16string()},
                       {u"b", 1, 1, temp2.u16string()}};
    const fs::path path = base_ / "task_7.metadata";
    saveMetadata(path, m);
    clearClientMetadata(path);
    EXPECT_FALSE(fs::exists(temp1));
    EXPECT_FALSE(fs::exists(temp2));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_directory(dir / "folder")); // a folder is never a transfer's temporary file

    // An unreadable record is still deleted; a missing path is no failure.
    quillon::test::writeBytes(path, "\x01");
    clearClientMetadata(path);
    EXPECT_FALSE(fs::exists(path));
    log_.clear();
    EXPECT_TRUE(removeMetadataFile(path));
    EXPECT_EQ(log_.text(), "");

    ServerTaskMetadata s;
    // Created again because the client clean-up above has already deleted it.
    quillon::test::writeBytes(temp1, "x");
    s.partial_files = {{u"a", 1, 1, temp1.u16string()}};
    saveMetadata(base_ / "svr_1.metadata", s);
    clearServerMetadata(base_ / "svr_1.metadata");
    EXPECT_FALSE(fs::exists(temp1));
    EXPECT_FALSE(fs::exists(base_ / "svr_1.metadata"));
}

TEST(FtpErrors, ErrnoAndErrorCodeMappingTables) {
    const struct {
        int err;
        int32_t code;
    } cases[] = {
        {0, 1}, {EACCES, 4}, {EPERM, 4}, {EROFS, 4}, {ENOSPC, 5}, {EDQUOT, 5}, {EIO, 6}, {ENOENT, 2}, {EBUSY, 2},
    };
    for (const auto &c : cases) {
        // Set directly before the call, as any library call in between may change errno.
        errno = c.err;
        EXPECT_EQ(getError(), c.code) << c.err;
        // The same number is tried in the system category here and in the generic category below;
        // the mapping must agree with getError() for both.
        EXPECT_EQ(mapErrorCode(c.err == 0 ? std::error_code() : std::error_code(c.err, std::system_category())), c.code)
            << c.err;
        if (c.err != 0) {
            EXPECT_EQ(mapErrorCode(std::make_error_code(static_cast<std::errc>(c.err))), c.code) << c.err;
        }
    }
}

TEST(FtpResume, ResumePointTable) {
    const fs::path file = quillon::test::makeTempDir("resume") / "nine.bin";
    // Each byte is the digit of its own offset, so the next character read shows where the stream
    // stands.
    quillon::test::writeBytes(file, "012345678");
    const fs::path empty = file.parent_path() / "empty.bin";
    quillon::test::writeBytes(empty, "");
    const struct {
        const fs::path *path;
        uint64_t point, size;
        bool ok;
        // Resuming at 9 of 9 is allowed and leaves nothing to read, while 10 lies past the end and
        // is refused.
        char next; // the byte read afterwards, 0 for none
    } cases[] = {
        {&empty, 0, 0, true, 0}, {&file, 0, 9, true, '0'}, {&file, 4, 9, true, '4'},
        {&file, 9, 9, true, 0},  {&file, 10, 9, false, 0},
    };
    for (const auto &c : cases) {
        // A new stream for each row, so neither position nor error flags carry over.
        std::ifstream in(*c.path, std::ios::binary);
        EXPECT_EQ(setResumePoint(in, c.point, c.size), c.ok) << c.point;
        if (c.ok && c.next) {
            EXPECT_EQ(in.get(), c.next);
        }
    }
}

TEST(FtpCompression, ListsRoundTripAndBrokenBytesAreTold) {
    quillon::test::LogCapture log;
    zq_pb::FileList list;
    for (int i = 0; i < 3; ++i) {
        auto *f = list.add_files();
        f->set_rel_path("dir\\f" + std::to_string(i));
        f->set_size(100 + i);
    }
    const std::string packed = compressFileList(list);
    ASSERT_FALSE(packed.empty());
    bool ok = false;
    const zq_pb::FileList back = decompressFileList(packed, &ok);
    EXPECT_TRUE(ok);
    // Compares the serialized form, which covers paths, sizes and order at once.
    EXPECT_EQ(back.SerializeAsString(), list.SerializeAsString());
    EXPECT_TRUE(log.has("info", "original size: "));

    log.clear();
    // Empty input stands for an empty list and is no error, so nothing may be logged either.
    EXPECT_EQ(decompressFileList("", &ok).files_size(), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(log.text(), "");

    EXPECT_EQ(decompressFileList("not a zlib stream", &ok).files_size(), 0);
    EXPECT_FALSE(ok);
    // -3 is zlib's Z_DATA_ERROR, returned for bytes that are not a valid stream.
    EXPECT_TRUE(log.has("error", "Decompression failed with error code: -3"));

    // Inflates, but is not a listing.
    log.clear();
    // The compression layer is intact here, so the failure has to come from parsing: the three
    // bytes start a number whose every byte says that another follows.
    zq_pb::DirectoryData data = decompressDirectoryData(compressData(std::string("\xff\xff\xff", 3)), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(data.entries_size(), 0);
    EXPECT_TRUE(log.has("error", "Failed to parse decompressed data."));
}

// Both ends read lists with this: the stand-in peer an upload's list, the
// controller a folder listing. A dependency folder of a million files with
// real path lengths is taken; near-empty entries by the million are refused
// for the memory they would take, and the log says so.
TEST(FtpCompression, ListsAreBoundedByTheMemoryTheyTakeNotTheirBytes) {
    quillon::test::LogCapture log;
    {
        zq_pb::FileList folder;
        for (int i = 0; i < 1000000; ++i) {
            // Each path comes to 65 characters, as the counters stay within their padded widths: i
            // % 97 has two digits, i / 250 ends at 3999 and i at 999999.
            char name[160];
            std::snprintf(name, sizeof name, "node_modules\\@scope-%02d\\package-%04d\\lib\\internal\\module-%06d.js",
                          i % 97, i / 250, i);
            zq_pb::FileInfo *info = folder.add_files();
            info->set_rel_path(name);
            info->set_size(static_cast<uint64_t>(i));
            info->set_modified_time(133500000000000000ull + static_cast<uint64_t>(i));
        }
        const std::string packed = compressFileList(folder);
        ASSERT_FALSE(packed.empty());
        folder.Clear();
        // Both outputs start with the opposite of what is expected, so a call that left them unset
        // would fail the test.
        bool ok = false;
        zq_proto::ListCodecStatus status = zq_proto::ListCodecStatus::ParseFailed;
        EXPECT_EQ(decompressFileList(packed, &ok, &status).files_size(), 1000000) << log.text();
        EXPECT_TRUE(ok);
        EXPECT_EQ(status, zq_proto::ListCodecStatus::Ok);
    }
    // Seven million entries of one byte each: 14 MB of listing.
    std::string raw;
    raw.reserve(14000000);
    for (int i = 0; i < 7000000; ++i) {
        // An entry is two bytes, a field tag and a length of zero, so 7,000,000 of them fill the
        // 14,000,000 bytes reserved. Once parsed, each becomes an object of its own, which is what
        // makes the list too costly.
        raw += std::string("\x0a\x00", 2);
    }
    bool ok = true;
    zq_proto::ListCodecStatus status = zq_proto::ListCodecStatus::Ok;
    EXPECT_EQ(decompressDirectoryData(compressData(raw), &ok, &status).entries_size(), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(status, zq_proto::ListCodecStatus::TooCostly);
    EXPECT_TRUE(log.has("error", "The list is refused, it needs more memory than one list may take: 7000000 entries"))
        << log.text().substr(0, 2048);

    // A listing of a few names of 100 MB: a few hundred kilobytes on the
    // wire, but held as bytes, parsed and as UTF-16 names it would take
    // gigabytes. Its bytes count for all of that.
    {
        log.clear();
        std::string packed;
        {
            // The inner scope frees the 300 MB message before the decompression below; only the
            // packed bytes are kept.
            zq_pb::DirectoryData huge;
            for (int i = 0; i < 3; ++i) {
                zq_pb::FileEntry *entry = huge.add_entries();
                // Runs of a single letter compress extremely well, which makes a small input that
                // inflates to a huge one.
                entry->set_name(std::string(100000000, static_cast<char>('a' + i)));
            }
            packed = compressDirectoryData(huge);
        }
        // 4u << 20 is 4,194,304 bytes, so the size on the wire alone gives no hint of what the
        // list would take.
        ASSERT_LT(packed.size(), 4u << 20);
        EXPECT_EQ(decompressDirectoryData(packed, &ok, &status).entries_size(), 0);
        EXPECT_FALSE(ok);
        EXPECT_EQ(status, zq_proto::ListCodecStatus::TooCostly);
        // Each inflated byte counts four times towards the cost, so the limit on the bytes is a
        // quarter of kMaxListCost. The message tells this refusal from the one above, which was
        // based on the number of entries.
        EXPECT_TRUE(log.has("error", "The list is refused, it needs more memory than one list may take: its bytes "
                                     "inflate past " +
                                         std::to_string(zq_proto::kMaxListCost / 4)))
            << log.text().substr(0, 2048);
    }
}

} // namespace
