/*
 * Exercises the device operations, from listing and renaming to router queries, LAN reports and
 * registration, by looking at the requests they send and the results they deliver. A table of
 * calls is checked against recorded requests, with a separate test for the exact body layout. The
 * reply tests set an answer, run the call and compare a flattened response. Where the flattened
 * text is too coarse, a test wraps the callback to copy the whole response first and then passes
 * it on, so the copy may be read only after run() returns.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vreldevice.h"
#include "support/log_capture.h"
#include "vrel_api_fixture.h"

namespace {

using namespace vreltest;
using quillon::test::LogCapture;

// Reads the device from the shared entry at every use; the pointer is borrowed and not deleted
// here.
VrelDevice *deviceApi() {
    return VrelBusinessEntry::instance()->getDevice();
}

// Writes the ids in list order, so two devices a and b give "[a,b]" and an empty list gives "[]".
// Other device fields are not shown.
std::string ids(const std::vector<DeviceInfo> &list) {
    std::string out = "[";
    for (const DeviceInfo &d : list) {
        // The opening bracket makes the length 1, so a longer text means that an id has been
        // written and a comma is due.
        out += (out.size() > 1 ? "," : "") + d.deviceId;
    }
    return out + "]";
}

// Shows the current id and the three lists side by side, so a device put into the wrong list is
// visible. A response into which nothing was read gives "cur= m=[] d=[] t=[]".
std::string listFields(const QueryDeviceListResponse &r) {
    return "cur=" + r.currentDeviceId + " m=" + ids(r.mobileDevices) + " d=" + ids(r.desktopDevices) +
           " t=" + ids(r.tvDevices);
}

// Keeps the pairs in the order received, so the string checks order as well as content.
std::string detailFields(const QueryDeviceDetailResponse &r) {
    std::string out;
    for (const auto &[a, b] : r.details) {
        out += a + "=" + b + ";";
    }
    return out;
}

// ---- Request shapes ----

struct DeviceShape {
    const char *name;
    std::function<void()> call;
    std::string method;
    std::string target;
    std::string body; // compared by content; "-" for an empty body
    std::string contentType;
    // Covers two headers at once: Authorization must be present and the user id must be "user-1",
    // or both must be missing.
    bool auth;
    // Covers the device id and client id headers together: "device-1" and "client-1", or both
    // empty.
    bool deviceHeaders;
    bool logResponse;
};

class VrelDeviceRequests : public VrelApiTest {};

// Sends every row while a user is logged in, so a row without Authorization proves that the
// operation itself leaves the login out.
TEST_F(VrelDeviceRequests, EachOperationSendsItsShape) {
    entry()->getLogin()->setAccessToken("user-token");
    entry()->getLogin()->setUserId("user-1");
    // Filled in the order type, serial number, model. One row passes its address to reportLanInfo,
    // so it has to live as long as the loop that runs the calls.
    const RouterInfo router{"t", "s", "m"};
    // Filled by position as well; the expected JSON of the initDevice row shows where each value
    // goes. For example 16 becomes memory, 1 becomes platform, and the two GPU names become the
    // video array.
    DeviceInitInfo init{"pc",  "c1",        "s1", "g1", "win", "board", "cpu", {"gpu0", "gpu1"},
                        "mac", "1920x1080", 16,   1,    true};
    // A callback that accepts any reply type. Passing nullptr instead would stop several of these
    // operations from sending.
    auto ignore = [](auto &&) {};
    const std::string json = "application/json";
    // The last rows are the exceptions: queryIpInfo goes out without the login but with the device
    // headers, while initDevice and initCloudPc carry neither and must not log the reply content.
    // Ids are encoded wherever they enter a path, so "a/b?c" must appear as "a%2Fb%3Fc".
    const std::vector<DeviceShape> shapes = {
        {"queryAllDeviceList", [&] { deviceApi()->queryAllDeviceList(ignore); }, "GET", "/api/v1/device/groups/of/my",
         "-", "", true, true, true},
        {"queryControlledDeviceList", [&] { deviceApi()->queryControlledDeviceList(ignore); }, "GET",
         "/api/v1/device/list", "-", "", true, true, true},
        {"queryDeviceDetail", [&] { deviceApi()->queryDeviceDetail("a/b?c", ignore); }, "GET",
         "/api/v1/device/a%2Fb%3Fc/detail", "-", "", true, true, true},
        {"deleteDevice own", [&] { deviceApi()->deleteDevice("d 1", true, ignore); }, "POST",
         "/api/v1/device/d%201/unbind", "-", json, true, true, true},
        {"deleteDevice shared", [&] { deviceApi()->deleteDevice("d1", false, ignore); }, "POST",
         "/api/v1/device/share/d1/unbind", "-", json, true, true, true},
        {"renameDevice", [&] { deviceApi()->renameDevice("d&1", "new", ignore); }, "PUT", "/api/v1/device/d%261",
         R"({"alias":"new"})", json, true, true, true},
        {"uploadWallpaper", [&] { deviceApi()->uploadWallpaper("https://w/1", ignore); }, "POST",
         "/api/v1/device/wallpaper", R"({"wallpaper_url":"https://w/1"})", json, true, true, true},
        {"getRouterInfo", [&] { deviceApi()->getRouterInfo(router, ignore); }, "POST",
         "/api/v1/device/orvo_router_info", R"({"model":"m","sn":"s","type":"t"})", json, true, true, true},
        {"getRouterWolSupport", [&] { deviceApi()->getRouterWolSupport("a, b/c&d", ignore); }, "GET",
         "/api/v1/device/router_wol_support?router_models=a%2C%20b%2Fc%26d", "-", json, true, true, true},
        {"reportLanInfo without router",
         [&] { deviceApi()->reportLanInfo("mac", "10.0.0.2", "255.0.0.0", nullptr, ignore); }, "POST",
         "/api/v1/device/wake_on_lan/info", R"({"inner_ip":"10.0.0.2","mac":"mac","subnet_mask":"255.0.0.0"})", json,
         true, true, true},
        {"reportLanInfo with router", [&] { deviceApi()->reportLanInfo("mac", "ip", "mask", &router, ignore); }, "POST",
         "/api/v1/device/wake_on_lan/info",
         R"({"inner_ip":"ip","mac":"mac","orvo_router":{"model":"m","sn":"s","type":"t"},"subnet_mask":"mask"})", json,
         true, true, true},
        {"setSupportRemoteBoot", [&] { deviceApi()->setSupportRemoteBoot(false, ignore); }, "POST",
         "/api/v1/device/set_support_wol", R"({"support_wol":false})", "", true, true, true},
        {"queryIpInfo", [&] { deviceApi()->queryIpInfo(ignore); }, "GET", "/api/v1/event/ip/info", "-", "", false, true,
         true},
        {"initDevice", [&] { deviceApi()->initDevice(init, ignore); }, "POST", "/api/v1/device/windows/init",
         R"({"base_board":"board","client_id":"c1","controllable":true,"cpu":"cpu","mac":"mac",)"
         R"("machine_guid":"g1","memory":16,"name":"pc","os":"win","platform":1,"screen":"1920x1080",)"
         R"("system_id":"s1","video":["gpu0","gpu1"]})",
         json, false, false, false},
        {"initCloudPc", [&] { deviceApi()->initCloudPc("cpc-token", ignore); }, "POST", "/api/v1/cloud_pc/init",
         R"({"token":"cpc-token"})", json, false, false, false},
    };
    for (const DeviceShape &s : shapes) {
        SCOPED_TRACE(s.name);
        // A new capture for each row keeps the count of content lines from adding up over the
        // table.
        LogCapture log;
        s.call();
        SeenRequest seen = only();
        EXPECT_EQ(seen.method, s.method);
        EXPECT_EQ(seen.target, s.target);
        // Handles the rows without a body first, so compact() is applied only where JSON is
        // expected.
        if (s.body == "-") {
            EXPECT_EQ(seen.body, "");
        } else {
            // Compares content without layout, which lets the rows hold JSON on one line; the
            // layout has its own test below.
            EXPECT_EQ(compact(seen.body), s.body);
        }
        EXPECT_EQ(seen.header("Content-Type"), s.contentType);
        EXPECT_EQ(seen.has("Authorization"), s.auth);
        EXPECT_EQ(seen.header("X-Param-user-id"), s.auth ? "user-1" : "");
        EXPECT_EQ(seen.header("X-Param-device-id"), s.deviceHeaders ? "device-1" : "");
        EXPECT_EQ(seen.header("X-Param-client-id"), s.deviceHeaders ? "client-1" : "");
        EXPECT_TRUE(seen.defaultKey);
        EXPECT_EQ(log.count(", content: "), s.logResponse ? 1 : 0) << log.text();
    }
}

// Compares the raw text, which the table does not do. The type is given first, yet "model" leads
// the body, with two spaces of indentation.
TEST_F(VrelDeviceRequests, BodiesAreIndentedWithSortedKeys) {
    deviceApi()->getRouterInfo(RouterInfo{"type-1", "sn-1", "model-1"}, [](auto &&) {});
    EXPECT_EQ(only().body, "{\n  \"model\": \"model-1\",\n  \"sn\": \"sn-1\",\n  \"type\": \"type-1\"\n}");
}

// Draws the line between operations that stop at an empty callback and those that send regardless.
TEST_F(VrelDeviceRequests, OperationsThatNeedACallbackSendNothingWithoutOne) {
    deviceApi()->getRouterInfo(RouterInfo{}, nullptr);
    deviceApi()->getRouterWolSupport("m", nullptr);
    deviceApi()->setSupportRemoteBoot(true, nullptr);
    deviceApi()->initDevice(DeviceInitInfo{}, nullptr);
    deviceApi()->initCloudPc("t", nullptr);
    // Must come before the next three calls, so that their requests are not mistaken for requests
    // of this group.
    EXPECT_TRUE(drain().empty());
    // The rest send anyway and drop the reply.
    deviceApi()->deleteDevice("d", true, nullptr);
    deviceApi()->queryIpInfo(nullptr);
    deviceApi()->reportLanInfo("m", "i", "s", nullptr, nullptr);
    // One request for each of the three calls. In reportLanInfo the first nullptr is the absent
    // router and the second is the callback.
    EXPECT_EQ(drain().size(), 3u);
}

// ---- Replies ----

class VrelDeviceReplies : public VrelReplyTableTest {};

// Each row pairs a full data object with a sparser one, and the difference between the two results
// shows what is read before a missing field.
TEST_F(VrelDeviceReplies, ListsAndManagement) {
    // Includes an empty participants_info because a device without it fails the list. Inside this
    // test the name hides the fixture's entry() function.
    const std::string entry = R"({"device_id":"d1","participants_info":[]})";
    // The sparse reply has a usable mobile device but no current_device_id, and nothing is
    // delivered: the id is read first and the lists depend on it.
    expectReplies({"queryAllDeviceList", op([](auto cb) { deviceApi()->queryAllDeviceList(cb); }, listFields),
                   OnMalformed::Reset, false, true,
                   R"({"current_device_id":"d1","mobile_devices":[)" + entry + R"(],"tv_devices":[]})",
                   "cur=d1 m=[d1] d=[] t=[]", "cur= m=[] d=[] t=[]", R"({"mobile_devices":[)" + entry + "]}",
                   "cur= m=[] d=[] t=[]", ""});
    // The current device fills two places, the current id and the desktop list. If it lacks
    // participants_info, both stay empty.
    expectReplies({"queryControlledDeviceList",
                   op([](auto cb) { deviceApi()->queryControlledDeviceList(cb); }, listFields), OnMalformed::Reset,
                   false, true, R"({"current_device":)" + entry + "}", "cur=d1 m=[] d=[d1] t=[]", "cur= m=[] d=[] t=[]",
                   R"({"current_device":{"device_id":"d1"}})", "cur= m=[] d=[] t=[]", ""});
    // The number 16 is read as text. A pair with one element ends the reading but leaves the
    // earlier pair, so "cpu=i7;" remains.
    expectReplies({"queryDeviceDetail", op([](auto cb) { deviceApi()->queryDeviceDetail("d1", cb); }, detailFields),
                   OnMalformed::Reset, true, true, R"({"details":[["cpu","i7"],["ram",16]]})", "cpu=i7;ram=16;", "",
                   R"({"details":[["cpu","i7"],["ram"]]})", "cpu=i7;", ""});
    expectReplies({"deleteDevice",
                   op([](auto cb) { deviceApi()->deleteDevice("d1", true, cb); }, [](auto &) { return std::string(); }),
                   OnMalformed::AsStood, true, true, "", "", "", "", "", ""});
    // A reply without an alias still delivers the device id, giving "d1/".
    expectReplies({"renameDevice",
                   op([](auto cb) { deviceApi()->renameDevice("d1", "a", cb); },
                      [](const RenameDeviceResponse &r) { return r.deviceId + "/" + r.alias; }),
                   OnMalformed::AsStood, true, true, R"({"device_id":"d1","alias":"a"})", "d1/a", "/",
                   R"({"device_id":"d1"})", "d1/", ""});
    // A malformed reply reaches the caller with code -1 instead of being dropped.
    expectReplies({"uploadWallpaper",
                   op([](auto cb) { deviceApi()->uploadWallpaper("u", cb); }, [](auto &) { return std::string(); }),
                   OnMalformed::Fresh, true, true, "", "", "", "", "", ""});
}

// The support flag comes as 1, as true and as the text "true" in the three router and LAN rows;
// each must be read as set.
TEST_F(VrelDeviceReplies, RouterAndLan) {
    expectReplies({"getRouterInfo",
                   op([](auto cb) { deviceApi()->getRouterInfo(RouterInfo{}, cb); },
                      [](const GetRouterInfoResponse &r) {
                          return std::to_string(r.supportWol) + "/" + r.routerName + "/" + r.version;
                      }),
                   OnMalformed::AsStood, true, true, R"({"support_wol":1,"router_name":"r","version":"v"})", "1/r/v",
                   "0//", "", "", ""});
    // The reply has no router type, and the last part of "1/m/" is simply empty.
    expectReplies({"getRouterWolSupport",
                   op([](auto cb) { deviceApi()->getRouterWolSupport("m", cb); },
                      [](const GetRouterWolSupportResponse &r) {
                          return std::to_string(r.supportWol) + "/" + r.routerModel + "/" + r.routerType;
                      }),
                   OnMalformed::AsStood, true, true, R"({"support_wol":true,"router_model":"m"})", "1/m/", "0//", "",
                   "", ""});
    expectReplies({"reportLanInfo",
                   op([](auto cb) { deviceApi()->reportLanInfo("m", "i", "s", nullptr, cb); },
                      [](const ReportLanInfoResponse &r) { return std::to_string(r.supportWol); }),
                   OnMalformed::AsStood, true, true, R"({"support_wol":"true"})", "1", "0", "", "", ""});
    // No token-expiry step: 1120 reaches the callback.
    expectReplies(
        {"setSupportRemoteBoot",
         op([](auto cb) { deviceApi()->setSupportRemoteBoot(true, cb); }, [](auto &) { return std::string(); }),
         OnMalformed::Reset, true, false, "", "", "", "", "", ""});
    // An object without "ip" gives an empty address.
    expectReplies({"queryIpInfo",
                   op([](auto cb) { deviceApi()->queryIpInfo(cb); }, [](QueryIpInfoResponse &r) { return r.ip; }),
                   OnMalformed::AsStood, true, true, R"({"ip":"1.2.3.4"})", "1.2.3.4", "", R"({"other":1})", "", ""});
}

// Both registration calls fill their fields one after another, so a missing last field leaves the
// earlier ones in place: "d9/" without the alias, "d/u/m/t/" without the client id.
TEST_F(VrelDeviceReplies, Registration) {
    // The alias is sent as the number 7 and arrives as the text "7".
    expectReplies({"initDevice",
                   op([](auto cb) { deviceApi()->initDevice(DeviceInitInfo{}, cb); },
                      [](const InitDeviceResponse &r) { return r.deviceId + "/" + r.alias; }),
                   OnMalformed::FailKeepMsg, true, false, R"({"device_id":"d9","alias":7})", "d9/7", "/",
                   R"({"device_id":"d9"})", "d9/", "/"});
    expectReplies({"initCloudPc",
                   op([](auto cb) { deviceApi()->initCloudPc("t", cb); },
                      [](const InitCloudPcResponse &r) {
                          return r.deviceId + "/" + r.userId + "/" + r.metaId + "/" + r.token + "/" + r.clientId;
                      }),
                   OnMalformed::FailKeepMsg, true, false,
                   R"({"device_id":"d","user_id":"u","meta_id":"m","token":"t","client_id":"c"})", "d/u/m/t/c", "////",
                   R"({"device_id":"d","user_id":"u","meta_id":"m","token":"t"})", "d/u/m/t/", "////"});
}

TEST_F(VrelDeviceReplies, RegistrationJudgesStatusAndCodeTogetherAndMasksTheToken) {
    // Shows the device id and the token only, which is enough to tell how far reading went.
    auto initCloudPc = op([](auto cb) { deviceApi()->initCloudPc("t", cb); },
                          [](const InitCloudPcResponse &r) { return r.deviceId + "/" + r.token; });
    // 401 with code 0 is an error: the data is not read.
    answer(401, R"({"code":0,"msg":"unauthorised","data":{"device_id":"d","user_id":"u","meta_id":"m",)"
                R"("token":"t","client_id":"c"}})");
    // Both numbers reach the caller as received, 401 and 0, so a caller that looks at the code
    // alone would take this for success.
    expectOutcome(run(initCloudPc), Outcome{401, 0, "unauthorised", "/"});
    // A failure line carries the body with its token masked.
    LogCapture log;
    // user_id is missing, so reading stops after the device id. The token is in the body but not
    // in the result, which is "d/", and the message stays "ok" beside code -1.
    answer(200, R"({"code":0,"msg":"ok","data":{"device_id":"d","token":"secret-cpc-token"}})");
    expectOutcome(run(initCloudPc), Outcome{200, -1, "ok", "d/"});
    EXPECT_TRUE(log.has("info", "unexpected json data: ")) << log.text();
    // The line proved by the check above must exist for this search to mean anything, since an
    // empty log would pass it too.
    EXPECT_EQ(log.text().find("secret-cpc-token"), std::string::npos) << log.text();
}

// ---- Device entries ----

TEST_F(VrelDeviceReplies, DeviceEntriesFollowTheControllableRuleAndReadParticipants) {
    auto list = op([](auto cb) { deviceApi()->queryAllDeviceList(cb); }, listFields);
    QueryDeviceListResponse got;
    // Wraps the callback: the copy in got is for the field checks, and the call to cb is what lets
    // run() finish. The inner lambda copies cb, because it may run after this function has
    // returned.
    auto capture = [&](auto cb) {
        deviceApi()->queryAllDeviceList([cb, &got](const QueryDeviceListResponse &r) {
            got = r;
            cb(r);
        });
    };
    answer(200, R"({"code":0,"msg":"ok","data":{"current_device_id":"a","desktop_devices":[)"
                R"({"device_id":"a","platform":"51","controllable":false,"participants_info":[]},)"
                R"({"device_id":"b","platform":1,"controllable":false,"support_wol":1,"participants_info":[)"
                R"({"alias":"p","client_id":"c","device_id":"pd","app_flag":{"control_mode":"full"},)"
                R"("platform":2,"user_join_type":3,"controlled_time":4},{"app_flag":null}]},)"
                R"({"device_id":"c","participants_info":[]}]}})");
    ASSERT_TRUE(run(op(capture, listFields)));
    ASSERT_EQ(got.desktopDevices.size(), 3u);
    EXPECT_EQ(got.desktopDevices[0].platform, 51);
    // The reply says false for this device with platform 51, but the result is true. The second
    // device, with platform 1, keeps its false, and the third, which does not mention the field,
    // comes out true.
    EXPECT_TRUE(got.desktopDevices[0].controllable);
    EXPECT_FALSE(got.desktopDevices[1].controllable);
    EXPECT_TRUE(got.desktopDevices[1].supportWol);
    EXPECT_TRUE(got.desktopDevices[2].controllable);
    // Stops the test before the indexing below if a participant is missing.
    ASSERT_EQ(got.desktopDevices[1].participants.size(), 2u);
    const ParticipantInfo &p = got.desktopDevices[1].participants[0];
    // The four texts differ and are joined in order, so a swapped pair of fields changes the
    // string.
    EXPECT_EQ(p.alias + p.clientId + p.deviceId + p.controlMode, "pcpdfull");
    // Gives each number its own decimal place: 2 * 100 + 3 * 10 + 4 = 234.
    EXPECT_EQ(p.platform * 100 + p.userJoinType * 10 + p.controlledTime, 234);
    // A null app_flag leaves the control mode empty, and the participant still counts.
    EXPECT_EQ(got.desktopDevices[1].participants[1].controlMode, "");

    // A deviceApi without "participants_info" fails the whole list.
    answer(200, R"({"code":0,"msg":"ok","data":{"current_device_id":"a","mobile_devices":[{"device_id":"m"}]}})");
    auto failed = run(list);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, -1);
    // The current id had already been read when the list failed, so it stays.
    EXPECT_EQ(failed->fields, "cur=a m=[] d=[] t=[]");
}

TEST_F(VrelDeviceReplies, AnOrganisationsLongDeviceListArrivesWhole) {
    // 60,000 devices of about 120 bytes each: twice the 30,000 an ordinary
    // large account holds.
    constexpr size_t kDevices = 60000;
    std::string body = R"({"code":0,"msg":"ok","data":{"current_device_id":"dev-000000","desktop_devices":[)";
    for (size_t i = 0; i < kDevices; ++i) {
        // Pads the number to six digits: 59999 becomes 1059999, and dropping the first digit
        // leaves "059999". This works for indexes below 1000000.
        const std::string n = std::to_string(1000000 + i).substr(1);
        // The comma goes before every entry but the first. The explicit std::string is needed
        // because two character pointers cannot be added.
        body += (i ? "," : "") + std::string(R"({"device_id":"dev-)") + n + R"(","alias":"desk-)" + n +
                R"(","platform":1,"status":"CONNECTED","controllable":true,"participants_info":[]})";
    }
    body += "]}}";
    // 6u << 20 is 6291456 bytes. The check keeps the test meaningful if the entries are ever
    // shortened.
    ASSERT_GT(body.size(), 6u << 20);
    answer(200, body);
    QueryDeviceListResponse got;
    auto capture = [&](auto cb) {
        deviceApi()->queryAllDeviceList([cb, &got](const QueryDeviceListResponse &r) {
            got = r;
            cb(r);
        });
    };
    // Seven megabytes of JSON take a sanitizer build on busy cores far longer
    // to read than an ordinary answer.
    auto result = run(op(capture, listFields), true, std::chrono::seconds(180));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->httpCode, 200);
    EXPECT_EQ(result->code, 0);
    // Has to stop the test on a mismatch, because back() on an empty vector is undefined.
    ASSERT_EQ(got.desktopDevices.size(), kDevices);
    // The last id shows that the end of the list arrived and kept its place.
    EXPECT_EQ(got.desktopDevices.back().deviceId, "dev-059999");
}

// Three replies show how the current device and the bound ones are joined in the desktop list, and
// that the bound ones depend on the current one.
TEST_F(VrelDeviceReplies, ControlledListPutsTheCurrentDeviceFirst) {
    auto list = op([](auto cb) { deviceApi()->queryControlledDeviceList(cb); }, listFields);
    answer(200, R"({"code":0,"msg":"ok","data":{"current_device":{"device_id":"me","participants_info":[]},)"
                R"("my_binded_devices":[{"device_id":"b1","participants_info":[]},)"
                R"({"device_id":"b2","participants_info":[]}]}})");
    expectOutcome(run(list), Outcome{200, 0, "ok", "cur=me m=[] d=[me,b1,b2] t=[]"});
    // Without the current deviceApi the bound ones are not read.
    answer(200, R"({"code":0,"msg":"ok","data":{"my_binded_devices":[{"device_id":"b1","participants_info":[]}]}})");
    // A missing current device is not an error: the code stays 0, and b1 is left out.
    expectOutcome(run(list), Outcome{200, 0, "ok", "cur= m=[] d=[] t=[]"});
    // Reset keeps what was read before a malformed bound deviceApi.
    answer(200, R"({"code":0,"msg":"ok","data":{"current_device":{"device_id":"me","participants_info":[]},)"
                R"("my_binded_devices":[{"device_id":"b1"}]}})");
    // kAnyMsg leaves the message text open, so the check rests on code -1 and on "me" being kept
    // while b1 is dropped.
    expectOutcome(run(list), Outcome{200, -1, kAnyMsg, "cur=me m=[] d=[me] t=[]"});
}

// The reply content is logged when there is a callback; without one, a line about the missing
// callback takes its place.
TEST_F(VrelDeviceReplies, QueryAllDeviceListLogsTheContent) {
    LogCapture log;
    answer(200, R"({"code":0,"msg":"ok","data":{"current_device_id":"zz-current"}})");
    run(op([](auto cb) { deviceApi()->queryAllDeviceList(cb); }, listFields));
    EXPECT_TRUE(log.has("info", "content:{\"code\":0")) << log.text();
    // Drops the content line just checked, which would otherwise spoil the zero count at the end.
    log.clear();
    deviceApi()->queryAllDeviceList(nullptr);
    // The request goes out even without a callback, and the log is read only once it has been
    // drained.
    drain();
    EXPECT_TRUE(log.has("info", "callback is null")) << log.text();
    EXPECT_EQ(log.count("content:{"), 0);
}

} // namespace
