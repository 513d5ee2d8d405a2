// The engine on the X11 desktop beside a clipboard manager (a program that
// reads every new owner's formats and takes the clipboard with them, at once
// or a moment later): side 0 plays the peer on a desktop of its own, side 1
// is this program on an X server of the test's own. The peer's copies taken
// by the manager are not sent back to the peer, its files stay readable
// through the paths the manager serves, other copies still reach the peer,
// and the peer is answered once its offer is on the desktop. This program's
// side gets the peer's messages on worker thread 1, as the program does, the
// thread its engine work runs on too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Delegate.h>
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "../../x11/clipboard_manager_program.h"
#include "../peer_files_fixture.h"
#include "engine_pump.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/server_clipboard.h"
#include "modules/coreapp/core_application.h"
#include "platform/clipboard/emulated_clipboard.h"
#include "platform/clipboard/peer_files/file_uri_lists.h"
#include "platform/clipboard/x11/x11_clipboard.h"
#include "platform/ole.h"
#include "platform/shell_formats.h"
#include "support/link_relay.h"
#include "support/local_app_driver.h"
#include "support/threaded_task_sink.h"
#include "support/xvfb_display.h"

namespace fs = std::filesystem;

namespace {

using platform::x11::X11Clipboard;
using quillon::test::fileBytes;
using quillon::test::pumpUntil;

// Keeps delivering events for a while: what has to stay away gets its chance.
void pumpFor(std::chrono::milliseconds span) {
    [[maybe_unused]] const bool never = pumpUntil([] { return false; }, span);
}

// The local text notices of this program's engine (what goes to the service).
struct Notices {
    void onText(const void *, std::string &text) {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(text.substr(0, text.find('\0')));
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
    std::mutex mutex;
    std::vector<std::string> texts;
};

// How soon after reading the manager takes the clipboard.
struct ManagerPace {
    const char *name;
    int takeDelayMs;
};

const ManagerPace kPaces[] = {{"AtOnce", 0}, {"Late", 150}};

class ManagerEngineTest : public quillon::test::PeerFilesTest, public ::testing::WithParamInterface<ManagerPace> {
protected:
    void SetUp() override {
        quillon::test::PeerFilesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start";
        platform::x11::X11Selection::Timing timing;
        timing.readTimeoutMs = 2000;
        timing.serveTimeoutMs = 15000;
        // Readers' reads and takings are timed on the test's clock, which
        // moves only when a test moves it.
        timing.clock = [now = readersClock_] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
        };
        desktop_ = X11Clipboard::open(server_.display().c_str(), timing, std::make_shared<platform::PeerFileOffers>());
        ASSERT_TRUE(desktop_);
        app_ = std::make_unique<CoreApplication>();
        app_->setApplicationEvent(&sink_);
        connectSession(bridges_, relay_, peerDesktop_);
        if (HasFatalFailure()) {
            return;
        }
        bridges_[1]->textEvent += Poco::delegate(&notices_, &Notices::onText);
        peer_ = std::make_unique<quillon::test::LocalAppDriver>(peerDesktop_);
    }
    // A session: side 0 plays its peer on a desktop of its own, side 1 is
    // this program's engine on the X server, joined by the relay.
    void connectSession(std::shared_ptr<ServerClipboard> (&bridges)[2], quillon::test::LinkRelay &relay,
                        platform::EmulatedClipboard &peerDesktop) {
        platform::DesktopClipboard *desktops[2] = {&peerDesktop, desktop_.get()};
        for (int i = 0; i < 2; ++i) {
            Clipboard &engine = *bridges[i]->getClipboard();
            engine.set_desktop(desktops[i]);
            engine.set_block_interval_ms(0);
            engine.set_peer_timeout_ms(10000);
            std::weak_ptr<ServerClipboard> bridge = bridges[i];
            // This program's side: on worker thread 1, in the order received.
            const auto deliver = [this, i](std::function<void()> message) {
                if (i == 1) {
                    sink_.postWorkTask(message, 0, false);
                } else {
                    message();
                }
            };
            relay.setEndpoint(i, {[bridge, deliver](const std::string &t) {
                                      deliver([bridge, t] {
                                          if (auto b = bridge.lock()) {
                                              b->onClipboardRequest(t);
                                          }
                                      });
                                  },
                                  [bridge, deliver](const std::string &t) {
                                      deliver([bridge, t] {
                                          if (auto b = bridge.lock()) {
                                              b->onClipboardResponse(t);
                                          }
                                      });
                                  }});
            bridges[i]->setTransport(relay.transportFrom(i));
            ASSERT_TRUE(bridges[i]->start());
            ASSERT_TRUE(pumpUntil([&] { return engine.get_hwnd() != 0; }));
        }
    }
    void TearDown() override {
        if (bridges_[1]) {
            bridges_[1]->textEvent -= Poco::delegate(&notices_, &Notices::onText);
        }
        for (auto &bridge : bridges_) {
            bridge->stop();
        }
        peer_.reset();
        if (desktop_) {
            desktop_->shutdown();
        }
        if (app_) {
            app_->uninit();
        }
        quillon::test::PeerFilesTest::TearDown();
    }

