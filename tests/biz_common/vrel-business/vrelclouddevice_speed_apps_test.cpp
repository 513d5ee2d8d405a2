/*
 * Checks the cloud-device calls for network speed, activated apps, pinning by recommendation and
 * app-center tickets, both in what they send and in how they read replies. A test sets the
 * server's reply first, then runs a call wrapped together with a function that flattens the
 * response into one line of text, and compares status, code, message and that text. Flattening
 * lets one comparison catch a response that was filled only in part. Other tests take the recorded
 * request and check its address, headers, body and timeout, and a log capture shows whether
 * unreadable data was reported.
 */
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "biz_common/vrel-business/src/vrelclouddevice.h"
#include "support/log_capture.h"
#include "vrel_api_fixture.h"

namespace {

using namespace vreltest;
using quillon::test::LogCapture;

std::string speedFields(const QueryCloudPcNetworkSpeedResponse &r) {
    std::string out = r.sessionId + "|";
    for (const CloudPcSpeedInfo &info : r.speedInfos) {
        out += info.method + ":" + std::to_string(info.udpPort) + ":";
        for (const std::string &region : info.regions) {
            out += region + ",";
        }
        out += ":";
        // The order is that of the container, not of the reply: a case below sends b before a and
        // expects "a=1,b=x2,".
        for (const auto &[region, address] : info.udpIp) {
            out += region + "=" + address + ",";
        }
        out += ";";
    }
    return out;
}

std::string appFields(const PinByRecommendationResponse &r) {
    std::string out;
    for (const auto &[gameId, app] : r.apps) {
        out += gameId + ":" + app.dappId + "/" + app.cpcAppId + "/" + app.appId + "/" + std::to_string(app.appType) +
               "/" + app.name + "/" + std::to_string(app.lastLaunchedAt) + "/" + std::to_string(app.pinedAt) + "/" +
               app.coverUrl + ";";
    }
    return out;
}

// Only the number of whitelist entries is shown; their converted text is checked separately in the
// Whitelist test.
std::string configureFields(const QueryActivatedAppsConfigureResponse &r) {
    return std::to_string(r.configure.whitelist.size()) + "/" + std::to_string(r.configure.scanInterval) + "/" +
           std::to_string(r.configure.fetchInterval);
}

Op speedQuery() {
    return op([](auto cb) { cloud()->queryCloudPcNetworkSpeed(cb, false); }, speedFields);
}

// Where each name first appears in `text`, to check the order of members.
bool inOrder(const std::string &text, const std::vector<std::string> &names) {
    // Each search starts at the beginning of the text, so only the first appearance of a name
    // counts and repeats in later list elements are ignored. The quotes keep a name from matching
    // inside a longer one. A missing name counts as out of order.
    size_t last = 0;
    for (const std::string &name : names) {
        const size_t at = text.find("\"" + name + "\"");
        if (at == std::string::npos || at < last) {
            return false;
        }
        last = at;
    }
    return true;
}

using SpeedTest = VrelReplyTableTest;

// The query and the upload share one address and differ by method. The flag that marks a query as
// test-only turns GET into DELETE, and only the upload has a body and a content type.
TEST_F(SpeedTest, QueryAsksWithGetOrDeleteAndUploadPostsTheResult) {
    entry()->getLogin()->setAccessToken("at");
    // A generic lambda, so the same object serves as callback for the query's and the upload's
    // response types.
    auto ignore = [](auto &&) {};
    struct Case {
        const char *name;
        std::function<void()> call;
        std::string method;
        bool contentType;
    };
    const std::vector<Case> cases = {
        {"query", [&] { cloud()->queryCloudPcNetworkSpeed(ignore, false); }, "GET", false},
        {"test-only query", [&] { cloud()->queryCloudPcNetworkSpeed(ignore, true); }, "DELETE", false},
        {"upload", [&] { cloud()->uploadCloudPcNetworkSpeedResult(CloudPcNetworkSpeedResult{}, ignore); }, "POST",
         true},
        {"facade upload",
         [&] { VrelBusinessFacade::uploadCloudPcNetworkSpeedResult(CloudPcNetworkSpeedResult{}, ignore); }, "POST",
         true},
        {"facade query", [&] { VrelBusinessFacade::queryCloudPcNetworkSpeed(ignore, true); }, "DELETE", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Discards timeouts recorded by earlier calls; the list compared at the end of the loop
        // must hold this call's single value.
        takeTimeouts();
        c.call();
        SeenRequest seen = only();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, "/api/v1/cloud_pc/network/speed");
        EXPECT_EQ(seen.has("Content-Type"), c.contentType);
        // A body is expected exactly where a content type is.
        EXPECT_EQ(seen.body.empty(), !c.contentType);
        EXPECT_EQ(seen.header("Authorization"), "Bearer at");
        EXPECT_EQ(seen.header("X-Param-device-id"), "device-1");
        EXPECT_TRUE(seen.defaultKey);
        EXPECT_EQ(takeTimeouts(), std::vector<int64_t>{0});
    }
}

TEST_F(SpeedTest, ReplyTables) {
    // In the broken sample the second element has no udp_ip. The expected "s1|" shows that the
    // valid first element is dropped along with it, while the session id read before the list
    // stays.
    expectReplies({"queryCloudPcNetworkSpeed", speedQuery(), OnMalformed::AsStood, true, false,
                   R"({"session_id":"s1","speed_infos":[{"method":"echo","udp_port":7,"regions":["r"],)"
                   R"("udp_ip":{"r":"10.0.0.1"}}]})",
                   "s1|echo:7:r,:r=10.0.0.1,;", "|",
                   R"({"session_id":"s1","speed_infos":[{"method":"echo","regions":["r"],"udp_ip":{}},)"
                   R"({"method":"echo","regions":["r"]}]})",
                   "s1|", ""});
    expectReplies({"uploadCloudPcNetworkSpeedResult",
                   op([](auto cb) { cloud()->uploadCloudPcNetworkSpeedResult(CloudPcNetworkSpeedResult{}, cb); }, none),
                   OnMalformed::AsStood, true, false, "", "", "", "", "", ""});
}

// One unreadable element empties the whole list, but the session id and the envelope's code and
// message survive. Scalars are converted where possible: the port "5000" becomes a number, and the
// region 2, the address 1 and the session id 5 become text. A list that is absent or not an array
// counts as empty and is not logged.
TEST_F(SpeedTest, SpeedInfoElements) {
    struct Case {
        const char *name;
        std::string data;
        std::string fields;
        std::string log; // part of the "unexpected json data: " line; empty when none is expected
    };
    const std::vector<Case> cases = {
        {"texts and numbers converted, addresses by name",
         R"({"session_id":5,"speed_infos":[{"udp_port":"5000","regions":["r1",2],"udp_ip":{"b":"x2","a":1}}]})",
         "5|:5000:r1,2,:a=1,b=x2,;", ""},
        {"no speed_infos", R"({"session_id":"s"})", "s|", ""},
        {"speed_infos not an array", R"({"session_id":"s","speed_infos":{}})", "s|", ""},
        {"missing udp_ip empties the list",
         R"({"session_id":"s","speed_infos":[{"method":"m","regions":[],"udp_ip":{}},{"method":"n","regions":[]}]})",
         "s|", "udp_ip is not an object"},
        {"regions not an array", R"({"session_id":"s","speed_infos":[{"regions":"r","udp_ip":{}}]})", "s|",
         "regions is not an array"},
        {"null element", R"({"session_id":"s","speed_infos":[null]})", "s|", "Can not extract empty value."},
        {"element not an object", R"({"session_id":"s","speed_infos":[3]})", "s|", "Can not convert"},
        {"null address", R"({"session_id":"s","speed_infos":[{"regions":[],"udp_ip":{"a":null}}]})", "s|",
         "Can not convert empty value."},
        {"negative port", R"({"session_id":"s","speed_infos":[{"udp_port":-1,"regions":[],"udp_ip":{}}]})", "s|",
         "Out of range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so the count of zero is not disturbed by lines from the case
        // before.
        LogCapture log;
        // The envelope carries code 3 instead of 0, so the comparison proves that the server's
        // code is passed on even when the data cannot be read.
        answer(200, R"({"code":3,"msg":"m","data":)" + c.data + "}");
        expectOutcome(run(speedQuery()), Outcome{200, 3, "m", c.fields});
        if (c.log.empty()) {
            EXPECT_EQ(log.count("unexpected json data"), 0) << log.text();
        } else {
            EXPECT_TRUE(log.has("info", "unexpected json data: ")) << log.text();
            EXPECT_TRUE(log.has("info", c.log)) << log.text();
        }
    }
}

// For the test-only query a readable reply is merely logged. The callback runs only when the reply
// is not JSON, and then gets status 200 with code -1.
TEST_F(SpeedTest, TestOnlyQueryReachesTheCallbackOnlyWhenUnreadable) {
    auto testOnly = op([](auto cb) { cloud()->queryCloudPcNetworkSpeed(cb, true); }, speedFields);
    LogCapture log;
    // The null element would be reported as unexpected data by the ordinary query. Here no such
    // line may appear, which shows that speed_infos is not parsed on this path.
    answer(200, R"({"code":0,"msg":"ok","data":{"session_id":"s","speed_infos":[null]}})");
    expectOutcome(run(testOnly, false), std::nullopt);
    EXPECT_TRUE(log.has("info", "just use in test env")) << log.text();
    EXPECT_EQ(log.count("unexpected json data"), 0);
    answer(200, "<html>");
    expectOutcome(run(testOnly), Outcome{200, -1, "", "|"});
    // An empty callback is never invoked, and the reply is still handled.
    log.clear();
    answer(200, R"({"code":0,"msg":"ok","data":{"session_id":"s"}})");
    cloud()->queryCloudPcNetworkSpeed(nullptr, true);
    drain();
    EXPECT_TRUE(log.has("info", "just use in test env"));
}

TEST_F(SpeedTest, UploadBody) {
    CloudPcNetworkSpeedResult result;
    result.sessionId = "s1";
    // The type and the context get values here, yet neither is in the expected body: they stay on
    // the client.
    result.type = NetworkSpeedTaskType::NetworkChange;
    result.context.deviceId = "never-sent";
    CloudPcSpeedResultItem item;
    item.method = "echo";
    item.regions = {"x", "y"};
    item.latencyDetail = {{"x", 40}, {"y", 4000000000u}}; // beyond a signed 32-bit field
    item.lossRateDetail = {{"x", 0.5}, {"y", 1.0}};
    // The second item is left at its defaults, to show that empty members are written as {}, []
    // and "" and are not left out.
    result.results = {item, CloudPcSpeedResultItem{}};
    const std::string body = VrelCloudDevice::genrateCloudPcNetworkSpeedResult(result);
    EXPECT_EQ(compact(body),
              R"({"force":false,"session_id":"s1","speed_results":[{"latency_detail":{"x":40,"y":4000000000},)"
              R"("loss_rate_detail":{"x":0.5,"y":1},"method":"echo","regions":["x","y"]},)"
              R"({"latency_detail":{},"loss_rate_detail":{},"method":"","regions":[]}]})");
    // Run on the raw text to pin the order in which members are written: alphabetical within each
    // object, with the list's own members after speed_results.
    EXPECT_TRUE(inOrder(
        body, {"force", "session_id", "speed_results", "latency_detail", "loss_rate_detail", "method", "regions"}))
        << body;
    EXPECT_NE(body.find("\n  \"force\""), std::string::npos) << "indented by two";

    cloud()->uploadCloudPcNetworkSpeedResult(result, [](const auto &) {});
    // The call must send exactly the text that the generator returned, indentation included, so
    // this compares bytes and not content.
    EXPECT_EQ(only().body, body);

    CloudPcNetworkSpeedResult empty;
    empty.force = true;
    EXPECT_EQ(compact(VrelCloudDevice::genrateCloudPcNetworkSpeedResult(empty)),
              R"({"force":true,"session_id":"","speed_results":[]})");
}

// JSON has no way to write NaN or infinity. One such loss rate spoils the whole result: the
// generator returns "{}" and the upload is given up, although the other rate is valid.
TEST_F(SpeedTest, ALossRateThatIsNotANumberIsNeverSent) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        CloudPcNetworkSpeedResult result;
        CloudPcSpeedResultItem item;
        item.lossRateDetail = {{"good", 0.25}, {"bad", bad}};
        result.results = {item};
        LogCapture log;
        // The "{}" stands for failure and differs from the body of an empty result, which still
        // has its three members.
        EXPECT_EQ(VrelCloudDevice::genrateCloudPcNetworkSpeedResult(result), "{}");
        EXPECT_TRUE(log.has("info", "unexpected data: ")) << log.text();
        // The failure is reported before the call returns, so the counter can be checked at once.
        // HTTP status 0 with code -1 tells it apart from a reply by the server.
        int calls = 0;
        cloud()->uploadCloudPcNetworkSpeedResult(result, [&](const UploadCloudPcNetworkSpeedResultResponse &r) {
            ++calls;
            EXPECT_EQ(r.code, -1);
            EXPECT_EQ(r.httpStatusCode, 0);
        });
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(drain().empty());
        // Without a callback it is only logged.
        cloud()->uploadCloudPcNetworkSpeedResult(result, nullptr);
        EXPECT_TRUE(drain().empty());
    }
}

