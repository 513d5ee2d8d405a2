/*
 * Runs two clipboard engines joined by a relay in one process and checks that files copied on side
 * 0 can be read through a mount on side 1. peerCopies() puts the paths on side 0's desktop, waits
 * until side 1's desktop has the file list and wraps its data object in an offer. The offer mounts
 * when it is rendered, and reads of the mount go through the consumer thread and become requests
 * over the relay. There the tests count them or hold back the answers. While waiting for the
 * engines, the test thread keeps processing Qt events.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../peer_files_fixture.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/server_clipboard.h"
#include "modules/coreapp/core_application.h"
#include "platform/peer_files/file_uri_lists.h"
#include "platform/peer_files/peer_file_offer.h"
#include "support/link_relay.h"
#include "support/local_app_driver.h"
#include "support/threaded_task_sink.h"

namespace fs = std::filesystem;

namespace {

// Tests the condition before the deadline, so one that already holds returns at once. Between
// checks it handles Qt events for up to 5 ms; a plain blocking wait would leave the events of this
// thread undelivered. Gives false once the limit has passed.
template <class Done> bool pumpUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

std::string fileBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Side 0 plays the peer that copies a tree, side 1 this program, whose data
// object a pasting program reads through the mount on a thread of its own.
class EngineOfferTest : public quillon::test::PeerFilesTest {
protected:
    // The engine and the driver both refer to `desktop`. It is declared first and so destroyed
    // last.
    struct Side {
        platform::EmulatedClipboard desktop;
        std::shared_ptr<ServerClipboard> bridge = std::make_shared<ServerClipboard>();
        std::unique_ptr<quillon::test::LocalAppDriver> app;
    };

    void SetUp() override {
        quillon::test::PeerFilesTest::SetUp();
        // The base SetUp may skip or fail the test, but it only returns from itself, so this one
        // has to stop too.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        app_ = std::make_unique<CoreApplication>();
        app_->setApplicationEvent(&sink_);
        for (int i = 0; i < 2; ++i) {
            Clipboard &engine = *sides_[i].bridge->getClipboard();
            engine.set_desktop(&sides_[i].desktop);
            engine.set_block_interval_ms(0);
            // Short, so that a peer that does not answer is given up within the test's own limits.
            engine.set_peer_timeout_ms(1500);
            sides_[i].app = std::make_unique<quillon::test::LocalAppDriver>(sides_[i].desktop);
            // The relay keeps these handlers, so they hold the bridge weakly: they do not keep it
            // alive, and a message that arrives after it is gone is dropped.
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
            // The window is not there yet when start() returns, so each side is awaited before the
            // test goes on.
            ASSERT_TRUE(pumpUntil([&] { return engine.get_hwnd() != 0; }));
        }
        // Registered with side 1's desktop, because that is where the data object comes from and
        // its format ids have to match.
        formats_ = {sides_[1].desktop.registerFormat(platform::kFileGroupDescriptorW),
                    sides_[1].desktop.registerFormat(platform::kFileContents)};
        consumer_.start();
        // Moved before the blocking call, which would deadlock on an object of the calling thread.
        // The post is taken on the consumer thread and is ready when the call returns.
        context_.moveToThread(&consumer_);
        QMetaObject::invokeMethod(
            &context_, [this] { post_ = platform::postToCurrentThread(); }, Qt::BlockingQueuedConnection);
    }
    // The offer goes first, while the consumer thread that serves its mount still runs; the thread
    // is stopped next and the engines last. This also runs after a skipped SetUp, when `app_` is
    // still null.
    void TearDown() override {
        offer_.reset();
        post_ = {};
        consumer_.quit();
        consumer_.wait();
        for (auto &side : sides_) {
            side.bridge->stop();
        }
        if (app_) {
            app_->uninit();
        }
        quillon::test::PeerFilesTest::TearDown();
    }

    // The peer copies these paths; this side's clipboard gets its data object.
    void peerCopies(const std::vector<fs::path> &paths) {
        std::vector<std::u16string> wide;
        for (const auto &p : paths) {
            wide.push_back(p.u16string());
        }
        sides_[0].app->copyFiles(wide);
        // The copy reaches this side over the relay some time later, so the format has to be
        // awaited before the object is taken.
        ASSERT_TRUE(pumpUntil([&] { return sides_[1].desktop.isFormatAvailable(formats_.descriptors); }));
        auto object = platform::ComPtr<platform::IDataObject>::adopt(sides_[1].desktop.oleObject());
        ASSERT_TRUE(object);
        offer_ = std::make_unique<platform::PeerFileOffer>(object, formats_, post_, std::chrono::milliseconds(1500));
    }
    // Counts the messages side 1 has sent that ask for file contents, over the whole test.
    // Requests for the list are not counted.
    size_t rangesAsked() {
        size_t n = 0;
        for (const auto &m : relay_.sentBy(1)) {
            n += m.rpc_request().clip_request().has_file_contents_request() ? 1 : 0;
        }
        return n;
    }

    // Declared before `app_`, which is given a pointer to it, so the sink is destroyed after the
    // application.
    quillon::test::ThreadedTaskSink sink_;
    std::unique_ptr<CoreApplication> app_;
    quillon::test::LinkRelay relay_;
    Side sides_[2];
    platform::FileGroupFormats formats_;
    QThread consumer_;
    QObject context_;
    platform::OwnerThreadPost post_;
    std::unique_ptr<platform::PeerFileOffer> offer_;
};

TEST_F(EngineOfferTest, ThePeersTreeIsCopiedOutOfTheMountByteForByteAndOnlyWhatIsReadMoves) {
    const fs::path peer = quillon::test::currentSysroot() / "peer";
    const fs::path top = peer / "\xE4\xB8\xAD\xE6\x96\x87 tree";
    fs::create_directories(top / "nested" / "deeper");
    fs::create_directories(top / "empty folder");
    // Opening the stream is enough to create the empty file.
    std::ofstream(top / "empty.bin", std::ios::binary);
    const std::string big = quillon::test::pattern(3u << 20, 5);
    std::ofstream(top / "nested" / "deeper" / "big file.bin", std::ios::binary) << big;
    std::ofstream(top / "nested" / "a.txt", std::ios::binary) << "alpha";
    peerCopies({top});

    // The first render makes the mount, and the check below shows that it costs no request for
    // contents.
    const auto list = offer_->render(platform::kUriListTarget);
    ASSERT_TRUE(list);
    const auto paths = platform::parseUriList(*list).paths;
    ASSERT_EQ(paths.size(), 1u);
    const fs::path mounted(paths[0]);
    EXPECT_EQ(mounted.filename(), top.filename());
    EXPECT_EQ(rangesAsked(), 0u); // the list only

    // The first 4 KiB of the big file: one range.
    const int fd = ::open((mounted / "nested" / "deeper" / "big file.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char head[4096];
    // This blocks the test thread without processing events, so the engines must be able to answer
    // without its help. The same holds for cp below.
    ASSERT_EQ(::read(fd, head, sizeof head), 4096);
    ::close(fd);
    EXPECT_EQ(std::string(head, sizeof head), big.substr(0, 4096));
    // The 4 KiB are asked for in a single request, although the file has 3 MiB.
    EXPECT_EQ(rangesAsked(), 1u);

    const fs::path copy = quillon::test::currentSysroot() / "copy";
    // `copy` does not exist yet, so cp gives the tree that name and "nested" lies directly below
    // it.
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
        // Holds back side 0's answers with file contents and lets everything else pass. Side 1's
        // requests still go out and are counted. The tap stays for the second copy, which
        // therefore cannot finish by itself either.
        return !(from == 0 && m.rpc_response().clip_response().has_file_contents_response());
    });
    const auto started = std::chrono::steady_clock::now();
    auto stalled = std::async(std::launch::async, [&] {
        return std::system(("cp '" + mounted.string() + "' '" + (peer / "out.bin").string() + "' 2>/dev/null").c_str());
    });
    // Polls the future with a zero wait, so that events are processed while cp runs on the other
    // thread.
    ASSERT_TRUE(pumpUntil([&] { return stalled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_NE(stalled.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    // The clipboard replaced while a copy waits: it fails at once and the mount goes.
    auto waiting = std::async(std::launch::async, [&] {
        return std::system(
            ("cp '" + mounted.string() + "' '" + (peer / "out2.bin").string() + "' 2>/dev/null").c_str());
    });
    ASSERT_TRUE(pumpUntil([&] { return rangesAsked() >= 2; }));
    // Taken now, because the offer that knows the path is gone after the reset.
    const fs::path folder = offer_->folder();
    offer_.reset();
    ASSERT_TRUE(pumpUntil([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_NE(waiting.get(), 0);
    EXPECT_FALSE(platform::isMountPoint(folder));
    EXPECT_FALSE(fs::exists(folder));
}

} // namespace
