// The peer's files on the X11 desktop, with xclip as the other program: the
// engine's file data object on the clipboard is offered as "text/uri-list" and
// "x-special/gnome-copied-files" naming a FUSE mount whose files read the
// object on its owner's thread; a file list copied by another program becomes
// the host's CF_HDROP; the mount goes when the clipboard changes hands.
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>

#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include "../peer_files/fake_file_object.h"
#include "../peer_files/peer_files_fixture.h"
#include "platform/clipboard/peer_files/file_uri_lists.h"
#include "platform/clipboard/x11/x11_clipboard.h"
#include "support/blocking_call.h"
#include "support/xvfb_display.h"

namespace fs = std::filesystem;

namespace {

using platform::x11::X11Clipboard;

class X11PeerFilesTest : public quillon::test::PeerFilesTest {
protected:
    void SetUp() override {
        quillon::test::PeerFilesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start";
        platform::x11::X11Selection::Timing timing;
        timing.readTimeoutMs = 2000;
        timing.serveTimeoutMs = 6000;
        clipboard_ =
            X11Clipboard::open(server_.display().c_str(), timing, std::make_shared<platform::PeerFileOffers>());
        ASSERT_TRUE(clipboard_);
        owner_.start();
        context_.moveToThread(&owner_);
    }
    void TearDown() override {
        if (clipboard_) {
            clipboard_->shutdown();
        }
        owner_.quit();
        owner_.wait();
        quillon::test::PeerFilesTest::TearDown();
    }
    // As the engine does on its thread: the object takes the clipboard (or,
    // null, the engine's object leaves it).
    void putOnClipboard(platform::IDataObject *object) {
        platform::HRESULT set = platform::E_FAIL;
        quillon::test::callOn(&context_, [&] { set = platform::oleSetClipboard(*clipboard_, object); });
        ASSERT_EQ(platform::S_OK, set);
    }
    // The selection is taken on its own thread after the object took the
    // clipboard: a paste asks once its targets name the file list.
    bool filesOffered() {
        return QTest::qWaitFor(
            [&] {
                return xclip({"-o", "-t", "TARGETS"}).second.find("text/uri-list") != std::string::npos;
            },
            10000);
    }
    std::pair<int, std::string> xclip(const QStringList &arguments, const std::string &input = {}) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", QString::fromStdString(server_.display()));
        process.setProcessEnvironment(environment);
        process.start("xclip", QStringList{"-selection", "clipboard"} + arguments);
        if (arguments.contains("-i")) {
            process.write(input.data(), static_cast<qint64>(input.size()));
            process.closeWriteChannel();
        }
        [[maybe_unused]] const bool ended =
            QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
            return {-1, {}};
        }
        return {process.exitCode(), process.readAllStandardOutput().toStdString()};
    }

    quillon::test::XvfbDisplay server_;
    std::unique_ptr<X11Clipboard> clipboard_;
    QThread owner_;
    QObject context_;
};

// The threads of this process that have not begun to exit, by id, with their
// names. A thread just joined may still be listed a moment: the kernel wakes
// its joiner before it takes it off the list, but after it marked it exiting.
std::map<int, std::string> liveThreads() {
    constexpr unsigned kExiting = 0x4; // PF_EXITING in the stat's flags
    std::map<int, std::string> threads;
    DIR *tasks = ::opendir("/proc/self/task");
    if (!tasks) {
        ADD_FAILURE() << "/proc/self/task cannot be read";
        return threads;
    }
    while (const dirent *entry = ::readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..") {
            continue;
        }
        std::ifstream statFile("/proc/self/task/" + tid + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), {});
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue; // gone meanwhile
        }
        // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
        std::istringstream fields(stat.substr(close + 1));
        std::string skipped;
        unsigned flags = 0;
        for (int i = 0; i < 6; ++i) {
            fields >> skipped;
        }
        fields >> flags;
        if (!(flags & kExiting)) {
            threads[std::stoi(tid)] = stat.substr(open + 1, close - open - 1);
        }
    }
    ::closedir(tasks);
    return threads;
}

size_t countNamed(const std::map<int, std::string> &threads, const std::string &name) {
    size_t count = 0;
    for (const auto &thread : threads) {
        count += thread.second == name ? 1 : 0;
    }
    return count;
}

// The peer's files that, when the clipboard lets the object go (the offer's
// end, right after it detached the mount), run a look of the test's.
class FilesSeenLetGo : public quillon::test::FakeFiles {
public:
    using FakeFiles::FakeFiles;
    ~FilesSeenLetGo() override {
        if (letGo) {
            letGo();
        }
    }
    std::function<void()> letGo;
};

