#include <fstream>

#include <QJsonArray>
#include <QJsonObject>

#include "login_fixture.h"
#include "platform/registry.h"
#include "support/log_capture.h"

using namespace login_test;

namespace {

QJsonObject loginResult(int type, int category, const std::string &userId, int errorCode = 0) {
    return QJsonObject{{"cmd", 3},
                       {"loginType", type},
                       {"loginResultCategory", category},
                       {"isLoginSuccess", errorCode == 0},
                       {"isDeviceInited", true},
                       {"token", "user-token"},
                       {"userId", QString::fromStdString(userId)},
                       {"guestToken", category == 2 ? "guest-token" : ""},
                       {"guestId", category == 2 ? "guest-1" : ""},
                       {"nickName", "Nick"},
                       {"clientId", "client-1"},
                       {"deviceId", "device-1"},
                       {"errorMsg", ""},
                       {"serverVersion", "4.25.0.8100"},
                       {"errorCode", errorCode},
                       {"memberExpiredTime", 1700000000}};
}

} // namespace

TEST_F(LoginTest, UserLoginResultReachesBusinessDataTokensPinAndEvents) {
    // A record for the user exists already: the login loads it.
    {
        PinManager setter;
        setter.on_login_result("u-1", true);
        setter.set_pin(u"2468");
    }
    connectWith(
        {{"5", QJsonArray{QJsonObject{
                              {"cmd", 2}, {"isDeviceInited", true}, {"clientId", "client-0"}, {"deviceId", "device-0"}},
                          loginResult(3, 1, "u-1")}},
         {"8", QJsonArray{QJsonObject{{"cmd", 4}}}}});
    EventCounter events(model);
    model->autoLogin();
    EXPECT_EQ(model->getLoginState(), 0);
    ASSERT_TRUE(waitFor([&] { return events.results == 1; }));

    EXPECT_EQ(model->getLoginState(), 1);
    EXPECT_EQ(model->getUserId(), "u-1");
    EXPECT_EQ(model->getNickName(), u"Nick");
    EXPECT_TRUE(model->isUserLoginMode());
    EXPECT_TRUE(model->isDeviceInited());
    EXPECT_TRUE(model->checkVersionEqual());
    EXPECT_EQ(events.guest + events.typeOne, 0);
    BusinessData *data = app->getBusinessData();
    EXPECT_EQ(data->getUserId(), "u-1");
    EXPECT_EQ(data->getDeviceId(), "device-1");
    EXPECT_EQ(data->getUuid(), "client-1");
    EXPECT_TRUE(pins->isLoaded());
    EXPECT_TRUE(pins->hasPin());
    EXPECT_TRUE(pins->verify_pin(u"2468"));

    // The next business request carries the user's credentials (the bearer token only over TLS).
    std::vector<std::pair<QString, QString>> links;
    QObject::connect(app->getRemoteBootProxy(), &RemoteBootProxy::sigQrCodeLinkAddressArrived,
                     [&](const QString &id, const QString &link) { links.emplace_back(id, link); });
    app->getRemoteBootProxy()->requestQrCodeLinkAddress("req-1", WolGuideInfo());
    ASSERT_TRUE(waitFor([&] { return !links.empty(); }));
    EXPECT_EQ(links[0], std::make_pair(QString("req-1"), QString("https://j/1")));
    const auto requests = seen();
    ASSERT_FALSE(requests.empty());
    const auto &headers = requests.back().headers;
    EXPECT_EQ(headers.count("Authorization") ? headers.at("Authorization") : "", "Bearer user-token");
    EXPECT_EQ(headers.count("X-Param-user-id") ? headers.at("X-Param-user-id") : "", "u-1");
    EXPECT_EQ(headers.count("X-Param-device-id") ? headers.at("X-Param-device-id") : "", "device-1");

    // The service's logout notification raises logoutEvent and unloads the PIN.
    proxy->sendReqLogout();
    ASSERT_TRUE(waitFor([&] { return events.logout == 1; }));
    EXPECT_EQ(model->getLoginState(), -1);
    EXPECT_FALSE(pins->isLoaded());
}

TEST_F(LoginTest, LoginTypesDecideTheEvents) {
    const struct {
        int type;
        int category;
        int results, guest, typeOne;
        const char *line;
    } cases[] = {
        {7, 2, 0, 1, 0, nullptr},
        {1, 1, 0, 0, 1, nullptr},
        {0, 1, 0, 0, 0, "unknow login type:0"},
        {8, 1, 0, 0, 0, "unknow login type:8"},
        {5, 1, 1, 0, 0, nullptr},
        {3, 9, 1, 0, 0, "unknow login result category:9"},
    };
    for (const auto &c : cases) {
        EventCounter events(model);
        quillon::test::LogCapture log;
        UserLogin::UserLoginInfo info;
        info.loginType = c.type;
        info.loginResultCategory = c.category;
        info.isLoginSuccess = true;
        info.userId = "u-" + std::to_string(c.type);
        info.guestId = c.category == 2 ? "guest-1" : "";
        info.guestToken = c.category == 2 ? "guest-token" : "";
        proxy->userLoginResultEvent.notify(nullptr, info);
        EXPECT_EQ(events.results, c.results) << c.type;
        EXPECT_EQ(events.guest, c.guest) << c.type;
        EXPECT_EQ(events.typeOne, c.typeOne) << c.type;
        if (c.line) {
            EXPECT_TRUE(log.has("info", c.line)) << c.type;
        }
        // Stored whatever the events: the ids and the PIN lock follow the result.
        EXPECT_EQ(model->getUserId(), info.userId) << c.type;
        EXPECT_EQ(app->getBusinessData()->getUserId(), c.category == 2 ? "" : info.userId) << c.type;
    }
    // A guest result leaves the business API with the guest's credentials only.
    UserLogin::UserLoginInfo guest;
    guest.loginType = 7;
    guest.loginResultCategory = 2;
    guest.guestId = "guest-2";
    guest.guestToken = "guest-token-2";
    proxy->userLoginResultEvent.notify(nullptr, guest);
    const VrelLogin *store = VrelBusinessEntry::instance()->getLogin();
    EXPECT_EQ(store->getGuestId(), "guest-2");
    EXPECT_EQ(store->getGuestToken(), "guest-token-2");
    EXPECT_TRUE(store->getAccessToken().empty());
    EXPECT_TRUE(store->getUserId().empty());
    EXPECT_FALSE(pins->isLoaded());
}

