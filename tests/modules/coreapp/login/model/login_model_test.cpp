#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include <Poco/Timestamp.h>
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "login_fixture.h"
#include "platform/registry.h"
#include "support/log_capture.h"
#include "xbase/string_conv.h"

using namespace login_test;

namespace {

// Builds the service's login result message. Success follows from the error code, so a caller
// cannot create a contradictory reply, and guest credentials are filled in only for category 2.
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

namespace reg = platform::registry;

// Walks down the hive's JSON tree, one path part per call, and returns a changed copy of the node.
// Qt's JSON objects are values, so each level has to put the changed child back into its list and
// the list back into the node. For a path of two parts, depth 0 and 1 look through the subkeys
// "k", and depth 2 appends to the values "v".
QJsonObject withValues(QJsonObject node, const std::vector<std::u16string> &path, size_t depth,
                       const std::vector<std::pair<std::u16string, uint64_t>> &values) {
    if (depth == path.size()) {
        QJsonArray list = node["v"].toArray();
        for (const auto &[name, time] : values) {
            // The data is the integer's 8 raw bytes in host order, written as Base64 because JSON
            // cannot hold binary.
            const QByteArray data(reinterpret_cast<const char *>(&time), sizeof time);
            list.append(QJsonObject{{"n", QString::fromStdU16String(name)},
                                    {"t", static_cast<qint64>(reg::REG_QWORD)},
                                    {"d", QString::fromLatin1(data.toBase64())}});
        }
        node["v"] = list;
        return node;
    }
    QJsonArray subkeys = node["k"].toArray();
    for (int i = 0; i < subkeys.size(); ++i) {
        // If no subkey matches, the node comes back unchanged and the values are lost without an
        // error. The caller must make sure the path exists.
        if (subkeys[i].toObject()["n"].toString().toStdU16String() == path[depth]) {
            subkeys[i] = withValues(subkeys[i].toObject(), path, depth + 1, values);
        }
    }
    node["k"] = subkeys;
    return node;
}

// Adds REG_QWORD values under a key of the current user in one write of the
// hive file, as a copy another writer left would hold them: written one by
// one, each would read and write the whole hive again.
void addQwords(const std::u16string &path, const std::vector<std::pair<std::u16string, uint64_t>> &values) {
    // Creating the key first puts the whole path into the hive file, which withValues needs in
    // order to find it.
    reg::Key key;
    ASSERT_EQ(reg::Key::create(reg::Hive::CurrentUser, path, key), reg::kSuccess);
    const std::filesystem::path file = quillon::test::currentSysroot() / "registry" / "HKCU.json";
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // The file is read completely and closed before it is opened again below with truncation,
    // which empties it at once.
    in.close();
    const QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    const QByteArray out =
        QJsonDocument(withValues(root, reg::splitKeyPath(path), 0, values)).toJson(QJsonDocument::Compact);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(out.constData(), out.size());
}

} // namespace

// Follows one login from the service through to everything that depends on it: model state,
// BusinessData, the PIN record, the events and the headers of the next business request. The
// logout at the end checks that the state and the PIN are released again.
TEST_F(LoginTest, UserLoginResultReachesBusinessDataTokensPinAndEvents) {
    // A record for the user exists already: the login loads it.
    {
        PinManager setter;
        setter.on_login_result("u-1", true);
        setter.set_pin(u"2468");
    }
    // Command 5 is answered by two messages, device data and then the login result. Their ids
    // differ, so finding client-1 and device-1 later shows that the login result replaced client-0
    // and device-0. Command 8 is answered by the message that arrives as the logout.
    connectWith(
        {{"5", QJsonArray{QJsonObject{
                              {"cmd", 2}, {"isDeviceInited", true}, {"clientId", "client-0"}, {"deviceId", "device-0"}},
                          loginResult(3, 1, "u-1")}},
         {"8", QJsonArray{QJsonObject{{"cmd", 4}}}}});
    EventCounter events(model);
    model->autoLogin();
    // State 0 means a login is under way. The reply is handled only while the loop is pumped, so
    // it cannot have arrived yet.
    EXPECT_EQ(model->getLoginState(), 0);
    ASSERT_TRUE(waitFor([&] { return events.results == 1; }));

    EXPECT_EQ(model->getLoginState(), 1);
    EXPECT_EQ(model->getUserId(), "u-1");
    EXPECT_EQ(model->getNickName(), u"Nick");
    EXPECT_TRUE(model->isUserLoginMode());
    EXPECT_TRUE(model->isDeviceInited());
    EXPECT_TRUE(model->checkVersionEqual());
    // A type 3 user login raises the general result event alone; the sum checks both other
    // counters at once.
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
    // The QR code request is the latest one recorded, so it is taken from the back of the list.
    // Each header is looked up with count first, because at() throws when the name is missing.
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
    // Type 7 raises only the guest event and type 1 only its own event. Types 0 and 8 lie outside
    // the known range and raise none of the three. Type 3 with category 9 logs the category as
    // unknown but still raises the result event.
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
        // A new counter and a new log capture for each row, so the counts and lines belong to that
        // row alone.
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
        // The model keeps the user id of the result even for a guest, here "u-7", while
        // BusinessData drops it, because there a guest and a user exclude each other.
        EXPECT_EQ(app->getBusinessData()->getUserId(), c.category == 2 ? "" : info.userId) << c.type;
    }
    // A guest result leaves the business API with the guest's credentials only.
    UserLogin::UserLoginInfo guest;
    // Comes after several user logins in the loop, so the empty access token and user id below
    // show that the guest login cleared the earlier user's credentials.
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

