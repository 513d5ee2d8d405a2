/*
 * Exercises the app, pinning, room and sharing operations of the device object from both ends: the
 * request a call sends and the result its callback receives. The request tests make a call, take
 * the recorded request and compare its path, body, headers, timeout and log output. The reply
 * tests set a JSON answer, run the operation through op() and compare the outcome with a string
 * flattened by a small formatter. Login state lives on the shared entry, so a test has to set its
 * tokens before the call whose path or headers depend on them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "biz_common/vrel-business/src/vreldevice.h"
#include "support/log_capture.h"
#include "vrel_api_fixture.h"

namespace {

using namespace vreltest;
using quillon::test::LogCapture;

// Asks the shared entry for the device at every use, so no test keeps a pointer of its own. The
// tests borrow the pointer and do not delete it.
VrelDevice *roomsDevice() {
    return VrelBusinessEntry::instance()->getDevice();
}

// Flattens a response so that one string comparison covers the number of apps, their order and
// four fields of each. One app with id a1, type 2, no Steam id and asAdmin false gives
// "1:a1/2//0;".
std::string appsFields(const QueryDeviceAppListResponse &r) {
    std::string out = std::to_string(r.apps.size()) + ":";
    for (const DeviceAppInfo &a : r.apps) {
        out += a.dappId + "/" + std::to_string(a.appType) + "/" + a.steamAppId + "/" + std::to_string(a.asAdmin) + ";";
    }
    // Raw data shrinks to the word "raw", so a row tells whether it was kept but not what it
    // holds; ApplicationReaders compares the content itself.
    return out + (r.rawData.empty() ? "" : "raw");
}

// Joins the room fields with "|" in a fixed order that the expected strings below depend on. A
// response into which nothing was read gives "||0|0||0|||1|0": the 1 near the end is the default
// publisherPlatform and the last 0 is internationalConnect.
std::string roomFields(const RoomResponse &r) {
    std::string out = r.token + "|";
    for (const std::string &s : r.signalingList) {
        // The comma follows every element, the last one too, so ["s1",2] becomes "s1,2," and an
        // empty list leaves nothing between the two bars.
        out += s + ",";
    }
    return out + "|" + std::to_string(r.wsConnectTimeoutMs) + "|" + std::to_string(r.maxReconnectDelta) + "|" +
           r.reportToken + "|" + std::to_string(r.streamerRetryDeltaMs) + "|" + r.reportUrl + "|" +
           r.reportServerAddress + "|" + std::to_string(r.publisherPlatform) + "|" +
           std::to_string(r.internationalConnect);
}

// One table row: a call and the whole request expected from it. The rows fill the struct by
// position, so a change in field order has to be made in the rows as well.
struct RoomShape {
    // Goes into SCOPED_TRACE, so a failed check inside the shared loop names its row.
    const char *name;
    // Runs when the loop reaches the row; building the table sends nothing. The lambdas capture
    // locals of the test by reference, which holds because table and loop share one scope.
    std::function<void()> call;
    std::string method;
    // The path as sent, query included, with ids percent-encoded: "a b/c" is expected as
    // "a%20b%2Fc".
    std::string target;
    std::string body; // exact text; "-" for none
    // Stated per row because it does not follow from the body: createRoom sends a JSON body with
    // an empty Content-Type, while unpin sends no body but does name JSON.
    std::string contentType;
    // In microseconds: the join by confirmation expects 65000000, which is 65 seconds, and the
    // other rows expect 0.
    int64_t timeoutMicros;
    // Tells whether the call must write one log line containing ", content: " or none.
    bool logResponse;
};

class VrelAppsRoomsRequests : public VrelApiTest {};

// Runs every row through the same checks, so adding an operation means adding a row and no new
// check code.
TEST_F(VrelAppsRoomsRequests, EachOperationSendsItsShape) {
    // The access token yields the "Bearer at" header checked for every row. The user login also
    // decides the path of the sharing rows, since GuestPathsAndActionHeaders expects other targets
    // for a guest.
    entry()->getLogin()->setAccessToken("at");
    entry()->getLogin()->setUserId("user-1");
    // A generic lambda fits the callback type of each operation, whatever reply it takes. It must
    // not be replaced by nullptr, because several of these operations send nothing without a
    // callback.
    auto ignore = [](auto &&) {};
    const std::string json = "application/json";
    // Some rows come in pairs to show how an argument changes the request. An empty third argument
    // to doPinDeviceApp sends no body, while "x" adds replace_dapp_id. An empty fourth argument to
    // uploadShareSign leaves backup_sign out and gives five keys, while "bk" gives six. The 0
    // passed to the list queries appears as limit=0.
    const std::vector<RoomShape> shapes = {
        {"app list of a cloud PC", [&] { roomsDevice()->queryDeviceAppList("a/b", 0, ignore, true); }, "GET",
         "/api/v1/app/list/of/cpc_device/a%2Fb?limit=0", "-", "", 0, false},
        {"app list of a device", [&] { roomsDevice()->queryDeviceAppList("abc", 0, ignore, false); }, "GET",
         "/api/v1/app/list/of/device/abc?limit=0", "-", "", 0, false},
        {"pin list of a cloud PC", [&] { roomsDevice()->queryDevicePinAppList("abc", 0, ignore, true); }, "GET",
         "/api/v1/app/pin/of/cpc_device/abc?limit=0", "-", "", 0, true},
        {"pin list update of a cloud PC",
         [&] {
             // The empty first member must arrive as a JSON null under cpc_app_id, not as an empty
             // string.
             roomsDevice()->updateDevicePinAppList("abc", {{"", "d1"}}, ignore, true);
         },
         "POST", "/api/v1/app/pin/of/cpc_device/abc", R"({"cpc_app_list":[{"cpc_app_id":null,"dapp_id":"d1"}]})", "", 0,
         false},
        {"pin list update of a device",
         [&] {
             // For a plain device the second members alone are sent: "c1" is dropped and the body
             // holds just ["d1","d2"].
             roomsDevice()->updateDevicePinAppList("abc", {{"c1", "d1"}, {"", "d2"}}, ignore, false);
         },
         "POST", "/api/v1/app/pin/of/device/abc", R"({"dapp_ids":["d1","d2"]})", "", 0, false},
        {"pin", [&] { roomsDevice()->doPinDeviceApp("a1", "d 1", "", ignore); }, "PUT",
         "/api/v1/app/a1/of/device/d%201/pin", "-", json, 0, true},
        {"pin replacing", [&] { roomsDevice()->doPinDeviceApp("a1", "d1", "x", ignore); }, "PUT",
         "/api/v1/app/a1/of/device/d1/pin", "{\n  \"replace_dapp_id\": \"x\"\n}", json, 0, true},
        {"unpin", [&] { roomsDevice()->cancelPinDeviceApp("a1", "d1", ignore); }, "DELETE",
         "/api/v1/app/a1/of/device/d1/pin", "-", json, 0, true},
        {"status report",
         [&] {
             // The middle value is the launch time, and 0 leaves its key out: "a" with 5 sends
             // last_launched_at, "b" with 0 does not. This body is expected without line breaks,
             // unlike the indented ones in other rows.
             roomsDevice()->reportDeviceAppStatus({{"a", 5, 1}, {"b", 0, 2}}, ignore);
         },
         "POST", "/api/v1/app/list/of/current_device/status",
         R"([{"app_status":1,"dapp_id":"a","last_launched_at":5},{"app_status":2,"dapp_id":"b"}])", json, 0, true},
        {"empty status report", [&] { roomsDevice()->reportDeviceAppStatus({}, ignore); }, "POST",
         "/api/v1/app/list/of/current_device/status", "[]", json, 0, true},
        {"action", [&] { roomsDevice()->doApplicationAction("a1", "d1", 2, ignore); }, "POST",
         "/api/v1/app/a1/of/device/d1/action", "{\n  \"app_action\": 2,\n  \"extra_info\": \"\"\n}", json, 0, true},
        {"whitelist", [&] { roomsDevice()->queryAppWhiteList(ignore); }, "GET", "/api/v1/app/global/whitelist", "-", "",
         0, false},
        {"whitelist url", [&] { roomsDevice()->queryAppWhiteListUrl(ignore); }, "GET",
         "/api/v1/app/global/whitelist_url", "-", "", 0, false},
        {"launch data", [&] { roomsDevice()->prepareLaunchCloudPcApp(ignore); }, "GET",
         "/api/v1/cloud_pc/prepare_launch_app", "-", "", 0, false},
        {"create room", [&] { roomsDevice()->createRoom(7, ignore); }, "POST", "/api/v1/room/create",
         "{\n  \"last_controlled_interval\": 7\n}", "", 0, false},
        {"create guest room", [&] { roomsDevice()->createGuestRoom(7, ignore); }, "POST", "/api/v1/guest/room/create",
         "{\n  \"last_controlled_interval\": 7\n}", "", 0, false},
        {"refetch created room", [&] { roomsDevice()->refetchCreateRoom(-1, ignore); }, "POST",
         "/api/v1/room/create/refetch", "{\n  \"last_controlled_interval\": -1\n}", "", 0, true},
        {"join by device", [&] { roomsDevice()->joinRoomByDevice("a b/c", true, ignore); }, "POST",
         "/api/v1/room/join/by_device/a%20b%2Fc", "{\n  \"force_join\": true\n}", "", 0, true},
        {"refetch room token", [&] { roomsDevice()->refetchRoomToken("tok", ignore); }, "POST",
         "/api/v1/room/join/refetch", "{\n  \"token\": \"tok\"\n}", json, 0, true},
        {"connect other device", [&] { roomsDevice()->connectOtherDevice("cid", "code", ignore); }, "POST",
         "/api/v2/room/join/share/by_code", "{\n  \"connect_code\": \"code\",\n  \"connect_id\": \"cid\"\n}", json, 0,
         true},
        {"join by confirmation", [&] { roomsDevice()->queryJoinRoomByConfirm("cid", "ctl", ignore); }, "POST",
         "/api/v2/room/join/share/by_confirmation", "{\n  \"connect_id\": \"cid\",\n  \"control_id\": \"ctl\"\n}", json,
         65000000, true},
        {"clear rooms", [&] { roomsDevice()->clearRoomByDevice("d/1", ignore); }, "POST",
         "/api/v1/room/clear/by_device/d%2F1", "-", json, 0, true},
        {"share as a user", [&] { roomsDevice()->shareDevice(ignore); }, "POST", "/api/v1/device/share/info/refresh",
         "-", "", 0, true},
        {"share info", [&] { roomsDevice()->queryDeviceShareInfo(ignore); }, "GET", "/api/v1/device/share/info", "-",
         "", 0, true},
        {"refresh share id", [&] { roomsDevice()->refreshShareDeviceId(ignore); }, "POST",
         "/api/v1/device/share/info/refresh_id", "-", "", 0, true},
        {"cancel share", [&] { roomsDevice()->cancelShareDevice(ignore); }, "POST", "/api/v1/device/share/cancel", "-",
         "", 0, true},
        {"share sign, five keys",
         [&] { roomsDevice()->uploadShareSign(true, "ctl", "sig", "", "full", false, ignore); }, "POST",
         "/api/v2/room/share/upload_sign",
         "{\n  \"can_remote_control\": true,\n  \"control_id\": \"ctl\",\n  \"control_mode\": \"full\",\n"
         "  \"need_confirmation\": false,\n  \"sign\": \"sig\"\n}",
         json, 0, true},
        {"share sign, six keys", [&] { roomsDevice()->uploadShareSign(false, "ctl", "sig", "bk", "m", true, ignore); },
         "POST", "/api/v2/room/share/upload_sign",
         "{\n  \"backup_sign\": \"bk\",\n  \"can_remote_control\": false,\n  \"control_id\": \"ctl\",\n"
         "  \"control_mode\": \"m\",\n  \"need_confirmation\": true,\n  \"sign\": \"sig\"\n}",
         json, 0, true},
        {"remote control mode", [&] { roomsDevice()->queryRemoteControlMode("cid", ignore); }, "POST",
         "/api/v2/room/share/control_mode", "{\n  \"connect_id\": \"cid\"\n}", json, 0, true},
        {"cancel remote assistance", [&] { roomsDevice()->cancelRemoteAssist("cid", ignore); }, "POST",
         "/api/v2/room/share/cancel_remote_assist", "{\n  \"connect_id\": \"cid\"\n}", "", 0, true},
        {"log collection", [&] { roomsDevice()->notifyUserDeviceUploadLog("col", ignore); }, "POST",
         "/api/v1/room/notify/user_device/upload_log", "{\n  \"collect_id\": \"col\"\n}", json, 0, true},
    };
    for (const RoomShape &s : shapes) {
        SCOPED_TRACE(s.name);
        // Created anew for each row, so the count at the end of the loop body covers this row's
        // call alone.
        LogCapture log;
        // The result is dropped on purpose: this empties the list of recorded timeouts, so the
        // comparison below sees just what this call adds.
        takeTimeouts();
        s.call();
        // Takes this row's request before the next row sends its own, so the two cannot be mixed
        // up.
        SeenRequest seen = only();
        EXPECT_EQ(seen.method, s.method);
        EXPECT_EQ(seen.target, s.target);
        // "-" stands for no body. The comparison is of exact text, so indentation and key order
        // count too.
        EXPECT_EQ(seen.body, s.body == "-" ? "" : s.body);
        EXPECT_EQ(seen.header("Content-Type"), s.contentType);
        EXPECT_EQ(seen.header("Authorization"), "Bearer at");
        EXPECT_EQ(seen.header("X-Param-device-id"), "device-1");
        EXPECT_TRUE(seen.defaultKey);
        // The braces make a vector with one element, the expected timeout; parentheses would make
        // a vector of that many zeros. The check therefore also requires that the call recorded
        // exactly one timeout.
        EXPECT_EQ(takeTimeouts(), std::vector<int64_t>{s.timeoutMicros});
        // An exact count catches a duplicated line as well as a missing one, and the captured text
        // is printed on failure.
        EXPECT_EQ(log.count(", content: "), s.logResponse ? 1 : 0) << log.text();
    }
}

// The same methods choose other endpoints for a guest. shareDevice goes to the guest share path
// instead of /api/v1/device/share/info/refresh, and uploadShareSign goes to a v1 guest path
// instead of the v2 one.
TEST_F(VrelAppsRoomsRequests, GuestPathsAndActionHeaders) {
    // This test sets guest credentials and no access token; that difference from the table test is
    // what selects the guest paths.
    entry()->getLogin()->setGuestToken("gt");
    entry()->getLogin()->setGuestId("g");
    auto ignore = [](auto &&) {};
    roomsDevice()->shareDevice(ignore);
    EXPECT_EQ(only().target, "/api/v1/guest/share/info");
    roomsDevice()->uploadShareSign(true, "c", "s", "", "m", false, ignore);
    EXPECT_EQ(only().target, "/api/v1/guest/room/share/upload/sign");
    // The action's plain headers travel outside the signature.
    roomsDevice()->doApplicationAction("a1", "d1", 2, ignore);
    // Kept in a variable because three checks read it; calling only() again would look for a
    // further request.
    SeenRequest action = only();
    EXPECT_EQ(action.header("dapp_id"), "a1");
    EXPECT_EQ(action.header("device_id"), "d1");
    EXPECT_TRUE(action.defaultKey);
}

// Sorts the operations by what a missing callback does: the first group sends nothing, the second
// sends and logs it, the third sends and stays silent. One LogCapture spans the test, so its
// counts add up across the groups.
TEST_F(VrelAppsRoomsRequests, EmptyCallbacks) {
    LogCapture log;
    roomsDevice()->queryDevicePinAppList("d", 0, nullptr, true);
    roomsDevice()->updateDevicePinAppList("d", {}, nullptr, true);
    roomsDevice()->createRoom(1, nullptr);
    roomsDevice()->createGuestRoom(1, nullptr);
    roomsDevice()->refetchCreateRoom(1, nullptr);
    roomsDevice()->prepareLaunchCloudPcApp(nullptr);
    roomsDevice()->cancelRemoteAssist("c", nullptr);
    // Read before the next group starts, so a request from these seven calls cannot be counted
    // among the five that follow.
    EXPECT_TRUE(drain().empty());
    // The group also leaves no "deviceId:" line, so the pin list calls are expected to write none
    // for "d".
    EXPECT_EQ(log.count("deviceId:"), 0) << log.text();

    // These send, and their handlers log the missing callback once each.
    roomsDevice()->queryDeviceAppList("d", 0, nullptr, false);
    roomsDevice()->doPinDeviceApp("a", "d", "", nullptr);
    roomsDevice()->cancelPinDeviceApp("a", "d", nullptr);
    roomsDevice()->reportDeviceAppStatus({}, nullptr);
    roomsDevice()->doApplicationAction("a", "d", 1, nullptr);
    // One request for each of the five calls. Draining comes before the log check because the
    // lines counted next are written by the reply handlers.
    EXPECT_EQ(drain().size(), 5u);
    // The capture has run since the start of the test, so exactly five also shows that the first
    // group logged no missing callback.
    EXPECT_EQ(log.count("callback is null"), 5) << log.text();
    // The 0 is the false passed as the last argument of queryDeviceAppList.
    EXPECT_EQ(log.count("deviceId:d, isCloudDevice:0"), 1);
    // And these send without a word.
    roomsDevice()->clearRoomByDevice("d", nullptr);
    roomsDevice()->queryAppWhiteList(nullptr);
    roomsDevice()->joinRoomByDevice("d", false, nullptr);
    roomsDevice()->queryRemoteControlMode("c", nullptr);
    roomsDevice()->uploadShareSign(true, "c", "s", "", "m", false, nullptr);
    EXPECT_EQ(drain().size(), 5u);
    // Still five in total: the last five calls have added no line.
    EXPECT_EQ(log.count("callback is null"), 5);
}

// Tests here describe an operation as one expectReplies row: how to call it, how a malformed reply
// shows, sample data and the flattened fields expected from it. Cases that do not fit a row set
// their own answer and use run().
class VrelAppsRoomsReplies : public VrelReplyTableTest {};

// In each row a data object is followed by the fields expected from it, then by the fields of a
// response into which nothing was read, then by a second, sparser object with its own result.
TEST_F(VrelAppsRoomsReplies, Applications) {
    // steam_app_id is a number here although the field is text. The same data serves both list
    // queries, which makes their difference visible.
    const std::string list = R"({"device_app_list":[{"dapp_id":"a1","app_type":2,"steam_app_id":570}]})";
    // The plain list is expected to leave the Steam id empty and to keep no raw data, hence
    // "1:a1/2//0;".
    expectReplies({"queryDeviceAppList",
                   op([](auto cb) { roomsDevice()->queryDeviceAppList("d", 0, cb, false); }, appsFields),
                   OnMalformed::Reset, false, false, list, "1:a1/2//0;", "0:", R"({"other":[]})", "0:", ""});
    // The pin list reads 570 as "570" and keeps the raw data, even for an object without a list,
    // where "0:raw" is expected.
    expectReplies({"queryDevicePinAppList",
                   op([](auto cb) { roomsDevice()->queryDevicePinAppList("d", 0, cb, true); }, appsFields),
                   OnMalformed::Reset, false, false, list, "1:a1/2/570/0;raw", "0:", R"({"other":[]})", "0:raw", ""});
    // Shows the default type too: a response into which nothing was read gives "/1".
    auto pinned = [](const PinApplicationResponse &r) { return r.dappId + "/" + std::to_string(r.appType); };
    // The type sent as the text "3" is read as the number 3. The second object has app_id but no
    // dapp_id, and its result stays at the default "/1".
    expectReplies({"doPinDeviceApp", op([](auto cb) { roomsDevice()->doPinDeviceApp("a", "d", "", cb); }, pinned),
                   OnMalformed::Reset, false, false, R"({"dapp_id":"a","app_type":"3"})", "a/3", "/1",
                   R"({"app_id":"x"})", "/1", ""});
    // Once data is read, a missing app_type becomes 0 and not the default 1, so the result is
    // "a/0".
    expectReplies({"cancelPinDeviceApp", op([](auto cb) { roomsDevice()->cancelPinDeviceApp("a", "d", cb); }, pinned),
                   OnMalformed::Reset, false, false, R"({"dapp_id":"a"})", "a/0", "/1", "", "", ""});
    expectReplies({"reportDeviceAppStatus", op([](auto cb) { roomsDevice()->reportDeviceAppStatus({}, cb); }, none),
                   OnMalformed::Fresh, true, true, "", "", "", "", "", ""});
    expectReplies({"doApplicationAction",
                   op([](auto cb) { roomsDevice()->doApplicationAction("a", "d", 1, cb); }, none), OnMalformed::Reset,
                   true, true, "", "", "", "", "", ""});
    // Joins three fields with slashes, so an absent cpc_app_id shows as the empty middle part of
    // "x//-a".
    auto launch = [](const QueryCloudPcRootLaunchAppInfoResponse &r) {
        return r.dappId + "/" + r.cpcAppId + "/" + r.args;
    };
    expectReplies({"prepareLaunchCloudPcApp", op([](auto cb) { roomsDevice()->prepareLaunchCloudPcApp(cb); }, launch),
                   OnMalformed::Reset, false, false, R"({"prepare_launch_app_params":{"dapp_id":"x","args":"-a"}})",
                   "x//-a", "//", "", "", ""});
}

// Covers the reading of single apps: a null entry, the forms control_config may take, and launch
// data without its parameters.
TEST_F(VrelAppsRoomsReplies, ApplicationReaders) {
    // Keeps the last response whole, because the outcome from run() holds just the flattened
    // string, which does not show the raw data itself.
    QueryDeviceAppListResponse got;
    // Builds an operation for either list query. The chosen pin flag is copied into the inner
    // lambda, while got is shared by reference and so has to outlive the run.
    auto capture = [&got](bool pin) {
        return op(
            [&got, pin](auto cb) {
                // The response arrives as an rvalue but is copied, not moved, into got: cb still
                // has to flatten the same object afterwards.
                QueryDeviceAppListCallback keep = [&got, cb](QueryDeviceAppListResponse &&r) {
                    got = r;
                    cb(r);
                };
                if (pin) {
                    roomsDevice()->queryDevicePinAppList("d", 0, keep, true);
                } else {
                    roomsDevice()->queryDeviceAppList("d", 0, keep, true);
                }
            },
            appsFields);
    };
    // A null second element: the first app stays, msg names it.
    answer(200, R"({"code":0,"msg":"ok","data":{"device_app_list":[{"dapp_id":"a1"},null]}})");
    // The envelope says code 0 and "ok", yet one unreadable entry turns the code into -1 and
    // replaces the message, while the HTTP status stays 200.
    expectOutcome(run(capture(false)), Outcome{200, -1, "Can not extract empty value., itemDappId:a1", "1:a1/0//0;"});
    // The control configuration as an object, as text holding it, and as bad text that is logged and skipped.
    LogCapture log;
    answer(200, R"({"code":0,"msg":"ok","data":{"device_app_list":[)"
                R"({"dapp_id":"o","control_config":{"asAdmin":true}},)"
                R"({"dapp_id":"t","control_config":"{\"asAdmin\":true}"},)"
                R"({"dapp_id":"b","control_config":"not json"},{"dapp_id":"z","app_type":null}]}})");
    // A bad configuration does not fail the list: the code stays 0 and all four apps arrive. "o"
    // and "t" end with asAdmin 1, "b" falls back to 0, and the null app_type of "z" reads as 0.
    expectOutcome(run(capture(true)), Outcome{200, 0, "ok", "4:o/0//1;t/0//1;b/0//0;z/0//0;raw"});
    // One line, for "b" alone; the null app_type must not be logged as unexpected.
    EXPECT_EQ(log.count("unexpected json data: "), 1) << log.text();
    // The raw data is the content of "data" without code and msg, and a configuration sent as text
    // remains text. compact() is applied to both sides so that layout does not matter.
    EXPECT_EQ(compact(got.rawData), compact(R"({"device_app_list":[{"dapp_id":"o","control_config":{"asAdmin":true}},)"
                                            R"({"dapp_id":"t","control_config":"{\"asAdmin\":true}"},)"
                                            R"({"dapp_id":"b","control_config":"not json"},)"
                                            R"({"dapp_id":"z","app_type":null}]})"));
    // Launch data without its parameters object: code -1 and an empty message.
    answer(200, R"({"code":0,"msg":"ok","data":{"other":1}})");
    expectOutcome(run(op([](auto cb) { roomsDevice()->prepareLaunchCloudPcApp(cb); },
                         [](const QueryCloudPcRootLaunchAppInfoResponse &r) { return r.dappId; })),
                  Outcome{200, -1, "", ""});
}

// The rows also show the reading order: fields that survive in a sparse reply are those taken
// before the missing one.
TEST_F(VrelAppsRoomsReplies, RoomsAndSharing) {
    // The list mixes a string and a number, since its entries are expected as text: "s1,2,".
    const std::string room = R"({"token":"t","report_token":"rt","report_url":"ru","signaling_list":["s1",2]})";
    expectReplies({"createRoom", op([](auto cb) { roomsDevice()->createRoom(1, cb); }, roomFields), OnMalformed::Reset,
                   true, false, room, "t|s1,2,|0|0|rt|0|ru||1|0", "||0|0||0|||1|0", R"({"token":"t"})",
                   "t||0|0||0|||1|0", ""});
    // Without signaling_list the token, report token and report URL are still delivered.
    expectReplies({"joinRoomByDevice", op([](auto cb) { roomsDevice()->joinRoomByDevice("d", false, cb); }, roomFields),
                   OnMalformed::Reset, true, true, room, "t|s1,2,|0|0|rt|0|ru||1|0", "||0|0||0|||1|0",
                   R"({"token":"t","report_token":"rt","report_url":"ru"})", "t||0|0|rt|0|ru||1|0", ""});
    // A shared join yields platform 0 once data has been read, against 1 when nothing was read.
    // shareId is appended because roomFields knows the common room fields only, and it survives a
    // missing signaling_list.
    expectReplies({"connectOtherDevice",
                   op([](auto cb) { roomsDevice()->connectOtherDevice("c", "k", cb); },
                      [](const ConnectOtherDeviceResponse &r) { return roomFields(r) + "|" + r.shareId; }),
                   OnMalformed::Reset, true, true, R"({"share_id":"sh","signaling_list":[]})", "||0|0||0|||0|0|sh",
                   "||0|0||0|||1|0|", R"({"share_id":"sh"})", "||0|0||0|||0|0|sh", ""});
    expectReplies({"clearRoomByDevice", op([](auto cb) { roomsDevice()->clearRoomByDevice("d", cb); }, none),
                   OnMalformed::Fresh, true, true, "", "", "", "", "", ""});
    auto share = [](const DeviceShareInfoResponse &r) { return r.connectId + "/" + r.connectCode; };
    // The numeric code 123 arrives as the text "123"; without a code the id is still filled in,
    // giving "i/".
    expectReplies({"queryDeviceShareInfo", op([](auto cb) { roomsDevice()->queryDeviceShareInfo(cb); }, share),
                   OnMalformed::Reset, true, true, R"({"connect_id":"i","connect_code":123})", "i/123", "/",
                   R"({"connect_id":"i"})", "i/", ""});
    expectReplies({"cancelShareDevice", op([](auto cb) { roomsDevice()->cancelShareDevice(cb); }, none),
                   OnMalformed::AsStood, true, true, "", "", "", "", "", ""});
    // With can_remote_control absent, control_mode is not delivered either, although the reply
    // holds "m": the result is "0/".
    expectReplies({"queryRemoteControlMode",
                   op([](auto cb) { roomsDevice()->queryRemoteControlMode("c", cb); },
                      [](const RemoteControlModeResponse &r) {
                          return std::to_string(r.canRemoteControl) + "/" + r.controlMode;
                      }),
                   OnMalformed::AsStood, true, true, R"({"can_remote_control":true,"control_mode":"m"})", "1/m", "0/",
                   R"({"control_mode":"m"})", "0/", ""});
    expectReplies({"cancelRemoteAssist", op([](auto cb) { roomsDevice()->cancelRemoteAssist("c", cb); }, none),
                   OnMalformed::Reset, true, false, "", "", "", "", "", ""});
    expectReplies({"notifyUserDeviceUploadLog",
                   op([](auto cb) { roomsDevice()->notifyUserDeviceUploadLog("c", cb); }, none), OnMalformed::Fresh,
                   true, true, "", "", "", "", "", ""});
}

// Follows the connection settings of a room through three operations, since each picks a different
// set of fields from similar data.
TEST_F(VrelAppsRoomsReplies, RoomDataForTheSession) {
    RoomResponse got;
    // The connect timeout is sent as text and the retry delay as a number, to show that both forms
    // end as numbers.
    answer(200, R"({"code":0,"msg":"ok","data":{"token":"room-tok","signaling_list":["wss://a",7],)"
                R"("ws_connect_timeout_ms":"3000","streamer_retry_delta_ms":500,"report_token":"rep-tok",)"
                R"("report_url":"https://r","report_server_address":"r:1","international_connect":true,)"
                R"("publisher_platform":9,"max_reconnect_delta":4}})");
    auto join = op([](auto cb) { roomsDevice()->joinRoomByDevice("d", true, cb); }, roomFields);
    // Two values sent do not appear in the result: max_reconnect_delta is 4 in the reply and 0
    // here, and publisher_platform is 9 in the reply and 1 here.
    expectOutcome(run(join), Outcome{200, 0, "ok", "room-tok|wss://a,7,|3000|0|rep-tok|500|https://r|r:1|1|1"});
    // A shared join without "publisher_platform" reads it as 0; a create never reads the international flag.
    answer(200, R"({"code":0,"msg":"ok","data":{"signaling_list":[],"international_connect":true}})");
    auto shared = op([](auto cb) { roomsDevice()->connectOtherDevice("c", "k", cb); },
                     [](const ConnectOtherDeviceResponse &r) { return roomFields(r); });
    expectOutcome(run(shared), Outcome{200, 0, "ok", "||0|0||0|||0|1"});
    // Starts after the two joins, so the check at the end concerns the create reply alone.
    LogCapture log;
    answer(200, R"({"code":0,"msg":"ok","data":{"token":"t","report_token":"r","report_url":"u",)"
                R"("signaling_list":[],"max_reconnect_delta":null,"international_connect":true}})");
    // The null max_reconnect_delta reads as 0 without failing the reply, and the final 0 stands
    // although the reply sets international_connect to true.
    expectOutcome(run(op([](auto cb) { roomsDevice()->createRoom(1, cb); }, roomFields)),
                  Outcome{200, 0, "ok", "t||0|0|r|0|u||1|0"});
    EXPECT_EQ(log.count("unexpected json data"), 0) << log.text();
}

// Two operations that do not unpack the usual envelope: one hands the whole body over as the
// message, the other passes the HTTP response through.
TEST_F(VrelAppsRoomsReplies, RawAndPassedOnReplies) {
    answer(200, R"({"code":5,"msg":"no"})");
    // The body's own code 5 is not forwarded: the caller gets -1, with the complete body text as
    // the message.
    expectOutcome(run(op([](auto cb) { roomsDevice()->uploadShareSign(true, "c", "s", "", "m", false, cb); }, none)),
                  Outcome{200, -1, R"({"code":5,"msg":"no"})", ""});
    // Not JSON, and with a control byte in it, so any parsing or cleaning on the way would show.
    // The space after \x01 ends the escape; a letter such as "a" there would be read as another
    // hex digit.
    answer(418, "anything \x01 at all");
    std::promise<VrelHttpResponse> got;
    // This callback receives a VrelHttpResponse instead of a typed response, so a promise carries
    // the result back to the test.
    roomsDevice()->queryAppWhiteList([&got](VrelHttpResponse r) { got.set_value(r); });
    auto future = got.get_future();
    // Bounds the wait, so a reply that does not come fails the test here; get() on its own would
    // block.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    VrelHttpResponse r = future.get();
    EXPECT_EQ(r.code, 418);
    EXPECT_EQ(r.content, "anything \x01 at all");
    drain();
}

// Checks that the expiry code goes to the entry's hook instead of the operation's callback, and
// that tokens and codes in replies stay out of the log.
TEST_F(VrelAppsRoomsReplies, TokenExpiryLineAndMaskedSecrets) {
    LogCapture log;
    // Atomic, so that the count is sound even if the hook runs on a different thread from the
    // test.
    std::atomic<int> expired{0};
    entry()->setTokenExpiredCallback([&expired] { ++expired; });
    answer(200, R"({"code":1120,"msg":"expired"})");
    // No result is expected from run(), because code 1120 must not reach the operation's callback.
    EXPECT_FALSE(run(op([](auto cb) { roomsDevice()->queryRemoteControlMode("c", cb); }, none), false));
    EXPECT_EQ(expired.load(), 1);
    EXPECT_EQ(log.count("token expired"), 1);
    // Has to be cleared before the test ends: the hook refers to the local counter, while the
    // entry is shared beyond this function.
    entry()->setTokenExpiredCallback(nullptr);

    // One answer serves the five calls below, so it holds the secret fields of rooms and shares
    // together. All three values begin with "secret-", which lets a single search cover them.
    answer(200, R"({"code":0,"msg":"ok","data":{"token":"secret-room","report_token":"secret-report",)"
                R"("report_url":"u","signaling_list":[],"connect_id":"i","connect_code":"secret-code"}})");
    run(op([](auto cb) { roomsDevice()->joinRoomByDevice("d", false, cb); }, roomFields));
    run(op([](auto cb) { roomsDevice()->createRoom(1, cb); }, roomFields));
    run(op([](auto cb) { roomsDevice()->refetchRoomToken("t", cb); }, roomFields));
    run(op([](auto cb) { roomsDevice()->shareDevice(cb); }, none));
    run(op([](auto cb) { roomsDevice()->queryDeviceShareInfo(cb); }, none));
    // The whole capture is searched, so a leak from any of the five replies fails the test and the
    // log is printed.
    EXPECT_EQ(log.text().find("secret-"), std::string::npos) << log.text();
}

} // namespace
