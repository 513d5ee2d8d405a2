/*
 * Checks that what the model and the service link announce reaches the window in the right form,
 * and that nothing is delivered once the window or the presenter is gone. A shared table pairs a
 * function that raises one event with the line the mocked window should record, and several tests
 * walk it under different conditions. Events are raised directly on the test's thread, but some
 * results travel by posted task, so the tests pump the event loop before they compare. The
 * remaining tests take the events with consequences: a turn-off that closes the control window,
 * and speed checks that continue or fail a waiting turn-on.
 */
#include <QJsonArray>
#include <QJsonObject>

#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "presenter_fixture.h"
#include "support/stand_in_process.h"

namespace presenter_test {
namespace {

using ::testing::_;
using ::testing::StrictMock;

// One row of the table. The model and the proxy are passed in at raise time, so the same row can
// be raised on a fresh presenter's model, on a second model or on one that nobody listens to.
struct Source {
    // Shown in failure traces, but also read by code: rows whose name begins with "command " are
    // raised again after the presenter is gone, so renaming one changes that test.
    const char *name;
    std::function<void(MainModel &, IpcSvrProxy &)> raise;
    // Empty means that the window must receive nothing.
    std::string expected; // the one line the window receives
};

// T is deduced from both the event and the value, so the value must already have exactly the
// event's type. Taking it by value gives notify a named object to work with, even when the caller
// passes a temporary.
template <typename T> void raise(MainModel::Event<T> &event, T value) {
    event.notify(nullptr, value);
}

// Every model event and service command the presenter handles, each with a
// payload that tells its view call apart.
std::vector<Source> sources() {
    using M = MainModel;
    using P = IpcSvrProxy;
    auto devices = [](const char *current) {
        AllDevice d;
        d.currentDeviceId = current;
        return d;
    };
    // Three rows share this response type, so each uses its own device id (l, w or p) and a
    // mixed-up handler shows in the recorded line.
    auto apps = [](const char *deviceId) {
        QueryDeviceAppListResponse r;
        r.deviceId = deviceId;
        return r;
    };
    // A bare literal would not compile in raise(): T would be std::string from the event but const
    // char * from the value.
    auto text = [](const char *t) { return std::string(t); };
    // The rows that use devices, apps or text capture them by copy, because they run after this
    // function has returned; captured references would dangle.
    return {
        {"all devices", [=](M &m, P &) { raise(m.eventQueryAllDeviceListFinished, devices("a")); },
         "onAllDeviceList a"},
        {"controlled devices", [=](M &m, P &) { raise(m.eventQueryControlledDeviceListFinished, devices("c")); },
         "onControlledDeviceList c"},
        {"detail",
         [](M &m, P &) {
             DeviceInfoDetails d;
             // The tag comes first in the expected line, then the device id: 7 and d.
             d.requestTag = 7;
             d.deviceId = "d";
             raise(m.eventQueryDeviceDetailFinished, d);
         },
         "onDeviceDetail 7 d"},
        {"app list", [=](M &m, P &) { raise(m.eventQueryDeviceAppListFinished, apps("l")); }, "onDeviceAppList l 1"},
        {"app list with limit", [=](M &m, P &) { raise(m.eventQueryDeviceAppListWithLimitFinished, apps("w")); },
         "onDeviceAppListWithLimit w"},
        {"pinned list", [=](M &m, P &) { raise(m.eventDevicePinAppListChanged, apps("p")); }, "onDevicePinAppList p 1"},
        {"pin",
         [](M &m, P &) {
             PinApplicationResponse r;
             r.dappId = "dapp";
             raise(m.eventPinDeviceAppFinished, r);
         },
         "onPinDeviceAppResult dapp"},
        {"ip", [=](M &m, P &) { raise(m.eventQueryIpInfoFinished, text("1.2.3.4")); }, "onIpInfo 1.2.3.4"},
        {"clear room",
         [](M &m, P &) {
             CommonResponse r;
             r.code = 5;
             raise(m.eventClearRoomByDeviceFinished, r);
         },
         "onClearRoomByDeviceResult 5"},
        {"account check", [=](M &m, P &) { raise(m.eventCheckOrvoAccessFinished, text("acc")); },
         "onCheckOrvoAccessResult acc"},
        {"login reset", [](M &m, P &) { m.eventLoginInfoReset.notify(nullptr); }, "onLoginInfoReset"},
        {"command 15", [](M &m, P &) { m.eventServiceCommandNotice.notify(nullptr); }, "onServiceCommandNotice"},
        {"device change",
         [](M &m, P &) {
             OrvoGuest::DeviceChangeInfo i;
             i.deviceId = "dc";
             i.changeType = 3;
             raise(m.eventDeviceInfoChanged, i);
         },
         "onDeviceInfoChanged dc 3"},
        {"app action", [=](M &m, P &) { raise(m.eventDoApplicationActionFinished, text("done")); },
         "onDoApplicationActionResult done"},
        {"app list refresh", [=](M &m, P &) { raise(m.eventDeviceAppListRefreshTriggered, text("rf")); },
         "onDeviceAppListRefreshTriggered rf"},
        {"feedback token", [=](M &m, P &) { raise(m.eventFetchThirdFeedbackTokenFinished, text("tok")); },
         "onThirdFeedbackToken tok"},
        {"reconnect after upgrade",
         [](M &m, P &) {
             UpgradeReconnectResult r;
             r.targetDeviceId = "srv";
             r.result = 4;
             raise(m.eventReconnectAfterUpgrade, r);
         },
         "onReconnectAfterUpgrade srv 4 4"},
        {"signal server",
         [](M &m, P &) {
             SignalServerState s;
             s.state = true;
             s.errorCode = 12;
             raise(m.eventSignalServerState, s);
         },
         "onSignalServerState 1 12"},
        {"release",
         [](M &m, P &) {
             ReleaseTrigger t;
             t.type = 2;
             t.scene = "sc";
             t.extra = "{}";
             raise(m.eventReleaseTrigger, t);
         },
         "onReleaseTrigger 2 sc {}"},
        {"message center", [](M &m, P &) { m.eventMessageCenterUserPush.notify(nullptr); }, "onMessageCenterUserPush"},
        {"turn on",
         [](M &m, P &) {
             // Several cloud PC answers share one window method and differ in its first number, 0
             // for a turn-on up to 6 for boot info. The rest of this line is device, HTTP status,
             // code, message and balance alert; the message is left empty, hence the two slashes
             // before low.
             TurnOnCloudPcResponse r;
             r.deviceId = "on";
             r.httpStatusCode = 200;
             r.code = 0;
             r.balanceAlertText = "low";
             raise(m.eventTurnOnCloudPcFinished, r);
         },
         "onCloudDeviceOperationResult 0 on on:on/200/0//low"},
        {"cloud list",
         [](M &m, P &) {
             OrvoGuest::CloudDeviceListResponse l;
             l.requestTag = "tag";
             // Two default entries are enough, since the window's line shows the number of devices
             // and not their contents.
             l.devices.resize(2);
             raise(m.eventQueryCloudPcDeviceListFinished, l);
         },
         "onCloudPcDeviceList tag 2"},
        {"turn off failed",
         [](M &m, P &) {
             TurnOffCloudPcResponse r;
             r.deviceId = "off";
             // A code other than 0 is needed here. Code 0 also closes the control window, which
             // would be a second line, and the table allows one per row.
             r.code = 9;
             raise(m.eventTurnOffCloudPcFinished, r);
         },
         "onCloudDeviceOperationResult 1 off off:9"},
        {"delete cloud pc",
         [](M &m, P &) {
             DeleteCloudPcResponse r;
             r.deviceId = "del";
             r.code = 0;
             raise(m.eventDeleteCloudPcFinished, r);
         },
         "onDeleteCloudPcResult del 0"},
        {"cancel queue",
         [](M &m, P &) {
             CancelQueueUpCloudDeviceResponse r;
             r.deviceId = "cq";
             r.code = 1;
             raise(m.eventCancelQueueUpCloudDeviceFinished, r);
         },
         "onCloudDeviceOperationResult 2 cq cancel:1"},
        {"queue confirm",
         [](M &m, P &) {
             QueueUpConfirmCloudDeviceResponse r;
             r.deviceId = "qc";
             r.code = 2;
             raise(m.eventQueueUpConfirmCloudDeviceFinished, r);
         },
         "onCloudDeviceOperationResult 3 qc confirm:2"},
        {"queue info",
         [](M &m, P &) {
             QueryCloudDeviceQueueUpInfoResponse r;
             r.deviceId = "qi";
             r.code = 0;
             // The line gives code, position and token as 0/17/t, so three distinct values show
             // that none is swapped.
             r.position = 17;
             r.token = "t";
             raise(m.eventQueryCloudDeviceQueueUpInfoFinished, r);
         },
         "onCloudDeviceOperationResult 4 qi queue:0/17/t"},
        {"cost",
         [](M &m, P &) {
             QueryCloudDeviceCostInfoResponse r;
             r.deviceId = "cost";
             r.costInfo.usedPrice = 30;
             raise(m.eventQueryCloudDeviceCostInfoFinished, r);
         },
         "onCloudDeviceCostInfo cost 30"},
        {"cloud data",
         [](M &m, P &) {
             CloudDeviceData d;
             // The id sits in the nested device, and the expected line reads it from there.
             d.device.deviceId = "data";
             raise(m.eventCloudDeviceDataUpdated, d);
         },
         "onCloudDeviceDataUpdated data"},
        {"boot failed info",
         [](M &m, P &) {
             CancelCloudDeviceBootFailedInfoResponse r;
             r.deviceId = "bf";
             r.code = 3;
             raise(m.eventCancelCloudDeviceBootFailedInfoFinished, r);
         },
         "onCloudDeviceOperationResult 5 bf bootFailed:3"},
        {"boot info",
         [](M &m, P &) {
             QueryCloudDeviceBootInfoResponse r;
             r.deviceId = "bi";
             r.code = 4;
             raise(m.eventQueryCloudDeviceBootInfoFinished, r);
         },
         "onCloudDeviceOperationResult 6 bi boot:4"},
        {"cloud info",
         [](M &m, P &) {
             QueryCloudDeviceInfoResponse r;
             r.deviceId = "ci";
             r.extraFlag = true;
             raise(m.eventQueryCloudDeviceInfoFinished, r);
         },
         "onCloudDeviceInfo ci 1"},
        {"schedule",
         [](M &m, P &) {
             QueryScheduleShutdownConfigResponse r;
             r.deviceId = "sess";
             r.callerTag = 8;
             raise(m.eventQueryScheduleShutdownConfigFinished, r);
         },
         "onScheduleShutdownConfig sess 8"},
        {"schedule cancel",
         [](M &m, P &) {
             CancelScheduleShutdownConfigResponse r;
             r.deviceId = "sc";
             r.code = 6;
             raise(m.eventCancelScheduleShutdownConfigFinished, r);
         },
         "onCancelScheduleShutdownConfigResult sc 6"},
        {"second screen",
         [](M &m, P &) {
             SecondScreenResult r;
             r.errorCode = 3;
             r.errorMsg = "busy";
             raise(m.eventSecondScreenResult, r);
         },
         "onSecondScreenResult 3 busy"},
        {"queue change",
         [](M &m, P &) {
             OrvoGuest::CloudDeviceQueueInfoChanged i;
             i.deviceId = "qch";
             i.status = 2;
             raise(m.eventCloudDeviceQueueInfoChanged, i);
         },
         "onCloudDeviceQueueInfoChanged qch 2"},
        {"cloud change",
         [](M &m, P &) {
             OrvoGuest::CloudDeviceChangeInfo i;
             i.deviceId = "cch";
             i.platform = 51;
             raise(m.eventCloudDeviceInfoChanged, i);
         },
         "onCloudDeviceInfoChanged cch 51"},
        {"balance",
         [](M &m, P &) {
             OrvoGuest::CloudDeviceBalanceAlertInfo i;
             i.alertBalance = 99;
             raise(m.eventCloudDeviceBalanceAlert, i);
         },
         "onCloudDeviceBalanceAlert 99"},
        {"shutdown notice",
         [](M &m, P &) {
             OrvoGuest::CloudDeviceShutdownInfo i;
             i.deviceId = "sd";
             i.reason = "idle";
             raise(m.eventCloudDeviceShutdown, i);
         },
         "onCloudDeviceShutdown sd idle"},
        {"persistence",
         [](M &m, P &) {
             PersistenceConfig c;
             c.deviceId = "pe";
             c.mode = "keep";
             raise(m.eventCloudDevicePersistenceInfoChanged, c);
         },
         "onCloudDevicePersistenceInfoChanged pe keep"},
        {"schedule change",
         [](M &m, P &) {
             ScheduleShutdownConfigChanged i;
             i.deviceId = "sch";
             // The delay belongs to the nested scheduleConfig; 60 in the expected line shows that
             // the nested part travels along with the id.
             i.scheduleConfig.delay = 60;
             raise(m.eventCloudDeviceScheduleInfoChanged, i);
         },
         "onCloudDeviceScheduleInfoChanged sch 60"},
        {"schedule countdown",
         [](M &m, P &) {
             ScheduleShutdownCountdownNotify n;
             n.deviceId = "cd";
             n.countdown = 5;
             raise(m.eventCloudDeviceScheduleShutdown, n);
         },
         "onCloudDeviceScheduleShutdown cd 5"},
        {"plugin notice",
         [](M &m, P &) {
             OrvoGuest::PluginNotifyInfo i;
             i.pluginId = "pl";
             i.notifyEvent = "ev";
             raise(m.eventPluginNotify, i);
         },
         "onPluginNotify pl ev"},
        {"disk mount",
         [](M &m, P &) {
             OrvoGuest::CloudDiskMountInfo i;
             i.diskId = "dm";
             i.type = 1;
             raise(m.eventCloudDiskMountInfo, i);
         },
         "onCloudDiskMountInfo dm 1"},
        {"disk expired",
         [](M &m, P &) {
             OrvoGuest::CloudDiskExpiredInfo i;
             i.diskId = "de";
             i.expiredAt = 1234;
             raise(m.eventCloudDiskExpired, i);
         },
         "onCloudDiskExpired de 1234"},
        {"disk change",
         [](M &m, P &) {
             OrvoGuest::CloudDiskInfoChangedInfo i;
             i.diskId = "dch";
             i.name = "n";
             raise(m.eventCloudDiskInfoChanged, i);
         },
         "onCloudDiskInfoChanged dch n"},
        {"disk about to expire",
         [](M &m, P &) {
             OrvoGuest::CloudDiskAboutToExpireInfo i;
             i.diskId = "da";
             i.expiredAt = 77;
             raise(m.eventCloudDiskAboutToExpire, i);
         },
         "onCloudDiskAboutToExpire da 77"},
        {"speed query, not a turn-on check",
         [](M &m, P &) {
             QueryCloudPcNetworkSpeedResponse r;
             r.callerTag = NetworkSpeedTaskType::NetworkChange;
             // For a waiting turn-on, 4025 with a device id would send a boot request. The
             // NetworkChange tag alone makes the presenter pass over it.
             r.code = 4025;
             r.bootRequest.deviceId = "x";
             raise(m.eventQueryCloudPcNetworkSpeedFinished, r);
         },
         ""},
        {"speed upload, not a turn-on check",
         [](M &m, P &) {
             UploadCloudPcNetworkSpeedResultResponse r;
             r.callerTag = NetworkSpeedTaskType::NetworkChange;
             // An error code that a waiting turn-on would report as failed; with this tag the
             // window hears nothing.
             r.code = 1;
             raise(m.eventUploadCloudPcNetworkSpeedResultFinished, r);
         },
         ""},
        {"goods (not shown)",
         [](M &m, P &) {
             QueryCloudPcGoodsResponse r;
             raise(m.eventQueryCloudPcGoodsFinished, r);
         },
         ""},
        {"command 12",
         [](M &, P &p) {
             remote_assist::RemoteAssistSettingInfo i;
             i.code = "123456";
             i.remote_device_id = "rd";
             p.remoteAssistCodeEvent.notify(nullptr, i);
         },
         "onRemoteAssistCode 123456 rd"},
        {"command 25",
         [](M &, P &p) {
             bool on = true;
             p.turnOnWolEvent.notify(nullptr, on);
         },
         "onTurnOnWol 1"},
        {"command 24",
         [](M &, P &p) {
             WolSwitch w;
             // The two switches differ, so exchanging them would turn the expected 0 1 into 1 0.
             w.motherboard_wol = false;
             w.networkcard_wol = true;
             p.wolSwitchEvent.notify(nullptr, w);
         },
         "onWolSwitch 0 1"},
        {"command 28",
         [](M &, P &p) {
             remote_assist::RemoteAssistRequest r;
             r.control_id = "ctl";
             // The name is UTF-16 and has a letter outside ASCII, so the row also checks its
             // conversion for the window's recorded line.
             r.control_name = u"Näme";
             p.remoteAssistRequestEvent.notify(nullptr, r);
         },
         "onRemoteAssistRequest ctl Näme"},
        {"command 29",
         [](M &, P &p) {
             remote_assist::RemoteAssistRequest r;
             // Only the id is set, and the trailing space in the expected line is part of the
             // comparison.
             r.control_id = "ctl2";
             p.remoteAssistRequestClosedEvent.notify(nullptr, r);
         },
         "onRemoteAssistRequestId ctl2 "},
        {"command 26",
         [](M &, P &p) {
             PluginUpdateConfig c;
             c.plugin_id = "pu";
             c.md5 = "m";
             p.pluginUpdateConfigEvent.notify(nullptr, c);
         },
         "onPluginUpdateConfig pu m"},
        {"command 27",
         [](M &, P &p) {
             PluginInstallResult r;
             r.plugin_id = "pi";
             r.state = 2;
             p.pluginInstallResultEvent.notify(nullptr, r);
         },
         "onPluginInstallResult pi 2"},
    };
}

TEST_F(PresenterTest, EachSourceReachesTheWindowOnceWithItsPayload) {
    // The presenter must exist before the first event is raised, since it is what listens to the
    // model and the proxy.
    presenter();
    size_t shown = 0;
    for (const Source &source : sources()) {
        SCOPED_TRACE(source.name);
        view_.calls.clear();
        source.raise(presenterModel(), *proxy_);
        // The feedback token comes by a posted task; give every source that chance.
        pump(10);
        // A silent row must compare with an empty list, not with a list that holds one empty
        // string.
        const std::vector<std::string> expected =
            source.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{source.expected};
        EXPECT_EQ(view_.calls, expected);
        shown += expected.size();
    }
    // Of the 56 sources, the two speed-check answers reach the window only for
    // a waiting turn-on (tested below); the other 47 model events and the 7
    // service commands always do.
    EXPECT_EQ(shown, 54u);
}

// A window may close its presenter from any notice (from a dialog's nested
// loop, say): the presenter then touches nothing of itself and calls nothing
// more, such as the control window's close after a turn-off.
TEST_F(PresenterTest, AWindowMayDeleteThePresenterFromAnyNotice) {
    std::vector<Source> all = sources();
    // The shared table has only a failed turn-off. With code 0 a closeControlWindow call would
    // normally follow, so this row shows that it stays away once the first call has deleted the
    // presenter.
    all.push_back({"turn off",
                   [](MainModel &m, IpcSvrProxy &) {
                       TurnOffCloudPcResponse r;
                       r.deviceId = "pc-1";
                       r.code = 0;
                       raise(m.eventTurnOffCloudPcFinished, r);
                   },
                   "onCloudDeviceOperationResult 1 pc-1 off:0"});
    // The hook runs after a window call and destroys the presenter while the method that made the
    // call is still running. Whatever that method does next must not use its own members.
    view_.afterCall = [this] { presenter_.reset(); };
    for (const Source &source : all) {
        SCOPED_TRACE(source.name);
        view_.calls.clear();
        // Each row starts without a presenter, and presenterModel() makes one. As the arguments
        // are evaluated first, service commands also find it listening, although they do not use
        // the model.
        source.raise(presenterModel(), *proxy_);
        pump(10);
        const std::vector<std::string> expected =
            source.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{source.expected};
        EXPECT_EQ(view_.calls, expected);
        // The presenter is gone exactly when the window was called; a silent row must leave it
        // alive.
        EXPECT_EQ(presenter_ == nullptr, !expected.empty());
        // Silent rows leave a presenter behind, so it is dropped here and the next row begins with
        // a new one.
        presenter_.reset();
    }
}

TEST_F(PresenterTest, WithoutAWindowNothingIsShownAndTheLinesStay) {
    // A strict mock fails the test on any call. The presenter gets this view first and loses it
    // again, so using the old pointer afterwards would be noticed.
    StrictMock<MockMainView> strict;
    MainPresenter presenter(&strict, nullptr);
    presenter.setView(nullptr);
    LogCapture log;
    for (const Source &source : sources()) {
        // The events go to this local presenter's own model, while the service commands come
        // through the fixture's proxy.
        source.raise(*presenter.getModel(), *proxy_);
    }
    pump(20);
    // These lines come from rows of the table: device change, commands 12, 25 and 24, turn on and
    // delete. The delete row sets no HTTP status, so its line shows the default -1.
    for (const char *line : {"[event] id dc status_  changeType 3", "Remote Assist Code updated", "turn_on_wol = 1",
                             "motherboard_wol = 0, networkcard_wol = 1",
                             "[cpc] turn on cloud pc finish, device id:on, http code:200, code:0",
                             "[cpc] delete cloud pc finish, device id:del, http code:-1, code:0"}) {
        EXPECT_TRUE(log.has("info", line)) << line << "\n" << log.text();
    }
    EXPECT_TRUE(log.has("info", "[MainPresenter::onEventDeviceInfoChanged]")) << log.text();
}

TEST_F(PresenterTest, ServiceCommandsFromTheStandInReachTheWindow) {
    presenter();
    quillon::test::StandInProcess standIn;
    // One push for each service command in the table, this time as JSON over the real link, so
    // parsing is covered as well as the hand-over to the window.
    QJsonArray pushes{
        QJsonObject{{"cmd", 12},
                    {"code", "654321"},
                    {"remote_device_id", "peer"},
                    {"enable_remote_assist", true},
                    {"refresh_type", 2},
                    {"modify_type", 31},
                    {"operation", 0},
                    {"verify_type", 0},
                    {"connect_type", 0},
                    {"customize_code", ""}},
        QJsonObject{{"cmd", 24}, {"motherboard_wol", true}, {"networkcard_wol", false}},
        QJsonObject{{"cmd", 25}, {"switch", false}},
        QJsonObject{{"cmd", 26},
                    {"plugin_id", "plug"},
                    {"download_url", "https://example.invalid/p"},
                    {"md5", "abc"},
                    {"file_size", 10},
                    {"download_dir", "d"},
                    {"update_type", 1}},
        QJsonObject{{"cmd", 27}, {"plugin_id", "plug"}, {"state", 3}, {"local_path", "p"}, {"update_type", 1}},
        QJsonObject{{"cmd", 28}, {"control_id", "c-1"}, {"control_name", "Alice"}},
        QJsonObject{{"cmd", 29}, {"control_id", "c-1"}}};
    // The script is set before the process starts, so the pushes are ready for the first
    // connection.
    standIn.setScript({{"on_connect", pushes}});
    ASSERT_TRUE(standIn.install());
    ASSERT_TRUE(standIn.start());
    proxy_->setPollIntervals(50, 400);
    proxy_->tryConnectServer();
    ASSERT_TRUE(settle([&] { return view_.calls.size() >= 7; }));
    // The stand-in then reports its signalling state, which the model relays.
    view_.calls.resize(7);
    // At least seven calls are certain at this point, so the cut only removes surplus and never
    // pads the list. The comparison also fixes the order, which is that of the pushes.
    EXPECT_EQ(view_.calls,
              (std::vector<std::string>{"onRemoteAssistCode 654321 peer", "onWolSwitch 1 0", "onTurnOnWol 0",
                                        "onPluginUpdateConfig plug abc", "onPluginInstallResult plug 3",
                                        "onRemoteAssistRequest c-1 Alice", "onRemoteAssistRequestId c-1 "}));
    standIn.kill();
}

TEST_F(PresenterTest, TurnOffWithCodeZeroClosesTheControlWindowWhateverTheStatus) {
    presenter();
    LogCapture log;
    TurnOffCloudPcResponse r;
    r.deviceId = "pc-1";
    r.code = 0;
    // The status contradicts the code on purpose: code 0 alone decides that the control window is
    // closed.
    r.httpStatusCode = 500;
    presenterModel().eventTurnOffCloudPcFinished.notify(nullptr, r);
    // The window learns the result first and is told to close the control window afterwards.
    EXPECT_EQ(view_.calls,
              (std::vector<std::string>{"onCloudDeviceOperationResult 1 pc-1 off:0", "closeControlWindow pc-1"}));
    EXPECT_TRUE(log.has("info", "[cpc] turn off cloud pc finish, device id:pc-1, http code:500, code:0"));
    EXPECT_TRUE(log.has("info", "[cpc] close control window, deviceId:pc-1"));
}

TEST_F(PresenterTest, DeletedCloudPcReachesTheWindowBeforeItsLine) {
    presenter();
    LogCapture log;
    // Starts as true so that the check below also fails if the window is never called.
    bool lineBeforeView = true;
    EXPECT_CALL(view_, onDeleteCloudPcResult(_)).WillOnce([&](const DeleteCloudPcResponse &) {
        // Taken inside the window's callback, when the finish line must not have been written yet.
        lineBeforeView = log.count("delete cloud pc finish") > 0;
    });
    DeleteCloudPcResponse r;
    r.deviceId = "pc-2";
    r.httpStatusCode = 200;
    r.code = 0;
    presenterModel().eventDeleteCloudPcFinished.notify(nullptr, r);
    EXPECT_FALSE(lineBeforeView);
    EXPECT_TRUE(log.has("info", "[cpc] delete cloud pc finish, device id:pc-2, http code:200, code:0"));
}

// A turn-on held back by a speed check, and what each answer of that check does.
TEST_F(PresenterTest, SpeedCheckAnswersContinueOrFailAWaitingTurnOn) {
    struct Case {
        const char *name;
        bool upload; // the upload's answer, else the query's
        int32_t code;
        int32_t status;
        const char *deviceId;
        bool continues;      // a boot request for the device follows
        std::string failure; // the window's failed turn-on, if any
    };
    // A query answer of 4025 or an upload answer of 0 continues the turn-on, provided there is a
    // device id; without one it is shown as failed. A query answer of 0 leaves the turn-on waiting
    // with status 200 but fails it with 503, while an upload answer of 0 continues even with
    // status 500. An upload answer of 4026 produces neither a boot nor a failure.
    const std::vector<Case> cases = {
        {"query 4025 with a device", false, 4025, 200, "pc-a", true, ""},
        {"query 4025 without a device", false, 4025, 200, "", false, "onCloudDeviceOperationResult 0  on:/200/4025/m/"},
        {"query ok", false, 0, 200, "pc-b", false, ""},
        {"query ok but 503", false, 0, 503, "pc-c", false, "onCloudDeviceOperationResult 0 pc-c on:pc-c/503/0/m/"},
        {"query error", false, 17, 200, "pc-d", false, "onCloudDeviceOperationResult 0 pc-d on:pc-d/200/17/m/"},
        {"upload ok", true, 0, 200, "pc-e", true, ""},
        {"upload ok with 500", true, 0, 500, "pc-f", true, ""},
        {"upload ok without a device", true, 0, 200, "", false, "onCloudDeviceOperationResult 0  on:/200/0/m/"},
        {"upload 4026", true, 4026, 200, "pc-g", false, ""},
        {"upload error", true, 3, 400, "pc-h", false, "onCloudDeviceOperationResult 0 pc-h on:pc-h/400/3/m/"},
    };
    presenter();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        view_.calls.clear();
        // A new capture for each case, so the count of continue lines below covers this case
        // alone.
        LogCapture log;
        CloudPcNetworkSpeedContext context;
        context.deviceId = c.deviceId;
        // The default strategy is 1, so the 3 in the boot body 3|false|false|| shows that the
        // context of the answer was used.
        context.strategy = 3;
        if (c.upload) {
            UploadCloudPcNetworkSpeedResultResponse r;
            r.callerTag = static_cast<NetworkSpeedTaskType>(2);
            r.code = c.code;
            r.httpStatusCode = c.status;
            r.msg = "m";
            r.bootRequest = context;
            presenterModel().eventUploadCloudPcNetworkSpeedResultFinished.notify(nullptr, r);
        } else {
            QueryCloudPcNetworkSpeedResponse r;
            // The same tag as in the upload branch; it marks the answer as one for a waiting
            // turn-on.
            r.callerTag = static_cast<NetworkSpeedTaskType>(2);
            r.code = c.code;
            r.httpStatusCode = c.status;
            r.msg = "m";
            r.bootRequest = context;
            presenterModel().eventQueryCloudPcNetworkSpeedFinished.notify(nullptr, r);
        }
        EXPECT_EQ(view_.calls, c.failure.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.failure});
        EXPECT_EQ(log.count("continue turn on cloud device, device id:"), c.continues ? 1 : 0);
        if (c.continues) {
            // The continuing cases have different device ids, so each boot path must have exactly
            // one request.
            ASSERT_TRUE(
                settle([&] { return requestsFor(apiPath(VrelApiPath::kCloudPcBoot, c.deviceId)).size() == 1; }));
            EXPECT_EQ(bootParameters(requestsFor(apiPath(VrelApiPath::kCloudPcBoot, c.deviceId))[0].body),
                      "3|false|false||");
        }
    }
    // A boot that should not have been sent could still be on its way, so everything is finished
    // before the count.
    VrelBusinessFacade::waitAllRequests();
    pump(20);
    // Only the continued turn-ons reached the business server.
    size_t boots = 0;
    for (const Seen &s : requests()) {
        // rfind with position 0 matches only at the start, so this counts the paths that begin
        // with the boot prefix.
        boots += s.path.rfind("/api/v1/cloud_pc/boot/", 0) == 0 ? 1 : 0;
    }
    // These are pc-a, pc-e and pc-f, the three cases marked as continuing.
    EXPECT_EQ(boots, 3u);
}