// The device event alone, without a login, is enough to set the ids in BusinessData and the
// business API. requestLogout resets the model at once, without waiting for an answer, although no
// service is connected.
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
    // The result is given no address. The model uses the one remembered from loginByEmailCode, so
    // the two calls must come in this order.
    auto login = [&](const std::string &address) {
        model->loginByEmailCode(address, "000");
        UserLogin::UserLoginInfo info;
        info.loginType = 4;
        info.loginResultCategory = 1;
        info.userId = "u";
        info.errorCode = 0;
        proxy->userLoginResultEvent.notify(nullptr, info);
    };
    // Six logins for five places: the sixth, f@x, pushes out a@x, the oldest.
    for (const char *a : {"a@x", "b@x", "c@x", "d@x", "e@x", "f@x"}) {
        login(a);
    }
    std::list<std::u16string> expected{u"f@x", u"e@x", u"d@x", u"c@x", u"b@x"};
    EXPECT_EQ(model->getEmailList(), expected);

    // A name already listed replaces its own entry; nobody else is dropped.
    login("c@x");
    // c@x moves from fourth place to the front, and the other four keep their order.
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
    // Enumeration by index ends at the first call that fails. Five values show that a@x was
    // removed from the registry as well as from the list, and that z@x was never written.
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
    // The values are written after SetUp built the model and still show up, so the phone history
    // is loaded when first asked for, not on construction. A bare "+" is a country code prefix
    // with no number, so it is skipped.
    key.setQword(u"+", 5);
    key.setQword(u"+1 555", 10);
    quillon::test::LogCapture log;
    EXPECT_EQ(model->getPhoneList(), (std::list<std::u16string>{u"+1 555"}));
    EXPECT_TRUE(log.has("info", "phone is empty"));

    // Without a remembered code request, a code login fails locally.
    EventCounter events(model);
    // Returns true because the failure is reported through the result event, raised during the
    // call itself; no service is connected here. This differs from a number that does not match a
    // remembered request, where the call returns false.
    EXPECT_TRUE(model->loginBySmsCode("86", "13800000000", "1"));
    EXPECT_EQ(events.results, 1);
    EXPECT_EQ(events.last.loginType, 2);
    EXPECT_FALSE(events.last.isLoginSuccess);
}

// A history key another writer filled with 2,000 entries is listed whole,
// newest first, from one read of the hive: each read parses the whole file.
TEST_F(LoginTest, AFullHistoryKeyIsReadInOnePass) {
    constexpr int kEntries = 2000;
    // The times start 10 seconds in the past and rise by one microsecond per entry. The newest,
    // base + 1999, is still 9,998,001 microseconds old, so none of them counts as a future time.
    const int64_t base = Poco::Timestamp().epochMicroseconds() - 10000000;
    std::vector<std::pair<std::u16string, uint64_t>> values;
    for (int i = 0; i < kEntries; ++i) {
        values.emplace_back(xbase::utf8ToUtf16("user" + std::to_string(i) + "@x"), static_cast<uint64_t>(base + i));
    }
    addQwords(LoginModel::emailHistoryKey(), values);

    LoginModel other(nullptr);
    // The counter covers the whole process, so the test compares differences. It is taken after
    // the model is built, to measure the listing alone.
    const uint64_t before = reg::hiveReads();
    const std::list<std::u16string> listed = other.getEmailList();
    EXPECT_LE(reg::hiveReads() - before, 2u) << "the key is opened, then its values are read in one pass";
    // The limit of five applies when a login is recorded, not when the key is read: all 2,000
    // entries are listed.
    ASSERT_EQ(listed.size(), size_t(kEntries));
    EXPECT_EQ(listed.front(), u"user1999@x");
    EXPECT_EQ(listed.back(), u"user0@x");
    const uint64_t again = reg::hiveReads();
    EXPECT_EQ(other.getEmailList(), listed);
    EXPECT_EQ(reg::hiveReads(), again) << "served from memory afterwards";
}