    // The requests this program sent the peer (of the session on this relay)
    // that are of this kind.
    size_t requestsToThePeer(const std::function<bool(const zq_pb::ClipboardRequest &)> &kind) {
        return requestsToThePeer(kind, relay_);
    }
    size_t requestsToThePeer(const std::function<bool(const zq_pb::ClipboardRequest &)> &kind,
                             quillon::test::LinkRelay &relay) {
        size_t count = 0;
        for (const auto &m : relay.sentBy(1)) {
            count += m.has_rpc_request() && kind(m.rpc_request().clip_request()) ? 1 : 0;
        }
        return count;
    }
    // The format lists this program sent the peer.
    size_t formatListsToThePeer() {
        return requestsToThePeer([](const zq_pb::ClipboardRequest &r) { return r.has_format_list(); });
    }
    // The format lists this program sent the peer that offer files.
    size_t fileListsToThePeer() { return fileListsToThePeer(relay_); }
    size_t fileListsToThePeer(quillon::test::LinkRelay &relay) {
        return requestsToThePeer(
            [](const zq_pb::ClipboardRequest &r) {
                const auto &formats = r.format_list().formats();
                return r.has_format_list() && std::any_of(formats.begin(), formats.end(), [](const auto &format) {
                           return format.name() == platform::kFileGroupDescriptorW;
                       });
            },
            relay);
    }
    // The ranges of files this program asked the peer for.
    size_t rangesAskedOfThePeer() {
        return requestsToThePeer([](const zq_pb::ClipboardRequest &r) { return r.has_file_contents_request(); });
    }
    // The session ends and the next one opens, with the same peer.
    void nextSession() {
        ASSERT_TRUE(bridges_[1]->stop());
        startAgain(*bridges_[1]);
    }
    // This program's engine of a stopped session opens the next one.
    static void startAgain(ServerClipboard &bridge) {
        ASSERT_TRUE(bridge.start());
        ASSERT_TRUE(pumpUntil([&] { return bridge.getClipboard()->get_hwnd() != 0; }));
    }
    // The manager has taken the clipboard and this program has taken in its offer.
    bool managerHolds(const quillon::test::ClipboardManagerProgram &manager, int takings) {
        return pumpUntil([&] {
            return manager.takings() >= takings && desktop_->getOwner() == X11Clipboard::kForeignOwner &&
                   desktop_->foreignOfferEnded() == false;
        });
    }
    // Until the clipboard offers this target.
    bool waitForTargetOf(const std::string &target) {
        return pumpUntil([&] {
            const std::string targets = xclip({"-o", "-t", "TARGETS"});
            return targets.find(target + "\n") != std::string::npos;
        });
    }
    std::string xclip(const QStringList &arguments, const std::string &input = {}) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", QString::fromStdString(server_.display()));
        process.setProcessEnvironment(environment);
        process.start("xclip", QStringList{"-selection", "clipboard"} + arguments);
        if (arguments.contains("-i")) {
            process.write(input.data(), static_cast<qint64>(input.size()));
            process.closeWriteChannel();
        }
        // This program renders on its own threads: the test's thread only waits.
        if (!pumpUntil([&] { return process.state() == QProcess::NotRunning; })) {
            process.kill();
            process.waitForFinished();
            return "<no end>";
        }
        return process.exitCode() == 0 ? process.readAllStandardOutput().toStdString() : "<failed>";
    }

    quillon::test::XvfbDisplay server_;
    // The time (ms) on the clock readers of this program's offer are timed on.
    std::shared_ptr<std::atomic<int64_t>> readersClock_ = std::make_shared<std::atomic<int64_t>>(0);
    std::unique_ptr<X11Clipboard> desktop_;
    platform::EmulatedClipboard peerDesktop_;
    quillon::test::ThreadedTaskSink sink_;
    std::unique_ptr<CoreApplication> app_;
    quillon::test::LinkRelay relay_;
    std::shared_ptr<ServerClipboard> bridges_[2] = {std::make_shared<ServerClipboard>(),
                                                    std::make_shared<ServerClipboard>()};
    std::unique_ptr<quillon::test::LocalAppDriver> peer_;
    Notices notices_;
};

TEST_P(ManagerEngineTest, ThePeersTextTakenByTheManagerIsNotSentBackAndOtherCopiesStillAre) {
    quillon::test::ClipboardManagerProgram manager(server_.display(), GetParam().takeDelayMs);
    ASSERT_TRUE(peer_->copyUnicode(u"the peer's text"));
    ASSERT_TRUE(managerHolds(manager, 1));
    EXPECT_EQ("the peer's text", xclip({"-o", "-t", "UTF8_STRING"}));
    // Nothing goes back to the peer, however long one waits.
    pumpFor(std::chrono::milliseconds(2000));
    EXPECT_EQ(0u, formatListsToThePeer());
    EXPECT_EQ(std::vector<std::string>{}, notices_.all());
    EXPECT_EQ("the peer's text", peer_->pasteText().value_or("<none>").substr(0, 15));

    // Another program's copy reaches the peer as before, and the manager's
    // taking of it too (the peer's own copy is no longer what it holds).
    xclip({"-i"}, "a desktop copy");
    EXPECT_TRUE(pumpUntil([&] { return notices_.all().size() >= 1; })) << formatListsToThePeer();
    EXPECT_TRUE(pumpUntil([&] { return formatListsToThePeer() >= 1; }));
    ASSERT_TRUE(pumpUntil([&] { return peer_->pasteText().value_or("").rfind("a desktop copy", 0) == 0; }));
    EXPECT_EQ("a desktop copy", notices_.all().at(0));
}

