// Files between two engines on their own desktops joined by the relay: a copy
// on A pasted through OLE on B, descriptor segments, ranges, cancels, and a
// scripted peer's bad lists.
#include <fstream>
#include <future>
#include <map>
#include <random>

#include <QCryptographicHash>

#include "clipboard_fixture.h"
#include "modules/coreapp/control/model/clipboard/clipboard_file_descriptor.h"
#include "platform/clipboard/peer_files/file_uri_lists.h"
#include "platform/ole.h"

using namespace clipboard_test;

namespace {

namespace fs = std::filesystem;

using Paste = quillon::test::LocalAppDriver::PastedFiles;

// A is side 0 of the relay and B is side 1. The relay keeps what each side sent, and the helpers
// read that growing record from its start on each call. So a helper or test that waits for
// something new first takes a count and then waits for the count to pass it.
class FileTransferTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        for (auto &side : sides) {
            side->engine().set_block_interval_ms(0);
            side->engine().set_peer_timeout_ms(20000);
        }
        root = fs::path(platform::sysrootPath()) / "files";
        fs::create_directories(root);
    }
    // The parent directories come first because an ofstream does not create them. The stream is a
    // temporary, so it is flushed and closed by the end of the statement and the file is complete
    // on disk when this returns.
    static void write(const fs::path &path, const std::string &bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Walks what one side has sent so far, in sending order, and keeps the parts that pick accepts
    // and copies into its second argument. Each message gets a fresh Message, so nothing is
    // carried over from an earlier one. Callers name Message explicitly, as it cannot be deduced
    // from a lambda passed for a std::function.
    template <class Message>
    std::vector<Message> sent(int side, const std::function<bool(const zq_pb::Message &, Message &)> &pick) {
        std::vector<Message> found;
        for (const auto &message : relay->sentBy(side)) {
            Message m;
            if (pick(message, m)) {
                found.push_back(m);
            }
        }
        return found;
    }
    // Descriptor segments travel as requests from the owner of the files, although they follow
    // from a list request. The response to that request carries just their count and the error, so
    // a test has to look in both places.
    std::vector<zq_pb::ClipboardFileDescriptorSegment> segmentsFrom(int side) {
        return sent<zq_pb::ClipboardFileDescriptorSegment>(side, [](const zq_pb::Message &m, auto &out) {
            if (!m.has_rpc_request() || !m.rpc_request().clip_request().has_desc_segment()) {
                return false;
            }
            out = m.rpc_request().clip_request().desc_segment();
            return true;
        });
    }
    std::vector<zq_pb::ClipboardResponse> responsesFrom(int side, zq_pb::ClipboardResponse::WhichCase which) {
        return sent<zq_pb::ClipboardResponse>(side, [which](const zq_pb::Message &m, auto &out) {
            if (!m.has_rpc_response() || m.rpc_response().clip_response().which_case() != which) {
                return false;
            }
            out = m.rpc_response().clip_response();
            return true;
        });
    }
    std::vector<zq_pb::ClipboardRequest> requestsFrom(int side, zq_pb::ClipboardRequest::WhichCase which) {
        return sent<zq_pb::ClipboardRequest>(side, [which](const zq_pb::Message &m, auto &out) {
            if (!m.has_rpc_request() || m.rpc_request().clip_request().which_case() != which) {
                return false;
            }
            out = m.rpc_request().clip_request();
            return true;
        });
    }
    // A copies the paths; B's clipboard then holds B's data object.
    void copyOnA(const std::vector<std::u16string> &paths) {
        // Registering the name gives B's own id for the format, which is the id to look for on B's
        // desktop.
        const uint32_t group = b().desktop.registerFormat("FileGroupDescriptorW");
        const size_t before = requestsFrom(0, zq_pb::ClipboardRequest::kFormatList).size();
        // ASSERT leaves just this helper, not the test that called it. It also needs a function
        // returning void, which is why the helpers that return a value use EXPECT.
        ASSERT_TRUE(a().app->copyFiles(paths));
        ASSERT_TRUE(waitFor([&] {
            // Both conditions are needed. After an earlier copy in the same test the format is
            // already on B's clipboard, so availability alone would be true at once; the new
            // format list from A shows that this copy has gone out.
            return requestsFrom(0, zq_pb::ClipboardRequest::kFormatList).size() > before &&
                   b().desktop.isFormatAvailable(group);
        }));
    }
    // The paste runs asynchronously and is polled with a zero wait, so a paste that hangs is
    // reported as a failed expectation. The get() after it still blocks until the paste has ended.
    Paste pasteOnB(uint32_t readSize = 1000000) {
        auto future = b().app->pasteFilesAsync(readSize);
        EXPECT_TRUE(
            waitFor([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120000));
        return future.get();
    }
    // Asks A for the descriptor list of `task`, as a peer would.
    zq_pb::ClipboardFileDescriptorListResponse askListOfA(uint32_t task) {
        // The request goes straight to A through the relay, so B's engine takes no part. The
        // newest response is taken as the answer without comparing task ids, which holds as long
        // as one list request is open at a time. Without an answer the caller gets a default
        // message.
        const size_t before = responsesFrom(0, zq_pb::ClipboardResponse::kFileDescListResponse).size();
        zq_pb::ClipboardRequest ask;
        ask.mutable_file_desc_list_request()->set_task_id(task);
        relay->sendTo(0, request(ask));
        // Listing a deep tree of thousands of files takes seconds under the
        // sanitizers on a loaded machine; the wait ends as soon as it answers.
        const bool answered = waitFor(
            [&] { return responsesFrom(0, zq_pb::ClipboardResponse::kFileDescListResponse).size() > before; }, 60000);
        EXPECT_TRUE(answered);
        const auto responses = responsesFrom(0, zq_pb::ClipboardResponse::kFileDescListResponse);
        return answered ? responses.back().file_desc_list_response() : zq_pb::ClipboardFileDescriptorListResponse();
    }
    // Sends one contents request to A and returns the newest contents response. In these tests
    // flags 1 asks for the file's size and flags 2 for its bytes. The index counts from 0 within
    // the list A built for the same task, so askListOfA has to run for that task first.
    zq_pb::ClipboardFileContentsResponse askContentsOfA(uint32_t task, uint32_t index, uint32_t flags, uint64_t pos,
                                                        uint32_t len) {
        const size_t before = responsesFrom(0, zq_pb::ClipboardResponse::kFileContentsResponse).size();
        zq_pb::ClipboardRequest ask;
        auto *contents = ask.mutable_file_contents_request();
        contents->set_task_id(task);
        contents->set_list_index(index);
        contents->set_flags(flags);
        contents->set_pos_offset(pos);
        contents->set_requested_len(len);
        relay->sendTo(0, request(ask));
        const bool answered =
            waitFor([&] { return responsesFrom(0, zq_pb::ClipboardResponse::kFileContentsResponse).size() > before; });
        EXPECT_TRUE(answered);
        const auto responses = responsesFrom(0, zq_pb::ClipboardResponse::kFileContentsResponse);
        return answered ? responses.back().file_contents_response() : zq_pb::ClipboardFileContentsResponse();
    }

    fs::path root;
};

QByteArray sha256(const std::string &bytes) {
    // fromRawData does not copy, so the array is valid just while bytes lives; the hash is
    // finished within this expression. The size is narrowed to int, which suits inputs below 2
    // GiB. Comparing digests also keeps a mismatch from printing megabytes.
    return QCryptographicHash::hash(QByteArray::fromRawData(bytes.data(), static_cast<int>(bytes.size())),
                                    QCryptographicHash::Sha256);
}

TEST_F(FileTransferTest, CopiedTreeReadsEqualOnTheOtherSide) {
    // Sixteen whole ranges and a short last one.
    std::string big((4u << 20) + 5, '\0');
    // The fixed seed gives the same bytes on each run. Varied content matters: with a file of
    // zeros, ranges swapped or written to the wrong place would still compare equal. The size is
    // 4194304 + 5 bytes, which is 16 ranges of 262144 and one of 5.
    std::mt19937 gen(7);
    for (char &c : big) {
        c = static_cast<char>(gen());
    }
    write(root / "tree" / "empty.bin", "");
    // The innermost directory stays empty, so it can reach B just as an entry of its own and not
    // as part of some file's path.
    fs::create_directories(root / "tree" / "nested" / "deeper");
    write(root / "tree" / "big.bin", big);
    copyOnA({(root / "tree").u16string()});
    const Paste pasted = pasteOnB();
    ASSERT_EQ(pasted.groupResult, platform::S_OK);
    std::map<std::u16string, const quillon::test::LocalAppDriver::PastedItem *> byName;
    for (const auto &item : pasted.items) {
        // The map holds pointers into pasted.items, so pasted must outlive it and must not change.
        byName[item.name] = &item;
    }
    // The entries are tree, tree\big.bin, tree\empty.bin, tree\nested and tree\nested\deeper. A
    // name sent twice would fall together in the map and hide an entry, so the count also covers
    // names that collide.
    ASSERT_EQ(byName.size(), 5u);
    ASSERT_TRUE(byName.count(u"tree\\big.bin"));
    const auto &bigItem = *byName[u"tree\\big.bin"];
    EXPECT_EQ(bigItem.size, big.size());
    EXPECT_EQ(sha256(bigItem.bytes), sha256(big));
    // A Read of 1,000,000 bytes is cut to one range.
    EXPECT_EQ(bigItem.largestRead, 262144u);
    EXPECT_EQ(bigItem.readResult, platform::S_FALSE); // reading at the end
    const auto &emptyItem = *byName[u"tree\\empty.bin"];
    EXPECT_TRUE(emptyItem.bytes.empty());
    EXPECT_EQ(emptyItem.readResult, platform::S_FALSE);
    EXPECT_EQ(byName[u"tree\\nested\\deeper"]->attributes & platform::FILE_ATTRIBUTE_DIRECTORY,
              platform::FILE_ATTRIBUTE_DIRECTORY);
    // Every range asked and answered stays within one frame's worth.
    for (const auto &ask : requestsFrom(1, zq_pb::ClipboardRequest::kFileContentsRequest)) {
        // The limit is checked on what B asked for, while largestRead above shows what the pasting
        // program was given.
        EXPECT_LE(ask.file_contents_request().requested_len(), 262144u);
    }
    // The list was reported once, with its statistics.
    EXPECT_EQ(log.count("report: paste_files"), 1);
}

// The desktop's copy of files (as another program writes text/uri-list): a
// link the user copied is pasted as what it leads to, and a name that is not
// UTF-8 is read by its own bytes.
TEST_F(FileTransferTest, ACopiedLinkAndANameThatIsNotUtf8ArePastedWhole) {
    // 300000 bytes take two ranges, 262144 and 37856, so the link's target has to be followed for
    // the size as well as for each read.
    write(root / "real" / "data.bin", std::string(300000, 'd'));
    fs::create_symlink(root / "real" / "data.bin", root / "link.bin");
    // The byte E9 followed by a dot is not valid UTF-8. The path is put together from native bytes
    // so that this byte reaches the file system unchanged.
    write(fs::path(root.native() + "/caf\xE9.txt"), "cafe");
    std::vector<std::string> refused;
    // The list holds one file URI per line, ended by CR LF, with the odd byte percent-encoded as
    // %E9. Entries that cannot be turned into paths would be collected in refused, which has to
    // stay empty here.
    const auto block = platform::dropFilesFromFileList(
        platform::kUriListTarget,
        "file://" + root.native() + "/link.bin\r\nfile://" + root.native() + "/caf%E9.txt\r\n", &refused);
    ASSERT_TRUE(block);
    EXPECT_TRUE(refused.empty());
    const auto paths = platform::decodeDropFiles(*block);
    ASSERT_TRUE(paths);
    copyOnA(*paths);
    const Paste pasted = pasteOnB();
    ASSERT_EQ(pasted.groupResult, platform::S_OK);
    std::map<std::u16string, std::string> byName;
    for (const auto &item : pasted.items) {
        byName[item.name] = item.bytes;
    }
    // Comparing whole maps also rules out extra entries. The link keeps its own name but brings
    // its target's bytes. The stray byte shows as U+FFFD in the pasted name, while the content
    // proves that the file was still found under its real name.
    EXPECT_EQ(byName, (std::map<std::u16string, std::string>{{u"link.bin", std::string(300000, 'd')},
                                                             {u"caf\uFFFD.txt", "cafe"}}));
}

TEST_F(FileTransferTest, ListsAreCutIntoSegmentsInOrder) {
    // A segment holds at most 1500 descriptors and the folder itself counts as one. So 1499 files
    // fill one segment exactly, 1500 files make 1501 entries and spill one into a second, and 3000
    // files make 3001 entries, cut into 1500, 1500 and 1.
    struct Case {
        int files;
        std::vector<int> segments; // the folder entry comes first
    } cases[] = {{0, {}}, {1499, {1500}}, {1500, {1500, 1}}, {3000, {1500, 1500, 1}}};
    uint32_t task = 500;
    for (const auto &c : cases) {
        const fs::path folder = root / ("n" + std::to_string(c.files));
        fs::create_directories(folder);
        for (int i = 0; i < c.files; ++i) {
            write(folder / (std::to_string(i) + ".f"), "");
        }
        // The case of 0 copies an empty list of paths. Copying the empty folder instead would give
        // one entry, the folder, and so one segment.
        copyOnA(c.files == 0 ? std::vector<std::u16string>{} : std::vector<std::u16string>{folder.u16string()});
        // Segments of the earlier cases are still in the record, so this case's own begin at this
        // index.
        const size_t before = segmentsFrom(0).size();
        const auto answer = askListOfA(++task);
        EXPECT_EQ(answer.err(), zq_pb::CB_SUCCEEDED) << c.files;
        EXPECT_EQ(answer.segment_count(), c.segments.size()) << c.files;
        // The count in the answer and the segments are separate messages, so the segments may
        // still be on their way when the answer is here.
        ASSERT_TRUE(waitFor([&] { return segmentsFrom(0).size() == before + c.segments.size(); })) << c.files;
        const auto segments = segmentsFrom(0);
        for (size_t i = 0; i < c.segments.size(); ++i) {
            // Segment ids count from 1, while i counts from 0.
            EXPECT_EQ(segments[before + i].segment_id(), i + 1);
            EXPECT_EQ(segments[before + i].file_descs_size(), c.segments[i]);
            EXPECT_EQ(segments[before + i].task_id(), task);
        }
    }
}

TEST_F(FileTransferTest, LongNamesTakeMoreSegmentsEachWithinAFrame) {
    // Three folders of 80 CJK characters and 16-character names: 259 units each.
    const std::string part = [] {
        std::string s;
        for (int i = 0; i < 80; ++i) {
            s += "字";
        }
        return s;
    }();
    // Each path is 3 * 80 characters, 3 separators and 16 characters of file name, which makes the
    // 259. In UTF-8 a CJK character takes 3 bytes, so the same path is 720 + 3 + 40 = 763 bytes
    // and 1500 of them exceed a megabyte.
    const fs::path deep = root / part / part / part;
    fs::create_directories(deep);
    for (int i = 0; i < 1500; ++i) {
        std::string name;
        for (int k = 0; k < 12; ++k) {
            name += "名";
        }
        // Numbers from 1000 to 2499 have four digits throughout, so the names are equally long.
        write(deep / (name + std::to_string(1000 + i)), "");
    }
    copyOnA({(root / part).u16string()});
    const size_t before = segmentsFrom(0).size();
    const auto answer = askListOfA(77);
    // By count alone the 1503 entries would fit in two segments, 1500 and 3. More than two shows
    // that the size in bytes cuts the list as well.
    ASSERT_GT(answer.segment_count(), 2u);
    ASSERT_TRUE(waitFor([&] { return segmentsFrom(0).size() == before + answer.segment_count(); }, 60000));
    int total = 0;
    for (const auto &message : relay->sentBy(0)) {
        if (message.has_rpc_request() && message.rpc_request().clip_request().has_desc_segment()) {
            // The largest message whose Base64 fits one frame with its JSON.
            EXPECT_LE(message.ByteSizeLong(), 372453u);
            total += message.rpc_request().clip_request().desc_segment().file_descs_size();
        }
    }
    // The 1500 files and the three nested folders: cutting by size must neither lose nor repeat an
    // entry.
    EXPECT_EQ(total, 1503);
}

TEST_F(FileTransferTest, OwnerAnswersSizesRangesAndRefusals) {
    const fs::path sparse = root / "sparse.bin";
    write(sparse, "");
    // Extending the file leaves a hole that reads as zeros, so a size beyond 32 bits costs next to
    // no disk space or time on file systems with sparse files.
    fs::resize_file(sparse, (1ull << 32) + 2);
    write(root / "small.bin", "0123456789");
    copyOnA({sparse.u16string(), (root / "small.bin").u16string()});
    // This request makes A build the list for task 9, which the contents requests below refer to:
    // index 0 is sparse.bin and index 1 is small.bin.
    ASSERT_EQ(askListOfA(9).segment_count(), 1u);
    const auto size = askContentsOfA(9, 0, 1, 0, 8);
    EXPECT_EQ(size.err(), zq_pb::CB_SUCCEEDED);
    // The size comes as 8 bytes, lowest first: 4294967298 is 0x100000002, so the low half is 2 and
    // the high half is 1. The explicit length keeps the zero bytes in the string.
    EXPECT_EQ(size.data(), std::string("\x02\x00\x00\x00\x01\x00\x00\x00", 8));
    // A position beyond 4 GiB is read where it is.
    const auto far = askContentsOfA(9, 0, 2, (1ull << 32) + 1, 100);
    EXPECT_EQ(far.err(), zq_pb::CB_SUCCEEDED);
    // The last byte of the file is at 4294967297, the position asked for, so 100 requested bytes
    // shrink to one. A position cut to 32 bits would start at 1 and return 100 bytes.
    EXPECT_EQ(far.data(), std::string(1, '\0'));
    struct Case {
        uint32_t index;
        uint64_t pos;
        uint32_t len;
        zq_pb::ClipboardError err;
        std::string data;
    } cases[] = {
        {1, 2, 3, zq_pb::CB_SUCCEEDED, "234"},
        {1, 10, 5, zq_pb::CB_SUCCEEDED, ""},            // at the end: nothing
        {1, 4294967295ull, 5, zq_pb::CB_SUCCEEDED, ""}, // any 64-bit position
        {1, 0, 4000000000u, zq_pb::CB_SUCCEEDED, "0123456789"},
        {2, 0, 5, zq_pb::CB_FAILED, ""}, // not in the list
    };
    for (const auto &c : cases) {
        const auto answer = askContentsOfA(9, c.index, 2, c.pos, c.len);
        EXPECT_EQ(answer.err(), c.err) << c.index << " " << c.pos;
        EXPECT_EQ(answer.data(), c.data) << c.index << " " << c.pos;
    }
    // A cancel removes the source: the next request fails.
    zq_pb::ClipboardRequest cancel;
    cancel.mutable_cancel_request()->set_task_id(9);
    relay->sendTo(0, request(cancel));
    // The next request goes out after A has answered the cancel, so it cannot overtake the
    // removal.
    ASSERT_TRUE(waitFor([&] { return !responsesFrom(0, zq_pb::ClipboardResponse::kCancelResponse).empty(); }));
    // The same index and flags succeeded above, so it is the cancel that makes this one fail.
    EXPECT_EQ(askContentsOfA(9, 1, 2, 0, 5).err(), zq_pb::CB_FAILED);
    EXPECT_EQ(log.count("No file descriptor for task_id9"), 1);
    // A task that was never listed is refused in the same way, for a size as well as for bytes.
    EXPECT_EQ(askContentsOfA(12345, 0, 1, 0, 8).err(), zq_pb::CB_FAILED);
}

// The peer (scripted) offers files to B; B's paste asks for the list.
class ScriptedOwnerTest : public FileTransferTest {
public:
    void SetUp() override {
        FileTransferTest::SetUp();
        a().bridge->stop(); // the script speaks for A
    }
    // B's clipboard then holds B's data object for the peer's files.
    void offerFilesToB() {
        zq_pb::ClipboardRequest offer;
        auto *list = offer.mutable_format_list();
        auto *f1 = list->add_formats();
        // These ids are the peer's own. B goes by the names, which is why the wait below looks for
        // the id that B's desktop gives to the name.
        f1->set_id(0xC0A1);
        f1->set_name("FileGroupDescriptorW");
        auto *f2 = list->add_formats();
        f2->set_id(0xC0A2);
        f2->set_name("FileContents");
        relay->sendTo(1, request(offer));
        const uint32_t group = b().desktop.registerFormat("FileGroupDescriptorW");
        EXPECT_TRUE(waitFor([&] { return b().desktop.isFormatAvailable(group); }));
    }
    // The paste is handed back through the parameter because the return value is the task id. B
    // picks that id, and the script has to repeat it in its answers and segments for B to link
    // them to this paste.
    uint32_t offerAndAwaitListRequest(std::future<Paste> &paste) {
        const size_t before = requestsFrom(1, zq_pb::ClipboardRequest::kFileDescListRequest).size();
        offerFilesToB();
        paste = b().app->pasteFilesAsync();
        EXPECT_TRUE(
            waitFor([&] { return requestsFrom(1, zq_pb::ClipboardRequest::kFileDescListRequest).size() > before; }));
        return requestsFrom(1, zq_pb::ClipboardRequest::kFileDescListRequest).back().file_desc_list_request().task_id();
    }
    // Sends just the count and the error. The segments are sent separately, so a script can
    // announce a count that does not match what follows.
    void answerList(uint32_t task, uint32_t segments, zq_pb::ClipboardError err = zq_pb::CB_SUCCEEDED) {
        zq_pb::ClipboardResponse answer;
        answer.mutable_file_desc_list_response()->set_task_id(task);
        answer.mutable_file_desc_list_response()->set_segment_count(segments);
        answer.mutable_file_desc_list_response()->set_err(err);
        relay->sendTo(1, response(answer));
    }
    // The given size applies to each name. Times and attributes are left unset, as a peer that
    // does not know them would send.
    void sendSegment(uint32_t task, uint32_t id, const std::vector<std::string> &names, uint64_t size = 0) {
        zq_pb::ClipboardRequest segment;
        auto *s = segment.mutable_desc_segment();
        s->set_task_id(task);
        s->set_segment_id(id);
        for (const auto &name : names) {
            auto *d = s->add_file_descs();
            d->set_file_name(name);
            d->set_file_size(size);
        }
        relay->sendTo(1, request(segment));
    }
    Paste finish(std::future<Paste> &paste) {
        EXPECT_TRUE(
            waitFor([&] { return paste.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000));
        return paste.get();
    }
};

TEST_F(ScriptedOwnerTest, SegmentsAreTakenInArrivalOrder) {
    std::future<Paste> paste;
    const uint32_t task = offerAndAwaitListRequest(paste);
    // Segment 2 is sent before segment 1 below. The items come out as they arrived: the ids do not
    // sort them.
    answerList(task, 2);
    sendSegment(task, 2, {"second"});
    sendSegment(task, 1, {"first"});
    const Paste pasted = finish(paste);
    ASSERT_EQ(pasted.groupResult, platform::S_OK);
    ASSERT_EQ(pasted.items.size(), 2u);
    EXPECT_EQ(pasted.items[0].name, u"second");
    EXPECT_EQ(pasted.items[1].name, u"first");
    // A zero time comes back as no time.
    EXPECT_EQ(pasted.items[0].flags & platform::FD_WRITESTIME, 0u);
}

TEST_F(ScriptedOwnerTest, BadListsFailThePasteWithALoggedRefusal) {
    struct Case {
        const char *what;
        std::function<void(ScriptedOwnerTest &, uint32_t)> script;
        const char *logged;
    } cases[] = {
        {"failed", [](ScriptedOwnerTest &t, uint32_t task) { t.answerList(task, 0, zq_pb::CB_FAILED); },
         "Failed to get desc list data"},
        {"empty", [](ScriptedOwnerTest &t, uint32_t task) { t.answerList(task, 0); }, ""},
        {"count", [](ScriptedOwnerTest &t, uint32_t task) { t.answerList(task, 0xFFFFFFFFu); },
         "Refused segment count"},
        {"long name",
         [](ScriptedOwnerTest &t, uint32_t task) {
             t.answerList(task, 1);
             // A Windows file descriptor has room for 260 UTF-16 units including the terminating
             // zero, so 259 is the longest name and 260 is one too many. The good name beside it
             // does not save the segment: the paste yields no items.
             t.sendSegment(task, 1, {"ok", std::string(260, 'n')});
         },
         "Refused descriptor segment"},
        {"too many",
         [](ScriptedOwnerTest &t, uint32_t task) {
             t.answerList(task, 1);
             // One descriptor more than the 1500 an owner puts in a segment.
             t.sendSegment(task, 1, std::vector<std::string>(1501, "x"));
         },
         "Refused descriptor segment"},
    };
    for (const auto &c : cases) {
        std::future<Paste> paste;
        const uint32_t task = offerAndAwaitListRequest(paste);
        // The log spans the whole loop and two cases expect the same text, so a refusal counts
        // just if it is new since this point.
        const int before = log.count(c.logged);
        c.script(*this, task);
        const Paste pasted = finish(paste);
        // Each bad list ends the paste with an error rather than leaving the pasting program
        // waiting or giving it a partial list.
        EXPECT_EQ(pasted.groupResult, platform::E_UNEXPECTED) << c.what;
        EXPECT_TRUE(pasted.items.empty()) << c.what;
        if (*c.logged != '\0') {
            EXPECT_GT(log.count(c.logged), before) << c.what;
        }
    }
}

TEST_F(ScriptedOwnerTest, TheSessionEndingTakesThePeersFilesOffTheClipboard) {
    offerFilesToB();
    // adopt takes over the reference that oleObject returns. Holding it keeps the object alive
    // after the clipboard lets go, so the comparison at the end is made with a valid pointer.
    auto object = platform::ComPtr<platform::IDataObject>::adopt(b().desktop.oleObject());
    ASSERT_TRUE(object);
    b().bridge->stop();
    // Nothing is left for a program to paste whose reads nobody would answer.
    EXPECT_FALSE(b().desktop.isFormatAvailable(b().desktop.registerFormat("FileGroupDescriptorW")));
    EXPECT_EQ(platform::ComPtr<platform::IDataObject>::adopt(b().desktop.oleObject()).get(), nullptr);
    EXPECT_EQ(platform::oleIsCurrentClipboard(b().desktop, object.get()), platform::S_FALSE);
}

TEST_F(ScriptedOwnerTest, DuplicateAndStaleRequestsAreRefused) {
    std::future<Paste> paste;
    const uint32_t task = offerAndAwaitListRequest(paste);
    // A second list request for the same object while the first waits.
    EXPECT_EQ(b().engine().send_file_desc_request(task), Clipboard::kErrorInternal);
    EXPECT_EQ(log.count("Duplicate request"), 1);
    answerList(task, 1);
    sendSegment(task, 1, {"a.txt"}, 10);
    // The first range of a.txt: a cancel response makes the object stale.
    ASSERT_TRUE(waitFor([&] { return !requestsFrom(1, zq_pb::ClipboardRequest::kFileContentsRequest).empty(); }));
    zq_pb::ClipboardResponse cancelled;
    cancelled.mutable_cancel_response()->set_task_id(task);
    relay->sendTo(1, response(cancelled));
    // The late answer below must find the object already inactive, so the script waits until the
    // cancel has taken effect.
    ASSERT_TRUE(waitFor([&] { return !b().engine().is_data_obj_active(task); }));
    zq_pb::ClipboardResponse contents;
    contents.mutable_file_contents_response()->set_task_id(task);
    contents.mutable_file_contents_response()->set_data("abc");
    contents.mutable_file_contents_response()->set_err(zq_pb::CB_SUCCEEDED);
    // The answer carries the id of the range that is still waiting, so that read gets its 3 bytes.
    // The file is said to have 10, so the program reads on, and that next read is the one that
    // must fail.
    relay->sendTo(1, response(contents, requestIdsFrom(1, zq_pb::ClipboardRequest::kFileContentsRequest).at(0)));
    const Paste pasted = finish(paste);
    ASSERT_EQ(pasted.items.size(), 1u);
    // The read after the cancel fails at once, without asking the peer.
    EXPECT_EQ(pasted.items[0].readResult, platform::E_FAIL);
    EXPECT_EQ(requestsFrom(1, zq_pb::ClipboardRequest::kFileContentsRequest).size(), 1u);
    EXPECT_GE(log.count("Ignoring stale filecontents request from inactive data object"), 1);
}

// Ranges of one data object wait side by side, from the paste and from two
// more readers, and the peer answers them out of order: each range gets the
// answer to its own request, by the id the answer carries; answers no waiting
// range asked for are dropped with a log line and fill nothing.
TEST_F(ScriptedOwnerTest, RangesInFlightTogetherTakeOnlyTheAnswerToTheirOwnRequest) {
    std::future<Paste> paste;
    const uint32_t task = offerAndAwaitListRequest(paste);
    answerList(task, 1);
    sendSegment(task, 1, {"a.bin", "b.bin"}, 6);
    // What the peer answers for a range: where it was asked for.
    const auto bytesOf = [](const zq_pb::ClipboardFileContentsRequest &ask) {
        // The bytes name the index and position they were asked for, cut to the request and to the
        // file's 6 bytes. Index 1 at 0 for 6 bytes gives "1@0...", and index 1 at 3 for 3 bytes
        // gives "1@3", so a swapped answer shows in the result.
        return (std::to_string(ask.list_index()) + "@" + std::to_string(ask.pos_offset()) + "......")
            .substr(0, std::min<size_t>(ask.requested_len(), 6 - ask.pos_offset()));
    };
    struct Read {
        platform::HRESULT hr = 0;
        std::string bytes;
    };
    const auto readAt = [this, task](uint32_t pos, uint32_t len) {
        // The call blocks until its range is answered, so each read needs a thread of its own. The
        // values are captured by copy because the thread outlives this call. A future from
        // std::async waits for its thread when destroyed, so leaving the test early still waits
        // for the reads.
        return std::async(std::launch::async, [this, task, pos, len] {
            Read read;
            read.bytes.assign(len, '\0');
            uint32_t n = 0;
            // Index 1 is b.bin and flags 2 asks for bytes.
            read.hr = b().engine().send_request_filecontents(task, 1, 2, 0, pos, len, read.bytes.data(), &n);
            // n starts at 0 and the buffer is cut to it, so a failed or short read leaves no
            // padding that could pass for data.
            read.bytes.resize(n);
            return read;
        });
    };
    auto whole = readAt(0, 6);
    // This range overlaps the end of the first one, in the same file and object, so the two differ
    // in position and length but not in task or index.
    auto tail = readAt(3, 3);
    const auto asked = [&] { return requestsFrom(1, zq_pb::ClipboardRequest::kFileContentsRequest); };
    ASSERT_TRUE(waitFor([&] { return asked().size() >= 3; })); // the paste's first range and the two reads
    // The ids are in the same order as the requests, so the id at a given index belongs to the
    // request at that index.
    const auto ids = requestIdsFrom(1, zq_pb::ClipboardRequest::kFileContentsRequest);

    const struct {
        const char *what;
        int64_t id;
        uint32_t task;
    } strays[] = {
        {"an id never sent", ids.back() + 1000, task},
        {"a waiting range's id for another data object", ids.front(), task + 1},
        {"no id", 0, task},
    };
    for (const auto &stray : strays) {
        zq_pb::ClipboardResponse answer;
        answer.mutable_file_contents_response()->set_task_id(stray.task);
        // Six bytes are as much as a whole file here, so if a stray were accepted it would look
        // like a complete answer.
        answer.mutable_file_contents_response()->set_data("stray!");
        answer.mutable_file_contents_response()->set_err(zq_pb::CB_SUCCEEDED);
        const int before = log.count("Invalid task_id, answer dropped");
        relay->sendTo(1, response(answer, stray.id));
        // Waiting for the log line after each stray ties the drop to that stray, and ensures the
        // strays have been handled before the checks on the reads below.
        EXPECT_TRUE(waitFor([&] { return log.count("Invalid task_id, answer dropped") > before; })) << stray.what;
    }
    EXPECT_EQ(whole.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(tail.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The peer answers every waiting range, the latest first; the first
    // answer is sent twice, and the second time it is dropped.
    size_t answered = 0;
    const auto answerWaiting = [&] {
        // The requests are read before their ids. One arriving in between makes the id list
        // longer, which does no harm; in the other order a request could lack its id.
        const auto asks = asked();
        const auto askIds = requestIdsFrom(1, zq_pb::ClipboardRequest::kFileContentsRequest);
        for (size_t i = asks.size(); i > answered; --i) {
            zq_pb::ClipboardResponse answer;
            answer.mutable_file_contents_response()->set_task_id(task);
            answer.mutable_file_contents_response()->set_data(bytesOf(asks[i - 1].file_contents_request()));
            answer.mutable_file_contents_response()->set_err(zq_pb::CB_SUCCEEDED);
            relay->sendTo(1, response(answer, askIds[i - 1]));
            // True for the first answer of the first call alone, so exactly one duplicate is sent
            // over the whole test.
            if (answered == 0 && i == asks.size()) {
                relay->sendTo(1, response(answer, askIds[i - 1]));
            }
        }
        // Set from the list taken above, not from a new look, so a request that came in meanwhile
        // is left for the next call.
        answered = asks.size();
    };
    // Taken after the strays, so that the last check counts just the duplicate.
    const int dropped = log.count("Invalid task_id, answer dropped");
    answerWaiting();
    ASSERT_TRUE(waitFor([&] {
        // The paste asks for more as its earlier ranges are filled, so the script has to keep
        // answering until the paste is done. Requests already answered are skipped.
        answerWaiting();
        return paste.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    const Paste pasted = finish(paste);
    const Read wholeRead = whole.get();
    const Read tailRead = tail.get();
    EXPECT_EQ(wholeRead.hr, platform::S_OK);
    EXPECT_EQ(wholeRead.bytes, "1@0...");
    EXPECT_EQ(tailRead.hr, platform::S_OK);
    EXPECT_EQ(tailRead.bytes, "1@3");
    ASSERT_EQ(pasted.items.size(), 2u);
    EXPECT_EQ(pasted.items[0].bytes, "0@0...");
    EXPECT_EQ(pasted.items[1].bytes, "1@0...");
    // The first copy of the answer used up the waiting range, so the second finds none and is
    // dropped. The log line may come after the reads have finished, hence the wait.
    EXPECT_TRUE(waitFor([&] { return log.count("Invalid task_id, answer dropped") == dropped + 1; }));
}

} // namespace