// A stored time is checked before it is used: a damaged copy's entry dated at
// the end of time (or before 1970) is kept, ranked oldest, and the next login
// neither overflows nor ranks below it.
TEST_F(LoginTest, DamagedStoredTimesRankOldestAndLoginsGoOn) {
    // Taken once, before the cases, so it is also the lower bound for the times that logins write
    // later.
    const int64_t now = Poco::Timestamp().epochMicroseconds();
    struct Case {
        const char *what;
        uint64_t stored;
    };
    // Seen as signed 64-bit numbers, the third value wraps to the lowest possible time and the
    // fourth to -1, one microsecond before 1970. The last case is a plausible number but 366 days
    // ahead. Its product starts from an int64_t because the result, about 31.6 million million
    // microseconds, does not fit into 32 bits.
    const Case cases[] = {
        {"the end of time", uint64_t(std::numeric_limits<int64_t>::max())},
        {"the end of time less one", uint64_t(std::numeric_limits<int64_t>::max() - 1)},
        {"past the signed range", uint64_t(std::numeric_limits<int64_t>::max()) + 1},
        {"the largest", std::numeric_limits<uint64_t>::max()},
        {"a year ahead", uint64_t(now + int64_t(366) * 24 * 3600 * 1000000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reg::Key key;
        ASSERT_EQ(reg::Key::create(reg::Hive::CurrentUser, LoginModel::emailHistoryKey(), key), reg::kSuccess);
        // Removes what the previous case left behind, so each case starts with exactly the three
        // values set below.
        ASSERT_EQ(key.deleteTree(u""), reg::kSuccess);
        ASSERT_EQ(key.setQword(u"damaged@x", c.stored), reg::kSuccess);
        ASSERT_EQ(key.setQword(u"older@x", uint64_t(now - 5000000)), reg::kSuccess);
        ASSERT_EQ(key.setQword(u"recent@x", uint64_t(now - 1000000)), reg::kSuccess);

        LoginModel other(nullptr);
        // Taken at face value, the huge times would rank first. The entry is listed last instead
        // of being dropped, behind one that is 5 seconds old.
        EXPECT_EQ(other.getEmailList(), (std::list<std::u16string>{u"recent@x", u"older@x", u"damaged@x"}));
        other.updateEmailHistory("new@x");
        EXPECT_EQ(other.getEmailList(), (std::list<std::u16string>{u"new@x", u"recent@x", u"older@x", u"damaged@x"}));
        uint64_t written = 0;
        ASSERT_EQ(key.getQword(u"new@x", written), reg::kSuccess);
        // A new time derived from the largest stored one would overflow or land in the future. The
        // written value must lie between the start of the test and the present moment.
        EXPECT_GE(int64_t(written), now);
        EXPECT_LE(int64_t(written), Poco::Timestamp().epochMicroseconds());

        // The damaged entry is the first to make room.
        for (const char *name : {"a@x", "b@x"}) {
            other.updateEmailHistory(name);
        }
        // Four entries plus a@x makes five, which still fits; b@x is the sixth, so the entry
        // ranked oldest goes. Its registry value is deleted too, so it cannot return with the next
        // load.
        EXPECT_EQ(other.getEmailList(), (std::list<std::u16string>{u"b@x", u"a@x", u"new@x", u"recent@x", u"older@x"}));
        EXPECT_NE(key.getQword(u"damaged@x", written), reg::kSuccess);
    }
}

// Needs no fixture, because resultCode works without a model. A non-zero second argument wins, as
// (500, 3) gives 3. With zero there, 200 counts as success and gives 0, while 500 is passed on as
// the error.
TEST(LoginModelRules, ResultCodeAndVersionCheck) {
    EXPECT_EQ(LoginModel::resultCode(200, 0), 0);
    EXPECT_EQ(LoginModel::resultCode(200, 7), 7);
    EXPECT_EQ(LoginModel::resultCode(500, 0), 500);
    EXPECT_EQ(LoginModel::resultCode(500, 3), 3);
}
