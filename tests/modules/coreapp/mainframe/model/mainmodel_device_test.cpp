// The device operations against the loopback business API: each answer
// becomes the payload the main window receives.
#include "mainmodel_fixture.h"
#include "support/log_capture.h"

using namespace mainmodel_test;
using quillon::test::LogCapture;

namespace {

// The message is inserted without escaping, so it must not contain quotes or backslashes, and data
// must be JSON text. Empty data leaves the member out altogether: envelope(3, "bad") gives
// {"code":3,"msg":"bad"}.
std::string envelope(int code, const std::string &msg, const std::string &data = "") {
    return "{\"code\":" + std::to_string(code) + ",\"msg\":\"" + msg + "\"" +
           (data.empty() ? "" : ",\"data\":" + data) + "}";
}

} // namespace

TEST_F(MainModelTest, DeviceListsKeepOrderMarkThisDeviceAndFailWithEmptyLists) {
    const std::string devices =
        R"({"current_device_id":"d2","mobile_devices":[{"device_id":"m1","alias":"Phone","participants_info":[]}],
            "desktop_devices":[{"device_id":"D2","alias":"J\u00fcrg","participants_info":[]},{"device_id":"d2","alias":"Desk \ud83d\ude00",
            "participants_info":[{"client_id":"c1","device_id":"p1","alias":"Ann","app_flag":{"control_mode":"full"},
            "platform":1,"user_join_type":2,"controlled_time":30}]}],"tv_devices":[]})";
    answer(VrelApiPath::kDeviceGroupsOfMy, 200, envelope(0, "ok", devices));
    Collector<AllDevice> all;
    model().eventQueryAllDeviceListFinished += Poco::delegate(&all, &Collector<AllDevice>::on);
    LogCapture log;
    model().queryAllDeviceList();
    ASSERT_TRUE(settle([&] { return all.values.size() == 1; }));
    const AllDevice &got = all.values[0];
    EXPECT_EQ(got.currentDeviceId, "d2");
    ASSERT_EQ(got.mobileDevices.size(), 1u);
    ASSERT_EQ(got.desktopDevices.size(), 2u);
    EXPECT_TRUE(got.tvDevices.empty());
    EXPECT_EQ(got.mobileDevices[0].otherDevice, 1);
    // "D2" is not the current device "d2", so it counts as another device; the entry with the
    // exact id gets 0 below.
    EXPECT_EQ(got.desktopDevices[0].otherDevice, 1);
    EXPECT_EQ(got.desktopDevices[0].alias, u"J\u00FCrg");
    EXPECT_EQ(got.desktopDevices[1].otherDevice, 0);
    // The surrogate pair from the JSON must end up as one code point, U+1F600, which takes two
    // UTF-16 units in the alias.
    EXPECT_EQ(got.desktopDevices[1].alias, u"Desk \U0001F600");
    ASSERT_EQ(got.desktopDevices[1].participants.size(), 1u);
    EXPECT_EQ(got.desktopDevices[1].participants[0].controlMode, "full");
    // A successful query writes no report line. This has to be checked before the failing query
    // below, which writes one into the same capture.
    EXPECT_EQ(log.count("httpStatusCode"), 0);
    model().eventQueryAllDeviceListFinished -= Poco::delegate(&all, &Collector<AllDevice>::on);

    // The controlled list with a business failure: one report line, empty lists.
    answer(VrelApiPath::kDeviceList, 200, envelope(10001, "no device"));
    // A separate collector, because both list queries deliver the same payload type through
    // different events.
    Collector<AllDevice> controlled;
    model().eventQueryControlledDeviceListFinished += Poco::delegate(&controlled, &Collector<AllDevice>::on);
    model().queryControlledDeviceList();
    ASSERT_TRUE(settle([&] { return controlled.values.size() == 1; }));
    // The HTTP status is 200, so the body code 10001 alone makes this a failure. The event is
    // still raised, so a subscriber is not left waiting, but it carries nothing to show.
    EXPECT_TRUE(controlled.values[0].currentDeviceId.empty());
    EXPECT_TRUE(controlled.values[0].desktopDevices.empty());
    EXPECT_EQ(log.count("queryControlledDeviceList, httpStatusCode: 200, code: 10001, error: no device"), 1);
    model().eventQueryControlledDeviceListFinished -= Poco::delegate(&controlled, &Collector<AllDevice>::on);
}