using AppsTest = VrelReplyTableTest;

TEST_F(AppsTest, ActivatedAppsBody) {
    struct Case {
        const char *name;
        std::vector<ActivatedAppInfo> apps;
        std::string compactBody;
    };
    // The first value of each pair is the registry key and the second the installed path. The apps
    // keep the caller's order, b before a, while the members inside each are sorted by name.
    const std::vector<Case> cases = {
        {"empty", {}, R"({"activated_apps":[]})"},
        {"two in order",
         {{"HKLM\\b", "C:\\b.exe"}, {"HKLM\\a", "D:\\a.exe"}},
         R"({"activated_apps":[{"installed_path":"C:\\b.exe","registry_key":"HKLM\\b"},)"
         R"({"installed_path":"D:\\a.exe","registry_key":"HKLM\\a"}]})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        VrelBusinessFacade::uploadActivatedApps(c.apps, [](const CommonResponse &) {});
        SeenRequest seen = only();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/api/v1/app/list/of/cpc_device/activated_apps");
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
        EXPECT_EQ(compact(seen.body), c.compactBody);
        // Only the first line of the body is looked for in the log. If the body had no line break,
        // find would give npos and substr would take all of it.
        EXPECT_TRUE(log.has("debug", "activated_apps: " + seen.body.substr(0, seen.body.find('\n')))) << log.text();
    }
}

TEST_F(AppsTest, ReplyTables) {
    // The text "30" is converted and the entry 7 counts as a whitelist item, which gives
    // "2/30/60". In the broken sample the null entry also discards the valid scan_interval, so the
    // result is "0/0/0"; no half-filled configuration gets out.
    expectReplies({"queryActivatedAppsConfigure",
                   op([](auto cb) { cloud()->queryActivatedAppsConfigure(cb); }, configureFields), OnMalformed::AsStood,
                   true, false, R"({"whitelist":["a",7],"scan_interval":"30","fetch_interval":60})", "2/30/60", "0/0/0",
                   R"({"whitelist":["a",null],"scan_interval":30})", "0/0/0", ""});
    expectReplies({"uploadActivatedApps", op([](auto cb) { cloud()->uploadActivatedApps({}, cb); }, none),
                   OnMalformed::AsStood, true, false, "", "", "", "", "", ""});
    // The reply also holds g2, but only g1 was asked for, so only g1 may appear in the result.
    expectReplies({"byRecommandation", op([](auto cb) { cloud()->byRecommandation("g1", "d1", cb); }, appFields),
                   OnMalformed::AsStood, true, false, R"({"g1":{"app_id":"a","app_type":2},"g2":{"app_id":"b"}})",
                   "g1://a/2//0/0/;", "", R"({"g1":null})", "", ""});
}

// Checks the request, the conversion of entries to UTF-16 and the two ways in which the
// configuration falls back to its defaults.
TEST_F(AppsTest, Whitelist) {
    entry()->getLogin()->setAccessToken("at");
    VrelBusinessFacade::queryActivatedAppsConfigure([](const QueryActivatedAppsConfigureResponse &) {});
    SeenRequest request = only();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/v1/app/cpc_device/preinstall/configure");
    // Unlike the speed query, this GET does carry a content type.
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer at");
    EXPECT_EQ(request.header("X-Param-device-id"), "device-1");

    auto query = op([](auto cb) { cloud()->queryActivatedAppsConfigure(cb); }, configureFields);
    std::vector<std::u16string> seen;
    LogCapture log;
    answer(200, R"({"code":0,"msg":"ok","data":{"whitelist":["Grüße 游戏",12],"scan_interval":5}})");
    // configureFields shows only a count, so the callback is wrapped: it first stores the
    // whitelist and then passes the response on, which lets run() finish as usual.
    ASSERT_TRUE(run(op(
        [&seen](auto cb) {
            cloud()->queryActivatedAppsConfigure([&seen, cb](const QueryActivatedAppsConfigureResponse &r) {
                seen = r.configure.whitelist;
                cb(r);
            });
        },
        configureFields)));
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"Grüße 游戏", u"12"}));

    // Without a whitelist both intervals are ignored as well, although they are valid: 30 and 60
    // come out as 0.
    answer(200, R"({"code":0,"msg":"ok","data":{"scan_interval":30,"fetch_interval":60}})");
    expectOutcome(run(query), Outcome{200, 0, "ok", "0/0/0"});
    EXPECT_TRUE(log.has("error", "whitelist empty")) << log.text();

    log.clear();
    // The null entry makes the data unreadable, yet code 9 and its message still reach the caller.
    answer(200, R"({"code":9,"msg":"m","data":{"whitelist":["a",null],"scan_interval":30}})");
    expectOutcome(run(query), Outcome{200, 9, "m", "0/0/0"});
    EXPECT_TRUE(log.has("info", "unexpected json data: ")) << log.text();
    EXPECT_TRUE(log.has("info", "Can not convert empty value.")) << log.text();

    log.clear();
    // A null object gives a default configuration and an error line, so the parser may be called
    // without checking for data first.
    EXPECT_EQ(VrelCloudDevice::parseActivatedAppsConfigure(nullptr).whitelist.size(), 0u);
    EXPECT_TRUE(log.has("error", "dataObj empty"));
}

