/*
 * Checks the plugin calls, both those that go to the remote service and those that go to a server
 * on the local machine. The first group compares the target, headers, key and body of each
 * request, then the parsed reply, and includes a file upload to a URL that the caller supplies.
 * The second group runs a small loopback server whose status and body a test changes between
 * calls. The local calls invoke their callback before they return, so their results are read
 * without waiting.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "biz_common/vrel-business/src/vrelipcclient.h"
#include "biz_common/vrel-business/src/vrelplugin.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "vrel_api_fixture.h"

namespace {

using namespace vreltest;
using quillon::test::LogCapture;
using quillon::test::LoopbackServer;

VrelPlugin *plugin() {
    return VrelBusinessEntry::instance()->getPlugin();
}

VrelIpcClient *ipc() {
    return VrelBusinessEntry::instance()->getIpcClient();
}

class VrelPluginApi : public VrelReplyTableTest {};

TEST_F(VrelPluginApi, FpTokenRequestAndReplies) {
    // A user token is stored so that the test can tell it from the plugin's own token "pt", which
    // is the one the request must carry.
    entry()->getLogin()->setAccessToken("user-token");
    FpTokenParams params;
    params.pluginIdent = "pi";
    params.token = "pt";
    params.userId = "";
    params.deviceId = "pd";
    params.clientId = "";
    // The ampersand would split the query if it went out unescaped; it has to arrive as
    // "a%26b%20c".
    params.type = "a&b c";
    params.fileType = 2;
    FpTokenParams full = params;
    full.userId = "pu";
    full.clientId = "pc";
    plugin()->getPluginFpToken(full, [](auto &&) {});
    SeenRequest seen = only();
    EXPECT_EQ(seen.target, "/api/v1/plugin/tool/fp/token?filetype=2&type=a%26b%20c");
    EXPECT_TRUE(seen.pluginKey);
    EXPECT_EQ(seen.header("Authorization"), "Bearer pt");
    EXPECT_EQ(seen.header("X-Param-device-id"), "pd");
    EXPECT_EQ(seen.header("X-Param-user-id"), "pu");
    EXPECT_EQ(seen.header("X-Param-client-id"), "pc");
    // Empty identity values are still set (the server drops empty lines, so look at the signed set).
    plugin()->getPluginFpToken(params, [](auto &&) {});
    drain();
    const auto signing = lastSigningHeaders();
    // The count tells a header that is set to an empty value from one that is absent, which the
    // received request could not show.
    EXPECT_EQ(signing.count("x-param-user-id"), 1u);
    EXPECT_EQ(signing.at("x-param-user-id"), "");
    EXPECT_EQ(signing.at("x-param-client-id"), "");
    EXPECT_EQ(signing.at("x-param-plugin-ident"), "pi");
    auto fp = [](const GetPluginFpTokenResponse &r) {
        return r.token + "/" + r.reqUrl + "/" + std::to_string(r.expireAt);
    };
    // The parameters are captured by value, so each run of the operation starts from the same set.
    // A missing expire_at gives 0, and so does the text "soon", while the token beside it is kept.
    expectReplies({"getPluginFpToken", op([params](auto cb) { plugin()->getPluginFpToken(params, cb); }, fp),
                   OnMalformed::AsStood, true, false, R"({"token":"t","req_url":"u"})", "t/u/0", "//0",
                   R"({"token":"t","expire_at":"soon"})", "t//0", ""});
}

TEST_F(VrelPluginApi, LoginNotifyAndEvents) {
    entry()->getLogin()->setAccessToken("user-token");
    answer(200, R"({"code":0,"msg":"ok","data":{"user_id":42,"token":"t","device_id":"d","client_id":"c"}})");
    expectOutcome(run(op(
                      [](auto cb) {
                          plugin()->pluginLoginByTicket({"pi", "tk"}, cb);
                      },
                      [](const PluginLoginByTicketResponse &r) {
                          return r.userId + "/" + r.token + "/" + r.deviceId + "/" + r.clientId;
                      })),
                  Outcome{200, 0, "ok", "42/t/d/c"});
    SeenRequest login = only();
    EXPECT_EQ(login.target, "/api/v1/plugin/login/by_ticket");
    // The stored user token must not travel with a ticket login. The plugin ident goes into a
    // header and the ticket into the body.
    EXPECT_FALSE(login.has("Authorization"));
    EXPECT_EQ(login.header("X-Param-Plugin-Ident"), "pi");
    EXPECT_EQ(compact(login.body), R"({"ticket":"tk"})");
    EXPECT_TRUE(login.pluginKey);

    struct Notify {
        std::string params;
        std::string sent;
    };
    // The params text is parsed and embedded as JSON, not sent as a quoted string. Empty text, an
    // array and unparsable text all become an empty object; only an object passes through.
    for (const Notify &n :
         std::vector<Notify>{{"", "{}"}, {"[1]", "{}"}, {"nope", "{}"}, {R"({"a":1})", R"({"a":1})"}}) {
        SCOPED_TRACE(n.params);
        NotifyMyDeviceParams params;
        params.notifyEvent = "e";
        params.templateId = "t";
        params.params = n.params;
        plugin()->pluginNotifyMyDevice(params, nullptr);
        SeenRequest seen = only();
        EXPECT_EQ(seen.target, "/api/v1/plugin/notify/myself");
        EXPECT_EQ(compact(seen.body), R"({"notify_event":"e","params":)" + n.sent + R"(,"template_id":"t"})");
    }

    EventBatchReportParams batch;
    // The first event has no extra values and its entry leaves out the "extra" key, while the
    // second shows the nested form. Code and message move into an "error" object.
    batch.events = {{"open", 0, "ok", {}}, {"fail", 3, "bad", {{"k", "v"}}}};
    plugin()->sendPluginEventBatchReport(batch, nullptr);
    SeenRequest events = only();
    EXPECT_EQ(events.target, "/api/v1/plugin/event/report/batch");
    EXPECT_EQ(compact(events.body), R"([{"error":{"code":0,"msg":"ok"},"event":"open"},)"
                                    R"({"error":{"code":3,"msg":"bad"},"event":"fail","extra":{"k":"v"}}])");
    // An empty batch is still sent, as an empty array.
    plugin()->sendPluginEventBatchReport(EventBatchReportParams{}, nullptr);
    EXPECT_EQ(compact(only().body), "[]");
}

TEST_F(VrelPluginApi, UploadToTheFilePicker) {
    auto runUpload = [this] {
        Awaited<UploadToFilepickerResponse> done;
        // The content holds a zero byte to show that it is handled by length and not as a C
        // string. The URL has escapes in both path and query.
        FilepickerUploadInfo info{{'a', 0, 'b'}, "fp-token", server_.baseUrl() + "/upload/dir%2Fname?k=a%2Fb"};
        plugin()->pluginUploadToFp(info, done.callback());
        auto r = done.get();
        EXPECT_TRUE(r.has_value());
        // A missing callback becomes a text of its own, so the empty optional is not dereferenced
        // and the comparison fails with a readable value.
        return r ? std::to_string(r->httpStatusCode) + "|" + r->url + "|" + std::to_string(r->fsize) + "|" + r->md5 +
                       "|" + r->mime + "|" + r->body
                 : std::string("no callback");
    };
    struct Case {
        const char *name;
        int status;
        std::string body;
        std::string want;
    };
    // A complete reply leaves the raw body out of the result. Without "mime" the status turns to
    // -1, although the server sent 200; the fields that could be read stay and the raw body is
    // added. A 413 keeps its status and its body.
    const std::vector<Case> cases = {
        {"complete", 200, R"({"fsize":10,"url":"https://f/1","md5":"m","mime":"text/plain"})",
         "200|https://f/1|10|m|text/plain|"},
        {"without mime", 200, R"({"fsize":10,"url":"u","md5":"m"})", R"(-1|u|10|m||{"fsize":10,"url":"u","md5":"m"})"},
        {"too large", 413, "<html>too large</html>", "413||0|||<html>too large</html>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.status, c.body);
        EXPECT_EQ(runUpload(), c.want);
        SeenRequest seen = only();
        EXPECT_EQ(seen.body, std::string("a\0b", 3));
        // The token is sent as it is, without a "Bearer" prefix.
        EXPECT_EQ(seen.header("Authorization"), "fp-token");
        EXPECT_EQ(seen.target, "/upload/dir%2Fname?k=a%2Fb"); // the URL as given, never decoded
        EXPECT_FALSE(seen.has("X-Param-device-id"));
    }
}

// ---- Local plugin servers and the health daemon ----

class VrelLocalServers : public ::testing::Test {
protected:
    // One handler answers GET and POST on each path, records the body and replies with the current
    // status and text. It is registered before the server starts.
    void SetUp() override {
        auto handler = [this](const httplib::Request &req, httplib::Response &res) {
            // The handler runs on a server thread while the test changes the reply and reads the
            // bodies, so each side takes the lock.
            std::lock_guard<std::mutex> lock(mutex_);
            bodies_.push_back(req.body);
            res.status = status_;
            res.set_content(reply_, "application/json");
        };
        server_.server().Post(".*", handler);
        server_.server().Get(".*", handler);
        port_ = server_.start();
    }
    void answer(int status, const std::string &body) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        reply_ = body;
    }
    std::string lastBody() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy made under the lock, or an empty string when no request has come in yet.
        return bodies_.empty() ? std::string() : bodies_.back();
    }

    LoopbackServer server_{LoopbackServer::Scheme::Http};
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    std::string reply_ = R"({"code":0,"msg":"ok"})";
    std::vector<std::string> bodies_;
};

TEST_F(VrelLocalServers, RequestsAndReplies) {
    PluginCmdParams cmd;
    cmd.token = "tk";
    cmd.port = port_;
    cmd.pluginId = "p";
    cmd.protocolVersion = "1";
    cmd.cmd = "start";
    cmd.pluginPort = 8080;
    cmd.pluginToken = "pt";
    std::optional<CommonResponse> got;
    ipc()->pluginCmdRequest(cmd, [&got](const CommonResponse &r) { got = r; });
    ASSERT_TRUE(got); // called before the return
    EXPECT_EQ(got->httpStatusCode, 200);
    EXPECT_EQ(got->code, 0);
    EXPECT_EQ(compact(lastBody()), R"({"cmd":"start","plugin_id":"p","plugin_port":8080,"plugin_token":"pt",)"
                                   R"("protocol_version":"1","token":"tk"})");

    PluginStateNotifyParams notify;
    // Assigns just the base part, so the notification carries the same command fields and its own
    // event name is filled in separately.
    static_cast<PluginCmdParams &>(notify) = cmd;
    notify.detectStateEventName = "ev";
    ipc()->pluginNotifyRequest(notify, nullptr); // no callback: still sent
    // The body is searched as sent, with a space after the colon; the comparisons with compact()
    // ignore such spacing.
    EXPECT_NE(lastBody().find("\"detect_state_event_name\": \"ev\""), std::string::npos);

    LogCapture log;
    answer(200, R"({"code":0,"msg":"ok","data":{"ticket":"secret-local-ticket","expired_at":99}})");
    std::optional<LocalPluginTicketResponse> ticket;
    ipc()->pluginTicketRequest(cmd, [&ticket](const LocalPluginTicketResponse &r) { ticket = r; });
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->ticket, "secret-local-ticket");
    EXPECT_EQ(ticket->expiredAt, 99u);
    EXPECT_TRUE(log.has("info", "request plugin ticket start"));
    // The line names the path, status and port and still has its "response:" label, but the ticket
    // itself must not appear in the log.
    EXPECT_TRUE(log.has("info", "request result, url:/plugin/ticket, http code:200, server port:" +
                                    std::to_string(port_) + ", response:"));
    EXPECT_EQ(log.text().find("secret-local-ticket"), std::string::npos) << log.text();

    // A null server_pid and the missing delay both read as 0 without failing the reply, whose code
    // stays 0.
    answer(200, R"({"code":0,"msg":"ok","data":{"server_pid":null,"report_dump_switch":true,"lag_dump_path":"/d"}})");
    std::optional<QueryHealthdReportDumpConfigResponse> config;
    ipc()->queryHealthdReportDumpConfig({"", port_}, [&config](const auto &r) { config = r; });
    ASSERT_TRUE(config);
    EXPECT_EQ(config->code, 0);
    EXPECT_EQ(config->serverPid, 0u);
    EXPECT_TRUE(config->reportDumpSwitch);
    EXPECT_EQ(config->lagDumpPath, "/d");
    EXPECT_EQ(config->delay, 0u);

    // Only a 200 body is read.
    answer(404, R"({"code":0,"msg":"not here"})");
    // Cleared so that the check after the call proves a new callback and not the earlier result.
    got.reset();
    ipc()->updateHealthdReportDumpReport({"t", port_}, [&got](const CommonResponse &r) { got = r; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->httpStatusCode, 404);
    // The 404 body says code 0 and "not here", yet the result keeps code -1 and an empty message.
    EXPECT_EQ(got->code, -1);
    EXPECT_EQ(got->msg, "");
    EXPECT_EQ(compact(lastBody()), R"({"token":"t"})");
}

TEST_F(VrelLocalServers, NothingListeningAndImpossiblePorts) {
    server_.stop();
    // The first port is valid but no longer served, 70000 is above the limit of 65535, and 0 and
    // -1 cannot be connected to. All four must still reach the callback, with -1 for both status
    // and code.
    for (int port : {port_, 0, 70000, -1}) {
        SCOPED_TRACE(port);
        // A new capture for each port ties the log line checked below to this call.
        LogCapture log;
        std::optional<LocalPluginTicketResponse> got;
        ipc()->pluginTicketRequest({"t", port, "p", "1"}, [&got](const LocalPluginTicketResponse &r) { got = r; });
        ASSERT_TRUE(got);
        EXPECT_EQ(got->httpStatusCode, -1);
        EXPECT_EQ(got->code, -1);
        EXPECT_EQ(got->ticket, "");
        EXPECT_TRUE(log.has("info", "request result, url:/plugin/ticket, http code:-1")) << log.text();
    }
}

} // namespace