TEST_F(MainModelTest, DetailsCarryTheRequestTagOnBothPaths) {
    answer(apiPath(VrelApiPath::kDeviceDetail, "d1"), 200,
           envelope(0, "ok", R"({"details":[["CPU","\u00fc8"],["RAM","16"]]})"));
    answer(apiPath(VrelApiPath::kDeviceDetail, "d2"), 500, envelope(500, "server"));
    Collector<DeviceInfoDetails> details;
    model().eventQueryDeviceDetailFinished += Poco::delegate(&details, &Collector<DeviceInfoDetails>::on);
    // Made first on purpose: if the empty id raised an event, it would take values[0] and the
    // check for tag 7 below would fail.
    model().queryDeviceDetail(5, "");
    LogCapture log;
    model().queryDeviceDetail(7, "d1");
    ASSERT_TRUE(settle([&] { return details.values.size() == 1; }));
    // Sent only after the first answer is in, which fixes the order of the two entries: index 0 is
    // the success, index 1 the failure.
    model().queryDeviceDetail(8, "d2");
    ASSERT_TRUE(settle([&] { return details.values.size() == 2; }));
    // These references are taken after both answers have arrived, so no later entry can move what
    // they refer to.
    const DeviceInfoDetails &ok = details.values[0];
    EXPECT_EQ(ok.requestTag, 7);
    EXPECT_EQ(ok.deviceId, "d1");
    EXPECT_FALSE(ok.failed);
    ASSERT_EQ(ok.details.size(), 2u);
    EXPECT_EQ(ok.details[0].first, u"CPU");
    EXPECT_EQ(ok.details[0].second, u"\u00FC8");
    const DeviceInfoDetails &failed = details.values[1];
    // The tag and the id survive the failure, so a caller can tell which of its queries went wrong
    // even though there are no details.
    EXPECT_EQ(failed.requestTag, 8);
    EXPECT_EQ(failed.deviceId, "d2");
    EXPECT_TRUE(failed.failed);
    EXPECT_TRUE(failed.details.empty());
    EXPECT_EQ(log.count("queryDeviceDetail, httpStatusCode: 500, code: 500, error: server"), 1);
    // The empty id sent nothing.
    EXPECT_EQ(requests().size(), 2u);
    model().eventQueryDeviceDetailFinished -= Poco::delegate(&details, &Collector<DeviceInfoDetails>::on);
}

