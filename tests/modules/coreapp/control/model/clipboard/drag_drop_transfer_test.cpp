// Automatic saving between two engines: A starts a drag-and-drop transfer and
// B saves the files into its Downloads folder; a scripted peer sends names
// that must not leave that folder.
#include <condition_variable>
#include <fstream>
#include <thread>

#include <Poco/Delegate.h>

#include "clipboard_fixture.h"
#include "platform/local_names.h"
#include "platform/sysroot.h"
#include "support/fake_progress_dialog.h"

using namespace clipboard_test;

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::u16string> pathsOf(const std::vector<ClipLeftOut> &items) {
    std::vector<std::u16string> paths;
    for (const ClipLeftOut &item : items) {
        paths.push_back(item.path);
    }
    return paths;
}

class AutoSaveTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        for (auto &side : sides) {
            side->engine().set_block_interval_ms(0);
            side->engine().set_peer_timeout_ms(20000);
        }
        root = fs::path(platform::sysrootPath()) / "sent";
        downloads = platform::knownFolder(platform::KnownFolder::Downloads);
        fs::create_directories(downloads);
        a().engine().eventDragDropAutoSaveComplete += Poco::delegate(this, &AutoSaveTest::onComplete);
    }
    void TearDown() override {
        a().engine().eventDragDropAutoSaveComplete -= Poco::delegate(this, &AutoSaveTest::onComplete);
        LinkTest::TearDown();
    }
    void onComplete(const void *, Clipboard::DragDropCompleteInfo &info) {
        std::lock_guard<std::mutex> lock(mutex);
        completions.push_back(info);
    }
    static void write(const fs::path &path, const std::string &bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    Clipboard::DragDropCompleteInfo transfer(const std::vector<fs::path> &paths) {
        std::vector<std::u16string> wide;
        for (const auto &p : paths) {
            wide.push_back(platform::localPathToUtf16(p.native()));
        }
        size_t before;
        {
            std::lock_guard<std::mutex> lock(mutex);
            before = completions.size();
        }
        a().engine().initiate_drag_drop_transfer(wide, "", true, false, 0, 0, -1);
        EXPECT_TRUE(waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return completions.size() > before;
            },
            60000));
        std::lock_guard<std::mutex> lock(mutex);
        return completions.empty() ? Clipboard::DragDropCompleteInfo{} : completions.back();
    }

    fs::path root;
    fs::path downloads;
    std::mutex mutex;
    std::vector<Clipboard::DragDropCompleteInfo> completions;
};

TEST_F(AutoSaveTest, FilesAndFoldersArriveInDownloadsAndAreReportedOnce) {
    write(root / "a" / "b.txt", "bee");
    write(root / "c.bin", std::string(300000, 'c'));
    const auto done = transfer({root / "a", root / "c.bin"});
    EXPECT_EQ(done.total_count, 2u);
    EXPECT_EQ(done.success_count, 2u);
    EXPECT_EQ(done.first_file_name, "b.txt");
    EXPECT_EQ(readFile(downloads / "a" / "b.txt"), "bee");
    EXPECT_EQ(readFile(downloads / "c.bin"), std::string(300000, 'c'));
    EXPECT_EQ(log.count("report: paste_files"), 1);
    EXPECT_EQ(log.count("files saved successfully"), 1);

    // Again: the files already there are kept and the new ones renamed.
    write(root / "a" / "b.txt", "new bee");
    const auto again = transfer({root / "a"});
    EXPECT_EQ(again.success_count, 1u);
    EXPECT_EQ(readFile(downloads / "a" / "b.txt"), "bee");
    EXPECT_EQ(readFile(downloads / "a" / "b (1).txt"), "new bee");
}

// A link the user chose sends what it leads to, and a name that is not UTF-8
// is read by its own bytes: both arrive whole, the byte named U+FFFD there.
TEST_F(AutoSaveTest, AChosenLinkAndANameThatIsNotUtf8SendTheirBytes) {
    std::string data(70000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7);
    }
    write(root / "real" / "data.bin", data);
    fs::create_directories(root / "pick");
    fs::create_symlink(root / "real" / "data.bin", root / "pick" / "shortcut.bin");
    const fs::path latin1(root.native() + "/pick/caf\xE9.txt");
    write(latin1, "cafe");
    const auto done = transfer({root / "pick" / "shortcut.bin", latin1});
    EXPECT_EQ(done.total_count, 2u);
    EXPECT_EQ(done.success_count, 2u);
    EXPECT_EQ(readFile(downloads / "shortcut.bin"), data);
    EXPECT_EQ(readFile(downloads / fs::u8path("caf\xEF\xBF\xBD.txt")), "cafe");
}

