/*
 * Joins two clipboard engines in one process through a relay and checks how files copied on side 0
 * read back on side 1. peerCopies puts paths on side 0's desktop, pumps until side 1's desktop
 * shows a new data object, and wraps that in a PeerFileOffer. Rendering the uri list then gives
 * paths under the mount, and reads there become file contents requests that the relay records and
 * a tap can hold back. Tests with a silent peer read in async tasks, so that the test's own thread
 * can go on pumping. TearDown drops the offer before the thread and the engines it depends on.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../peer_files_fixture.h"
#include "base/multitask/job_pool.h"
#include "engine_pump.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/server_clipboard.h"
#include "modules/coreapp/core_application.h"
#include "platform/clipboard/peer_files/file_uri_lists.h"
#include "platform/clipboard/peer_files/peer_file_offer.h"
#include "support/blocking_call.h"
#include "support/link_relay.h"
#include "support/local_app_driver.h"
#include "support/log_capture.h"
#include "support/threaded_task_sink.h"

namespace fs = std::filesystem;

namespace {

using quillon::test::fileBytes;
using quillon::test::pumpUntil;
// Side 0 plays the peer that copies a tree, side 1 this program, whose data
// object a pasting program reads through the mount on a thread of its own.
class EngineOfferTest : public quillon::test::PeerFilesTest {
protected:
    // The desktop is declared first because the engine gets its address and the driver a reference
    // to it: members go in reverse order, so it outlives the driver and this side's own hold on
    // the bridge.
    struct Side {
        platform::EmulatedClipboard desktop;
        std::shared_ptr<ServerClipboard> bridge = std::make_shared<ServerClipboard>();
        std::unique_ptr<quillon::test::LocalAppDriver> app;
    };

    void SetUp() override {
        quillon::test::PeerFilesTest::SetUp();
        // A skip or a fatal failure in the base's SetUp returns here like any other call, so it
        // has to be checked before anything is built on top of it. GoogleTest still calls TearDown
        // afterwards.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        app_ = std::make_unique<CoreApplication>();
        app_->setApplicationEvent(&sink_);
        for (int i = 0; i < 2; ++i) {
            Clipboard &engine = *sides_[i].bridge->getClipboard();
            engine.set_desktop(&sides_[i].desktop);
            engine.set_block_interval_ms(0);
            // Short, so that a test about a silent peer ends soon. Tests that need a patient
            // engine raise it themselves, and give peerCopies the same value because the offer has
            // a time-out of its own.
            engine.set_peer_timeout_ms(1500);
            sides_[i].app = std::make_unique<quillon::test::LocalAppDriver>(sides_[i].desktop);
            // The relay's handlers hold the bridge weakly: they do not keep it alive, and a
            // message that comes after it has gone is dropped. sides_ is destroyed before relay_,
            // so the handlers can outlive the bridges.
            std::weak_ptr<ServerClipboard> bridge = sides_[i].bridge;
            relay_.setEndpoint(i, {[bridge](const std::string &t) {
                                       if (auto b = bridge.lock()) {
                                           b->onClipboardRequest(t);
                                       }
                                   },
                                   [bridge](const std::string &t) {
                                       if (auto b = bridge.lock()) {
                                           b->onClipboardResponse(t);
                                       }
                                   }});
            sides_[i].bridge->setTransport(relay_.transportFrom(i));
            sides_[i].bridge->start();
            // The engine counts as ready once it has a window handle. A failure here is fatal in
            // SetUp, so the test body does not run.
            ASSERT_TRUE(pumpUntil([&] { return engine.get_hwnd() != 0; }));
        }
        // The ids are registered on side 1's desktop, since that is where peerCopies looks the
        // format up and where the data object comes from.
        formats_ = {sides_[1].desktop.registerFormat(platform::kFileGroupDescriptorW),
                    sides_[1].desktop.registerFormat(platform::kFileContents)};
        // The thread has to run before callOn, which waits for its function to run there. The post
        // function is taken inside that call because it is bound to the thread that asks for it.
        consumer_.start();
        context_.moveToThread(&consumer_);
        quillon::test::callOn(&context_, [this] { post_ = platform::postToCurrentThread(); });
    }
    void TearDown() override {
        // The offer goes first, while the consumer thread still runs events and the engines still
        // work, because ending it may need them. Then the post function is dropped, and the thread
        // it leads to is stopped.
        offer_.reset();
        post_ = {};
        consumer_.quit();
        consumer_.wait();
        for (auto &side : sides_) {
            side.bridge->stop();
        }
        // Null when SetUp returned early, in which case there is no application to shut down.
        if (app_) {
            app_->uninit();
        }
        quillon::test::PeerFilesTest::TearDown();
    }

    // The peer copies these paths; this side's clipboard gets its data object.
    void peerCopies(const std::vector<fs::path> &paths,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(1500)) {
        // Copies on side 0, waits for the matching object on side 1, and replaces offer_ with one
        // made from it. The paths go over as UTF-16, which is what the driver takes.
        std::vector<std::u16string> wide;
        for (const auto &p : paths) {
            wide.push_back(p.u16string());
        }
        sides_[0].app->copyFiles(wide);
        // The offer before, still held here, is not the object that comes.
        platform::ComPtr<platform::IDataObject> object;
        ASSERT_TRUE(pumpUntil([&] {
            if (!sides_[1].desktop.isFormatAvailable(formats_.descriptors)) {
                return false;
            }
            object = platform::ComPtr<platform::IDataObject>::adopt(sides_[1].desktop.oleObject());
            // The descriptor format may still be there from the copy before, so its presence alone
            // proves nothing; the object must also be another one. Comparing addresses works
            // because the old offer still holds its object, so a new one cannot get the same
            // address.
            return object && object.get() != offered_;
        }));
        offered_ = object.get();
        // The new offer is built before the assignment destroys the old one, so a read still
        // waiting on the old mount is let go at this point at the latest.
        offer_ = std::make_unique<platform::PeerFileOffer>(object, formats_, post_, timeout, pool_);
    }
    // Counts the file contents requests side 1 has sent since the test began. The count never
    // starts again, so a test that copies more than once compares it with an earlier value.
    // Messages of other kinds add nothing, as protobuf reads an unset submessage as an empty
    // default.
    size_t rangesAsked() {
        size_t n = 0;
        for (const auto &m : relay_.sentBy(1)) {
            n += m.rpc_request().clip_request().has_file_contents_request() ? 1 : 0;
        }
        return n;
    }

    // Declared before the application, which keeps a pointer to it, so that it is destroyed after
    // it.
    quillon::test::ThreadedTaskSink sink_;
    std::unique_ptr<CoreApplication> app_;
    quillon::test::LinkRelay relay_;
    Side sides_[2];
    platform::FileGroupFormats formats_;
    QThread consumer_;
    QObject context_;
    platform::OwnerThreadPost post_;
    // The owner's pool: before the offer, which posts to it.
    MultiTask::JobPool pool_{"peer files test", 32};
    std::unique_ptr<platform::PeerFileOffer> offer_;
    platform::IDataObject *offered_ = nullptr; // offer_'s object, only compared
};

TEST_F(EngineOfferTest, ThePeersTreeIsCopiedOutOfTheMountByteForByteAndOnlyWhatIsReadMoves) {
    // No time-out is under test here: a peer slowed down by a busy machine
    // still answers every range.
    constexpr auto kTimeout = std::chrono::milliseconds(60000);
    // Two time-outs are at work, the engine's and the offer's. Both are raised to 60 seconds, the
    // second through peerCopies.
    sides_[1].bridge->getClipboard()->set_peer_timeout_ms(static_cast<uint32_t>(kTimeout.count()));
    const fs::path peer = quillon::test::currentSysroot() / "peer";
    // A name with non-ASCII characters and a space: it must survive UTF-16 on the clipboard and
    // percent-encoding in the uri list.
    const fs::path top = peer / "\xE4\xB8\xAD\xE6\x96\x87 tree";
    fs::create_directories(top / "nested" / "deeper");
    fs::create_directories(top / "empty folder");
    // The temporary stream creates the file and closes it at once, leaving it at zero bytes.
    std::ofstream(top / "empty.bin", std::ios::binary);
    const std::string big = quillon::test::pattern(3u << 20, 5);
    std::ofstream(top / "nested" / "deeper" / "big file.bin", std::ios::binary) << big;
    std::ofstream(top / "nested" / "a.txt", std::ios::binary) << "alpha";
    peerCopies({top}, kTimeout);

    const auto list = offer_->render(platform::kUriListTarget);
    ASSERT_TRUE(list);
    const auto paths = platform::parseUriList(*list).paths;
    // One folder was copied, so the list names that folder alone; what is inside it is found by
    // walking the mount.
    ASSERT_EQ(paths.size(), 1u);
    const fs::path mounted(paths[0]);
    EXPECT_EQ(mounted.filename(), top.filename());
    EXPECT_EQ(rangesAsked(), 0u); // the list only

    // The first 4 KiB of the big file: one range.
    const int fd = ::open((mounted / "nested" / "deeper" / "big file.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char head[4096];
    ASSERT_EQ(::read(fd, head, sizeof head), 4096);
    ::close(fd);
    EXPECT_EQ(std::string(head, sizeof head), big.substr(0, 4096));
    // Exactly one request for a 4 KiB read of a 3 MiB file: the read was not split and nothing was
    // fetched ahead of it.
    EXPECT_EQ(rangesAsked(), 1u);

    const fs::path copy = quillon::test::currentSysroot() / "copy";
    // The target does not exist yet, so cp gives the copied folder that name: the files are at
    // copy/nested, not under a second folder level. The quotes are for the space in the name.
    ASSERT_EQ(std::system(("cp -r '" + mounted.string() + "' '" + copy.string() + "'").c_str()), 0);
    EXPECT_EQ(fileBytes(copy / "nested" / "deeper" / "big file.bin"), big);
    EXPECT_EQ(fileBytes(copy / "nested" / "a.txt"), "alpha");
    EXPECT_TRUE(fs::is_directory(copy / "empty folder"));
    EXPECT_EQ(fs::file_size(copy / "empty.bin"), 0u);
}

TEST_F(EngineOfferTest, APeerThatStopsAnsweringOrAReplacedOfferFailsTheCopyWithinTheTimeOut) {
    const fs::path peer = quillon::test::currentSysroot() / "peer";
    fs::create_directories(peer);
    std::ofstream(peer / "one.bin", std::ios::binary) << quillon::test::pattern(2u << 20, 1);
    peerCopies({peer / "one.bin"});
    const auto list = offer_->render(platform::kUriListTarget);
    ASSERT_TRUE(list);
    const fs::path mounted(platform::parseUriList(*list).paths.at(0));

    // The peer answers no file contents request any more.
    relay_.setTap([](int from, const zq_pb::Message &m) {
        return !(from == 0 && m.rpc_response().clip_response().has_file_contents_response());
    });
    const auto started = std::chrono::steady_clock::now();
    auto stalled = std::async(std::launch::async, [&] {
        return std::system(("cp '" + mounted.string() + "' '" + (peer / "out.bin").string() + "' 2>/dev/null").c_str());
    });
    // A wait of zero seconds just polls, so the pump keeps running while cp is blocked in its
    // read.
    ASSERT_TRUE(pumpUntil([&] { return stalled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_NE(stalled.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    // The clipboard replaced while a copy waits: it fails at once and the mount goes.
    auto waiting = std::async(std::launch::async, [&] {
        return std::system(
            ("cp '" + mounted.string() + "' '" + (peer / "out2.bin").string() + "' 2>/dev/null").c_str());
    });
    ASSERT_TRUE(pumpUntil([&] { return rangesAsked() >= 2; }));
    // Taken now, because the offer that knows its folder is gone when the mount is checked.
    const fs::path folder = offer_->folder();
    offer_.reset();
    ASSERT_TRUE(pumpUntil([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_NE(waiting.get(), 0);
    EXPECT_FALSE(platform::isMountPoint(folder));
    EXPECT_FALSE(fs::exists(folder));
}

// The peer stops answering ranges; every time a program waits on one, the
// peer copies again and the offer is replaced. The read fails at once, and the
// ranges it waited on let go of their threads with the old data object: after
// more waiting ranges than the process has threads for them, a copy of the
// next offer runs long before the peer's time-out.
TEST_F(EngineOfferTest, ReplacingTheOfferFreesEveryRangeThatWaitsOnASilentPeer) {
    // Far longer than the 10 seconds a read gets to fail below, so a read that ends in time was
    // ended by the replacement and not by a time-out.
    constexpr auto kTimeout = std::chrono::milliseconds(60000);
    sides_[1].bridge->getClipboard()->set_peer_timeout_ms(static_cast<uint32_t>(kTimeout.count()));
    const fs::path peer = quillon::test::currentSysroot() / "peer";
    fs::create_directories(peer);
    const std::string bytes = quillon::test::pattern(2u << 20, 9);
    std::ofstream(peer / "one.bin", std::ios::binary) << bytes;
    // Shared with the tap, which the relay keeps, and atomic because the tap may run on another
    // thread than the one that clears it.
    auto silent = std::make_shared<std::atomic<bool>>(true);
    relay_.setTap([silent](int from, const zq_pb::Message &m) {
        return !(*silent && from == 0 && m.rpc_response().clip_response().has_file_contents_response());
    });
    // Gives an empty path when the offer renders no list, which the callers check for before they
    // read.
    const auto mountedFile = [&] {
        const auto list = offer_->render(platform::kUriListTarget);
        return list ? fs::path(platform::parseUriList(*list).paths.at(0)) : fs::path();
    };

    // Each read of 1 MiB waits on 4 ranges: 40 in all.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        peerCopies({peer / "one.bin"}, kTimeout);
        const fs::path mounted = mountedFile();
        ASSERT_FALSE(mounted.empty());
        // Taken before the read starts, since the count still includes the ranges of earlier
        // rounds.
        const size_t asked = rangesAsked();
        auto read = std::async(std::launch::async, [mounted] {
            const int fd = ::open(mounted.c_str(), O_RDONLY);
            if (fd < 0) {
                return errno;
            }
            std::string buffer(1u << 20, '\0');
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            // errno is saved before close, which could overwrite it. The task's result is 0 for a
            // successful read and the error number otherwise.
            const int error = got < 0 ? errno : 0;
            ::close(fd);
            return error;
        });
        // Waits until all 4 ranges of 256 KiB are asked for, so the replacement meets a read that
        // is really waiting. After ten rounds that makes 40, more than the 32 pool_ is created
        // with.
        ASSERT_TRUE(pumpUntil([&] { return rangesAsked() >= asked + 4; }));
        const auto replaced = std::chrono::steady_clock::now();
        peerCopies({peer / "one.bin"}, kTimeout);
        ASSERT_TRUE(pumpUntil([&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(read.get(), EIO);
        EXPECT_LT(std::chrono::steady_clock::now() - replaced, std::chrono::seconds(10));
    }

    *silent = false;
    peerCopies({peer / "one.bin"}, kTimeout);
    const fs::path mounted = mountedFile();
    ASSERT_FALSE(mounted.empty());
    const auto started = std::chrono::steady_clock::now();
    auto copy = std::async(std::launch::async, [&] {
        return std::system(("cp '" + mounted.string() + "' '" + (peer / "out.bin").string() + "'").c_str());
    });
    // The pump may take 90 seconds, longer than the 30 the copy is allowed below, so a slow copy
    // fails on its measured time.
    ASSERT_TRUE(pumpUntil([&] { return copy.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                          std::chrono::seconds(90)));
    EXPECT_EQ(copy.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kTimeout / 2);
    EXPECT_EQ(fileBytes(peer / "out.bin"), bytes);
}

// Two programs read two files of one offer while the peer holds back every
// range of the first: the second copy is complete and exact while the first
// still waits, the first ends in EIO at the engine's time-out, and an answer
// the held range never asked for (an unknown id, an id already answered, its
// own id for another data object) is dropped instead of filling it.
TEST_F(EngineOfferTest, AStalledRangeHoldsUpNoOtherFileAndNoStrayAnswerFillsIt) {
    constexpr auto kTimeout = std::chrono::milliseconds(10000);
    sides_[1].bridge->getClipboard()->set_peer_timeout_ms(static_cast<uint32_t>(kTimeout.count()));
    const fs::path peer = quillon::test::currentSysroot() / "peer";
    fs::create_directories(peer);
    const std::string held = quillon::test::pattern(1u << 20, 3);
    // 1.5 MiB with another seed, against 1 MiB for the held file, so bytes that ended up in the
    // wrong file would show.
    const std::string free = quillon::test::pattern(3u << 19, 4);
    std::ofstream(peer / "held.bin", std::ios::binary) << held;
    std::ofstream(peer / "free.bin", std::ios::binary) << free;
    peerCopies({peer / "held.bin", peer / "free.bin"}, kTimeout);
    const auto list = offer_->render(platform::kUriListTarget);
    ASSERT_TRUE(list);
    const auto paths = platform::parseUriList(*list).paths;
    ASSERT_EQ(paths.size(), 2u);
    // The order of the paths in the list is not taken for granted; the files are told apart by
    // name.
    const bool heldFirst = fs::path(paths[0]).filename() == "held.bin";
    const fs::path heldPath = paths[heldFirst ? 0 : 1];
    const fs::path freePath = paths[heldFirst ? 1 : 0];

    // The peer answers no range of the entry read first.
    struct Held {
        std::mutex mutex;
        int64_t index = -1;
        std::set<int64_t> ids;
        zq_pb::ClipboardFileContentsRequest request;
    };
    auto stalled = std::make_shared<Held>();
    relay_.setTap([stalled](int from, const zq_pb::Message &m) {
        std::lock_guard<std::mutex> lock(stalled->mutex);
        const auto &ask = m.rpc_request().clip_request();
        // The first range asked for decides which entry is held. If it has list index 0, index
        // goes from -1 to 0, the id of every later request for entry 0 is added to ids, and side
        // 0's answers to those ids are dropped. Requests for entry 1 leave no trace, so their
        // answers pass.
        if (from == 1 && ask.has_file_contents_request() && stalled->index < 0) {
            stalled->index = ask.file_contents_request().list_index();
        }
        if (from == 1 && ask.has_file_contents_request() &&
            ask.file_contents_request().list_index() == stalled->index) {
            stalled->ids.insert(m.rpc_request().request_header().request_id());
            stalled->request = m.rpc_request().clip_request().file_contents_request();
        }
        return !(from == 0 && stalled->ids.count(m.rpc_response().response_header().request_id()) != 0);
    });
    quillon::test::LogCapture log;
    const auto copy = [](const fs::path &from, const fs::path &to) {
        // The paths are captured by value, as the task outlives this call. What cp prints as an
        // error goes to a file beside the target, where the test looks for the reason later.
        return std::async(std::launch::async, [from, to] {
            return std::system(
                ("cp '" + from.string() + "' '" + to.string() + "' 2>'" + to.string() + ".err'").c_str());
        });
    };
    const auto started = std::chrono::steady_clock::now();
    auto first = copy(heldPath, peer / "held.out");
    // The second copy must not start before the tap has seen a request for the held file, or the
    // wrong entry could be held.
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard<std::mutex> lock(stalled->mutex);
        return !stalled->ids.empty();
    }));
    auto second = copy(freePath, peer / "free.out");
    ASSERT_TRUE(pumpUntil([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(second.get(), 0);
    EXPECT_EQ(fileBytes(peer / "free.out"), free);
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the held copy ended early";

    // Stray answers for the held range: each is refused with a log line.
    zq_pb::ClipboardFileContentsRequest asked;
    int64_t heldId = 0;
    {
        std::lock_guard<std::mutex> lock(stalled->mutex);
        asked = stalled->request;
        heldId = *stalled->ids.rbegin();
    }
    int64_t answeredId = 0;
    // Keeps the last id asked for the other file. That copy has already finished, so its requests
    // have had their answers.
    for (const auto &m : relay_.sentBy(1)) {
        const auto &ask = m.rpc_request().clip_request();
        if (ask.has_file_contents_request() && ask.file_contents_request().list_index() != asked.list_index()) {
            answeredId = m.rpc_request().request_header().request_id();
        }
    }
    ASSERT_NE(answeredId, 0);
    // The first two rows have the right task and a wrong id; the last has the right id and a task
    // one higher. Each is thus wrong in a single field.
    const struct {
        const char *what;
        int64_t id;
        uint32_t task;
    } strays[] = {
        {"an id never sent", heldId + 100000, asked.task_id()},
        {"an id already answered", answeredId, asked.task_id()},
        {"its id for another data object", heldId, asked.task_id() + 1},
    };
    for (const auto &stray : strays) {
        zq_pb::Message message;
        message.mutable_rpc_response()->mutable_response_header()->set_request_id(stray.id);
        auto *answer = message.mutable_rpc_response()->mutable_clip_response()->mutable_file_contents_response();
        answer->set_task_id(stray.task);
        // Success and exactly the length asked for: apart from its id or task, the answer looks
        // like one that would fill the range.
        answer->set_data(std::string(asked.requested_len(), 'x'));
        answer->set_err(zq_pb::CB_SUCCEEDED);
        // Counted anew for each stray answer, so that each has to add a log line of its own.
        const int before = log.count("Invalid task_id, answer dropped");
        relay_.sendTo(1, message);
        EXPECT_TRUE(pumpUntil([&] { return log.count("Invalid task_id, answer dropped") > before; })) << stray.what;
    }

    ASSERT_TRUE(pumpUntil([&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                          std::chrono::seconds(60)));
    EXPECT_NE(first.get(), 0);
    // The clock started before the copy did, so at least the full 10 seconds must have passed. An
    // earlier end would mean something other than the time-out finished the read.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kTimeout);
    EXPECT_NE(fileBytes(peer / "held.out.err").find("Input/output error"), std::string::npos)
        << fileBytes(peer / "held.out.err");
    // No real byte of the held file was let through, so an 'x' in the output could have come from
    // nothing but a stray answer.
    EXPECT_EQ(fileBytes(peer / "held.out").find('x'), std::string::npos) << "a stray answer was taken";
}

} // namespace
