/*
 * Checks the cloud computer calls in both directions: the HTTP request each sends, and the
 * response struct its callback receives for a canned reply. A reply set with answer() stays in
 * force for later calls until another replaces it, while sent requests and timeouts pile up until
 * they are taken, so the order of these steps matters. Small lambdas and helpers flatten a
 * response into one string, so a single comparison covers many fields and shows at once which
 * values were kept, defaulted or dropped. The wall clock is pinned for each test, which makes
 * local timestamps comparable and tells a stamped struct (1700000000) from an untouched one (0).
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "biz_common/vrel-business/src/jsonutil.h"
#include "biz_common/vrel-business/src/vrelclouddevice.h"
#include "support/log_capture.h"
#include "vrel_api_fixture.h"

namespace {

using namespace vreltest;
using quillon::test::LogCapture;

// Throws a Poco exception when the text is not JSON or its top level is not an object, because
// extract demands the exact held type. Table entries that expect a failure must therefore be valid
// JSON objects; a typo would raise the same kind of exception and pass for the wrong reason.
Poco::JSON::Object::Ptr object(const std::string &json) {
    return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
}

// The two flags are joined without a separator, so they read as one pair of digits. A default
// entry gives "//0/10//0/0": empty id and alias, platform 0, controllable 1 with supportWol 0,
// empty status, 0 minutes, 0 participants.
std::string entryFields(const CloudDeviceInfo &d) {
    return d.deviceId + "/" + d.alias + "/" + std::to_string(d.platform) + "/" + std::to_string(d.controllable) +
           std::to_string(d.supportWol) + "/" + d.cpcPlatformDeviceInfo.cpcStatus + "/" +
           std::to_string(d.cpcPlatformDeviceInfo.estimatedQueuingMinutes) + "/" +
           std::to_string(d.participants.size());
}

// Separators follow each element instead of standing between them, so an empty list leaves no
// trace and a trailing mark is expected. One group "g" with tags t and 1 and one type gives
// "g[t,1,2:n(a 8 ;b c ;)]", where each inner parameter list ends in ";".
std::string goodsFields(const QueryCloudPcGoodsResponse &r) {
    std::string out;
    for (const CloudPcTypeGroup &g : r.pcTypeGroups) {
        out += g.name + "[";
        for (const std::string &t : g.tags) {
            out += t + ",";
        }
        for (const CloudPcType &t : g.pcTypeList) {
            out += std::to_string(t.pcType) + ":" + t.pcTypeName + "(";
            for (const auto &inner : t.specificationParams) {
                for (const std::string &s : inner) {
                    out += s + " ";
                }
                out += ";";
            }
            out += ")";
        }
        out += "]";
    }
    return out;
}

// Pins the clock that the parsers use for localTimestamp. setWallClock is static, so the override
// belongs to the process and not to the fixture object; it has to be cleared in TearDown or it
// would outlast the test that set it.
class CloudDeviceTest : public VrelReplyTableTest {
protected:
    void SetUp() override {
        VrelReplyTableTest::SetUp();
        JsonUtil::setWallClock([] { return int64_t(1700000000); });
    }
    void TearDown() override {
        JsonUtil::setWallClock(nullptr);
        VrelReplyTableTest::TearDown();
    }
};

// One row of the request table: a call to make and the request it has to produce. The callable is
// stored, not run, so that the loop can clear old records right before making it.
struct CloudShape {
    const char *name;
    std::function<void()> call;
    std::string method;
    std::string target;
    std::string body; // exact; "-" for none
    bool contentType;
    // In microseconds, so 2000000 is 2 seconds and 150000000 is 150 seconds. A row with 0 still
    // expects one recorded timeout, whose value is 0.
    int64_t timeoutMicros;
};

// Sends one request per row and compares it exactly, including body whitespace and key order.
// Replies are ignored here; their handling is covered by the later tests.
TEST_F(CloudDeviceTest, RequestShapes) {
    // Has to come before the loop, since each row expects the header "Bearer at" built from this
    // token.
    entry()->getLogin()->setAccessToken("at");
    entry()->getLogin()->setUserId("u");
    // Generic, so the one lambda fits the callbacks of calls with different response types.
    auto ignore = [](auto &&) {};
    TurnOnCloudPcParam boot{"pc/1", 2, true, false, "", ""};
    // The last two flags leave out delay and repeat, in that order. With both false the body holds
    // delay 300 and repeat true, with both true it is an empty object, and with false and true
    // only the delay remains. The 9 is the caller's tag, which never shows up in an expected body.
    ScheduleShutdownRequest both{"abc", 9, 300, true, false, false};
    ScheduleShutdownRequest omitted{"abc", 9, 300, true, true, true};
    ScheduleShutdownRequest delayOnly{"abc", 9, 300, true, false, true};
    // Only the mode goes into the update body. The id goes into the path, and the trailing flag is
    // not sent at all.
    PersistenceConfig persistence{"abc", "keep", true};
    const int64_t s2 = 2000000, s150 = 150000000;
    // Ids and query values must be percent-encoded whole, so that they stay a single path segment
    // or value: "dev/../x" becomes "dev%2F..%2Fx" and cannot climb the path, and "3&x=1" becomes
    // "3%26x%3D1" and cannot add a second parameter. Empty optional text is left out: no name
    // gives a body with pc_type alone, and no token gives no body and no Content-Type. That
    // differs from a schedule start with both members omitted, which still sends an empty object
    // with a Content-Type.
    const std::vector<CloudShape> shapes = {
        {"info", [&] { cloud()->queryCloudDeviceInfo("a b", ignore); }, "GET", "/api/v1/device/cloud_pc/a%20b", "-",
         false, s2},
        {"list", [&] { cloud()->queryCloudPcDeviceList(ignore); }, "GET", "/api/v1/device/cloud_pc/list", "-", false,
         0},
        {"cost", [&] { cloud()->queryCloudDeviceCostInfo("a", ignore); }, "GET", "/api/v1/device/cloud_pc/a/cost_info",
         "-", false, 0},
        {"goods", [&] { cloud()->queryCloudPcGoods(ignore); }, "GET", "/api/v1/cloud_pc/goods/pc", "-", false, 0},
        {"boot check", [&] { cloud()->bootCheck("3&x=1", ignore); }, "GET",
         "/api/v1/cloud_pc/boot_check?pc_type=3%26x%3D1", "-", false, 0},
        {"create without name", [&] { cloud()->createCloudPc("", 3, ignore); }, "POST", "/api/v1/cloud_pc/create",
         "{\n  \"pc_type\": 3\n}", true, 0},
        {"create", [&] { cloud()->createCloudPc("Office", 3, ignore); }, "POST", "/api/v1/cloud_pc/create",
         "{\n  \"name\": \"Office\",\n  \"pc_type\": 3\n}", true, 0},
        {"turn on", [&] { cloud()->turnOnCloudPc(boot, ignore); }, "POST", "/api/v1/cloud_pc/boot/pc%2F1",
         "{\n  \"enable_boot_when_balance_insufficient\": true,\n  \"force_boot_without_disk\": false,\n"
         "  \"prepare_launch_app_params\": {\n    \"cpc_app_id\": \"\",\n    \"dapp_id\": \"\"\n  },\n"
         "  \"strategy\": 2\n}",
         true, 0},
        {"queue ticket", [&] { cloud()->queryCloudDeviceQueueUpInfo("q1", "", ignore); }, "POST",
         "/api/v1/cloud_pc/queue/q1/ticket", "-", false, s150},
        {"queue ticket with token", [&] { cloud()->queryCloudDeviceQueueUpInfo("q1", "tk", ignore); }, "POST",
         "/api/v1/cloud_pc/queue/q1/ticket", "{\n  \"token\": \"tk\"\n}", true, s150},
        {"queue ticket, id with an encoded path", [&] { cloud()->queryCloudDeviceQueueUpInfo("dev/../x", "", ignore); },
         "POST", "/api/v1/cloud_pc/queue/dev%2F..%2Fx/ticket", "-", false, s150},
        {"queue confirmation", [&] { cloud()->queueUpConfirmCloudDevice("q 1", ignore); }, "POST",
         "/api/v1/cloud_pc/queue/q%201/confirmation", "-", false, 0},
        {"leave queue", [&] { cloud()->cancelQueueUpCloudDevice("q/1", ignore); }, "DELETE",
         "/api/v1/cloud_pc/queue/q%2F1/ticket", "-", false, 0},
        {"boot info", [&] { cloud()->queryCloudDeviceBootInfo("b1", ignore); }, "POST", "/api/v1/cloud_pc/boot_info/b1",
         "-", false, s150},
        {"boot info, id with an encoded path", [&] { cloud()->queryCloudDeviceBootInfo("dev/../x", ignore); }, "POST",
         "/api/v1/cloud_pc/boot_info/dev%2F..%2Fx", "-", false, s150},
        {"boot failures", [&] { cloud()->cancelCloudDeviceBootFailedInfo("b1", ignore); }, "DELETE",
         "/api/v1/cloud_pc/boot_failures/b1", "-", false, 0},
        {"turn off", [&] { cloud()->turnOffCloudPc("b1", ignore); }, "POST", "/api/v1/cloud_pc/offline/b1", "-", false,
         0},
        {"delete", [&] { cloud()->deleteCloudPc("b1", ignore); }, "DELETE", "/api/v1/cloud_pc/delete/b1", "-", false,
         0},
        {"persistence query", [&] { cloud()->queryCloudDevicePersistenceConfig(persistence, ignore); }, "GET",
         "/api/v1/cloud_pc/sessions/abc/persistence", "-", false, s2},
        {"persistence update", [&] { cloud()->updateCloudDevicePersistenceConfig(persistence, ignore); }, "PUT",
         "/api/v1/cloud_pc/sessions/abc/persistence", "{\n  \"mode\": \"keep\"\n}", true, s2},
        {"persistence cancel", [&] { cloud()->cancelCloudDevicePersistenceConfig(persistence, ignore); }, "DELETE",
         "/api/v1/cloud_pc/sessions/abc/persistence", "-", false, s2},
        {"schedule query", [&] { cloud()->queryCloudDeviceScheduleShutdownConfig(both, ignore); }, "GET",
         "/api/v1/cloud_pc/sessions/abc/schedule", "-", false, s2},
        {"schedule start", [&] { cloud()->startCloudDeviceScheduleShutdownConfig(both, ignore); }, "POST",
         "/api/v1/cloud_pc/sessions/abc/schedule", "{\n  \"delay\": 300,\n  \"repeat\": true\n}", true, s2},
        {"schedule start, both omitted", [&] { cloud()->startCloudDeviceScheduleShutdownConfig(omitted, ignore); },
         "POST", "/api/v1/cloud_pc/sessions/abc/schedule", "{\n}", true, s2},
        {"schedule update, delay only", [&] { cloud()->updateCloudDeviceScheduleShutdownConfig(delayOnly, ignore); },
         "PUT", "/api/v1/cloud_pc/sessions/abc/schedule", "{\n  \"delay\": 300\n}", true, s2},
        {"schedule cancel", [&] { cloud()->cancelCloudDeviceScheduleShutdownConfig(both, ignore); }, "DELETE",
         "/api/v1/cloud_pc/sessions/abc/schedule", "-", false, s2},
        {"streaming configuration", [&] { cloud()->getStreamingConfiguration("abc", ignore); }, "GET",
         "/api/v1/cloud_pc/streaming_configure/abc", "-", false, s2},
    };
    for (const CloudShape &s : shapes) {
        SCOPED_TRACE(s.name);
        // Discards timeouts recorded earlier, so that the comparison at the end of the loop body
        // sees just the one from this call.
        takeTimeouts();
        s.call();
        SeenRequest seen = only();
        EXPECT_EQ(seen.method, s.method);
        EXPECT_EQ(seen.target, s.target);
        // "-" is turned into an empty string for the comparison. The Content-Type check that
        // follows separates calls meant to carry JSON from those without a body.
        EXPECT_EQ(seen.body, s.body == "-" ? "" : s.body);
        EXPECT_EQ(seen.has("Content-Type"), s.contentType);
        EXPECT_EQ(seen.header("Authorization"), "Bearer at");
        EXPECT_EQ(seen.header("X-Param-device-id"), "device-1");
        EXPECT_TRUE(seen.defaultKey);
        EXPECT_EQ(takeTimeouts(), std::vector<int64_t>{s.timeoutMicros});
    }
    // The feature table is asked for without device or user headers.
    cloud()->queryCloudPcFeatures(ignore);
    SeenRequest features = only();
    EXPECT_EQ(features.target, "/api/v1/cloud_pc/features");
    // The access token is still set at this point, so a missing header shows that this call leaves
    // it out on purpose and not for lack of a login.
    EXPECT_FALSE(features.has("Authorization"));
    EXPECT_FALSE(features.has("X-Param-device-id"));
}

// Gives each operation a good reply, an empty one and, where there is something to break, a
// misshapen one, with the flattened response expected for each. The differences worth keeping are
// in how much of a response survives when one member cannot be read.
TEST_F(CloudDeviceTest, ReplyTables) {
    // Smallest entry that parses: participants_info has to be there, even if empty. The misshapen
    // reply of the first table drops it, and the device then stays wholly at its defaults, without
    // even the id "c1".
    const std::string entry = R"({"device_id":"c1","participants_info":[]})";
    expectReplies({"queryCloudDeviceInfo",
                   op([](auto cb) { cloud()->queryCloudDeviceInfo("c", cb); },
                      [](const QueryCloudDeviceInfoResponse &r) { return entryFields(r.device); }),
                   OnMalformed::AsStood, true, false, R"({"device":)" + entry + "}", "c1//0/10//0/0", "//0/10//0/0",
                   R"({"device":{"device_id":"c1"}})", "//0/10//0/0", ""});
    // The list is all or nothing: the good entry followed by the number 3 yields 0 devices, not 1.
    expectReplies({"queryCloudPcDeviceList",
                   op([](auto cb) { cloud()->queryCloudPcDeviceList(cb); },
                      [](const QueryCloudPcDeviceListResponse &r) { return std::to_string(r.devices.size()); }),
                   OnMalformed::AsStood, true, false, R"({"devices":[)" + entry + "," + entry + "]}", "2", "0",
                   R"({"devices":[)" + entry + ",3]}", "0", ""});
    // The last field is stamped from the local clock and not from the reply. It reads 1700000000
    // after a successful parse and 0 when the cost block is missing or is text, so it also shows
    // whether parsing got through.
    auto cost = [](const QueryCloudDeviceCostInfoResponse &r) {
        return std::to_string(r.costInfo.pricePerHour) + "/" + std::to_string(r.costInfo.usedPrice) + "/" +
               std::to_string(r.costInfo.nowTimestamp) + "/" + std::to_string(r.costInfo.costStartTime) + "/" +
               std::to_string(r.costInfo.localTimestamp);
    };
    expectReplies({"queryCloudDeviceCostInfo", op([](auto cb) { cloud()->queryCloudDeviceCostInfo("c", cb); }, cost),
                   OnMalformed::AsStood, true, false,
                   R"({"cpc_device_cost_info":{"price_per_hour":"12","used_price":3}})", "12/3/0/0/1700000000",
                   "0/0/0/0/0", R"({"cpc_device_cost_info":"cheap"})", "0/0/0/0/0", ""});
    // Unlike the device list, groups read before a failure are kept: g1 survives although the null
    // tags of g2 end the parse. Numbers among the tags and parameters are turned into text, as in
    // "t,1," and "a 8 ".
    expectReplies({"queryCloudPcGoods", op([](auto cb) { cloud()->queryCloudPcGoods(cb); }, goodsFields),
                   OnMalformed::AsStood, true, false,
                   R"({"pc_type_groups":[{"name":"g","tags":["t",1],"pc_type_list":[{"pc_type":"2","pc_type_name":"n",)"
                   R"("specification_params":[["a",8],["b","c"]]}]}]})",
                   "g[t,1,2:n(a 8 ;b c ;)]", "", R"({"pc_type_groups":[{"name":"g1"},{"name":"g2","tags":null}]})",
                   "g1[]", ""});
    // A numeric id is accepted and turned into the text "5".
    expectReplies({"createCloudPc",
                   op([](auto cb) { cloud()->createCloudPc("", 1, cb); },
                      [](const CreateCloudPcResponse &r) { return r.deviceId; }),
                   OnMalformed::AsStood, true, false, R"({"device_id":5})", "5", "", "", "", ""});
    // The alert text is expected to stay empty although the reply holds "low", because it is only
    // taken over together with code 4035. BalanceAlertOnlyWith4035 is the counterpart that sees it
    // filled.
    expectReplies({"turnOnCloudPc",
                   op([](auto cb) { cloud()->turnOnCloudPc(TurnOnCloudPcParam{}, cb); },
                      [](const TurnOnCloudPcResponse &r) { return r.balanceAlertText; }),
                   OnMalformed::AsStood, true, false, R"({"balance_alert_text":"low"})", "", "", "", "", ""});
    // Numeric text is converted, so "3" gives position 3. Text that is no number leaves position
    // at 0 while the wait time 60 and the token keep their values, so a partly filled response is
    // possible.
    expectReplies({"queryCloudDeviceQueueUpInfo",
                   op([](auto cb) { cloud()->queryCloudDeviceQueueUpInfo("q", "", cb); },
                      [](const QueryCloudDeviceQueueUpInfoResponse &r) {
                          return std::to_string(r.position) + "/" + std::to_string(r.estimateWaitTime) + "/" + r.token +
                                 "/" + std::to_string(r.confirmationTimeout);
                      }),
                   OnMalformed::AsStood, true, false, R"({"position":"3","estimate_wait_time":60,"token":"t"})",
                   "3/60/t/0", "0/0//0", R"({"estimate_wait_time":60,"token":"t","position":"x"})", "0/60/t/0", ""});
    expectReplies({"deleteCloudPc", op([](auto cb) { cloud()->deleteCloudPc("d", cb); }, none), OnMalformed::AsStood,
                   true, false, "", "", "", "", "", ""});
    expectReplies({"queryCloudDeviceBootInfo", op([](auto cb) { cloud()->queryCloudDeviceBootInfo("d", cb); }, none),
                   OnMalformed::AsStood, true, false, "", "", "", "", "", ""});
    // The one table here that uses Reset instead of AsStood for a malformed reply.
    // BootCheckLogsItsStatusOnEveryPath shows the effect on a 502 page: code -1 with a message
    // that is not empty.
    expectReplies({"bootCheck", op([](auto cb) { cloud()->bootCheck("1", cb); }, none), OnMalformed::Reset, true, false,
                   "", "", "", "", "", ""});
}

// Calls the entry parser directly, without HTTP, to pin which members are required, which are
// optional and which are ignored.
TEST_F(CloudDeviceTest, CloudEntries) {
    struct Case {
        const char *name;
        std::string entry;
        std::string want; // entryFields, or "fails"
    };
    // The first case sends controllable false and support_wol true yet expects "10", the defaults,
    // so neither flag is taken from the reply. Queue time arrives in seconds and is cut to whole
    // minutes: 125 gives 2, and -60 is held at 0 instead of becoming -1. A missing cloud block is
    // fine, but one that is present and null makes the entry fail.
    const std::vector<Case> cases = {
        {"no device id, flags not read",
         R"({"alias":"a","platform":"2","controllable":false,"support_wol":true,"participants_info":[{"device_id":1}]})",
         "/a/2/10//0/1"},
        {"cloud block",
         R"({"device_id":"c","participants_info":[],"cpc_platform_device_info":)"
         R"({"cpc_status":"on","estimated_queuing_duration":125}})",
         "c//0/10/on/2/0"},
        {"negative queue estimate",
         R"({"device_id":"c","participants_info":[],"cpc_platform_device_info":{"estimated_queuing_duration":-60}})",
         "c//0/10//0/0"},
        {"null cloud block", R"({"device_id":"c","participants_info":[],"cpc_platform_device_info":null})", "fails"},
        {"no participants", R"({"device_id":"c"})", "fails"},
        {"participant not an object", R"({"device_id":"c","participants_info":[1]})", "fails"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Covers both directions: if a case marked "fails" parses after all, its field string
            // is compared with "fails" and the test reports it.
            EXPECT_EQ(entryFields(VrelCloudDevice::parseCloudDeviceInfo(object(c.entry))), c.want);
        } catch (const Poco::Exception &e) {
            // An unexpected exception lands here too and is reported with its text, because
            // "fails" then differs from the wanted fields.
            EXPECT_EQ("fails", c.want) << e.displayText();
        }
    }
    // Started after the loop, since the -60 case above would otherwise be able to satisfy the log
    // check by itself. The log is expected to show the raw -60, before it is held at 0.
    LogCapture log;
    JsonUtil::JsonParser::parseCloudDevicePlatformDeviceInfo(
        object(R"({"cpc_platform_device_info":{"estimated_queuing_duration":-60}})"));
    EXPECT_TRUE(log.has("info", "[cpc] estimated_queuing_duration: -60")) << log.text();
    // A list without "devices" is empty and quiet.
    log.clear();
    answer(200, R"({"code":0,"msg":"ok","data":{}})");
    expectOutcome(run(op([](auto cb) { cloud()->queryCloudPcDeviceList(cb); },
                         [](const QueryCloudPcDeviceListResponse &r) { return std::to_string(r.devices.size()); })),
                  Outcome{200, 0, "ok", "0"});
    // A missing list is a normal answer and must not be logged as malformed data.
    EXPECT_EQ(log.count("unexpected json data"), 0);
}

// The text travels with a code that is not 0, so the data block has to be read for this code even
// though the call did not plainly succeed.
TEST_F(CloudDeviceTest, BalanceAlertOnlyWith4035) {
    auto boot = op([](auto cb) { cloud()->turnOnCloudPc(TurnOnCloudPcParam{}, cb); },
                   [](const TurnOnCloudPcResponse &r) { return r.balanceAlertText; });
    answer(200, R"({"code":4035,"msg":"low","data":{"balance_alert_text":"top up"}})");
    expectOutcome(run(boot), Outcome{200, 4035, "low", "top up"});
}

// These two calls run their callback before they return, on the calling thread. Callers may
// therefore capture locals by reference and read them right after the call, which the test itself
// relies on.
TEST_F(CloudDeviceTest, QueueAndBootInformationBlockTheCaller) {
    // The delay gives the check its force: if the call returned without waiting, done would still
    // be false 300 ms before the reply arrives.
    answer(200, R"({"code":0,"msg":"ok","data":{"position":1}})", std::chrono::milliseconds(300));
    const auto caller = std::this_thread::get_id();
    bool done = false;
    std::thread::id ranOn;
    cloud()->queryCloudDeviceQueueUpInfo("q", "", [&](const QueryCloudDeviceQueueUpInfoResponse &r) {
        done = r.position == 1;
        ranOn = std::this_thread::get_id();
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(ranOn, caller);
    // Reset so that the result of the first call cannot stand in for the second.
    done = false;
    cloud()->queryCloudDeviceBootInfo("q", [&](const QueryCloudDeviceBootInfoResponse &r) { done = r.code == 0; });
    EXPECT_TRUE(done);
    // Two calls, two requests: neither was repeated while it waited for the slow reply.
    EXPECT_EQ(drain().size(), 2u);
    // Nothing listening: answered at once, on this thread, without another address.
    refuseConnections();
    // Counted instead of flagged, so that a second callback after the failed connection would be
    // noticed. The failure is reported through the callback, with status -1, and not by leaving
    // the caller without an answer.
    int calls = 0;
    cloud()->queryCloudDeviceBootInfo("q", [&](const QueryCloudDeviceBootInfoResponse &r) {
        ++calls;
        EXPECT_EQ(r.httpStatusCode, -1);
    });
    EXPECT_EQ(calls, 1);
    // The goods call back later on a pool thread.
    answer(200, R"({"code":0,"msg":"ok"})");
}

// Contrast to the blocking calls above: the callback arrives on another thread, so its result has
// to be handed over through a promise instead of a plain variable.
TEST_F(CloudDeviceTest, GoodsCallBackOnAPoolThread) {
    std::promise<std::thread::id> ranOn;
    answer(200, R"({"code":0,"msg":"ok"})", std::chrono::milliseconds(100));
    cloud()->queryCloudPcGoods([&](const QueryCloudPcGoodsResponse &) { ranOn.set_value(std::this_thread::get_id()); });
    // May be fetched after the call was started, because the promise holds its shared state from
    // construction; a value set earlier is not lost.
    auto future = ranOn.get_future();
    // Has to be a fatal check: if the callback never came, the get() below would block forever.
    // The 20 seconds are only an upper bound, as the wait ends once the value is set.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST_F(CloudDeviceTest, BootCheckLogsItsStatusOnEveryPath) {
    LogCapture log;
    answer(502, "<html>bad gateway</html>");
    auto got = run(op([](auto cb) { cloud()->bootCheck("1", cb); }, none));
    // Stops the test when no response came back, since the following lines dereference it.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, -1);
    EXPECT_FALSE(got->msg.empty());
    // The log carries the HTTP status 502, while the response's own code is -1 because the page is
    // not JSON.
    EXPECT_TRUE(log.has("info", "bootCheck response code: 502")) << log.text();
}

// Pins which parts of a session response come from the request and which from the reply. This
// differs between query, update and cancel, so the three cannot share one way of filling their
// response.
TEST_F(CloudDeviceTest, SessionSettings) {
    PersistenceConfig persistence{"abc", "keep", true};
    auto query = op([persistence](auto cb) { cloud()->queryCloudDevicePersistenceConfig(persistence, cb); },
                    [](const QueryCloudDevicePersistenceConfigResponse &r) {
                        return r.config.deviceId + "/" + r.config.mode + "/" + std::to_string(r.config.callerFlag);
                    });
    answer(200, R"({"code":0,"msg":"ok","data":{}})");
    // With an empty data object even the device id stays empty. One member is enough to change
    // that, as the next reply shows: a null mode gives "abc" with an empty mode. The flag reads 0
    // in both although the request had it set.
    expectOutcome(run(query), Outcome{200, 0, "ok", "//0"});
    answer(200, R"({"code":0,"msg":"ok","data":{"mode":null}})");
    expectOutcome(run(query), Outcome{200, 0, "ok", "abc//0"});
    answer(200, R"({"code":500,"msg":"no"})");
    // The update hands back the request's own config, flag included, even when the server refuses
    // with code 500. A caller can thus tell which setting was turned down.
    expectOutcome(run(op([persistence](auto cb) { cloud()->updateCloudDevicePersistenceConfig(persistence, cb); },
                         [](const UpdateCloudDevicePersistenceConfigResponse &r) {
                             return r.config.deviceId + "/" + r.config.mode + "/" + std::to_string(r.config.callerFlag);
                         })),
                  Outcome{200, 500, "no", "abc/keep/1"});
    // Only the update carries the caller's tag back; a query without data still names the request's device.
    ScheduleShutdownRequest request{"abc", 9, 0, false, false, false};
    auto schedule = op([request](auto cb) { cloud()->queryCloudDeviceScheduleShutdownConfig(request, cb); },
                       [](const QueryScheduleShutdownConfigResponse &r) {
                           return r.deviceId + "/" + std::to_string(r.callerTag) + "/" +
                                  std::to_string(r.config.delay) + "/" + std::to_string(r.config.localTimestamp);
                       });
    answer(200, R"({"code":0,"msg":"ok"})");
    // Without data the id comes from the request, but the local timestamp stays 0 because no
    // config was parsed. The next reply, with delay "30", gives 30 and the stamp 1700000000.
    expectOutcome(run(schedule), Outcome{200, 0, "ok", "abc/0/0/0"});
    answer(200, R"({"code":0,"msg":"ok","data":{"delay":"30"}})");
    expectOutcome(run(schedule), Outcome{200, 0, "ok", "abc/0/30/1700000000"});
    answer(200, R"({"code":0,"msg":"ok","data":{"delay":-5}})");
    // A negative delay makes the parser throw. The callback still sees code 0 and "ok", but the
    // device id is empty and the config is all zeros, so the empty id is what sets this apart from
    // a reply without data.
    expectOutcome(run(schedule), Outcome{200, 0, "ok", "/0/0/0"});
    answer(200, R"({"code":0,"msg":"ok","data":{"delay":5}})");
    // Here the tag 9 comes back, which the query above reported as 0. The delay 5 in the reply
    // does not reach the response, which shows 0.
    expectOutcome(run(op([request](auto cb) { cloud()->updateCloudDeviceScheduleShutdownConfig(request, cb); },
                         [](const UpdateScheduleShutdownConfigResponse &r) {
                             return r.deviceId + "/" + std::to_string(r.callerTag) + "/" + std::to_string(r.delay);
                         })),
                  Outcome{200, 0, "ok", "abc/9/0"});
    // Still answered by the reply set for the update. The id is echoed, but the tag is not.
    expectOutcome(run(op([request](auto cb) { cloud()->cancelCloudDeviceScheduleShutdownConfig(request, cb); },
                         [](const CancelScheduleShutdownConfigResponse &r) {
                             return r.deviceId + "/" + std::to_string(r.callerTag);
                         })),
                  Outcome{200, 0, "ok", "abc/0"});
}

// Calls the parser that the schedule query depends on, and separates a null object, which gives an
// untouched config, from an object with null or missing members, which gives zeros but is stamped
// with the local time.
TEST_F(CloudDeviceTest, ScheduleParser) {
    struct Case {
        const char *name;
        std::string json; // "null" for a null object
        std::string want; // delay/repeat/next/ts/local, or "throws"
    };
    // Numeric text and numbers are both accepted for the delay, and 1 counts as true for repeat. A
    // negative delay is the one value here that is refused by an exception instead of falling back
    // to 0.
    const std::vector<Case> cases = {
        {"text and number", R"({"delay":"30","repeat":1,"next_schedule":7,"ts":8})", "30/1/7/8/1700000000"},
        {"negative delay", R"({"delay":-5})", "throws"},
        {"absent and null", R"({"delay":null})", "0/0/0/0/1700000000"},
        {"null object", "null", "0/0/0/0/0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The word "null" stands for a null pointer, because object() would throw on JSON null
            // and the parser would never be reached.
            ScheduleShutdownConfig s =
                JsonUtil::JsonParser::parseScheduleShutdownConfig(c.json == "null" ? nullptr : object(c.json));
            EXPECT_EQ(std::to_string(s.delay) + "/" + std::to_string(s.repeat) + "/" + std::to_string(s.nextSchedule) +
                          "/" + std::to_string(s.ts) + "/" + std::to_string(s.localTimestamp),
                      c.want);
        } catch (const Poco::Exception &) {
            EXPECT_EQ(c.want, "throws");
        }
    }
}

// This response starts out with usable defaults, and a reply only overrides what it holds. The
// parsed flag is the way to tell defaults from server values.
TEST_F(CloudDeviceTest, StreamingConfiguration) {
    auto fields = [](const GetStreamingConfigurationResponse &r) {
        std::string out = std::to_string(r.maxResolutionArea) + "/";
        for (int v : r.availableVideoQualityList) {
            out += std::to_string(v) + ",";
        }
        out += "/";
        for (int v : r.availableFpsList) {
            out += std::to_string(v) + ",";
        }
        return out + "/" + std::to_string(r.autoVideoQualityUpperLimit) + "/" + std::to_string(r.defaultFps) + "/" +
               std::to_string(r.defaultVideoQuality) + "/" + (r.parsed ? "parsed" : "not parsed");
    };
    struct Case {
        const char *name;
        int status;
        std::string body;
        std::string want;
    };
    // Read each case against the defaults in the last one. A lone default_fps changes 60 to 30 and
    // nothing else, and the same body with status 404 is ignored. A null max_resolution_area ends
    // the parse before default_fps is read, so 60 stays. An empty fps list replaces the default
    // list, while text in place of the quality list leaves that list as it was; both still count
    // as parsed.
    const std::vector<Case> cases = {
        {"only default_fps", 200, R"({"data":{"default_fps":30}})", "2073600/4,3,2,/144,90,60,30,/4/30/5/parsed"},
        {"status 404", 404, R"({"data":{"default_fps":30}})", "2073600/4,3,2,/144,90,60,30,/4/60/5/not parsed"},
        {"null first member", 200, R"({"data":{"max_resolution_area":null,"default_fps":30}})",
         "2073600/4,3,2,/144,90,60,30,/4/60/5/not parsed"},
        {"empty and text lists", 200, R"({"data":{"available_fps_list":[],"available_video_quality_list":"60"}})",
         "2073600/4,3,2,//4/60/5/parsed"},
        {"not JSON", 200, "nope", "2073600/4,3,2,/144,90,60,30,/4/60/5/not parsed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.status, c.body);
        GetStreamingConfigurationResponse got;
        // Status 0 and code -1 are expected in each case, the successful ones included, so these
        // two say nothing about this call's result; the flattened fields do.
        expectOutcome(run(op(
                          [&got](auto cb) {
                              cloud()->getStreamingConfiguration("abc", [&got, cb](const auto &r) {
                                  got = r;
                                  cb(r);
                              });
                          },
                          fields)),
                      Outcome{0, -1, "", c.want});
    }
    // The facade asks for this device when given no id.
    drain();
    // The requests of the loop were drained just before, so only() finds this one alone. The empty
    // id is replaced by device-1 before the path is built.
    VrelBusinessFacade::getStreamingConfiguration("", [](const auto &) {});
    EXPECT_EQ(only().target, "/api/v1/cloud_pc/streaming_configure/device-1");
}

// Covers how tolerant the feature parser is: wrong elements inside a list are skipped, a wrong
// list counts as empty, and a feature that is not an object fails the whole reply.
TEST_F(CloudDeviceTest, Features) {
    auto features = op([](auto cb) { cloud()->queryCloudPcFeatures(cb); },
                       [](const QueryCloudPcFeaturesResponse &r) {
                           std::string out;
                           for (const auto &[name, f] : r.features) {
                               out += name + ":" + f.label + "[";
                               for (int v : f.disabledPcTypes) {
                                   out += std::to_string(v) + ",";
                               }
                               // Only the size is shown for the enabled list, as these replies
                               // leave it empty.
                               out += "][" + std::to_string(f.enabledPcTypes.size()) + "];";
                           }
                           return out;
                       });
    LogCapture log;
    answer(200, R"({"code":0,"msg":"ok","data":{"features":{"x":{"label":7,)"
                R"("disabled_pc_types":[1,"2",3.5,true,4],"enabled_pc_types":"no"}}}})");
    // From [1,"2",3.5,true,4] the text and the fraction are skipped and true is taken as 1, which
    // gives 1,1,4. Numeric text is not converted here, unlike for single members elsewhere. The
    // logged indexes 1 and 2 are positions in the JSON array, not in the result.
    expectOutcome(run(features), Outcome{200, 0, "ok", "x:7[1,1,4,][0];"});
    EXPECT_TRUE(log.has("info", "parseIntArray: skip non-integer element at index 1 for key=disabled_pc_types"));
    EXPECT_TRUE(log.has("info", "parseIntArray: skip non-integer element at index 2 for key=disabled_pc_types"));
    EXPECT_TRUE(log.has("info", "parseIntArray: field is not array, key=enabled_pc_types"));
    EXPECT_TRUE(log.has("info", "parseCloudPcFeatures: parsed 1 features"));
    // Members are visited by name: "a" holds 7 and ends the parse before "b".
    answer(200, R"({"code":0,"msg":"ok","data":{"features":{"b":{"label":"B"},"a":7}}})");
    // The reply's own code 0 is replaced by -1, while its message "ok" is kept.
    expectOutcome(run(features), Outcome{200, -1, "ok", ""});
    EXPECT_TRUE(log.has("info", "queryCloudPcFeatures: unexpected json data: "));
    answer(200, R"({"code":3,"msg":"ok","data":{"features":[]}})");
    // A features member of the wrong type is only logged. It is not treated as a malformed reply,
    // so the server's code 3 passes through.
    expectOutcome(run(features), Outcome{200, 3, "ok", ""});
    EXPECT_TRUE(log.has("info", "parseCloudPcFeatures: 'features' is not an object"));
    log.clear();
    answer(200, R"({"code":0,"msg":"ok","data":{"features":{"y":{}}}})");
    expectOutcome(run(features), Outcome{200, 0, "ok", "y:[][0];"});
    EXPECT_TRUE(log.has("info", "parseIntArray: field not found, key=enabled_pc_types"));
}

// First the requests of the disk calls, then the parsing of the disk list and its two maps. The
// maps are lenient about wrong values, while a null disk ends the parse.
TEST_F(CloudDeviceTest, CloudDisks) {
    auto ignore = [](auto &&) {};
    cloud()->queryCloudDisks(false, ignore);
    SeenRequest query = only();
    EXPECT_EQ(query.target, "/api/v1/cloud_pc/disks?with_bind_map=false");
    EXPECT_FALSE(query.has("Content-Type"));
    cloud()->renameCloudDisk("d/1", "Work", ignore);
    SeenRequest rename = only();
    EXPECT_EQ(rename.method, "PATCH");
    EXPECT_EQ(rename.target, "/api/v1/cloud_pc/disks/d%2F1");
    // Compared through compact(), so unlike in RequestShapes the layout of the body does not
    // matter.
    EXPECT_EQ(compact(rename.body), R"({"name":"Work"})");
    cloud()->bindDiskToDevice("dev9", "d1", ignore);
    SeenRequest bind = only();
    EXPECT_EQ(bind.target, "/api/v1/cloud_pc/devices/dev9/bind");
    EXPECT_EQ(compact(bind.body), R"({"disk_id":"d1"})");
    cloud()->queryCloudDisks(true, ignore);
    EXPECT_EQ(only().target, "/api/v1/cloud_pc/disks?with_bind_map=true");
    // Taken once for the four calls above, so a call added before this line needs one more entry.
    // Each uses 3 seconds.
    EXPECT_EQ(takeTimeouts(), (std::vector<int64_t>{3000000, 3000000, 3000000, 3000000}));

    auto disks = op([](auto cb) { cloud()->queryCloudDisks(true, cb); },
                    [](const QueryCloudDisksResponse &r) {
                        std::string out;
                        for (const CloudDiskItem &d : r.disks) {
                            out += d.diskId + ":" + d.name + ":" + std::to_string(d.state) + ":" +
                                   std::to_string(d.capacity) + ":" + std::to_string(d.isExpired) + ";";
                        }
                        out += "|";
                        for (const auto &[k, v] : r.bindMap) {
                            out += k + "=" + v + ";";
                        }
                        out += "|";
                        for (const auto &[k, v] : r.bindableMap) {
                            out += k + "=";
                            for (const std::string &e : v) {
                                out += e + ",";
                            }
                            out += ";";
                        }
                        return out;
                    });
    LogCapture log;
    answer(200, R"({"code":5,"msg":"m","data":{"disks":{"b":{"disk_id":"B"},"a":{"disk_id":"A","name":5,)"
                R"("state":"7","capacity":9}},"bind_map":{"dev1":"diskA","dev2":3},)"
                R"("bindable_map":{"dev1":["d1",2,"d3"],"dev2":"x"}}})");
    // Disks come out by key, a before b, whatever their order in the reply, and code 5 does not
    // keep the data from being read. In the maps a wrong value keeps its key: dev2 maps to empty
    // text in one and to an empty list in the other, while the 2 inside dev1's list is dropped and
    // leaves d1 and d3.
    expectOutcome(run(disks), Outcome{200, 5, "m", "A:5:7:9:0;B::0:0:0;|dev1=diskA;dev2=;|dev1=d1,d3,;dev2=;"});
    EXPECT_TRUE(log.has("info", "parseBindMap: non-string value for key=dev2, default to empty"));
    EXPECT_TRUE(log.has("info", "parseBindableMap: skip non-string element at index 1 for device=dev1"));
    EXPECT_TRUE(log.has("info", "parseBindableMap: value is not array for device=dev2"));
    // A null disk after a good one: that disk, code -1, maps not read.
    answer(200, R"({"code":0,"msg":"ok","data":{"disks":{"a":{"disk_id":"A"},"b":null},"bind_map":{"x":"y"}}})");
    expectOutcome(run(disks), Outcome{200, -1, "ok", "A::0:0:0;||"});
    // "disks" as an array is logged; both maps are still read.
    log.clear();
    answer(200, R"({"code":0,"msg":"ok","data":{"disks":[],"bind_map":{"x":"y"}}})");
    // The wrong type costs only the disk list: code 0 stays and x=y is still read, in contrast to
    // the null disk above, which gave -1.
    expectOutcome(run(disks), Outcome{200, 0, "ok", "|x=y;|"});
    EXPECT_TRUE(log.has("info", "parseCloudDiskItems: 'disks' is not an object"));
    EXPECT_TRUE(log.has("info", "parseBindableMap: 'bindable_map' field not found, skip"));
    // The arguments are echoed even for a malformed reply.
    answer(200, "<html>");
    expectOutcome(run(op([](auto cb) { cloud()->renameCloudDisk("d1", "Work", cb); },
                         [](const RenameCloudDiskResponse &r) { return r.diskId + "/" + r.name; })),
                  Outcome{200, -1, "", "d1/Work"});
}

} // namespace
