// The main presenter driven as a front end drives it: a command, the
// business API's answer, and a window that deletes the presenter from inside
// the notice that answer brings (a dialog with a nested loop, say). Nothing of
// the presenter or its model may be touched afterwards, and nothing more
// reaches the window.
#include "presenter_fixture.h"

namespace presenter_test {
namespace {

struct TeardownRow {
    const char *name;
    std::string path; // answered with `body`
    std::string body;
    std::function<void(MainPresenter &)> command;
    std::string shown; // the one notice the window gets
};

std::string okWith(const std::string &data) {
    return R"({"code":0,"msg":"ok","data":)" + data + "}";
}

std::vector<TeardownRow> teardownRows() {
    using P = MainPresenter;
    const std::string apps = okWith(R"({"device_app_list":[{"dapp_id":"a1","name":"Game"}]})");
    return {
        // A successful turn-off closes the control window after the result:
        // not once the window has closed the presenter with the result.
        {"turn off", apiPath(VrelApiPath::kCloudPcOffline, "pc-1"), R"({"code":0,"msg":"ok"})",
         [](P &p) { p.turnOffCloudPc("pc-1"); }, "onCloudDeviceOperationResult 1 pc-1 off:0"},
        // The model raises the cloud PC's data after its raw answer: not once
        // the presenter, and the model with it, went with the raw answer.
        {"cloud pc data with its raw answer", apiPath(VrelApiPath::kCloudPcInfo, "pc-2"),
         okWith(R"({"device":{"device_id":"pc-2","participants_info":[]}})"),
         [](P &p) {
             p.queryCloudDeviceInfo({"pc-2", true});
         },
         "onCloudDeviceInfo pc-2 1"},
        {"cloud pc data", apiPath(VrelApiPath::kCloudPcInfo, "pc-3"),
         okWith(R"({"device":{"device_id":"pc-3","participants_info":[]}})"),
         [](P &p) {
             p.queryCloudDeviceInfo({"pc-3", false});
         },
         "onCloudDeviceDataUpdated pc-3"},
        {"turn on", apiPath(VrelApiPath::kCloudPcBoot, "pc-4"), R"({"code":0,"msg":"ok"})",
         [](P &p) {
             CloudPcNetworkSpeedContext context;
             context.deviceId = "pc-4";
             context.strategy = 1;
             p.turnOnCloudPc(context);
         },
         "onCloudDeviceOperationResult 0 pc-4 on:pc-4/200/0/ok/"},
        {"all devices", VrelApiPath::kDeviceGroupsOfMy,
         okWith(R"({"current_device_id":"me","mobile_devices":[],"desktop_devices":[],"tv_devices":[]})"),
         [](P &p) { p.queryAllDeviceList(); }, "onAllDeviceList me"},
        {"pinned list", VrelApiPath::kAppPinOfDevice, apps, [](P &p) { p.queryDevicePinAppList("dev-1", false); },
         "onDevicePinAppList dev-1 1"},
        {"pinned list update", VrelApiPath::kAppPinOfDevice + "/dev-1", apps,
         [](P &p) {
             p.updateDevicePinAppList("dev-1", {PinAppId{"", "a1"}}, false);
         },
         "onDevicePinAppList dev-1 1"},
        {"cloud pc list", VrelApiPath::kCloudPcList, okWith(R"({"devices":[]})"),
         [](P &p) { p.queryCloudPcDeviceList("tag", nullptr); }, "onCloudPcDeviceList tag 0"},
        {"rename", VrelApiPath::kDevice + "/dev-2", okWith(R"({"device_id":"dev-2","alias":"N"})"),
         [](P &p) { p.renameDevice("dev-2", u"N", 4); }, "onRenameDeviceResult 1 dev-2 N 4"},
        {"delete", apiPath(VrelApiPath::kDeviceUnbind, "dev-3"), R"({"code":0,"msg":"ok"})",
         [](P &p) { p.deleteDevice("dev-3", true); }, "onDeleteDeviceResult 1 dev-3 1"},
        {"reboot", apiPath(VrelApiPath::kDeviceReboot, "dev-4"), R"({"code":0,"msg":"ok"})",
         [](P &p) { p.sendDeviceReboot("dev-4"); }, "onDeviceRebootResult 0 ok"},
        {"shutdown notice", apiPath(VrelApiPath::kTransportRpcRequest, "dev-5"), okWith("{}"),
         [](P &p) { p.sendNotifyDeviceShutdown("dev-5"); }, "onNotifyDeviceShutdownResult 0 ok"},
    };
}

TEST_F(PresenterTest, AWindowMayDeleteThePresenterFromTheNoticeOfAnAnswer) {
    for (const TeardownRow &row : teardownRows()) {
        SCOPED_TRACE(row.name);
        answer(row.path, 200, row.body);
        view_.calls.clear();
        view_.afterCall = [this] { presenter_.reset(); };
        row.command(presenter());
        ASSERT_TRUE(settle([&] { return !view_.calls.empty(); }));
        // Whatever the answer had still queued finds nothing to reach.
        VrelBusinessFacade::waitAllRequests();
        pump(30);
        EXPECT_EQ(view_.calls, std::vector<std::string>{row.shown});
        EXPECT_EQ(presenter_, nullptr);
        view_.afterCall = nullptr;
    }
}

// The control presenter's calls and a partner's connection reach the window
// directly; a window that closes the presenter there ends the call too.
TEST_F(PresenterTest, AWindowMayDeleteThePresenterFromADirectNotice) {
    const std::vector<std::pair<std::function<void(MainPresenter &)>, std::string>> rows = {
        {[](MainPresenter &p) { p.onPartnerConnected("peer", "peer"); }, "onPartnerListChanged"},
        {[](MainPresenter &p) { p.showConnectError(true, 5, "dev", u"lost"); }, "onSignalServerError 0 1 5 dev lost"},
    };
    for (const auto &[call, shown] : rows) {
        SCOPED_TRACE(shown);
        view_.calls.clear();
        view_.afterCall = [this] { presenter_.reset(); };
        call(presenter());
        EXPECT_EQ(view_.calls, std::vector<std::string>{shown});
        EXPECT_EQ(presenter_, nullptr);
        view_.afterCall = nullptr;
    }
}

// A presenter deleted while its answers are on their way reaches no window.
TEST_F(PresenterTest, AnswersInFlightForADeletedPresenterReachNoWindow) {
    for (const TeardownRow &row : teardownRows()) {
        answer(row.path, 200, row.body);
    }
    holdAnswers();
    for (const TeardownRow &row : teardownRows()) {
        row.command(presenter());
    }
    presenter_.reset();
    releaseAnswers();
    VrelBusinessFacade::waitAllRequests();
    pump(50);
    EXPECT_TRUE(view_.calls.empty()) << view_.calls.front();
}

// Push notices that came while no window was set are not shown to a later one.
TEST_F(PresenterTest, NoticesWithoutAWindowAreNotReplayedToALaterOne) {
    presenter().setView(nullptr);
    std::string push = R"({"type":"message_center_user_push","data":{}})";
    proxy_->messagePushEvent.notify(nullptr, push);
    push = R"({"type":"device_unbind","data":{"device_id":"gone"}})";
    proxy_->messagePushEvent.notify(nullptr, push);
    presenter().setView(&view_);
    pump(30);
    EXPECT_TRUE(view_.calls.empty());
    proxy_->messagePushEvent.notify(nullptr, push);
    EXPECT_EQ(view_.calls, std::vector<std::string>{"onDeviceInfoChanged gone 2"});
}

} // namespace
} // namespace presenter_test