// The offer made on the engine's task thread: its asker hears once, from that
// thread, what went; an engine that is not running, or stops while a large
// tree is walked, answers that nothing went and every path failed, so the
// asker never waits for an answer that cannot come.
TEST_F(AutoSaveTest, AnOfferMadeOnTheEnginesThreadIsAnsweredOnceAlsoWhenTheEngineStops) {
    write(root / "one.txt", "one");
    struct Answers {
        std::mutex mutex;
        std::vector<std::pair<std::thread::id, Clipboard::DragDropOffer>> got;
    };
    auto answers = std::make_shared<Answers>();
    auto record = [answers](const Clipboard::DragDropOffer &offer) {
        std::lock_guard<std::mutex> lock(answers->mutex);
        answers->got.emplace_back(std::this_thread::get_id(), offer);
    };
    auto count = [answers] {
        std::lock_guard<std::mutex> lock(answers->mutex);
        return answers->got.size();
    };
    const std::vector<std::u16string> one{(root / "one.txt").u16string()};
    a().engine().offer_drag_drop_transfer(one, "", true, false, 0, 0, -1, record);
    ASSERT_TRUE(waitFor([&] { return count() == 1; }, 60000));
    {
        std::lock_guard<std::mutex> lock(answers->mutex);
        EXPECT_NE(answers->got[0].first, std::this_thread::get_id());
        EXPECT_TRUE(answers->got[0].second.sent);
        EXPECT_EQ(answers->got[0].second.offered_files, 1u);
    }
    EXPECT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !completions.empty();
        },
        60000));

    // A tree large enough to be walked still when the engine stops.
    for (int i = 0; i < 3000; ++i) {
        write(root / "tree" / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i)), "x");
    }
    const std::vector<std::u16string> tree{(root / "tree").u16string(), (root / "one.txt").u16string()};
    a().engine().offer_drag_drop_transfer(tree, "", true, false, 0, 0, -1, record);
    a().engine().stop();
    a().engine().offer_drag_drop_transfer(one, "", true, false, 0, 0, -1, record);
    ASSERT_TRUE(waitFor([&] { return count() == 3; }, 60000));
    std::lock_guard<std::mutex> lock(answers->mutex);
    // The tree's offer went before the stop came, or did not go at all.
    const Clipboard::DragDropOffer &treeOffer = answers->got[1].second;
    if (!treeOffer.sent) {
        EXPECT_EQ(pathsOf(treeOffer.left_out), tree);
    }
    const Clipboard::DragDropOffer &stopped = answers->got[2].second;
    EXPECT_FALSE(stopped.sent);
    EXPECT_EQ(pathsOf(stopped.left_out), one);
}

// The offer names what cannot go; when nothing can, nothing is offered.
TEST_F(AutoSaveTest, ItemsThatCannotGoAreReturnedAndNothingLeftOffersNothing) {
    write(root / "what?.txt", "w");
    const std::vector<std::u16string> paths{(root / "what?.txt").u16string(), (root / "gone.txt").u16string()};
    const Clipboard::DragDropOffer offer = a().engine().initiate_drag_drop_transfer(paths, "", true, false, 0, 0, -1);
    EXPECT_FALSE(offer.sent);
    EXPECT_EQ(offer.offered_files, 0u);
    EXPECT_EQ(pathsOf(offer.left_out), paths);
    EXPECT_EQ(log.count("Failed to create file descriptors from paths"), 1);
    write(root / "ok.txt", "ok");
    const Clipboard::DragDropOffer partly =
        a().engine().initiate_drag_drop_transfer({(root / "ok.txt").u16string(), paths[0]}, "", true, false, 0, 0, -1);
    EXPECT_TRUE(partly.sent);
    EXPECT_EQ(partly.offered_files, 1u);
    EXPECT_EQ(partly.first_file_name, u"ok.txt");
    EXPECT_EQ(pathsOf(partly.left_out), std::vector<std::u16string>{paths[0]});
    EXPECT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !completions.empty();
        },
        60000));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].total_count, 1u);
    EXPECT_EQ(completions[0].success_count, 1u);
    EXPECT_EQ(readFile(downloads / "ok.txt"), "ok");
}