TEST_F(MainModelTest, ApplicationListsAndPinsGiveTheirFailureTexts) {
    const std::string apps = R"({"device_app_list":[{"dapp_id":"a1","app_id":"x","name":"Game"}]})";
    // Three of the events share one payload type, so each gets its own collector; otherwise the
    // entries could not be told apart.
    Collector<QueryDeviceAppListResponse> lists, limited, pinned;
    Collector<PinApplicationResponse> pins;
    model().eventQueryDeviceAppListFinished += Poco::delegate(&lists, &Collector<QueryDeviceAppListResponse>::on);
    model().eventQueryDeviceAppListWithLimitFinished +=
        Poco::delegate(&limited, &Collector<QueryDeviceAppListResponse>::on);
    model().eventDevicePinAppListChanged += Poco::delegate(&pinned, &Collector<QueryDeviceAppListResponse>::on);
    model().eventPinDeviceAppFinished += Poco::delegate(&pins, &Collector<PinApplicationResponse>::on);

    // Successes: the requested device id replaces the answer's.
    answer(VrelApiPath::kAppListOfDevice, 200, envelope(0, "ok", apps));
    model().queryDeviceAppList("dev-1", false);
    model().queryDeviceAppListWithLimit("dev-1", 4);
    // The two queries run side by side and may finish in either order, so both collectors are part
    // of one condition.
    ASSERT_TRUE(settle([&] { return lists.values.size() == 1 && limited.values.size() == 1; }));
    EXPECT_EQ(lists.values[0].deviceId, "dev-1");
    EXPECT_FALSE(lists.values[0].failed);
    ASSERT_EQ(lists.values[0].apps.size(), 1u);
    EXPECT_EQ(lists.values[0].apps[0].dappId, "a1");
    EXPECT_EQ(limited.values[0].apps.size(), 1u);

    // Failures.
    LogCapture log;
    answer(VrelApiPath::kAppListOfDevice, 200, envelope(3, "bad"));
    answer(VrelApiPath::kAppPinOfCpcDevice, 200, envelope(3, "bad"));
    answer(apiPath(VrelApiPath::kAppPinDeviceApp, "a1", "dev-2"), 500, envelope(500, "down"));
    model().queryDeviceAppList("dev-2", false);
    // The flag selects the cloud device's pin path, which is the one given a failing answer above.
    // It comes back as isCloudDevice in the event.
    model().queryDevicePinAppList("cpc-2", true);
    model().doPinDeviceApp("a1", "dev-2", "");
    ASSERT_TRUE(
        settle([&] { return lists.values.size() == 2 && pinned.values.size() == 1 && pins.values.size() == 1; }));
    // Started only after the failed pin has come in. Both operations report through the same
    // event, and the table further down relies on index 0 being the pin and index 1 the cancel.
    model().cancelPinDeviceApp("a1", "dev-2");
    ASSERT_TRUE(settle([&] { return pins.values.size() == 2; }));
    // Replacing the pinned list raises the same event as a refreshed one.
    answer(VrelApiPath::kAppPinOfDevice, 200, envelope(0, "ok", apps));
    model().updateDevicePinAppList("dev-3", {PinAppId{"", "a1"}}, false);
    ASSERT_TRUE(settle([&] { return pinned.values.size() == 2; }));
    // Index 1, because the failed cloud query above already filled index 0 of the same collector.
    EXPECT_EQ(pinned.values[1].deviceId, "dev-3");
    EXPECT_FALSE(pinned.values[1].failed);
    EXPECT_EQ(pinned.values[1].apps.size(), 1u);
    // The device id is appended to the path, so this picks out just the update for dev-3.
    const auto updates = requestsFor(VrelApiPath::kAppPinOfDevice + "/dev-3");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_NE(updates[0].body.find("a1"), std::string::npos);

    const auto &list = lists.values[1];
    // The server sent HTTP 200 with code 3 and "bad", but the event carries -1, 0 and a fixed text
    // instead. For the pin list, the log line checked below shows where the server's own values
    // go.
    EXPECT_EQ(list.code, -1);
    EXPECT_EQ(list.httpStatusCode, 0);
    EXPECT_EQ(list.msg, "queryDeviceAppList failed.");
    EXPECT_EQ(list.deviceId, "dev-2");
    EXPECT_TRUE(list.failed);
    EXPECT_TRUE(list.apps.empty());
    const auto &pin = pinned.values[0];
    EXPECT_EQ(pin.msg, "queryDevicePinAppList failed.");
    EXPECT_EQ(pin.deviceId, "cpc-2");
    EXPECT_TRUE(pin.isCloudDevice);
    EXPECT_EQ(log.count("queryDevicePinAppList, httpStatusCode: 200, code: 3, error: bad"), 1);
    // Besides the text, pinedAt tells the two failures apart: 1 for a failed pin, 0 for a failed
    // cancel.
    struct PinCase {
        const char *msg;
        uint64_t pinedAt;
    } pinCases[] = {{"doPinDeviceApp failed", 1}, {"cancelPinDeviceApp failed", 0}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(pinCases[i].msg);
        EXPECT_EQ(pins.values[i].msg, pinCases[i].msg);
        EXPECT_EQ(pins.values[i].pinedAt, pinCases[i].pinedAt);
        EXPECT_EQ(pins.values[i].code, -1);
        EXPECT_TRUE(pins.values[i].failed);
        EXPECT_EQ(pins.values[i].deviceId, "dev-2");
    }
    model().eventQueryDeviceAppListFinished -= Poco::delegate(&lists, &Collector<QueryDeviceAppListResponse>::on);
    model().eventQueryDeviceAppListWithLimitFinished -=
        Poco::delegate(&limited, &Collector<QueryDeviceAppListResponse>::on);
    model().eventDevicePinAppListChanged -= Poco::delegate(&pinned, &Collector<QueryDeviceAppListResponse>::on);
    model().eventPinDeviceAppFinished -= Poco::delegate(&pins, &Collector<PinApplicationResponse>::on);
}

