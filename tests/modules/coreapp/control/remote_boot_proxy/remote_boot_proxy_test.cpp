#include <QJsonArray>
#include <QJsonObject>

#include "modules/coreapp/login/model/login_fixture.h"
#include "support/log_capture.h"

using namespace login_test;

namespace {

// Builds the push with command 21 that answers a command 22 request. Only the id and the support
// flag vary, so two reports with the same id can still be told apart.
QJsonObject wolReport(const char *id, bool supported) {
    return QJsonObject{{"cmd", 21},
                       {"req_id", id},
                       {"wol_supported", supported},
                       {"cable_connected", true},
                       {"allow_S5_wake_on_lan", false},
                       {"allow_wake_on_magic_packet", true},
                       {"allow_wake_up_this_device", true},
                       {"board_manufacturer", "Board"},
                       {"router_support_wol", false},
                       {"router_model", "m"},
                       {"router_name", "n"},
                       {"router_type", "t"},
                       {"router_sn", "s"}};
}

} // namespace

TEST_F(LoginTest, EveryWakeOnLanReportIsEmittedOnce) {
    // One request is answered by two reports under the same id. Both have to come through, so the
    // id must not be used to drop the second as a duplicate.
    connectWith({{"22", QJsonArray{wolReport("r1", true), wolReport("r1", false)}}});
    RemoteBootProxy *boot = app->getRemoteBootProxy();
    std::vector<WolSetting> reports;
    QObject::connect(boot, &RemoteBootProxy::sigWolSettingArrived,
                     [&](const WolSetting &setting) { reports.push_back(setting); });
    quillon::test::LogCapture log;
    boot->requestCheckWolSetting("r1");
    ASSERT_TRUE(waitFor([&] { return reports.size() == 2; }));
    // Both reports are in by now, and the extra time lets a repeated emission show up before the
    // size is checked again.
    pump(50);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].req_id, "r1");
    EXPECT_TRUE(reports[0].wol_supported);
    EXPECT_FALSE(reports[1].wol_supported);
    EXPECT_EQ(reports[1].board_manufacturer, "Board");
    EXPECT_EQ(log.count("onEventWolSetting, id: r1"), 2);
    EXPECT_TRUE(log.has("info", "requestCheckWolSetting, id: r1"));

    const auto sent = standIn.recorded();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const QJsonObject &o) {
        return o["cmd"].toInt() == 22 && o["req_id"].toString() == "r1";
    }));
}

TEST_F(LoginTest, QrCodeAnswerForAGoneProxyEmitsNothing) {
    // A separate proxy on the same service proxy, so that it can be destroyed while the
    // application's own lives on.
    auto boot = std::make_unique<RemoteBootProxy>(proxy);
    int emitted = 0;
    // Counted on the application's proxy: an answer meant for the destroyed one must not surface
    // there instead.
    QObject::connect(app->getRemoteBootProxy(), &RemoteBootProxy::sigQrCodeLinkAddressArrived, [&] { ++emitted; });
    boot->requestQrCodeLinkAddress("gone", WolGuideInfo());
    boot.reset();
    // Waits until the server has the request, so that the answer is really on its way to a proxy
    // that no longer exists.
    ASSERT_TRUE(waitFor([&] { return !seen().empty(); }));
    // The answer's task runs on this thread and finds the proxy gone.
    pump(300);
    EXPECT_EQ(emitted, 0);

    // A failed request still answers, with an empty link.
    server.stop();
    std::vector<QString> links;
    QObject::connect(app->getRemoteBootProxy(), &RemoteBootProxy::sigQrCodeLinkAddressArrived,
                     [&](const QString &id, const QString &link) {
                         EXPECT_EQ(id, "failing");
                         links.push_back(link);
                     });
    app->getRemoteBootProxy()->requestQrCodeLinkAddress("failing", WolGuideInfo());
    // The failure may take its time to be noticed, hence a limit of 30 seconds here.
    ASSERT_TRUE(waitFor([&] { return !links.empty(); }, 30000));
    EXPECT_TRUE(links[0].isEmpty());
}

TEST_F(LoginTest, DestroyedProxiesLeaveTheServiceProxysEvents) {
    quillon::test::LogCapture log;
    EventCounter appModel(model);
    WolSetting setting;
    {
        // The locals go in reverse order at the end of the block, so the counter is destroyed
        // before the model it watches.
        RemoteBootProxy boot(proxy);
        LoginModel other(proxy);
        EventCounter otherModel(&other);
        setting.req_id = "while";
        proxy->wolSettingEvent.notify(nullptr, setting);
        proxy->loggedOutEvent.notify(nullptr);
        // Alive, they hear the events beside the core application's own subscribers.
        EXPECT_EQ(log.count("onEventWolSetting, id: while"), 2);
        EXPECT_EQ(otherModel.logout, 1);
        EXPECT_EQ(appModel.logout, 1);
    }
    // Raising the events afterwards reaches only the core application's own subscribers.
    setting.req_id = "after";
    proxy->wolSettingEvent.notify(nullptr, setting);
    UserLogin::UserLoginInfo info;
    info.loginType = 3;
    proxy->userLoginResultEvent.notify(nullptr, info);
    proxy->loggedOutEvent.notify(nullptr);
    IpcDeviceInited inited;
    proxy->deviceInitedEvent.notify(nullptr, inited);
    // One line instead of two: the application's proxy still logs the event, and the destroyed one
    // has left it.
    EXPECT_EQ(log.count("onEventWolSetting, id: after"), 1);
    EXPECT_EQ(appModel.results, 1);
    // One logout from inside the block and one from after it.
    EXPECT_EQ(appModel.logout, 2);
}