TEST_F(AutoSaveTest, CancelDuringTheThirdFileKeepsTheFirstTwo) {
    quillon::test::FakeProgressDialog::Install cancelAtThird(3);
    for (const char *name : {"1.txt", "2.txt", "3.txt", "4.txt"}) {
        write(root / "set" / name, name);
    }
    const auto done =
        transfer({root / "set" / "1.txt", root / "set" / "2.txt", root / "set" / "3.txt", root / "set" / "4.txt"});
    EXPECT_EQ(done.total_count, 3u);
    EXPECT_EQ(done.success_count, 2u);
    EXPECT_TRUE(fs::exists(downloads / "1.txt"));
    EXPECT_TRUE(fs::exists(downloads / "2.txt"));
    EXPECT_FALSE(fs::exists(downloads / "3.txt"));
    EXPECT_FALSE(fs::exists(downloads / "4.txt"));
    EXPECT_EQ(log.count("transfer cancelled by user"), 1);
}

// A dialog that keeps the save in the middle of its first file for a moment
// (as a slow disk would), tells the test when it is there, and counts the
// dialogs alive (one per save running).
class HeldDialog : public platform::ProgressDialog {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool copying = false;
        int live = 0;
    };
    static Gate &gate() {
        static Gate g;
        return g;
    }
    HeldDialog() {
        std::lock_guard<std::mutex> lock(gate().mutex);
        ++gate().live;
    }
    ~HeldDialog() override {
        std::lock_guard<std::mutex> lock(gate().mutex);
        --gate().live;
    }
    void setTitle(const std::u16string &) override {}
    void setLine(int, const std::u16string &) override {}
    void start() override {}
    void setProgress(uint64_t done, uint64_t) override {
        {
            std::lock_guard<std::mutex> lock(gate().mutex);
            if (done == 0 || gate().copying) {
                return;
            }
            gate().copying = true;
        }
        gate().changed.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool hasUserCancelled() override { return false; }
    void stop() override {}
};

// The receiving engine goes while it saves, the save going on meanwhile:
// once the engine's end returns the save has ended too, and no part of the
// file is left in Downloads, under its name or another.
TEST_F(AutoSaveTest, ReceiverDestroyedDuringASaveEndsItAndLeavesNoFile) {
    constexpr size_t kBig = 16 << 20;
    write(root / "big.bin", std::string(kBig, 'b'));
    platform::setProgressDialogFactory([] { return std::make_unique<HeldDialog>(); });
    struct Restore {
        ~Restore() { platform::setProgressDialogFactory(nullptr); }
    } restore;
    HeldDialog::Gate &gate = HeldDialog::gate();
    for (int round = 0; round < 20; ++round) {
        {
            std::lock_guard<std::mutex> lock(gate.mutex);
            gate.copying = false;
        }
        a().engine().initiate_drag_drop_transfer({(root / "big.bin").u16string()}, "", true, false, 0, 0, -1);
        const bool copying = waitFor(
            [&gate] {
                std::lock_guard<std::mutex> lock(gate.mutex);
                return gate.copying;
            },
            30000);
        EXPECT_TRUE(copying) << "round " << round;
        EXPECT_FALSE(fs::exists(downloads / "big.bin")) << "a part shows under the final name, round " << round;
        sides[1].reset();
        {
            std::lock_guard<std::mutex> lock(gate.mutex);
            EXPECT_EQ(gate.live, 0) << "a save outlived its engine, round " << round;
        }
        EXPECT_TRUE(fs::is_empty(downloads)) << "round " << round;
        // A save that outlived its engine would still finish: out of the next round's way.
        waitFor(
            [&gate] {
                std::lock_guard<std::mutex> lock(gate.mutex);
                return gate.live == 0;
            },
            30000);
        for (const auto &entry : fs::directory_iterator(downloads)) {
            fs::remove(entry.path());
        }
        connect(1);
        if (HasFailure()) {
            return;
        }
    }
    // Each save said why it ended, and none reported its file as saved.
    EXPECT_EQ(log.count("automatic saving stopped with the engine: 0 of 1 file(s) saved"), 20);
    EXPECT_EQ(log.count("saved OK"), 0);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(completions.empty());
}