TEST_F(MainModelTest, RenameAndDeleteCallBackAndQueueTheirBusinessEvents) {
    struct Case {
        const char *name;
        int status;
        std::string body;
        bool rename;
        bool withCallback;
        const char *event;
        // The code expected in the business event. A body code other than 0 is taken as it is, as
        // with 4001 under HTTP 200. With body code 0 a failing status takes its place, so HTTP 500
        // with code 0 becomes 500 and counts as a failure.
        int code;
    } cases[] = {
        {"delete 500 with code 0", 500, envelope(0, "ok"), false, true, "delete_device_fail", 500},
        {"delete ok", 200, envelope(0, "ok"), false, true, "delete_device_success", 0},
        {"rename refused", 200, envelope(4001, "taken"), true, true, "rename_device_fail", 4001},
        {"rename ok without a callback", 200, envelope(0, "ok"), true, false, "rename_device_success", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both paths get the answer of the case, so the setup does not depend on whether it
        // renames or deletes.
        answer(apiPath(VrelApiPath::kDeviceUnbind, "dev-1"), c.status, c.body);
        answer(VrelApiPath::kDevice + "/dev-1", c.status, c.body);
        std::vector<Response> responses;
        // Stays empty for a case without a callback, so the same call also shows that an empty
        // function is accepted.
        std::function<void(const Response &)> callback;
        if (c.withCallback) {
            callback = [&](const Response &r) { responses.push_back(r); };
        }
        // Events pile up from case to case, so each round waits for one more than it found at the
        // start instead of a fixed number.
        const size_t before = businessEvents(c.event).size();
        if (c.rename) {
            model().renameDevice("dev-1", u"N\u00E4me", callback);
        } else {
            model().deleteDevice("dev-1", true, callback);
        }
        ASSERT_TRUE(settle([&] { return businessEvents(c.event).size() == before + 1; }));
        const BusinessEvent e = businessEvents(c.event).back();
        EXPECT_EQ(e.code, c.code);
        EXPECT_TRUE(e.extra.empty());
        if (c.withCallback) {
            // The wait above was for the business event, not for the callback, so this also
            // requires that the callback has run by the time that event is seen.
            ASSERT_EQ(responses.size(), 1u);
            EXPECT_EQ(responses[0].httpStatusCode, c.status);
        }
    }
    // The renamed alias went out as UTF-8.
    bool sawAlias = false;
    for (const Seen &s : requestsFor(VrelApiPath::kDevice + "/dev-1")) {
        // The two bytes C3 A4 are the UTF-8 form of U+00E4. The escape \xA4 ends at the m because
        // m is not a hex digit; a letter from a to f there would be swallowed by it.
        sawAlias = sawAlias || s.body.find("N\xC3\xA4me") != std::string::npos;
    }
    EXPECT_TRUE(sawAlias);

    // Early returns send nothing and never call back.
    const size_t sent = requests().size();
    int calls = 0;
    // Covers each guard on its own: an empty name with a valid id, then an empty id for rename,
    // and last an empty id for delete.
    model().renameDevice("dev-1", u"", [&](const Response &) { ++calls; });
    model().renameDevice("", u"name", [&](const Response &) { ++calls; });
    model().deleteDevice("", false, [&](const Response &) { ++calls; });
    // Nothing is expected to arrive, so requests sent by mistake are given time to finish and
    // their posted callbacks time to run before the counts are compared.
    VrelBusinessFacade::waitAllRequests();
    pump(30);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(requests().size(), sent);
}

TEST_F(MainModelTest, PlainRelaysPassTheAnswerThrough) {
    answer(apiPath(VrelApiPath::kAppDeviceAppAction, "a1", "dev-1"), 500, envelope(9, "busy"));
    answer(VrelApiPath::kEventIpInfo, 200, envelope(0, "ok", R"({"ip":"203.0.113.9"})"));
    // No slash is added before the id here, unlike the device path used for renaming, so the
    // constant itself has to end where the id begins.
    answer(VrelApiPath::kRoomClearByDevice + "dev-1", 200, envelope(0, "cleared"));
    Collector<std::string> actions, ips;
    Collector<CommonResponse> rooms;
    model().eventDoApplicationActionFinished += Poco::delegate(&actions, &Collector<std::string>::on);
    model().eventQueryIpInfoFinished += Poco::delegate(&ips, &Collector<std::string>::on);
    model().eventClearRoomByDeviceFinished += Poco::delegate(&rooms, &Collector<CommonResponse>::on);
    model().doApplicationAction("a1", "dev-1", 2);
    model().queryIpInfo();
    model().clearRoomByDevice("dev-1");
    ASSERT_TRUE(
        settle([&] { return actions.values.size() == 1 && ips.values.size() == 1 && rooms.values.size() == 1; }));
    // This event carries the server's message, while the address event below carries a value taken
    // from the data member. Both are plain strings, so the payload type does not show the
    // difference.
    EXPECT_EQ(actions.values[0], "busy");
    EXPECT_EQ(ips.values[0], "203.0.113.9");
    // Here the whole response is passed on, so the HTTP status and the message can both be read
    // from it.
    EXPECT_EQ(rooms.values[0].httpStatusCode, 200);
    EXPECT_EQ(rooms.values[0].msg, "cleared");
    model().eventDoApplicationActionFinished -= Poco::delegate(&actions, &Collector<std::string>::on);
    model().eventQueryIpInfoFinished -= Poco::delegate(&ips, &Collector<std::string>::on);
    model().eventClearRoomByDeviceFinished -= Poco::delegate(&rooms, &Collector<CommonResponse>::on);
}

TEST_F(MainModelTest, AccountCheckRaisesTheAccountAndReportsBothUsageEvents) {
    struct Case {
        int status;
        std::string body;
        // The expected event payload. It is empty for both kinds of failure, HTTP 502 with body
        // code 0 and HTTP 200 with code 40001, so the event is raised in every case.
        std::string mobile;
    } cases[] = {
        {200, envelope(0, "ok", R"({"mobile":"138****0000"})"), "138****0000"},
        {502, envelope(0, "ok"), ""},
        {200, envelope(40001, "expired"), ""},
    };
    Collector<std::string> mobiles;
    model().eventCheckOrvoAccessFinished += Poco::delegate(&mobiles, &Collector<std::string>::on);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        answer(VrelApiPath::kLoginCheckOrvoToken, c.status, c.body);
        // Created anew for each case so that the counts below cover this call alone. The collector
        // lives across the cases, which is why its size is remembered instead.
        LogCapture log;
        const size_t before = mobiles.values.size();
        model().checkOrvoAccess("secret-token");
        // Waits for the log line as well as the event, because the two need not appear at the same
        // moment.
        ASSERT_TRUE(settle([&] {
            return mobiles.values.size() == before + 1 &&
                   log.count("report event: show_login_morvane_getinfo_result") >= 1;
        }));
        EXPECT_EQ(mobiles.values.back(), c.mobile);
        EXPECT_GE(log.count("report event: show_login_morvane_getinfo_start"), 1);
        // No captured log line may contain the access token that was passed in.
        EXPECT_EQ(log.count("secret-token"), 0);
    }
    model().eventCheckOrvoAccessFinished -= Poco::delegate(&mobiles, &Collector<std::string>::on);
}