// The CLIPBOARD's targets now, without delivering this thread's messages: a
// look from inside the clipboard's own calls.
std::string targetsNow(const std::string &display) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", QString::fromStdString(display));
    process.setProcessEnvironment(environment);
    process.start("xclip", {"-selection", "clipboard", "-o", "-t", "TARGETS"});
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return "(xclip did not end)";
    }
    return process.readAllStandardOutput().toStdString();
}

std::string fileBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(X11PeerFilesTest, ThePeersFilesArePastedFromTheMountAndALocalFileListBecomesHdrop) {
    auto seen = std::make_shared<quillon::test::Seen>();
    const platform::FileGroupFormats formats{clipboard_->registerFormat(platform::kFileGroupDescriptorW),
                                             clipboard_->registerFormat(platform::kFileContents)};
    const std::string big = quillon::test::pattern(1u << 20, 4);
    auto object = platform::ComPtr<platform::IDataObject>::adopt(
        new quillon::test::FakeFiles({quillon::test::peerEntry(u"\u6587 docs", true, 0),
                                      quillon::test::peerEntry(u"\u6587 docs\\big.bin", false, big.size()),
                                      quillon::test::peerEntry(u"..\\x", false, 1)},
                                     {{1, big}}, seen, formats));
    putOnClipboard(object.get());

    ASSERT_TRUE(filesOffered());
    const auto targets = xclip({"-o", "-t", "TARGETS"});
    EXPECT_NE(targets.second.find("text/uri-list"), std::string::npos) << targets.second;
    EXPECT_NE(targets.second.find("x-special/gnome-copied-files"), std::string::npos);
    const auto list = xclip({"-o", "-t", "text/uri-list"});
    ASSERT_EQ(list.first, 0);
    const auto paths = platform::parseUriList(list.second).paths;
    ASSERT_EQ(paths.size(), 1u) << list.second;
    const fs::path mounted(paths[0]);
    EXPECT_EQ(fileBytes(mounted / "big.bin"), big);
    const auto gnome = xclip({"-o", "-t", "x-special/gnome-copied-files"});
    EXPECT_EQ(platform::parseGnomeCopiedFiles(gnome.second).paths, paths);
    EXPECT_FALSE(fs::exists(mounted.parent_path().parent_path() / "x"));

    // Another program copies files: the mount goes, the files are the host's CF_HDROP.
    const fs::path local = quillon::test::currentSysroot() / "a b.txt";
    std::ofstream(local) << "a";
    const std::string uri = "file://" + quillon::test::currentSysroot().string() + "/a%20b.txt\r\n";
    ASSERT_EQ(xclip({"-i", "-t", "text/uri-list"}, uri).first, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard_->isFormatAvailable(platform::kCfHdrop); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fs::exists(mounted.parent_path()); }, 10000));
    const platform::Hwnd reader =
        platform::createMessageWindow([](platform::Hwnd, uint32_t, uintptr_t, intptr_t) { return intptr_t{0}; });
    // The thread publishing the other program's offer may hold the clipboard a
    // moment after its formats appear: a reader retries, as programs do.
    ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard_->open(reader); }, 5000));
    const auto hdrop = clipboard_->getData(platform::kCfHdrop);
    clipboard_->close();
    platform::destroyWindow(reader);
    ASSERT_TRUE(hdrop);
    EXPECT_EQ(platform::decodeDropFiles(*hdrop), (std::vector<std::u16string>{local.u16string()}));
    std::lock_guard<std::mutex> lock(seen->mutex);
    EXPECT_EQ(seen->threads.size(), 1u); // the owner's thread only
    EXPECT_EQ(seen->threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(X11PeerFilesTest, AFileListWithNoLocalFileIsNoOfferOfFiles) {
    const uint32_t before = clipboard_->sequenceNumber();
    ASSERT_EQ(xclip({"-i", "-t", "text/uri-list"}, "http://example.com/a\r\nsftp://h/b\r\n").first, 0);
    // The new owner is taken in, with no file list to offer the listeners (or the peer).
    ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard_->sequenceNumber() != before; }, 10000));
    EXPECT_FALSE(QTest::qWaitFor([&] { return clipboard_->isFormatAvailable(platform::kCfHdrop); }, 1000));
}