// The peer offers a list through the script; B saves what it may.
class ScriptedSenderTest : public AutoSaveTest {
protected:
    void SetUp() override {
        AutoSaveTest::SetUp();
        a().bridge->stop();
    }
    zq_pb::ClipboardRequest savedReport(const std::vector<std::pair<std::string, uint32_t>> &records,
                                        const std::string &destPath) {
        zq_pb::ClipboardRequest offer;
        auto *list = offer.mutable_format_list();
        for (const char *name : {"FileGroupDescriptorW", "FileContents"}) {
            auto *f = list->add_formats();
            f->set_id(name[4] == 'G' ? 0xC0A1 : 0xC0A2);
            f->set_name(name);
        }
        list->set_has_action(1);
        list->mutable_auto_save()->set_dest_path(destPath);
        const size_t before = count(zq_pb::ClipboardRequest::kFileDescListRequest);
        const size_t reports = count(zq_pb::ClipboardRequest::kAutoSaveComplete);
        relay->sendTo(1, request(offer));
        EXPECT_TRUE(waitFor([&] { return count(zq_pb::ClipboardRequest::kFileDescListRequest) > before; }));
        const uint32_t task = last(zq_pb::ClipboardRequest::kFileDescListRequest).file_desc_list_request().task_id();
        zq_pb::ClipboardResponse answer;
        answer.mutable_file_desc_list_response()->set_task_id(task);
        answer.mutable_file_desc_list_response()->set_segment_count(1);
        answer.mutable_file_desc_list_response()->set_err(zq_pb::CB_SUCCEEDED);
        relay->sendTo(1, response(answer));
        zq_pb::ClipboardRequest segment;
        segment.mutable_desc_segment()->set_task_id(task);
        segment.mutable_desc_segment()->set_segment_id(1);
        for (const auto &record : records) {
            auto *d = segment.mutable_desc_segment()->add_file_descs();
            d->set_file_name(record.first);
            d->set_file_attributes(record.second);
            d->set_file_size(record.second == 0x10 ? 0 : 3);
        }
        relay->sendTo(1, request(segment));
        // Contents the script answers for any name that gets that far.
        size_t answered = 0;
        EXPECT_TRUE(waitFor([&] {
            const auto asks = requestIdsFrom(1, zq_pb::ClipboardRequest::kFileContentsRequest);
            for (; answered < asks.size(); ++answered) {
                zq_pb::ClipboardResponse data;
                data.mutable_file_contents_response()->set_task_id(task);
                data.mutable_file_contents_response()->set_data("xyz");
                data.mutable_file_contents_response()->set_err(zq_pb::CB_SUCCEEDED);
                relay->sendTo(1, response(data, asks[answered]));
            }
            return count(zq_pb::ClipboardRequest::kAutoSaveComplete) > reports;
        }));
        return last(zq_pb::ClipboardRequest::kAutoSaveComplete);
    }
    std::vector<zq_pb::ClipboardRequest> all(zq_pb::ClipboardRequest::WhichCase which) {
        std::vector<zq_pb::ClipboardRequest> found;
        for (const auto &m : relay->sentBy(1)) {
            if (m.has_rpc_request() && m.rpc_request().clip_request().which_case() == which) {
                found.push_back(m.rpc_request().clip_request());
            }
        }
        return found;
    }
    size_t count(zq_pb::ClipboardRequest::WhichCase which) { return all(which).size(); }
    zq_pb::ClipboardRequest last(zq_pb::ClipboardRequest::WhichCase which) {
        auto found = all(which);
        return found.empty() ? zq_pb::ClipboardRequest() : found.back();
    }
};