TEST(MainModelAccountCheck, PropertiesCarryTheResultCodeAndThePhoneOnlyWhenThereIsOne) {
    struct Case {
        int status;
        int code;
        std::string mobile;
        // Body code if it is not 0, otherwise the HTTP status unless that is 200: 502 with code 0
        // gives 502, and 200 with code 40001 gives 40001. Status 0 with code 0 gives 0, the same
        // value as a success.
        int content;
    } cases[] = {{200, 0, "138****0000", 0}, {502, 0, "", 502}, {0, 0, "", 0}, {200, 40001, "", 40001}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.code));
        CheckTokenResponse r;
        r.httpStatusCode = c.status;
        r.code = c.code;
        r.mobile = c.mobile;
        const auto properties = MainModel::orvoAccessProperties(r);
        // An ASSERT, since the entries are indexed below. The phone number adds a second property;
        // without one the property is left out rather than sent empty.
        ASSERT_EQ(properties.size(), c.mobile.empty() ? 1u : 2u);
        EXPECT_EQ(properties[0].key, "content_string");
        // std::get throws when the variant holds another type, so this also checks that the value
        // is an int32_t, although the key ends in "string".
        EXPECT_EQ(std::get<int32_t>(properties[0].value), c.content);
        if (!c.mobile.empty()) {
            EXPECT_EQ(properties[1].key, "content2_string");
            EXPECT_EQ(std::get<std::string>(properties[1].value), c.mobile);
        }
    }
}