TEST_F(X11PeerFilesTest, AWithdrawnObjectIsNoLongerOfferedBeforeItsMountGoes) {
    auto seen = std::make_shared<quillon::test::Seen>();
    const platform::FileGroupFormats formats{clipboard_->registerFormat(platform::kFileGroupDescriptorW),
                                             clipboard_->registerFormat(platform::kFileContents)};
    auto *files = new FilesSeenLetGo({quillon::test::peerEntry(u"a.txt", false, 1)}, {{0, "a"}}, seen, formats);
    auto object = platform::ComPtr<platform::IDataObject>::adopt(files);
    putOnClipboard(object.get());
    ASSERT_TRUE(filesOffered());
    const auto list = xclip({"-o", "-t", "text/uri-list"});
    ASSERT_EQ(list.first, 0);
    const fs::path mount = fs::path(platform::parseUriList(list.second).paths.at(0)).parent_path();
    ASSERT_TRUE(platform::isMountPoint(mount));

    // What other programs were offered when the mount had gone: the object
    // is let go right after the unmount.
    struct Look {
        std::mutex mutex;
        std::optional<std::string> targets;
        bool mounted = true;
    };
    auto look = std::make_shared<Look>();
    files->letGo = [look, mount, display = server_.display()] {
        const bool mounted = platform::isMountPoint(mount);
        const std::string targets = targetsNow(display);
        std::lock_guard<std::mutex> lock(look->mutex);
        look->mounted = mounted;
        look->targets = targets;
    };
    object = nullptr; // the clipboard's references are the last

    // The session ended: the engine takes its object off the clipboard.
    putOnClipboard(nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(look->mutex);
            return look->targets.has_value();
        },
        20000));
    {
        std::lock_guard<std::mutex> lock(look->mutex);
        EXPECT_FALSE(look->mounted);
        EXPECT_EQ(std::string::npos, look->targets->find("text/uri-list")) << *look->targets;
    }
    // And once the withdrawal returned, at the first look.
    EXPECT_FALSE(platform::isMountPoint(mount));
    EXPECT_FALSE(fs::exists(mount));
    EXPECT_EQ(std::string::npos, xclip({"-o", "-t", "TARGETS"}).second.find("text/uri-list"));
    EXPECT_NE(xclip({"-o", "-t", "text/uri-list"}).first, 0);
}

// The process ends with a mount up and a program's read of it waiting on a
// silent peer: shutdown() answers the read, detaches the mount and ends every
// thread of the clipboard (the offers' pool and the mount's receiver too)
// before it returns, so none runs on while the process's statics go.
TEST_F(X11PeerFilesTest, ShutdownWithAMountAndAReadInFlightLeavesNoThreadOfTheClipboard) {
    // Qt's and the X server's helpers of a first xclip run stay for the
    // process: started before the count.
    ASSERT_NE(xclip({"-o", "-t", "TARGETS"}).first, -1);
    clipboard_->shutdown();
    clipboard_.reset();
    const std::map<int, std::string> before = liveThreads();
    platform::x11::X11Selection::Timing timing;
    timing.readTimeoutMs = 2000;
    timing.serveTimeoutMs = 6000;
    clipboard_ = X11Clipboard::open(server_.display().c_str(), timing, std::make_shared<platform::PeerFileOffers>());
    ASSERT_TRUE(clipboard_);

    auto seen = std::make_shared<quillon::test::Seen>();
    const platform::FileGroupFormats formats{clipboard_->registerFormat(platform::kFileGroupDescriptorW),
                                             clipboard_->registerFormat(platform::kFileContents)};
    auto object = platform::ComPtr<platform::IDataObject>::adopt(new quillon::test::FakeFiles(
        {quillon::test::peerEntry(u"a.bin", false, 4096)}, {{0, std::string(4096, 'a')}}, seen, formats));
    putOnClipboard(object.get());
    ASSERT_TRUE(filesOffered());
    const auto list = xclip({"-o", "-t", "text/uri-list"});
    ASSERT_EQ(list.first, 0);
    const fs::path file(platform::parseUriList(list.second).paths.at(0));
    ASSERT_TRUE(platform::isMountPoint(file.parent_path()));

    // The peer stalls: the program's read waits in the kernel for the mount.
    seen->setStalled(true);
    std::atomic<bool> readEnded{false};
    int readError = -1;
    std::thread reader([&] {
        readError = quillon::test::readAt(file, 0, 4096);
        readEnded = true;
    });
    // Not fatal: the reader is joined below whatever happens.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(seen->mutex);
            return !seen->reads.empty();
        },
        10000));
    const std::map<int, std::string> working = liveThreads();
    // The pools' threads go by their pools' names, not by the thread that
    // first posted to them (the selection's).
    EXPECT_EQ(countNamed(working, "x11 selection"), 1u);
    EXPECT_GE(countNamed(working, "peer files"), 1u);
    EXPECT_GE(countNamed(working, "peer-files-fuse"), 1u);

    clipboard_->shutdown();
    // The read was answered then, not left to the peer: the test's reader
    // only has to wake up.
    const bool answered = eventually([&] { return readEnded.load(); });
    seen->setStalled(false);
    reader.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(readError, EIO);
    EXPECT_FALSE(platform::isMountPoint(file.parent_path()));
    std::string left;
    for (const auto &thread : liveThreads()) {
        if (!before.count(thread.first)) {
            left += " " + std::to_string(thread.first) + " \"" + thread.second + "\"";
        }
    }
    EXPECT_EQ(left, "") << "threads that did not run before the clipboard started";
}

} // namespace