TEST_F(ScriptedSenderTest, NamesThatLeaveTheFolderWriteNothing) {
    const fs::path outside = fs::path(platform::sysrootPath());
    const auto done = savedReport(
        {{"..\\x", 0x20}, {"a\\..\\..\\y", 0x20}, {"/etc/x", 0x20}, {"C:\\x", 0x20}, {"n:a", 0x20}, {"ok.txt", 0x20}},
        (outside / "elsewhere").string());
    EXPECT_EQ(done.auto_save_complete().total_count(), 6u);
    EXPECT_EQ(done.auto_save_complete().success_count(), 1u);
    EXPECT_EQ(readFile(downloads / "ok.txt"), "xyz"); // not into the folder the peer named
    EXPECT_FALSE(fs::exists(outside / "elsewhere"));
    EXPECT_FALSE(fs::exists(outside / "x"));
    EXPECT_FALSE(fs::exists(outside / "y"));
    EXPECT_FALSE(fs::exists(downloads.parent_path() / "x"));
    EXPECT_EQ(log.count("refused file name from the peer"), 5);
    // Only a folder: nothing counted, and the folder is made.
    const auto folder = savedReport({{"only", 0x10}}, "");
    EXPECT_EQ(folder.auto_save_complete().total_count(), 0u);
    EXPECT_EQ(folder.auto_save_complete().first_file_name(), "");
    EXPECT_TRUE(fs::is_directory(downloads / "only"));
}

// Where a local file holds the name of one of the peer's folders, at the top or
// deeper down, the folder is saved under the next free name with all its files,
// and the local file stays as it was. A local folder of the name takes the files
// in; a link there is not followed out of the download folder.
TEST_F(ScriptedSenderTest, AFolderWhoseNameAFileHoldsIsSavedRenamedWithAllItsFiles) {
    const fs::path outside = fs::path(platform::sysrootPath()) / "outside";
    fs::create_directories(outside);
    write(downloads / "sub dir", "mine");
    write(downloads / "merge" / "inner", "inner file");
    write(downloads / "merge" / "kept.txt", "kept");
    fs::create_directory_symlink(outside, downloads / "linked");
    const auto done = savedReport({{"sub dir", 0x10},
                                   {"sub dir\\nested.txt", 0x20},
                                   {"sub dir\\deeper", 0x10},
                                   {"SUB DIR\\deeper\\x.txt", 0x20},
                                   {"merge", 0x10},
                                   {"merge\\inner\\y.txt", 0x20},
                                   {"linked\\z.txt", 0x20},
                                   {"top.txt", 0x20}},
                                  "");
    EXPECT_EQ(done.auto_save_complete().total_count(), 5u);
    EXPECT_EQ(done.auto_save_complete().success_count(), 5u);
    EXPECT_EQ(readFile(downloads / "sub dir"), "mine");
    EXPECT_EQ(readFile(downloads / "sub dir (1)" / "nested.txt"), "xyz");
    EXPECT_EQ(readFile(downloads / "sub dir (1)" / "deeper" / "x.txt"), "xyz");
    EXPECT_EQ(readFile(downloads / "merge" / "inner"), "inner file");
    EXPECT_EQ(readFile(downloads / "merge" / "kept.txt"), "kept");
    EXPECT_EQ(readFile(downloads / "merge" / "inner (1)" / "y.txt"), "xyz");
    EXPECT_EQ(readFile(downloads / "linked (1)" / "z.txt"), "xyz");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(readFile(downloads / "top.txt"), "xyz");
    EXPECT_EQ(log.count("files saved successfully"), 1);
}

// A name of the peer's as long as a local name can be, whose twin is here, is
// saved under a free name cut to fit (the extension kept), file or folder; a
// name longer than a local name can be is refused as one that cannot be made.
TEST_F(ScriptedSenderTest, ANameAtTheLengthLimitWhoseTwinIsHereIsSavedUnderAShortenedName) {
    const std::string file = std::string(251, 'f') + ".txt";
    const std::string folder(255, 'd');
    write(downloads / file, "mine");
    write(downloads / folder, "a file where the folder goes");
    const auto done = savedReport({{file, 0x20}, {folder, 0x10}, {std::string(256, 'x'), 0x20}}, "");
    EXPECT_EQ(done.auto_save_complete().total_count(), 2u);
    EXPECT_EQ(done.auto_save_complete().success_count(), 1u);
    EXPECT_EQ(readFile(downloads / file), "mine");
    EXPECT_EQ(readFile(downloads / folder), "a file where the folder goes");
    EXPECT_EQ(readFile(downloads / (std::string(247, 'f') + " (1).txt")), "xyz");
    EXPECT_TRUE(fs::is_directory(downloads / (std::string(251, 'd') + " (1)")));
    EXPECT_EQ(log.count("refused file name from the peer"), 1);
}

} // namespace