TEST_F(PresenterTest, ASecondModelKeepsOneDelegatePerSourceAndNoneAfterDestruction) {
    presenter();
    auto *second = new MainModel();
    presenter().bindModelEvents(second);
    // Binding the same model twice must not attach the handlers a second time.
    presenter().bindModelEvents(second); // the same model again
    EXPECT_EQ(presenter().getModel(), second);
    for (const Source &source : sources()) {
        SCOPED_TRACE(source.name);
        view_.calls.clear();
        source.raise(*second, *proxy_);
        pump(10);
        // Two calls here would mean a leftover handler: on the model from the repeated bind, or on
        // the proxy from the first model's bind, since the proxy stays the same throughout.
        EXPECT_EQ(view_.calls.size(), source.expected.empty() ? 0u : 1u);
    }
    presenter_.reset();
    view_.calls.clear();
    // The service link outlives the presenter: its commands reach nothing now.
    MainModel spare;
    for (const Source &source : sources()) {
        // A prefix test. It picks the proxy's commands and also "command 15", which is a model
        // event and goes to the spare model that no presenter is bound to.
        if (std::string(source.name).rfind("command ", 0) == 0) {
            source.raise(spare, *proxy_);
        }
    }
    pump(10);
    EXPECT_TRUE(view_.calls.empty());
}

TEST_F(PresenterTest, FeedbackTokenQueuedForAGonePresenterDoesNothing) {
    presenter();
    std::string token = "late";
    presenterModel().eventFetchThirdFeedbackTokenFinished.notify(nullptr, token);
    // The notify above has only queued the token's hand-over. The reset comes before the loop runs
    // it, so the task must find the presenter gone and leave the window alone.
    presenter_.reset();
    pump(30);
    EXPECT_TRUE(view_.calls.empty());
}

} // namespace
} // namespace presenter_test
