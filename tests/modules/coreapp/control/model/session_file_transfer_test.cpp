// File transfers through a connected session: the session's task manager sends
// over the engine to the stand-in peer process, whose file server answers on the
// file channel, and the session's proxy reports on the GUI thread.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <QJsonDocument>
#include <google/protobuf/util/json_util.h>

#include "modules/coreapp/control/file_transfer_proxy/file_transfer_proxy.h"
#include "session_fixture.h"
#include "support/temp_sysroot.h"

namespace quillon::test {
namespace {

namespace fs = std::filesystem;
using file_transfer::TaskStateChange;

void writeFile(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::map<std::string, std::string> treeOf(const fs::path &root) {
    std::map<std::string, std::string> tree;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            tree[entry.path().lexically_relative(root).string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return tree;
}

std::string pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::minstd_rand random(seed);
    for (char &c : bytes) {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

std::u16string wide(const fs::path &path) {
    const std::string text = path.string();
    return std::u16string(text.begin(), text.end()); // test folders are ASCII
}

// The proxy's state changes, with the thread they were raised on.
struct States {
    std::thread::id gui = std::this_thread::get_id();
    bool offGui = false;
    std::vector<TaskStateChange> changes;
    void on(const void *, TaskStateChange &change) {
        offGui = offGui || std::this_thread::get_id() != gui;
        changes.push_back(change);
    }
    // The last state the task reached, 0 when none was reported.
    int32_t last(uint64_t key) const {
        int32_t state = 0;
        for (const auto &c : changes) {
            state = c.taskKey == key ? c.newState : state;
        }
        return state;
    }
};

class SessionFileTransferTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        makeSession();
        proxy = session->getFileTransferProxy();
        ASSERT_TRUE(proxy);
        proxy->taskStateChangedEvent += Poco::delegate(&states, &States::on);
        local = makeTempDir("local");
        target = makeTempDir("target");
        served = makeTempDir("served");
    }
    void TearDown() override {
        proxy->taskStateChangedEvent -= Poco::delegate(&states, &States::on);
        SessionFixture::TearDown();
    }

    // The link is up and the peer's echo answer gave its file-transfer levels.
    void connected() {
        startToLogin();
        loginToPeer();
        ASSERT_TRUE(peer.run({StandInPeerProcess::state("peer_state", 5)}));
        ASSERT_TRUE(pumpFor([&] { return status() == 6; }));
        ASSERT_TRUE(peer.run({StandInPeerProcess::channel("CONTROL_DATA_CHANNEL")}));
        ASSERT_TRUE(pumpFor([&] { return !peer.recorded("send", 10).empty(); }));
        zq_pb::Message echo;
        echo.mutable_simple_action()->set_action(zq_pb::SimpleAction::ACTION_TYPE_ECHO_RESPONSE);
        echo.mutable_simple_action()->mutable_feature_flag()->set_ff_file_transfer_ftp(2);
        echo.mutable_simple_action()->mutable_feature_flag()->set_ff_file_transfer_ftp2(1);
        std::string json;
        ASSERT_TRUE(google::protobuf::util::MessageToJsonString(echo, &json).ok());
        ASSERT_TRUE(peer.run({QJsonObject{{"cb", "control_data"},
                                          {"pb", QJsonDocument::fromJson(QByteArray::fromStdString(json)).object()}}}));
        ASSERT_TRUE(pumpFor([&] { return session->isPbConnected(); }));
        session->addConnectType(kChannelFileTransfer);
    }
    bool waitFor(uint64_t key, int32_t state) {
        return pumpFor([&] { return states.last(key) == state; }, 60000);
    }

    std::shared_ptr<file_transfer::FileTransferProxy> proxy;
    States states;
    fs::path local, target, served;
};

TEST_F(SessionFileTransferTest, ATreeGoesUpAndComesBackWholeThroughTheSession) {
    connected();
    ASSERT_TRUE(peer.setFiles(QString::fromStdString(served.string())));
    // 204800 bytes is one block: the larger file takes two.
    writeFile(local / "tree" / "a.txt", "hello");
    writeFile(local / "tree" / "empty.bin", "");
    writeFile(local / "tree" / "sub" / "b.bin", pattern(204801, 7));
    uint64_t up = 0;
    ASSERT_TRUE(proxy->createSendingTask(wide(local), u"C:\\data", u"tree", 0, 0, up));
    ASSERT_TRUE(waitFor(up, file_transfer::TaskState::Completed)) << states.last(up);
    // A file's end is a notice the peer does not answer: the task completes
    // as it is sent, and the peer renames its last file a moment later.
    pumpFor([&] { return treeOf(served / "tree") == treeOf(local / "tree"); });
    EXPECT_EQ(treeOf(served / "tree"), treeOf(local / "tree"));

    uint64_t down = 0;
    ASSERT_TRUE(proxy->createReceivingTask(u"C:\\data", wide(target), u"tree", 0, 0, down));
    ASSERT_TRUE(waitFor(down, file_transfer::TaskState::Completed)) << states.last(down);
    EXPECT_EQ(treeOf(target / "tree"), treeOf(local / "tree"));
    EXPECT_FALSE(states.offGui);
    EXPECT_FALSE(callsOf(13).empty() && callsOf(11).empty());
}

TEST_F(SessionFileTransferTest, ClosingTheChannelStopsRunningTransfersAndTheSessionGoesCleanly) {
    connected();
    // No file server: the peer never answers, so the transfers stay under way.
    writeFile(local / "one.txt", "one");
    uint64_t first = 0;
    ASSERT_TRUE(proxy->createSendingTask(wide(local), u"C:\\data", u"one.txt", 0, 0, first));
    ASSERT_TRUE(waitFor(first, file_transfer::TaskState::Started));
    session->closeFileTransferConnect();
    ASSERT_TRUE(waitFor(first, file_transfer::TaskState::Stopped));
    EXPECT_FALSE(session->getConnectFlag() & kChannelFileTransfer);

    // A transfer still running when the session goes: the manager goes with it,
    // and the proxy the view kept answers that it has none.
    session->addConnectType(kChannelFileTransfer);
    uint64_t second = 0;
    ASSERT_TRUE(proxy->createSendingTask(wide(local), u"C:\\data", u"one.txt", 0, 0, second));
    ASSERT_TRUE(waitFor(second, file_transfer::TaskState::Started));
    events.detach(*session);
    session.reset();
    drain();
    uint64_t third = 0;
    EXPECT_FALSE(proxy->createSendingTask(wide(local), u"C:\\data", u"one.txt", 0, 0, third));
    EXPECT_FALSE(states.offGui);
}

// The peer's folder browsed and changed through the session: each one-shot
// operation goes to the peer process, and its answer comes back to the view's
// callback on the GUI thread.
TEST_F(SessionFileTransferTest, RemoteFileOperationsAreAnsweredByThePeer) {
    connected();
    ASSERT_TRUE(peer.setFiles(QString::fromStdString(served.string())));
    writeFile(served / "a.txt", "hello");
    writeFile(served / "sub" / "deep" / "b.bin", "x");

    std::vector<file_transfer::DirEntry> entries;
    int32_t listed = -1;
    ASSERT_TRUE(proxy->readDirectory(u"C:\\data", [&](const file_transfer::DirInfo &info) {
        entries = info.entries;
        listed = info.error;
    }));
    ASSERT_TRUE(pumpFor([&] { return listed != -1; }));
    EXPECT_EQ(listed, zq_pb::FT_SUCCEEDED);
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, u"a.txt");
    EXPECT_EQ(entries[0].type, file_transfer::EntryType::File);
    EXPECT_EQ(entries[0].size, 5u);
    EXPECT_EQ(entries[1].name, u"sub");
    EXPECT_EQ(entries[1].type, file_transfer::EntryType::Dir);

    std::vector<int32_t> errors;
    const auto onResult = [&](const file_transfer::FileOperationResult &r) { errors.push_back(r.error); };
    const auto next = [&] {
        const size_t before = errors.size();
        return pumpFor([&] { return errors.size() == before + 1; });
    };
    ASSERT_TRUE(proxy->createDirectory(u"C:\\data\\new", onResult));
    ASSERT_TRUE(next());
    ASSERT_TRUE(proxy->renameFile(u"C:\\data\\a.txt", u"b.txt", onResult));
    ASSERT_TRUE(next());
    ASSERT_TRUE(proxy->removeFile(u"C:\\data\\b.txt", onResult));
    ASSERT_TRUE(next());
    ASSERT_TRUE(proxy->removeDirectory(u"C:\\data\\sub", onResult));
    ASSERT_TRUE(next());
    ASSERT_TRUE(proxy->removeDirectory(u"C:\\data\\..\\..", onResult));
    ASSERT_TRUE(next());
    EXPECT_EQ(errors, (std::vector<int32_t>{1, 1, 1, 1, zq_pb::FT_PERMISSION_DENIED}));
    EXPECT_TRUE(fs::is_directory(served / "new"));
    EXPECT_FALSE(fs::exists(served / "a.txt") || fs::exists(served / "b.txt") || fs::exists(served / "sub"));
}

} // namespace
} // namespace quillon::test