TEST_P(ManagerEngineTest, ThePeersFilesTakenByTheManagerStayReadableAndAreNotSentBack) {
    const fs::path folder = quillon::test::currentSysroot() / "peer";
    fs::create_directories(folder);
    const std::string bytes = quillon::test::pattern(300000, 7);
    std::ofstream(folder / "report.bin", std::ios::binary) << bytes;
    quillon::test::ClipboardManagerProgram manager(server_.display(), GetParam().takeDelayMs);
    ASSERT_TRUE(peer_->copyFiles({(folder / "report.bin").u16string()}));
    ASSERT_TRUE(managerHolds(manager, 1));

    // The list the manager serves names the mount, whose file reads whole.
    const std::vector<std::u16string> paths = platform::parseUriList(xclip({"-o", "-t", "text/uri-list"})).paths;
    ASSERT_EQ(1u, paths.size());
    const fs::path pasted(paths[0]);
    EXPECT_EQ("report.bin", pasted.filename());
    EXPECT_TRUE(bytes == fileBytes(pasted));
    pumpFor(std::chrono::milliseconds(2000));
    EXPECT_EQ(0u, formatListsToThePeer());
    EXPECT_TRUE(bytes == fileBytes(pasted)) << "still readable while the manager serves its list";

    // Another program's copy names the files no more: they go, and the copy
    // reaches the peer.
    xclip({"-i"}, "a desktop copy");
    EXPECT_TRUE(pumpUntil([&] {
        // A revoked mount answers EIO until it is detached and its folder gone.
        std::error_code error;
        return !fs::exists(pasted.parent_path(), error) && !error;
    }));
    EXPECT_TRUE(pumpUntil([&] { return formatListsToThePeer() >= 1; }));
}

TEST_P(ManagerEngineTest, ThePeersLastTextCopiedAgainInTheNextSessionReachesItsPeer) {
    quillon::test::ClipboardManagerProgram manager(server_.display(), GetParam().takeDelayMs);
    ASSERT_TRUE(peer_->copyUnicode(u"the peer's line"));
    ASSERT_TRUE(managerHolds(manager, 1));
    pumpFor(std::chrono::milliseconds(500));
    ASSERT_EQ(0u, formatListsToThePeer());

    // The session ends (the pipe dropped, or the clipboard closed) and the
    // next one opens: what the peer of the last one sent is a copy of the
    // user's from now on.
    Clipboard &engine = *bridges_[1]->getClipboard();
    ASSERT_TRUE(bridges_[1]->stop());
    ASSERT_TRUE(bridges_[1]->start());
    ASSERT_TRUE(pumpUntil([&] { return engine.get_hwnd() != 0; }));
    xclip({"-i"}, "the peer's line");
    EXPECT_TRUE(pumpUntil([&] { return formatListsToThePeer() >= 1; }));
    EXPECT_TRUE(pumpUntil([&] {
        const auto texts = notices_.all();
        return std::find(texts.begin(), texts.end(), "the peer's line") != texts.end();
    }));
}

