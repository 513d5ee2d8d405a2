// The engine on the real service link: replies and the drop paste go to the
// stand-in service, run as a real process, which records them.
#include <fstream>

#include "biz_common/utils/text_utils.h"
#include "main.pb.h"
#include "modules/coreapp/control/ipc_svr_proxy/proxy_fixture.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/server_clipboard.h"
#include "platform/clipboard/emulated_clipboard.h"
#include "platform/sysroot.h"
#include "support/local_app_driver.h"

namespace {

class ServiceLinkTest : public proxy_test::ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        connectToStandIn();
        bridge = std::make_shared<ServerClipboard>();
        // The bridge gets a plain pointer to the desktop, set before start so that the engine has
        // it when its window comes up.
        bridge->getClipboard()->set_desktop(&desktop);
        ASSERT_TRUE(bridge->start());
        ASSERT_TRUE(proxy_test::waitFor([&] { return bridge->getClipboard()->get_hwnd() != 0; }));
        localApp = std::make_unique<quillon::test::LocalAppDriver>(desktop);
    }
    void TearDown() override {
        // Stopped first, while the desktop and the local program it works with still exist.
        bridge->stop();
        localApp.reset();
        bridge.reset();
        ProxyTest::TearDown();
    }
    // The peer's request, as the service delivers it (command 19).
    void fromPeer(const zq_pb::ClipboardRequest &clip) {
        zq_pb::Message message;
        // Ids count up from 1 within a test, so two requests do not share one.
        message.mutable_rpc_request()->mutable_request_header()->set_request_id(++requestId);
        *message.mutable_rpc_request()->mutable_clip_request() = clip;
        std::string bytes;
        message.SerializeToString(&bytes);
        bridge->onClipboardRequest(encodeBinaryToBase64(bytes, false));
    }
    // Reads the recording afresh on each call and keeps its order, so it can be polled; an empty
    // result means nothing has arrived yet.
    std::vector<QJsonObject> commands(int cmd) {
        std::vector<QJsonObject> found;
        for (const auto &line : standIn.recorded()) {
            if (line.value("cmd").toInt() == cmd) {
                found.push_back(line);
            }
        }
        return found;
    }

    platform::EmulatedClipboard desktop;
    std::shared_ptr<ServerClipboard> bridge;
    std::unique_ptr<quillon::test::LocalAppDriver> localApp;
    int64_t requestId = 0;
};

TEST_F(ServiceLinkTest, AFullRangeCrossesThePipeAsOneCommand17) {
    const auto file = std::filesystem::path(platform::sysrootPath()) / "range.bin";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is copied. Its 300000 bytes exceed the 262144 asked for, so the range can be filled.
    std::ofstream(file, std::ios::binary) << std::string(300000, 'r');
    ASSERT_TRUE(localApp->copyFiles({file.u16string()}));
    zq_pb::ClipboardRequest list;
    // The range request below names the same task, 5, and picks the file by its index in that
    // list.
    list.mutable_file_desc_list_request()->set_task_id(5);
    fromPeer(list);
    zq_pb::ClipboardRequest range;
    auto *ask = range.mutable_file_contents_request();
    ask->set_task_id(5);
    ask->set_list_index(0);
    ask->set_flags(2);
    // 256 * 1024 bytes; in base64 that makes a single command of more than 349000 characters.
    ask->set_requested_len(262144);
    fromPeer(range);
    bool found = false;
    ASSERT_TRUE(proxy_test::waitFor([&] {
        for (const auto &line : commands(17)) {
            zq_pb::Message message;
            // The answer to the list request may be recorded under the same number, so lines
            // without file contents are passed over.
            if (message.ParseFromString(decodeBase64ToBinary(line.value("data").toString().toStdString())) &&
                message.rpc_response().clip_response().has_file_contents_response()) {
                const auto &answer = message.rpc_response().clip_response().file_contents_response();
                found = answer.err() == zq_pb::CB_SUCCEEDED && answer.data().size() == 262144;
                // Ends the wait even when the answer is wrong: a missing answer fails the wait, a
                // failed or short one fails the check of found. A range split over several
                // commands would fail there too, as the first part is too small.
                return true;
            }
        }
        return false;
    }));
    EXPECT_TRUE(found);
}

TEST_F(ServiceLinkTest, AnOleDropOfferSendsCommand34) {
    zq_pb::ClipboardRequest offer;
    auto *list = offer.mutable_format_list();
    for (const char *name : {"FileGroupDescriptorW", "FileContents"}) {
        auto *f = list->add_formats();
        // Index 4 is the letter after "File": 'G' in the group descriptor's name, 'C' in the
        // contents' name.
        f->set_id(name[4] == 'G' ? 0xC0A1 : 0xC0A2);
        f->set_name(name);
    }
    list->set_has_action(1);
    list->mutable_ole_drop()->set_target_x(120.5);
    list->mutable_ole_drop()->set_target_y(64);
    list->mutable_ole_drop()->set_screen_id(2);
    fromPeer(offer);
    ASSERT_TRUE(proxy_test::waitFor([&] { return !commands(34).empty(); }));
    // front() is valid because the wait above has seen at least one such command.
    const QJsonObject paste = commands(34).front();
    EXPECT_EQ(paste.value("screen_id").toInt(), 2);
    // The half in 120.5 shows that the coordinate is not cut to an integer on the way.
    EXPECT_DOUBLE_EQ(paste.value("target_x").toDouble(), 120.5);
    EXPECT_DOUBLE_EQ(paste.value("target_y").toDouble(), 64);
}

} // namespace