TEST_F(AppsTest, PinByRecommendation) {
    // The slash in the device id has to be escaped as %2F, or it would add a path segment.
    VrelBusinessFacade::byRecommandation("g1", "d/1", [](const PinByRecommendationResponse &) {});
    SeenRequest seen = only();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/v1/app/pin/of/cpc_device/d%2F1/by_recommendation");
    // Compared as raw text: this body is written on one line, unlike the indented ones of the
    // uploads.
    EXPECT_EQ(seen.body, R"({"game_ids":["g1"]})");
    EXPECT_FALSE(seen.has("Content-Type"));

    auto pin = op([](auto cb) { cloud()->byRecommandation("g1", "d1", cb); }, appFields);
    struct Case {
        const char *name;
        std::string data;
        Outcome want;
        bool logged;
    };
    // A missing or null app_type quietly becomes 0. A null entry, an entry that is not an object
    // or a member that cannot be converted, such as the text "soon" for a number, gives an empty
    // result and a log line.
    const std::vector<Case> cases = {
        {"every member",
         R"({"g1":{"dapp_id":"dp","cpc_app_id":"c","app_id":"a","app_type":"3","name":"N","last_launched_at":9,)"
         R"("pined_at":8,"cover_url":"u","control_config":"never read"}})",
         {200, 0, "ok", "g1:dp/c/a/3/N/9/8/u;"},
         false},
        {"no entry for the game", R"({"g2":{"app_id":"b"}})", {200, 0, "ok", ""}, false},
        {"no app_type gives 0", R"({"g1":{"app_id":"a"}})", {200, 0, "ok", "g1://a/0//0/0/;"}, false},
        {"null app_type gives 0", R"({"g1":{"app_id":"a","app_type":null}})", {200, 0, "ok", "g1://a/0//0/0/;"}, false},
        {"null entry", R"({"g1":null})", {200, 0, "ok", ""}, true},
        {"entry not an object", R"({"g1":[1]})", {200, 0, "ok", ""}, true},
        {"unconvertible member", R"({"g1":{"app_id":"a","pined_at":"soon"}})", {200, 0, "ok", ""}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        answer(200, R"({"code":0,"msg":"ok","data":)" + c.data + "}");
        // Code 0 and "ok" come back even when the entry could not be read, so success alone does
        // not mean that the requested app is in the result.
        expectOutcome(run(pin), c.want);
        EXPECT_EQ(log.has("info", "unexpected json data: "), c.logged) << log.text();
    }
}

// The ticket call blocks: it answers on the caller's thread before it returns, and calls back
// exactly once even when the connection fails.
TEST_F(AppsTest, AppCenterTicketBlocksOnTheMainAddress) {
    entry()->getLogin()->setAccessToken("at");
    // The reply is held back for 200 ms. A call that did not wait for it would return with the
    // counter still at 0 and fail the check below.
    answer(200, R"({"code":0,"msg":"ok","data":{"ticket":"tk-secret","expire_at":"1700000000"}})",
           std::chrono::milliseconds(200));
    const auto caller = std::this_thread::get_id();
    int calls = 0;
    GetAppCenterTicketResponse got;
    LogCapture log;
    takeTimeouts();
    VrelBusinessFacade::GetAppCenterTicket("store", [&](const GetAppCenterTicketResponse &r) {
        ++calls;
        got = r;
        EXPECT_EQ(std::this_thread::get_id(), caller);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got.ticket, "tk-secret");
    // The expiry arrives as text and is converted to a number.
    EXPECT_EQ(got.expireAt, 1700000000u);
    // The ticket must reach the caller but not the log.
    EXPECT_EQ(log.count("tk-secret"), 0) << log.text();
    // One recorded value means one attempt, with a timeout of its own that differs from the 0 seen
    // for the speed calls.
    EXPECT_EQ(takeTimeouts(), std::vector<int64_t>{3000000});
    SeenRequest seen = only();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/v1/user/ticket/for/plugin");
    EXPECT_EQ(compact(seen.body), R"({"target":"store"})");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("Authorization"), "Bearer at");
    EXPECT_TRUE(seen.defaultKey);

    struct Case {
        const char *name;
        std::string body;
        std::string fields;
    };
    // An expiry that is not a number becomes 0 and the ticket "t" is kept, in contrast to the list
    // parsers above, where one bad value discards the rest. With no data the flattened text is
    // "/0".
    const std::vector<Case> cases = {
        {"no data", R"({"code":4,"msg":"no"})", "/0"},
        {"expiry not a number keeps the ticket", R"({"code":4,"msg":"no","data":{"ticket":"t","expire_at":"x"}})",
         "t/0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer(200, c.body);
        calls = 0;
        cloud()->GetAppCenterTicket("store", [&](const GetAppCenterTicketResponse &r) {
            ++calls;
            EXPECT_EQ(r.code, 4);
            EXPECT_EQ(r.msg, "no");
            EXPECT_EQ(r.ticket + "/" + std::to_string(r.expireAt), c.fields);
        });
        EXPECT_EQ(calls, 1);
    }

    // Nothing listening: answered at once, without another address.
    refuseConnections();
    // Cleared so that the count of retry lines covers only the refused call.
    log.clear();
    calls = 0;
    cloud()->GetAppCenterTicket("store", [&](const GetAppCenterTicketResponse &r) {
        ++calls;
        EXPECT_EQ(r.httpStatusCode, -1);
        EXPECT_EQ(r.code, -1);
    });
    EXPECT_EQ(calls, 1);
    drain();
    // Checked again after draining, because a retry would show up as a second, late callback that
    // the check right after the call cannot see.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.count("Retry send request"), 0) << log.text();
}

} // namespace