// The peer's files offered to the peer again: the names of the descriptor
// list its paste gets (the contents are not read: they are the peer's own).
std::vector<std::u16string> namesThePeerPastes(quillon::test::LocalAppDriver &peer) {
    std::vector<std::u16string> names;
    auto asked = std::async(std::launch::async, [&] {
        peer.call([&] {
            platform::ComPtr<platform::IDataObject> object;
            if (platform::oleGetClipboard(peer.desktop(), object.put()) != platform::S_OK) {
                return;
            }
            platform::FORMATETC group{peer.desktop().registerFormat(platform::kFileGroupDescriptorW), std::nullopt,
                                      platform::DVASPECT_CONTENT, -1, platform::TYMED_HGLOBAL};
            platform::STGMEDIUM medium;
            if (object->GetData(&group, &medium) == platform::S_OK && medium.hGlobal) {
                if (const auto descriptors = platform::decodeFileGroupDescriptor(*medium.hGlobal)) {
                    for (const auto &descriptor : *descriptors) {
                        names.push_back(platform::descriptorName(descriptor));
                    }
                }
            }
            platform::releaseStgMedium(&medium);
        });
    });
    EXPECT_TRUE(pumpUntil([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    asked.wait();
    std::sort(names.begin(), names.end());
    return names;
}

// A file manager's choice out of the peer's mount: one file of the peer's
// folder, or the peer's file beside a local one. Only a list of exactly what
// the peer copied is the peer's own copy; any other goes to the peer whole,
// and the peer's files it names stay readable.
struct MountChoice {
    const char *name;
    bool withLocalFile;
};

const MountChoice kMountChoices[] = {{"OneFileOfThePeersFolder", false}, {"ThePeersFileBesideALocalOne", true}};

TEST_P(ManagerEngineTest, AFileManagersChoiceOutOfThePeersMountOtherThanItsCopyReachesThePeerWhole) {
    for (const MountChoice &choice : kMountChoices) {
        SCOPED_TRACE(choice.name);
        const fs::path folder = quillon::test::currentSysroot() / choice.name / "docs";
        fs::create_directories(folder);
        const std::string bytes = quillon::test::pattern(70000, 3);
        std::ofstream(folder / "a.bin", std::ios::binary) << bytes;
        std::ofstream(folder / "b.bin", std::ios::binary) << "b";
        const fs::path local = quillon::test::currentSysroot() / choice.name / "local.txt";
        std::ofstream(local) << "local";

        quillon::test::ClipboardManagerProgram manager(server_.display(), GetParam().takeDelayMs);
        // The peer copies its folder, or one file.
        const fs::path copied = choice.withLocalFile ? folder / "a.bin" : folder;
        ASSERT_TRUE(peer_->copyFiles({copied.u16string()}));
        ASSERT_TRUE(managerHolds(manager, 1));
        const std::vector<std::u16string> offered = platform::parseUriList(xclip({"-o", "-t", "text/uri-list"})).paths;
        ASSERT_EQ(1u, offered.size());
        const fs::path mine(offered[0]);
        const fs::path file = choice.withLocalFile ? mine : mine / "a.bin";
        ASSERT_TRUE(bytes == fileBytes(file));

        // A file manager copies exactly what the peer copied: nothing goes back.
        const size_t before = formatListsToThePeer();
        xclip({"-i", "-t", "text/uri-list"}, platform::uriListFromPaths({mine}));
        ASSERT_TRUE(managerHolds(manager, 2));
        pumpFor(std::chrono::milliseconds(1000));
        EXPECT_EQ(before, formatListsToThePeer());

        // Then its own choice: the peer is offered all of it.
        std::vector<fs::path> chosen{file};
        if (choice.withLocalFile) {
            chosen.push_back(local);
        }
        xclip({"-i", "-t", "text/uri-list"}, platform::uriListFromPaths(chosen));
        EXPECT_TRUE(pumpUntil([&] { return formatListsToThePeer() > before; }));
        // The program has read what the clipboard holds for its notice and
        // its offer: the peer's file is still there.
        pumpFor(std::chrono::milliseconds(1000));
        EXPECT_TRUE(bytes == fileBytes(file));
        const std::vector<std::u16string> expected = choice.withLocalFile
                                                         ? std::vector<std::u16string>{u"a.bin", u"local.txt"}
                                                         : std::vector<std::u16string>{u"a.bin"};
        EXPECT_EQ(expected, namesThePeerPastes(*peer_));
        EXPECT_TRUE(bytes == fileBytes(file)) << "readable while a list names it";
    }
}

// How a file list of the peer's own files, or beside them, is written: each
// kind decided once. A folder written with a trailing "/" is that folder. Only
// exactly what the peer copied is its own copy, held back; any other list goes
// to the peer whole, and the peer's files it names stay readable.
struct FolderListKind {
    const char *name;
    bool peersFolder; // the peer's folder (in its mount)
    bool localFolder; // a local folder beside it
    bool slash;       // written with a trailing "/"
    bool goesToThePeer;
};

const FolderListKind kFolderListKinds[] = {
    {"ThePeersFolder", true, false, false, false},
    {"ThePeersFolderWithASlash", true, false, true, false},
    {"ThePeersFolderWithASlashBesideALocalOne", true, true, true, true},
    {"ALocalFolderWithASlash", false, true, true, true},
};

// The local path as a file manager writes a folder: with a trailing "/".
std::string folderUri(const fs::path &folder, bool slash) {
    std::string uri = platform::uriListFromPaths({folder});
    uri.resize(uri.size() - 2); // its CR LF
    return uri + (slash ? "/" : "") + "\r\n";
}

TEST_P(ManagerEngineTest, AFolderWrittenWithATrailingSlashIsThatFolder) {
    int takings = 0;
    for (const FolderListKind &kind : kFolderListKinds) {
        SCOPED_TRACE(kind.name);
        const fs::path root = quillon::test::currentSysroot() / kind.name;
        const fs::path peerFolder = root / "peer" / "docs";
        fs::create_directories(peerFolder);
        const std::string bytes = quillon::test::pattern(50000, 9);
        std::ofstream(peerFolder / "a.bin", std::ios::binary) << bytes;
        const fs::path localFolder = root / "local" / "pictures";
        fs::create_directories(localFolder);
        std::ofstream(localFolder / "b.txt") << "b";

        quillon::test::ClipboardManagerProgram manager(server_.display(), GetParam().takeDelayMs);
        takings = 0;
        ASSERT_TRUE(peer_->copyFiles({peerFolder.u16string()}));
        ASSERT_TRUE(managerHolds(manager, ++takings));
        const std::vector<std::u16string> offered = platform::parseUriList(xclip({"-o", "-t", "text/uri-list"})).paths;
        ASSERT_EQ(1u, offered.size());
        const fs::path mine(offered[0]);
        ASSERT_TRUE(bytes == fileBytes(mine / "a.bin"));

        std::string list;
        std::vector<std::u16string> names;
        if (kind.peersFolder) {
            list += folderUri(mine, kind.slash);
            names.push_back(u"docs");
        }
        if (kind.localFolder) {
            list += folderUri(localFolder, kind.slash);
            names.push_back(u"pictures");
        }
        const size_t before = formatListsToThePeer();
        xclip({"-i", "-t", "text/uri-list"}, list);
        ASSERT_TRUE(managerHolds(manager, ++takings));
        if (kind.goesToThePeer) {
            EXPECT_TRUE(pumpUntil([&] { return fileListsToThePeer() > 0 && formatListsToThePeer() > before; }));
            pumpFor(std::chrono::milliseconds(1000));
            std::vector<std::u16string> pasted = namesThePeerPastes(*peer_);
            // A folder goes with what it holds.
            pasted.erase(std::remove_if(pasted.begin(), pasted.end(),
                                        [](const std::u16string &n) { return n.find(u'\\') != std::u16string::npos; }),
                         pasted.end());
            EXPECT_EQ(names, pasted);
        } else {
            pumpFor(std::chrono::milliseconds(1000));
            EXPECT_EQ(before, formatListsToThePeer()) << "the peer's own copy went back to it";
        }
        if (kind.peersFolder) {
            EXPECT_TRUE(bytes == fileBytes(mine / "a.bin")) << "readable while a list names it";
        }
    }
}

// The peer's copy read by a clipboard manager that takes it only after the
// session ended: the next session's peer is never offered it; the user
// copying the same text again is a copy of the user's, which it is offered.
TEST_P(ManagerEngineTest, ThePreviousPeersTextTakenByAManagerAfterTheSessionEndedIsNotOfferedToTheNext) {
    quillon::test::ClipboardManagerProgram manager(server_.display(),
                                                   quillon::test::ClipboardManagerProgram::kWhenTold);
    ASSERT_TRUE(peer_->copyUnicode(u"the old peer's text"));
    ASSERT_TRUE(pumpUntil([&] { return manager.captures() >= 1; }));
    nextSession();
    manager.takeNow();
    ASSERT_TRUE(managerHolds(manager, 1)) << manager.captures() << " captures, " << manager.takings() << " takings";
    pumpFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(0u, formatListsToThePeer());
    EXPECT_EQ(std::vector<std::string>{}, notices_.all());
    EXPECT_EQ("the old peer's text", xclip({"-o", "-t", "UTF8_STRING"})) << "the manager still serves it";

    xclip({"-i"}, "the old peer's text");
    EXPECT_TRUE(pumpUntil([&] { return formatListsToThePeer() >= 1; }));
    EXPECT_TRUE(pumpUntil([&] {
        const auto texts = notices_.all();
        return std::find(texts.begin(), texts.end(), "the old peer's text") != texts.end();
    }));
}

// A reader of the peer's text that takes the clipboard with it after the
// session ended: a manager that takes it moments after its read keeps the
// peer's copy, never offered to the next peer; a program that read it long
// before (an editor that pasted it) and is copied from now offers the user's
// copy, which the next peer is offered.
struct ReaderTake {
    const char *name;
    int64_t afterReadMs; // from the reader's read to its taking
    bool reachesThePeer;
};

const ReaderTake kReaderTakes[] = {
    {"AManagerTakingAtOnce", 0, false},
    {"AManagerTakingTwoSecondsLate", 2000, false},
    {"AProgramCopiedFromLongAfterItsPaste", 8000, true},
};

class ReaderTakeEngineTest : public ManagerEngineTest {};

TEST_F(ReaderTakeEngineTest, AReadersTakingKeepsThePeersCopyOnlyRightAfterItsRead) {
    for (const ReaderTake &take : kReaderTakes) {
        SCOPED_TRACE(take.name);
        quillon::test::ClipboardManagerProgram reader(server_.display(),
                                                      quillon::test::ClipboardManagerProgram::kWhenTold);
        const std::string text = std::string("the old peer's line for ") + take.name;
        ASSERT_TRUE(peer_->copyUnicode(std::u16string(text.begin(), text.end())));
        ASSERT_TRUE(pumpUntil([&] { return reader.captures() >= 1; }));
        nextSession();
        const size_t before = formatListsToThePeer();
        const size_t noticesBefore = notices_.all().size();
        *readersClock_ += take.afterReadMs;
        reader.takeNow();
        ASSERT_TRUE(managerHolds(reader, 1));
        if (take.reachesThePeer) {
            EXPECT_TRUE(pumpUntil([&] { return formatListsToThePeer() > before; }));
            EXPECT_TRUE(pumpUntil([&] {
                const auto texts = notices_.all();
                return std::find(texts.begin(), texts.end(), text) != texts.end();
            }));
        } else {
            pumpFor(std::chrono::milliseconds(1500));
            EXPECT_EQ(before, formatListsToThePeer());
            EXPECT_EQ(noticesBefore, notices_.all().size());
        }
        EXPECT_EQ(text, xclip({"-o", "-t", "UTF8_STRING"})) << "the reader serves it";
    }
}

// The peer's files a manager still lists when their session ends: a read of
// them fails at once and asks no peer, and their list copied again names no
// file to offer.
TEST_P(ManagerEngineTest, ThePeersFilesAManagerListsEndWithTheirSession) {
    const fs::path folder = quillon::test::currentSysroot() / "peer";
    fs::create_directories(folder);
    const std::string bytes = quillon::test::pattern(200000, 5);
    std::ofstream(folder / "report.bin", std::ios::binary) << bytes;
    quillon::test::ClipboardManagerProgram manager(server_.display(), GetParam().takeDelayMs);
    ASSERT_TRUE(peer_->copyFiles({(folder / "report.bin").u16string()}));
    ASSERT_TRUE(managerHolds(manager, 1));
    const std::string list = xclip({"-o", "-t", "text/uri-list"});
    const std::vector<std::u16string> paths = platform::parseUriList(list).paths;
    ASSERT_EQ(1u, paths.size());
    const fs::path pasted(paths[0]);
    ASSERT_TRUE(bytes == fileBytes(pasted));

    nextSession();
    const size_t asked = rangesAskedOfThePeer();
    std::string read;
    EXPECT_NE(0, quillon::test::readAt(pasted, 100000, 4096, &read)) << read.size() << " bytes read";
    EXPECT_EQ(asked, rangesAskedOfThePeer()) << "the ended session's read went to the peer";

    const size_t lists = fileListsToThePeer();
    xclip({"-i", "-t", "text/uri-list"}, list);
    ASSERT_TRUE(managerHolds(manager, 2));
    pumpFor(std::chrono::milliseconds(1000));
    EXPECT_EQ(lists, fileListsToThePeer()) << "an ended offer's files were offered to the peer";
}

// Two sessions at once on this desktop (the service bridge's and a remote
// control's), each with a peer of its own: the fixture's, which stays, and a
// second one, which stops. A stopping session ends the peer's files it put on
// the clipboard, and no other session's.
class TwoSessionsEngineTest : public ManagerEngineTest {
protected:
    void SetUp() override {
        ManagerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        connectSession(stopping_, stoppingRelay_, stoppingPeerDesktop_);
        stoppingPeer_ = std::make_unique<quillon::test::LocalAppDriver>(stoppingPeerDesktop_);
    }
    void TearDown() override {
        for (auto &bridge : stopping_) {
            bridge->stop();
        }
        stoppingPeer_.reset();
        ManagerEngineTest::TearDown();
    }

    platform::EmulatedClipboard stoppingPeerDesktop_;
    quillon::test::LinkRelay stoppingRelay_;
    std::shared_ptr<ServerClipboard> stopping_[2] = {std::make_shared<ServerClipboard>(),
                                                     std::make_shared<ServerClipboard>()};
    std::unique_ptr<quillon::test::LocalAppDriver> stoppingPeer_;
};

// Whose peer's files are on the clipboard when the one session stops, and
// whether a clipboard manager keeps their list (the clipboard no longer holds
// the session's own object then).
enum class FilesOf { TheStoppingSession, TheStayingSession, Nobody };

struct SessionStop {
    const char *name;
    FilesOf filesOf;
    bool managerKeeps;
};

const SessionStop kSessionStops[] = {
    {"ItsOwnPeersFiles", FilesOf::TheStoppingSession, false},
    {"ItsOwnPeersFilesAManagerKeeps", FilesOf::TheStoppingSession, true},
    {"TheOtherSessionsFiles", FilesOf::TheStayingSession, false},
    {"TheOtherSessionsFilesAManagerKeeps", FilesOf::TheStayingSession, true},
    {"NoFiles", FilesOf::Nobody, false},
};

TEST_F(TwoSessionsEngineTest, AStoppingSessionEndsOnlyThePeersFilesItPutOnTheClipboard) {
    // The file's mount is gone (a revoked one answers EIO until it is
    // detached and its folder removed), and a read of it fails.
    const auto ended = [](const fs::path &file) {
        return pumpUntil([&] {
                   std::error_code error;
                   return !fs::exists(file.parent_path(), error) && !error;
               }) &&
               quillon::test::readAt(file, 0, 4096) != 0;
    };
    for (const SessionStop &stop : kSessionStops) {
        SCOPED_TRACE(stop.name);
        const fs::path folder = quillon::test::currentSysroot() / stop.name;
        fs::create_directories(folder);
        const std::string bytes = quillon::test::pattern(120000, 4);
        std::ofstream(folder / "a.bin", std::ios::binary) << bytes;
        std::ofstream(folder / "b.bin", std::ios::binary) << "b";
        std::optional<quillon::test::ClipboardManagerProgram> manager;
        if (stop.managerKeeps) {
            manager.emplace(server_.display(), 0);
        }

        // The peer copies its two files; the desktop lists them in the mount.
        std::string list;
        fs::path first;
        fs::path second;
        if (stop.filesOf != FilesOf::Nobody) {
            quillon::test::LocalAppDriver &peer = stop.filesOf == FilesOf::TheStoppingSession ? *stoppingPeer_ : *peer_;
            ASSERT_TRUE(peer.copyFiles({(folder / "a.bin").u16string(), (folder / "b.bin").u16string()}));
            if (manager) {
                ASSERT_TRUE(managerHolds(*manager, 1));
            }
            ASSERT_TRUE(pumpUntil([&] {
                list = xclip({"-o", "-t", "text/uri-list"});
                const std::vector<std::u16string> paths = platform::parseUriList(list).paths;
                if (paths.size() != 2 || fs::path(paths[0]).parent_path() == folder) {
                    return false;
                }
                first = paths[0];
                second = paths[1];
                return first.filename() == "a.bin" && second.filename() == "b.bin";
            })) << list;
            ASSERT_TRUE(bytes == fileBytes(first));
        } else {
            xclip({"-i"}, std::string("a desktop copy before ") + stop.name);
        }

        ASSERT_TRUE(stopping_[1]->stop());
        bool stoppingRuns = false;
        if (stop.filesOf == FilesOf::TheStoppingSession) {
            // Its files end with it, even while a manager still lists them.
            EXPECT_TRUE(ended(first)) << "the stopped session's files are still mounted";
            // Their list copied again is offered to no peer: neither the
            // other session's nor the stopped one's next session's.
            startAgain(*stopping_[1]);
            stoppingRuns = true;
            pumpFor(std::chrono::milliseconds(500));
            const size_t staying = fileListsToThePeer();
            const size_t next = fileListsToThePeer(stoppingRelay_);
            xclip({"-i", "-t", "text/uri-list"}, list);
            if (manager) {
                ASSERT_TRUE(managerHolds(*manager, 2));
            }
            pumpFor(std::chrono::milliseconds(1000));
            EXPECT_EQ(staying, fileListsToThePeer()) << "an ended session's files went to the other session's peer";
            EXPECT_EQ(next, fileListsToThePeer(stoppingRelay_)) << "an ended session's files went to its next peer";
        } else if (stop.filesOf == FilesOf::TheStayingSession) {
            // The other session's files stay on offer and readable ...
            pumpFor(std::chrono::milliseconds(500));
            EXPECT_TRUE(bytes == fileBytes(first)) << "the other session's files ended with this one";
            EXPECT_EQ(list, xclip({"-o", "-t", "text/uri-list"}));
            // ... and a file manager's choice of one of them reaches their peer.
            const size_t before = fileListsToThePeer();
            xclip({"-i", "-t", "text/uri-list"}, platform::uriListFromPaths({second}));
            if (manager) {
                ASSERT_TRUE(managerHolds(*manager, 2));
            }
            EXPECT_TRUE(pumpUntil([&] { return fileListsToThePeer() > before; }))
                << "a list of the other session's files was taken for one of an ended session";
            EXPECT_EQ("b", fileBytes(second));
        }

        // The staying session stops afterwards: its own files end then.
        ASSERT_TRUE(bridges_[1]->stop());
        if (stop.filesOf == FilesOf::TheStayingSession) {
            EXPECT_TRUE(ended(first)) << "the other session's files outlived it";
        }
        startAgain(*bridges_[1]);
        if (!stoppingRuns) {
            startAgain(*stopping_[1]);
        }
    }
}

// The peer's own files copied out of its mount by a file manager, alone or
// beside a local file: the peer is offered the list and pastes every file
// whole. Its own file is read through the peer, whose answers come on the
// thread that delivers its messages: that thread never waits for the read.
class MountCopyEngineTest : public ManagerEngineTest {};

TEST_F(MountCopyEngineTest, APeersFileCopiedOutOfItsMountIsPastedByThePeerWhole) {
    for (const MountChoice &choice : kMountChoices) {
        SCOPED_TRACE(choice.name);
        const fs::path folder = quillon::test::currentSysroot() / choice.name / "peer";
        fs::create_directories(folder);
        const std::vector<std::string> bytes{quillon::test::pattern(300000, 1), quillon::test::pattern(5000, 2),
                                             quillon::test::pattern(70000, 3)};
        std::vector<std::u16string> copied;
        for (size_t i = 0; i < bytes.size(); ++i) {
            const fs::path file = folder / ("f" + std::to_string(i) + ".bin");
            std::ofstream(file, std::ios::binary) << bytes[i];
            copied.push_back(file.u16string());
        }
        const fs::path local = quillon::test::currentSysroot() / choice.name / "local.txt";
        std::ofstream(local) << "local";
        ASSERT_TRUE(peer_->copyFiles(copied));
        ASSERT_TRUE(waitForTargetOf("text/uri-list"));
        const std::vector<std::u16string> mounted = platform::parseUriList(xclip({"-o", "-t", "text/uri-list"})).paths;
        ASSERT_EQ(3u, mounted.size());
        const auto second = std::find_if(mounted.begin(), mounted.end(),
                                         [](const std::u16string &p) { return fs::path(p).filename() == "f1.bin"; });
        ASSERT_NE(mounted.end(), second);

        std::vector<fs::path> chosen{fs::path(*second)};
        if (choice.withLocalFile) {
            chosen.push_back(local);
        }
        const size_t before = fileListsToThePeer();
        xclip({"-i", "-t", "text/uri-list"}, platform::uriListFromPaths(chosen));
        ASSERT_TRUE(pumpUntil([&] { return fileListsToThePeer() > before; }));
        // ... and on the peer's desktop.
        const uint32_t group = peerDesktop_.registerFormat(platform::kFileGroupDescriptorW);
        ASSERT_TRUE(pumpUntil([&] {
            const std::vector<uint32_t> formats = peer_->formats();
            return std::find(formats.begin(), formats.end(), group) != formats.end();
        }));
        auto pasting = peer_->pasteFilesAsync();
        ASSERT_TRUE(pumpUntil([&] { return pasting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                              std::chrono::seconds(60)));
        const quillon::test::LocalAppDriver::PastedFiles pasted = pasting.get();
        ASSERT_EQ(platform::S_OK, pasted.groupResult);
        ASSERT_EQ(chosen.size(), pasted.items.size());
        EXPECT_EQ(u"f1.bin", pasted.items[0].name);
        EXPECT_TRUE(bytes[1] == pasted.items[0].bytes) << pasted.items[0].bytes.size() << " bytes pasted";
        if (choice.withLocalFile) {
            EXPECT_EQ(u"local.txt", pasted.items[1].name);
            EXPECT_EQ("local", pasted.items[1].bytes);
        }
        // The clipboard answers at once again: the peer's next copy is on
        // the desktop when it is told so.
        ASSERT_TRUE(peer_->copyUnicode(u"next"));
        EXPECT_EQ("next", xclip({"-o", "-t", "UTF8_STRING"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Paces, ManagerEngineTest, ::testing::ValuesIn(kPaces),
                         [](const ::testing::TestParamInfo<ManagerPace> &info) { return info.param.name; });

// What the desktop offers, asked the moment this program answers the peer's
// format list: the peer's offer must be there already. The X server is held
// (grabbed by the test) while the peer copies, so a taking still on its way
// when the answer leaves is seen as such, however fast the machine.
class AnsweredOfferTest : public ManagerEngineTest {
protected:
    void SetUp() override {
        ManagerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        holder_ = xcb_connect(server_.display().c_str(), nullptr);
        clipboard_ = quillon::test::internTestAtom(holder_, "CLIPBOARD");
    }
    void TearDown() override {
        if (holder_) {
            xcb_disconnect(holder_);
        }
        ManagerEngineTest::TearDown();
    }
    xcb_window_t owner() {
        xcb_get_selection_owner_reply_t *reply =
            xcb_get_selection_owner_reply(holder_, xcb_get_selection_owner(holder_, clipboard_), nullptr);
        const xcb_window_t window = reply ? reply->owner : xcb_window_t{XCB_NONE};
        free(reply);
        return window;
    }
    // The peer copies while the server serves the test alone for a while.
    void whileTheServerIsHeld(const std::function<void()> &copy) {
        xcb_grab_server(holder_);
        free(xcb_get_input_focus_reply(holder_, xcb_get_input_focus(holder_), nullptr));
        copy();
        pumpFor(std::chrono::milliseconds(1000));
        xcb_ungrab_server(holder_);
        xcb_flush(holder_);
    }
    // The targets the clipboard's owner names, read on a connection of the
    // test's own; "not taken yet" while the owner before the copy holds it.
    std::string offeredAtAnswer(xcb_window_t before) {
        if (owner() == before) {
            return "not taken yet";
        }
        xcb_connection_t *conn = xcb_connect(server_.display().c_str(), nullptr);
        const xcb_window_t window = quillon::test::createTestWindow(conn);
        const xcb_atom_t targets = quillon::test::internTestAtom(conn, "TARGETS");
        const xcb_atom_t property = quillon::test::internTestAtom(conn, "ANSWERED_TARGETS");
        xcb_convert_selection(conn, window, clipboard_, targets, property, XCB_CURRENT_TIME);
        xcb_flush(conn);
        std::string names;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool answered = false;
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            xcb_generic_event_t *event = xcb_poll_for_event(conn);
            if (!event) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if ((event->response_type & 0x7F) == XCB_SELECTION_NOTIFY) {
                answered = true;
                if (reinterpret_cast<xcb_selection_notify_event_t *>(event)->property != XCB_NONE) {
                    names += namesIn(conn, window, property);
                }
            }
            free(event);
        }
        xcb_disconnect(conn);
        return names;
    }
    static std::string namesIn(xcb_connection_t *conn, xcb_window_t window, xcb_atom_t property) {
        std::string names;
        xcb_get_property_reply_t *reply =
            xcb_get_property_reply(conn, xcb_get_property(conn, 1, window, property, XCB_ATOM_ATOM, 0, 1024), nullptr);
        const auto *atoms = reply ? static_cast<const xcb_atom_t *>(xcb_get_property_value(reply)) : nullptr;
        for (int i = 0; atoms && i < xcb_get_property_value_length(reply) / 4; ++i) {
            xcb_get_atom_name_reply_t *name = xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atoms[i]), nullptr);
            if (name) {
                names += std::string(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name)) + " ";
            }
            free(name);
        }
        free(reply);
        return names;
    }

    xcb_connection_t *holder_ = nullptr;
    xcb_atom_t clipboard_ = XCB_NONE;
};

TEST_P(AnsweredOfferTest, ThePeersTextAndFilesAreOnTheDesktopWhenThePeerIsAnswered) {
    std::mutex mutex;
    std::vector<std::string> atAnswers;
    std::atomic<xcb_window_t> before{XCB_NONE};
    relay_.setTap([&](int from, const zq_pb::Message &message) {
        if (from == 1 && message.has_rpc_response() &&
            message.rpc_response().clip_response().has_format_list_response()) {
            const std::string offered = offeredAtAnswer(before.load());
            std::lock_guard<std::mutex> lock(mutex);
            atAnswers.push_back(offered);
        }
        return true;
    });
    quillon::test::ClipboardManagerProgram manager(server_.display(), GetParam().takeDelayMs);
    const auto answers = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return atAnswers;
    };

    before = owner();
    whileTheServerIsHeld([&] { ASSERT_TRUE(peer_->copyUnicode(u"the peer's text")); });
    ASSERT_TRUE(pumpUntil([&] { return answers().size() == 1; }));
    EXPECT_NE(std::string::npos, answers()[0].find("UTF8_STRING ")) << answers()[0];
    ASSERT_TRUE(managerHolds(manager, 1));

    const fs::path folder = quillon::test::currentSysroot() / "peer";
    fs::create_directories(folder);
    std::ofstream(folder / "a.txt") << "a";
    before = owner();
    whileTheServerIsHeld([&] { ASSERT_TRUE(peer_->copyFiles({(folder / "a.txt").u16string()})); });
    ASSERT_TRUE(pumpUntil([&] { return answers().size() == 2; }));
    EXPECT_NE(std::string::npos, answers()[1].find("text/uri-list ")) << answers()[1];
}

INSTANTIATE_TEST_SUITE_P(Paces, AnsweredOfferTest, ::testing::ValuesIn(kPaces),
                         [](const ::testing::TestParamInfo<ManagerPace> &info) { return info.param.name; });

} // namespace