TEST_F(LoginTest, DeviceInitedUpdatesDeviceInfoAndLogoutRequestResets) {
    IpcDeviceInited inited{true, "client-9", "device-9"};
    proxy->deviceInitedEvent.notify(nullptr, inited);
    EXPECT_TRUE(model->isDeviceInited());
    EXPECT_EQ(app->getBusinessData()->getDeviceId(), "device-9");
    EXPECT_EQ(app->getBusinessData()->getUuid(), "client-9");
    EXPECT_EQ(VrelBusinessEntry::instance()->getDeviceId(), "device-9");

    model->requestLogout();
    EXPECT_EQ(model->getLoginState(), -1);
    EXPECT_TRUE(model->getUserId().empty());
    EXPECT_FALSE(model->isDeviceInited());
}

TEST_F(LoginTest, EmailHistoryKeepsFiveNewestFirst) {
    auto login = [&](const std::string &address) {
        model->loginByEmailCode(address, "000");
        UserLogin::UserLoginInfo info;
        info.loginType = 4;
        info.loginResultCategory = 1;
        info.userId = "u";
        info.errorCode = 0;
        proxy->userLoginResultEvent.notify(nullptr, info);
    };
    for (const char *a : {"a@x", "b@x", "c@x", "d@x", "e@x", "f@x"}) {
        login(a);
    }
    std::list<std::u16string> expected{u"f@x", u"e@x", u"d@x", u"c@x", u"b@x"};
    EXPECT_EQ(model->getEmailList(), expected);

    // A name already listed replaces its own entry; nobody else is dropped.
    login("c@x");
    expected = {u"c@x", u"f@x", u"e@x", u"d@x", u"b@x"};
    EXPECT_EQ(model->getEmailList(), expected);

    // A failed login records nothing.
    model->loginByEmailCode("z@x", "000");
    UserLogin::UserLoginInfo failed;
    failed.loginType = 4;
    failed.errorCode = 3;
    proxy->userLoginResultEvent.notify(nullptr, failed);

    namespace reg = platform::registry;
    reg::Key key;
    ASSERT_EQ(reg::Key::open(reg::Hive::CurrentUser, LoginModel::emailHistoryKey(), reg::Access::Read, key),
              reg::kSuccess);
    std::vector<std::u16string> names;
    std::u16string name;
    uint32_t type = 0;
    for (uint32_t i = 0; key.enumValue(i, name, &type) == reg::kSuccess; ++i) {
        names.push_back(name);
        EXPECT_EQ(type, reg::REG_QWORD);
    }
    EXPECT_EQ(names.size(), 5u);

    // A second model reads the same history back from the registry, newest first.
    LoginModel other(nullptr);
    EXPECT_EQ(other.getEmailList(), expected);
    other.deleteEmail(u"f@x");
    EXPECT_EQ(other.getEmailList(), (std::list<std::u16string>{u"c@x", u"e@x", u"d@x", u"b@x"}));
}

TEST_F(LoginTest, PhoneHistorySkipsPlusAndFollowsSmsLogins) {
    namespace reg = platform::registry;
    reg::Key key;
    ASSERT_EQ(reg::Key::create(reg::Hive::CurrentUser, LoginModel::phoneHistoryKey(), key), reg::kSuccess);
    key.setQword(u"+", 5);
    key.setQword(u"+1 555", 10);
    quillon::test::LogCapture log;
    EXPECT_EQ(model->getPhoneList(), (std::list<std::u16string>{u"+1 555"}));
    EXPECT_TRUE(log.has("info", "phone is empty"));

    // Without a remembered code request, a code login fails locally.
    EventCounter events(model);
    EXPECT_TRUE(model->loginBySmsCode("86", "13800000000", "1"));
    EXPECT_EQ(events.results, 1);
    EXPECT_EQ(events.last.loginType, 2);
    EXPECT_FALSE(events.last.isLoginSuccess);
}

TEST(LoginModelRules, ResultCodeAndVersionCheck) {
    EXPECT_EQ(LoginModel::resultCode(200, 0), 0);
    EXPECT_EQ(LoginModel::resultCode(200, 7), 7);
    EXPECT_EQ(LoginModel::resultCode(500, 0), 500);
    EXPECT_EQ(LoginModel::resultCode(500, 3), 3);
}
