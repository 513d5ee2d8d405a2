/*
 * Feeds fixed HTTP status and body pairs straight into the Vrel response handlers, with no
 * network, and checks the record that reaches the callback. The tables go through runTable, which
 * calls run for one answer at a time and compares the single record received with the row's
 * expectation. Handlers that need extra context, such as a polled URL or the original request, are
 * wrapped in lambdas so that they fit the same two-argument shape. Log expectations use a
 * LogCapture created or cleared just before the calls it should see, since its text accumulates.
 * The last test covers the configure text normalizer and the matching storability check of the
 * cache.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "biz_common/vrel-business/src/vrel_configure_cache.h"
#include "biz_common/vrel-business/src/vrel_response_handlers.h"
#include "support/log_capture.h"
#include "vrel_records_text.h"

namespace {

using quillon::test::LogCapture;
using vreltest::expectRecord;
namespace H = VrelResponseHandler;

// One table row. A status of -1 stands for a request that failed before there was any HTTP status,
// so the body is then empty or a plain message instead of a server answer.
template <typename R> struct Case {
    const char *what;
    int status;
    std::string body;
    R expected;
};

// Runs one answer through a handler and collects what reaches the callback.
template <typename R, typename Handler> std::vector<R> run(Handler handler, int status, const std::string &body) {
    // A vector instead of a single record lets the caller see a callback that ran twice or not at
    // all.
    std::vector<R> got;
    // The lambda holds a reference to a local, so the handler has to invoke the callback before it
    // returns. A handler that stored the callback for later would write into a destroyed vector.
    handler(VrelHttpResponse{status, body}, VrelCallback<R>([&got](const R &r) { got.push_back(r); }));
    return got;
}

// R can't be deduced from a braced list of rows or from the handler, so callers name it and only
// the handler type is deduced.
template <typename R, typename Handler> void runTable(Handler handler, const std::vector<Case<R>> &cases) {
    for (const auto &c : cases) {
        // Adds the row's label to failures raised further down, which would otherwise all point at
        // the same lines of this helper.
        SCOPED_TRACE(c.what);
        std::vector<R> got = run<R>(handler, c.status, c.body);
        // Must be an ASSERT: got[0] below is undefined on an empty vector. It leaves only this
        // function, so the remaining rows are skipped while the calling test carries on.
        ASSERT_EQ(got.size(), 1u);
        expectRecord(c.expected, got[0]);
    }
}

// An empty callback is never invoked, whatever the contract.
template <typename R, typename Handler> void expectEmptyCallbackSkipped(Handler handler) {
    // The three bodies take different routes: a complete success answer, nothing to parse, and
    // valid JSON that is not an object. The guard must hold on the failure routes as well as on
    // the success route.
    for (const char *body : {R"({"code":0,"msg":"ok","data":{}})", "", "[1]"}) {
        EXPECT_NO_THROW(handler(VrelHttpResponse{200, body}, VrelCallback<R>()));
    }
}

// The capture holds exactly one line, at info level, containing `text`.
void expectSingleLine(const LogCapture &log, const std::string &text) {
    const std::string all = log.text();
    // Every newline in the capture counts, so callers need a fresh or cleared capture; a line left
    // from an earlier call would make the count 2.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
    EXPECT_TRUE(log.has("info", text)) << all;
}

// Cut off right after a readable code 0, so a handler that kept values from a partial parse would
// report success. The rows using it expect -1 or, where the record has no code, an empty token.
const std::string kMalformed = R"({"code":0,"msg":)";
const std::string kHtml = "<html>bad gateway</html>";

// The envelope counts only when both code and msg can be read; otherwise the record gets -1 and
// "?". The HTTP status is passed through on its own and does not gate the envelope, so a 500
// carrying code 1001 still reports 1001.
TEST(VrelCommonHandler, EnvelopeTable) {
    auto handler = [](const VrelHttpResponse &r, const CommonCallback &cb) { H::common(r, cb, "op response code: "); };
    // The envelope object is the first level.
    auto nested = [](size_t levels) {
        // The envelope uses up one level, so nested(64) adds 63 pairs of brackets. levels must be
        // at least 1, because 0 - 1 wraps around in size_t and asks for an impossibly long string.
        return R"({"code":0,"msg":"ok","data":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    // Code conversion is lenient but bounded: the text "0" becomes 0, while null fails.
    // 99999999999 lies above the 32-bit maximum of 2147483647 and is rejected, not cut down to
    // some other number that might look like a real code.
    runTable<CommonResponse>(handler,
                             {
                                 {"success", 200, R"({"code":0,"msg":"ok"})", {200, 0, "ok"}},
                                 {"nested 64 levels", 200, nested(64), {200, 0, "ok"}},
                                 {"nested 65 levels", 200, nested(65), {200, -1, "?"}},
                                 {"server code on 500", 500, R"({"code":1001,"msg":"busy"})", {500, 1001, "busy"}},
                                 {"code as text", 200, R"({"code":"0","msg":"ok"})", {200, 0, "ok"}},
                                 {"msg missing", 200, R"({"code":7})", {200, -1, "?"}},
                                 {"code null", 200, R"({"code":null,"msg":"x"})", {200, -1, "?"}},
                                 {"empty body", 200, "", {200, -1, "?"}},
                                 {"array body", 200, "[1,2]", {200, -1, "?"}},
                                 {"malformed", 200, kMalformed, {200, -1, "?"}},
                                 {"failed verification", -1, "Security Verification Failed", {-1, -1, "?"}},
                                 {"code out of range", 200, R"({"code":99999999999,"msg":"x"})", {200, -1, "?"}},
                             });
    expectEmptyCallbackSkipped<CommonResponse>(handler);
}

TEST(VrelCommonHandler, LogsFailureAndResponseCodeLine) {
    LogCapture log;
    // An empty body on a 503 must give both lines: the parse failure once, and the response code
    // line with the caller's own prefix.
    run<CommonResponse>([](const VrelHttpResponse &r,
                           const CommonCallback &cb) { H::common(r, cb, "sendReleaseTrigger response code: "); },
                        503, "");
    EXPECT_EQ(log.count("unexpected json data: "), 1);
    EXPECT_TRUE(log.has("info", "sendReleaseTrigger response code: 503"));
    log.clear();
    // The optional fourth argument replaces the text of the failure line. The hyphen in
    // "json-data" tells it apart from the default wording, so the count below can't be met by the
    // default.
    run<CommonResponse>(
        [](const VrelHttpResponse &r, const CommonCallback &cb) { H::common(r, cb, "x: ", "unexpected json-data: "); },
        200, "nope");
    EXPECT_EQ(log.count("unexpected json-data: "), 1);
}

TEST(VrelLockCodeHandler, GuardedCallbackAndBodyInFailureLine) {
    // Unlike the common handler, a failure here leaves msg empty instead of "?". In the "msg
    // missing" row the server's 9 was readable, yet the record carries -1, so a code from an
    // incomplete envelope is never reported.
    runTable<CommonResponse>(H::lockCode,
                             {
                                 {"success", 200, R"({"code":0,"msg":"sent"})", {200, 0, "sent"}},
                                 {"refused", 200, R"({"code":4003,"msg":"too often"})", {200, 4003, "too often"}},
                                 // msg keeps what was read before the failure
                                 {"msg missing", 200, R"({"code":9})", {200, -1, ""}},
                                 {"malformed", 500, kHtml, {500, -1, ""}},
                             });
    LogCapture log;
    run<CommonResponse>(H::lockCode, 200, kHtml);
    EXPECT_TRUE(log.has("info", "unexpected json data: "));
    // The check above matches only the prefix; this one makes sure the refused body itself is
    // logged.
    EXPECT_NE(log.text().find(kHtml), std::string::npos);
    log.clear();
    // The answer is a valid success on purpose: with no callback, the null notice must be the only
    // output, without any response or parse line beside it.
    H::lockCode(VrelHttpResponse{200, R"({"code":0,"msg":"ok"})"}, CommonCallback());
    expectSingleLine(log, "callback is null");
}

TEST(VrelRawHandlers, BodyHandedOverUnparsed) {
    auto body = run<HttpBodyResponse>(H::httpBody, 404, "not json");
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0].httpStatusCode, 404);
    EXPECT_EQ(body[0].body, "not json");

    // The whole body lands in msg and code stays -1, even on status 200 with a body that says code
    // 0. A caller of this handler has to parse msg itself and can't take -1 as a failure.
    runTable<CommonResponse>(H::rawCommon, {{"raw", 200, R"({"code":0})", {200, -1, R"({"code":0})"}}});

    // There is no envelope here, so code is derived from the HTTP status: 200 gives 0 and -1 gives
    // -1, with the body as msg.
    auto ok = run<Response>(H::rawResponse, 200, "pong");
    auto bad = run<Response>(H::rawResponse, -1, "");
    ASSERT_EQ(ok.size(), 1u);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(ok[0].code, 0);
    EXPECT_EQ(ok[0].msg, "pong");
    EXPECT_EQ(bad[0].code, -1);
    expectEmptyCallbackSkipped<Response>(H::rawResponse);

    LogCapture log;
    // This handler takes no callback, so its log line is the only effect that can be checked.
    H::notifyMessageByUser(VrelHttpResponse{201, "whatever"});
    expectSingleLine(log, "sendNotifyMessageByUser response code: 201");
}

TEST(VrelQrCodeHandlers, Table) {
    // The data fields are read only when code is 0: with 4001 the id "q1" is in the body but not
    // in the record. A null or absent field, or data of the wrong type, does not fail the answer,
    // so code 0 can come with an empty id and callers must check for that.
    runTable<QrCodeInfo>(
        H::qrCode,
        {
            {"success",
             200,
             R"({"code":0,"msg":"ok","data":{"qrcode_id":"q1","jump_url":"u1"}})",
             {{200, 0, "ok"}, "q1", "u1"}},
            {"server code", 200, R"({"code":4001,"msg":"no","data":{"qrcode_id":"q1"}})", {{200, 4001, "no"}, "", ""}},
            {"null id",
             200,
             R"({"code":0,"msg":"ok","data":{"qrcode_id":null,"jump_url":"u"}})",
             {{200, 0, "ok"}, "", "u"}},
            {"data missing", 200, R"({"code":0,"msg":"ok"})", {{200, 0, "ok"}, "", ""}},
            {"data wrong type", 200, R"({"code":0,"msg":"ok","data":[1]})", {{200, 0, "ok"}, "", ""}},
            {"malformed", 200, kMalformed, {{200, -1, "?"}, "", ""}},
            {"http error", 502, kHtml, {{502, -1, "?"}, "", ""}},
        });
    // Same gate on code as above, with the fields token and qrcode_jump_url; the token sent along
    // with code 3 is dropped.
    runTable<LoginQrCodeInfo>(
        H::loginQrCode,
        {
            {"success",
             200,
             R"({"code":0,"msg":"ok","data":{"token":"t","qrcode_jump_url":"j"}})",
             {{200, 0, "ok"}, "t", "j"}},
            {"server code", 200, R"({"code":3,"msg":"m","data":{"token":"t"}})", {{200, 3, "m"}, "", ""}},
            {"malformed", 200, "", {{200, -1, "?"}, "", ""}},
        });
    expectEmptyCallbackSkipped<QrCodeInfo>(H::qrCode);

    LogCapture log;
    run<QrCodeInfo>(H::qrCode, 200, R"({"code":4001,"msg":"no"})");
    // A refusal by the server writes no response code line. That also keeps the later count exact
    // without clearing the capture, since the first run adds nothing to it.
    EXPECT_EQ(log.count("response code: "), 0);
    run<QrCodeInfo>(H::qrCode, 200, R"({"code":0,"msg":"ok"})");
    EXPECT_EQ(log.count("response code: 200"), 1);
}

TEST(VrelQrCodeHandlers, ScanStatusKeepsPolledUrl) {
    // The server's answer does not contain the polled URL, so it is bound here and handed to the
    // handler beside the response.
    auto handler = [](const VrelHttpResponse &r, const ScanQrCodeStatusCallback &cb) {
        H::scanQrCodeStatus(r, "https://j/1", cb);
    };
    // The URL is in the record once the envelope has been read, even if status then fails to
    // convert and code drops to -1. With an empty body it stays empty, so a caller can't rely on
    // it to match a failed answer to its poll.
    runTable<ScanQrCodeStatusResponse>(
        handler,
        {
            {"success", 200, R"({"code":0,"msg":"ok","data":{"status":2}})", {{200, 0, "ok"}, 2, "https://j/1"}},
            {"server code", 200, R"({"code":5,"msg":"m","data":{"status":2}})", {{200, 5, "m"}, 0, "https://j/1"}},
            {"data missing", 200, R"({"code":0,"msg":"ok"})", {{200, 0, "ok"}, 0, "https://j/1"}},
            {"status not a number",
             200,
             R"({"code":0,"msg":"ok","data":{"status":"x"}})",
             {{200, -1, "?"}, 0, "https://j/1"}},
            {"empty body", 200, "", {{200, -1, "?"}, 0, ""}},
        });
    LogCapture log;
    run<ScanQrCodeStatusResponse>(handler, 200, "");
    // The log line still names the polled URL although the record for the same empty body does not
    // carry it.
    EXPECT_TRUE(log.has("info", "response code: 200 jumpUrl: https://j/1 status: 0"));
}

TEST(VrelTicketAndTokenHandlers, PluginTicket) {
    // There is no gate on code: the ticket sent with code 5 is handed over, so callers must check
    // code before using it. expire_at is unsigned and wider than 32 bits; 1700000000000 must
    // arrive whole and -1 fails to convert. The ticket is already in the record by then, so it
    // survives beside code -1.
    runTable<PluginTicketResponse>(
        H::pluginTicket,
        {
            {"success",
             200,
             R"({"code":0,"msg":"ok","data":{"ticket":"tk","expire_at":1700000000000}})",
             {{200, 0, "ok"}, "tk", 1700000000000ull}},
            {"no gate on code", 200, R"({"code":5,"msg":"m","data":{"ticket":"tk"}})", {{200, 5, "m"}, "tk", 0}},
            {"data wrong type", 200, R"({"code":0,"msg":"ok","data":"x"})", {{200, 0, "ok"}, "", 0}},
            // a broken answer never keeps the success code; msg keeps what was read
            {"bad expire_at",
             200,
             R"({"code":0,"msg":"ok","data":{"ticket":"tk","expire_at":-1}})",
             {{200, -1, "ok"}, "tk", 0}},
            {"malformed", 200, kMalformed, {{200, -1, ""}, "", 0}},
            {"http error", 503, kHtml, {{503, -1, ""}, "", 0}},
        });
    expectEmptyCallbackSkipped<PluginTicketResponse>(H::pluginTicket);
    LogCapture log;
    run<PluginTicketResponse>(H::pluginTicket, 200, kMalformed);
    // A parse failure ends the logging for that answer: the failure line stands alone, with no
    // response code line after it.
    expectSingleLine(log, "unexpected json data: ");
}

TEST(VrelTicketAndTokenHandlers, ThirdFeedbackToken) {
    // The record holds only the HTTP status and the token. A refusal, a missing token and a broken
    // body on 200 all look the same to the caller, namely 200 with an empty token; only the log
    // separates some of these cases.
    runTable<ThirdFeedbackToken>(H::thirdFeedbackToken,
                                 {
                                     {"success", 200, R"({"code":0,"msg":"ok","data":{"token":"ft"}})", {200, "ft"}},
                                     {"server code", 200, R"({"code":8,"msg":"m","data":{"token":"ft"}})", {200, ""}},
                                     {"data missing", 200, R"({"code":0,"msg":"ok"})", {200, ""}},
                                     {"token missing", 200, R"({"code":0,"msg":"ok","data":{}})", {200, ""}},
                                     {"malformed", 200, kMalformed, {200, ""}},
                                     {"http error", 502, kHtml, {502, ""}},
                                 });
    LogCapture log;
    run<ThirdFeedbackToken>(H::thirdFeedbackToken, 502, kHtml);
    // An HTTP error is silent here: the handler logs neither the status nor the unreadable body.
    EXPECT_EQ(log.text(), "");
    run<ThirdFeedbackToken>(H::thirdFeedbackToken, 200, R"({"code":8,"msg":"m"})");
    EXPECT_TRUE(log.has("info", "third_feedback_token_callback_ code error: 8"));
    run<ThirdFeedbackToken>(H::thirdFeedbackToken, 200, R"({"code":0,"msg":"ok","data":{}})");
    // Code 0 without a token is logged at error level, unlike the server's refusal above, which is
    // only info.
    EXPECT_TRUE(log.has("error", "error: "));
    log.clear();
    H::thirdFeedbackToken(VrelHttpResponse{200, "{}"}, ThirdFeedbackTokenCallback());
    expectSingleLine(log, "callback is null");
}

TEST(VrelTicketAndTokenHandlers, UploadTokens) {
    // 5368709120 is 5 * 1024^3, more than 32 bits can hold, so a max_size narrowed on the way
    // would show up as a different number.
    const std::string full =
        R"({"code":0,"msg":"ok","data":{"token":"t","req_url":"https://fp/u","ttl":60,"max_size":5368709120}})";
    // The token needs both HTTP 200 and code 0. The 500 row keeps code 0 from the envelope but has
    // no token, so code alone does not prove success. Fields are filled in the order token,
    // req_url, ttl, max_size, and reading stops at the first bad one: a null max_size leaves ttl
    // at 1 but turns code into -1.
    runTable<GetUploadFileTokenResponse>(
        H::uploadFileToken,
        {
            {"success", 200, full, {{200, 0, "ok"}, "t", "https://fp/u", 60, 5368709120ll}},
            {"server code", 200, R"({"code":2,"msg":"m","data":{"token":"t"}})", {{200, 2, "m"}, "", "", 0, 0}},
            {"http error with envelope", 500, full, {{500, 0, "ok"}, "", "", 0, 0}},
            {"data missing", 200, R"({"code":0,"msg":"ok"})", {{200, 0, "ok"}, "", "", 0, 0}},
            // a half-read token is a failure, not a success; msg keeps the server's text
            {"ttl missing",
             200,
             R"({"code":0,"msg":"ok","data":{"token":"t","req_url":"r"}})",
             {{200, -1, "ok"}, "t", "r", 0, 0}},
            {"max_size null",
             200,
             R"({"code":0,"msg":"ok","data":{"token":"t","req_url":"r","ttl":1,"max_size":null}})",
             {{200, -1, "ok"}, "t", "r", 1, 0}},
            {"malformed", 200, kMalformed, {{200, -1, ""}, "", "", 0, 0}},
        });
    // Log uploads share the record type but not the size limit: the same body that gave 5368709120
    // above gives 0 here. A 0 from this handler therefore means "not read" and not "nothing
    // allowed".
    runTable<GetUploadFileTokenResponse>(
        H::uploadLogToken, {
                               {"max_size not read", 200, full, {{200, 0, "ok"}, "t", "https://fp/u", 60, 0}},
                               {"ttl missing",
                                200,
                                R"({"code":0,"msg":"ok","data":{"token":"t","req_url":"r"}})",
                                {{200, -1, "ok"}, "t", "r", 0, 0}},
                               {"http error", 404, kHtml, {{404, -1, ""}, "", "", 0, 0}},
                           });
    expectEmptyCallbackSkipped<GetUploadFileTokenResponse>(H::uploadFileToken);
    LogCapture log;
    H::uploadLogToken(VrelHttpResponse{200, full}, UploadFileTokenCallback());
    expectSingleLine(log, "upload_file_token_callback is nullptr");
}

TEST(VrelReleaseHandlers, UpgradeInfo) {
    // A fragment without braces, update_type or change_logs, so that a row can splice it into data
    // and add or leave out just those two.
    const std::string item =
        R"("url":"https://d/x.exe","md5":"m5","version_name":"4.26.0","version_code":8200,"release_type":"beta",)"
        R"("subtitle":"sub")";
    // Failures carry their own msg instead of "?". When change_logs is missing, the version, md5
    // and type are filled but url is empty, so a half-read answer offers nothing to download. An
    // empty or absent update_type becomes "UpdateDaily" once the item fields are read, and change
    // log entries that are not strings are turned into text, 1 into "1" and true into "true".
    runTable<UpgradeInfoResponse>(
        H::upgradeInfo,
        {
            {"success",
             200,
             R"({"code":0,"msg":"ok","data":{)" + item + R"(,"update_type":"Force","change_logs":["a","b"]}})",
             {{200, 0, "ok"}, "4.26.0", "https://d/x.exe", "m5", "beta", "sub", 8200, {"a", "b"}, "Force"}},
            {"mixed change logs, empty update type",
             200,
             R"({"code":0,"msg":"ok","data":{)" + item + R"(,"update_type":"","change_logs":["s",1,true]}})",
             {{200, 0, "ok"},
              "4.26.0",
              "https://d/x.exe",
              "m5",
              "beta",
              "sub",
              8200,
              {"s", "1", "true"},
              "UpdateDaily"}},
            // a negative server code stays a failure
            {"negative code, no url",
             200,
             R"({"code":-3,"msg":"none","data":{}})",
             {{200, -3, "none"}, "", "", "", "", "", 0, {}, ""}},
            {"data wrong type",
             200,
             R"({"code":0,"msg":"ok","data":7})",
             {{200, 0, "ok"}, "", "", "", "", "", 0, {}, ""}},
            {"url null",
             200,
             R"({"code":0,"msg":"ok","data":{"url":null}})",
             {{200, -1, "Parse UpgradeInfoResponse error!"}, "", "", "", "", "", 0, {}, ""}},
            {"change logs missing",
             200,
             R"({"code":0,"msg":"ok","data":{)" + item + "}}",
             {{200, -1, "Parse UpgradeInfoResponse error!"},
              "4.26.0",
              "",
              "m5",
              "beta",
              "sub",
              8200,
              {},
              "UpdateDaily"}},
            {"malformed",
             200,
             kMalformed,
             {{200, -1, "Parse UpgradeInfoResponse error!"}, "", "", "", "", "", 0, {}, ""}},
            {"http error", 500, kHtml, {{500, -1, "Parse UpgradeInfoResponse error!"}, "", "", "", "", "", 0, {}, ""}},
        });
    LogCapture log;
    H::upgradeInfo(VrelHttpResponse{200, "{}"}, UpgradeInfoCallback());
    expectSingleLine(log, "callback is null");
}

// Builds the expected record by assignment, starting from a default one, which keeps the rows
// short. Leaving out the list means that no popup is expected.
PopupsInfoResponse popups(int status, int code, const std::string &msg, std::vector<PopupInfo> list = {}) {
    PopupsInfoResponse r;
    r.httpStatusCode = status;
    r.code = code;
    r.msg = msg;
    r.popups = std::move(list);
    return r;
}

TEST(VrelReleaseHandlers, Popups) {
    // Only the third element may be shown. The first is enabled but has an empty img_url, and the
    // second has an image but is not enabled, so each one fails exactly one of the two conditions.
    const std::string three =
        R"({"code":0,"msg":"ok","data":{"popups":[{"enable":true,"title":"no image","img_url":""},)"
        R"({"enable":false,"title":"off","img_url":"i"},)"
        R"({"enable":true,"title":"T","description":"D","btn_text":"B","intro_link":"L","primary_btn_text":"PB",)"
        R"("primary_intro_link":"PL","img_url":"https://img"}]}})";
    const PopupInfo shown{true, "T", "D", "B", "L", "PB", "PL", "https://img"};
    // Here a refusal does not pass the server's code on: code 6 arrives as -1 with msg "uninit",
    // the same as a missing or mistyped list. Popups collected before a late failure stay in the
    // list, so callers must look at code before using them.
    runTable<PopupsInfoResponse>(
        H::popupsInfo,
        {
            {"three elements", 200, three, popups(200, 0, "ok", {shown})},
            {"http error", 404, R"({"code":0,"msg":"ok"})", popups(404, -1, "uninit")},
            {"server code", 200, R"({"code":6,"msg":"m"})", popups(200, -1, "uninit")},
            {"data missing", 200, R"({"code":0,"msg":"ok"})", popups(200, -1, "uninit")},
            {"popups not an array", 200, R"({"code":0,"msg":"ok","data":{"popups":{}}})", popups(200, -1, "uninit")},
            {"element not an object", 200, R"({"code":0,"msg":"ok","data":{"popups":[3]}})", popups(200, -1, "uninit")},
            // the envelope read after the loop breaks: never a success, msg stays "uninit"
            {"msg missing after loop", 200,
             R"({"code":0,"data":{"popups":[{"enable":true,"title":"T","img_url":"i"}]}})",
             popups(200, -1, "uninit", {PopupInfo{true, "T", "", "", "", "", "", "i"}})},
            {"malformed", 200, kMalformed, popups(200, -1, "uninit")},
            {"http error", 502, kHtml, popups(502, -1, "uninit")},
        });
    expectEmptyCallbackSkipped<PopupsInfoResponse>(H::popupsInfo);
    LogCapture log;
    run<PopupsInfoResponse>(H::popupsInfo, 200, three);
    // Each skipped element leaves one line with its own reason, so a popup that does not appear
    // can be explained from the log.
    EXPECT_EQ(log.count("popup img_url is empty"), 1);
    EXPECT_EQ(log.count("popup is not enabled"), 1);
    run<PopupsInfoResponse>(H::popupsInfo, 404, R"({"code":3,"msg":"ok"})");
    // The log names the server's code 3, which the record itself replaces with -1.
    EXPECT_TRUE(log.has("info", "get popups info failed, code: 3, httpCode: 404"));
    run<PopupsInfoResponse>(H::popupsInfo, 200, R"({"code":0,"msg":"ok"})");
    EXPECT_TRUE(log.has("info", "get popups info failed, data is null"));
    run<PopupsInfoResponse>(H::popupsInfo, 200, R"({"code":0,"msg":"ok","data":{}})");
    EXPECT_TRUE(log.has("info", "get popups info failed, popupArray is null"));
}

TEST(VrelReleaseHandlers, UiSwitch) {
    // The switch is on unless the server clearly turns it off. Only the explicit 0 gives false;
    // empty data, data of the wrong type, a broken body and an HTTP error all give true. Both
    // numbers and booleans are accepted as the value.
    runTable<UiSwitchResponse>(
        H::uiSwitch,
        {
            {"switch 0", 200, R"({"code":0,"msg":"ok","data":{"switch":0}})", {{200, 0, "ok"}, false}},
            {"switch true", 200, R"({"code":0,"msg":"ok","data":{"switch":true}})", {{200, 0, "ok"}, true}},
            {"empty data", 200, R"({"code":0,"msg":"ok","data":{}})", {{200, 0, "ok"}, true}},
            {"data wrong type", 200, R"({"code":0,"msg":"ok","data":false})", {{200, 0, "ok"}, true}},
            {"malformed", 200, kMalformed, {{200, -1, "?"}, true}},
            {"http error", 500, kHtml, {{500, -1, "?"}, true}},
        });
    expectEmptyCallbackSkipped<UiSwitchResponse>(H::uiSwitch);
}

TEST(VrelReleaseHandlers, PluginRelease) {
    // Releases are handed over even with code 4, so the caller has to check code. Within an
    // element, a null or absent field becomes empty or 0 and the element is kept, as with "p2". An
    // element that is not an object fails the whole answer with -1.
    runTable<PluginReleaseResponse>(
        H::pluginRelease,
        {
            {"two releases",
             200,
             R"({"code":0,"msg":"ok","data":{"releases":[{"plugin_id":"p1","version":"1.2","action":"update","url":"u",)"
             R"("md5":"m","size":42},{"plugin_id":"p2","version":null}]}})",
             {{200, 0, "ok"}, {{"p1", "1.2", "update", "u", "m", 42}, {"p2", "", "", "", "", 0}}}},
            {"no gate on code",
             200,
             R"({"code":4,"msg":"m","data":{"releases":[{"plugin_id":"p"}]}})",
             {{200, 4, "m"}, {{"p", "", "", "", "", 0}}}},
            {"releases missing", 200, R"({"code":0,"msg":"ok","data":{}})", {{200, 0, "ok"}, {}}},
            {"data wrong type", 200, R"({"code":0,"msg":"ok","data":[]})", {{200, 0, "ok"}, {}}},
            {"element not an object", 200, R"({"code":0,"msg":"ok","data":{"releases":["x"]}})", {{200, -1, "?"}, {}}},
            {"malformed", 200, kMalformed, {{200, -1, "?"}, {}}},
            {"http error", 502, kHtml, {{502, -1, "?"}, {}}},
        });
    LogCapture log;
    run<PluginReleaseResponse>(H::pluginRelease, 200, R"({"code":0,"msg":"ok","data":{}})");
    // A missing list is logged as an error although the record still reports code 0 with no
    // releases.
    EXPECT_TRUE(log.has("error", "releases is null"));
    EXPECT_TRUE(log.has("info", "response code: 200"));
}

TEST(VrelDeviceHandlers, WakeDevice) {
    // Values are converted loosely: router_wol 1 becomes true, the text "3" becomes 3 and a null
    // router_type becomes empty. Absent facts come out as false, 0 or empty, so the record can't
    // tell "not reported" from "no".
    runTable<WakeDeviceResponse>(
        H::wakeDevice,
        {
            {"all facts",
             200,
             R"({"code":0,"msg":"ok","data":{"current_device_in_same_network":true,"assist_count":2,"router_wol":1,)"
             R"("router_type":"rt","router_model":"rm","base_board":"bb"}})",
             {{200, 0, "ok"}, true, 2, true, "rt", "rm", "bb"}},
            {"null type, count as text",
             200,
             R"({"code":0,"msg":"ok","data":{"router_type":null,"assist_count":"3"}})",
             {{200, 0, "ok"}, false, 3, false, "", "", ""}},
            {"server code, no data",
             200,
             R"({"code":12,"msg":"offline"})",
             {{200, 12, "offline"}, false, 0, false, "", "", ""}},
            {"data wrong type",
             200,
             R"({"code":0,"msg":"ok","data":"x"})",
             {{200, 0, "ok"}, false, 0, false, "", "", ""}},
            {"malformed", 200, kMalformed, {{200, -1, "?"}, false, 0, false, "", "", ""}},
            {"http error", 504, kHtml, {{504, -1, "?"}, false, 0, false, "", "", ""}},
        });
    expectEmptyCallbackSkipped<WakeDeviceResponse>(H::wakeDevice);
}

TEST(VrelDeviceHandlers, TransportRpcRequest) {
    TransportRpcRequest request;
    request.deviceId = "peer-7";
    request.p = "open";
    request.needResponse = true;
    request.data.set("k", 1);
    // The request is captured by reference and must outlive the handler; that holds because run
    // finishes each call before it returns.
    auto handler = [&request](const VrelHttpResponse &r, const TransportRpcRequestCallback &cb) {
        H::transportRpcRequest(r, request, cb);
    };
    // The base expectation: the server's envelope plus the fields copied from the request, so that
    // a caller can tell which request was answered. The variants below change only what differs.
    TransportRpcRequestRsp copied;
    copied.httpStatusCode = 200;
    copied.code = 0;
    copied.msg = "ok";
    copied.target = "peer-7";
    copied.p = "open";
    copied.needResponse = true;
    copied.data = request.data;
    TransportRpcRequestRsp withData = copied;
    // The inner object is written out again with a two-space indent, not copied from the body, so
    // {"a":1} spreads over three lines.
    withData.responseData = "{\n  \"a\": 1\n}";
    // An inner array is not accepted as response data. The answer fails with -1 and "?", but the
    // request's fields are already in the record and stay there.
    TransportRpcRequestRsp arrayData = copied;
    arrayData.code = -1;
    arrayData.msg = "?";
    // For an empty body nothing is copied from the request: target, p and data keep their
    // defaults.
    TransportRpcRequestRsp broken;
    broken.httpStatusCode = 200;
    broken.msg = "?";
    TransportRpcRequestRsp serverCode = copied;
    serverCode.code = 17;
    serverCode.msg = "gone";
    // An inner null counts as absent and gives the same success record as a missing data member,
    // with responseData left at its default.
    runTable<TransportRpcRequestRsp>(
        handler, {
                     {"inner object", 200, R"({"code":0,"msg":"ok","data":{"data":{"a":1}}})", withData},
                     {"inner null", 200, R"({"code":0,"msg":"ok","data":{"data":null}})", copied},
                     {"data missing", 200, R"({"code":0,"msg":"ok"})", copied},
                     {"server code", 200, R"({"code":17,"msg":"gone"})", serverCode},
                     {"inner array", 200, R"({"code":0,"msg":"ok","data":{"data":[1]}})", arrayData},
                     {"empty body", 200, "", broken},
                 });
    LogCapture log;
    const std::string body = R"({"code":0,"msg":"ok","data":{"data":{"a":1}}})";
    run<TransportRpcRequestRsp>(handler, 200, body);
    // The flag is logged as 1, not as true, and the body follows "response content" directly,
    // without a separator.
    EXPECT_TRUE(log.has("info", "transport rpc request rsp, p: open, need_response: 1, response content" + body));
}

TEST(VrelDeviceHandlers, TransportRpcResponse) {
    // The answer that was sent to the server; its four values come back in the record so that the
    // caller can match the outcome to "call-9".
    const TransportRpcResponse answer{3, "done", "call-9", R"({"r":1})"};
    auto handler = [&answer](const VrelHttpResponse &r, const TransportRpcResponseCallback &cb) {
        H::transportRpcResponse(r, answer, cb);
    };
    // The sent values are echoed once the envelope can be read, also on HTTP 400 with code 2.
    // After an empty body they are blank, so the call id can't identify that failure.
    runTable<TransportRpcResponseRsp>(
        handler,
        {
            {"success", 200, R"({"code":0,"msg":"ok"})", {{200, 0, "ok"}, 3, "done", "call-9", R"({"r":1})"}},
            {"server code", 400, R"({"code":2,"msg":"no"})", {{400, 2, "no"}, 3, "done", "call-9", R"({"r":1})"}},
            {"empty body", 200, "", {{200, -1, "?"}, 0, "", "", ""}},
        });
    expectEmptyCallbackSkipped<TransportRpcResponseRsp>(handler);
    LogCapture log;
    run<TransportRpcResponseRsp>(handler, 200, "");
    // Checked before the second run, which does write this line; an unreadable answer must not be
    // logged as a response.
    EXPECT_EQ(log.count("transport rpc response rsp"), 0);
    run<TransportRpcResponseRsp>(handler, 200, R"({"code":0,"msg":"ok"})");
    EXPECT_TRUE(log.has("info", "transport rpc response rsp, call_id: call-9"));
}

TEST(VrelDeviceHandlers, UploadToFilepicker) {
    // This answer has no code and msg envelope, so failure shows in the status field. A real HTTP
    // error keeps its status, 413 for example, while a 200 that can't be read becomes -1; both
    // keep the raw body in the last field. An fsize of 5000000000 exceeds 32 bits and fails the
    // whole answer, so the readable url is not handed over either.
    runTable<UploadToFilepickerResponse>(
        H::uploadToFilepicker, {
                                   {"success",
                                    200,
                                    R"({"url":"https://f/1","fsize":10,"md5":"m","mime":"text/plain"})",
                                    {200, "https://f/1", 10, "m", "text/plain", ""}},
                                   {"too large", 413, "too big", {413, "", 0, "", "", "too big"}},
                                   {"html on 200", 200, kHtml, {-1, "", 0, "", "", kHtml}},
                                   {"fsize beyond 32 bits",
                                    200,
                                    R"({"url":"u","fsize":5000000000,"md5":"m","mime":"x"})",
                                    {-1, "", 0, "", "", R"({"url":"u","fsize":5000000000,"md5":"m","mime":"x"})"}},
                                   {"transport failure", -1, "", {-1, "", 0, "", "", ""}},
                               });
    expectEmptyCallbackSkipped<UploadToFilepickerResponse>(H::uploadToFilepicker);
}

TEST(VrelConfigureHandler, NormalizesToCompactJson) {
    // Spaces go and keys are sorted, so "b" before "a" comes out as "a" before "b". Two texts that
    // differ only in layout or key order thus become the same string.
    EXPECT_EQ(H::normalizeConfigure(R"({ "b" : 2, "a" : [1, 2] })"), R"({"a":[1,2],"b":2})");
    EXPECT_EQ(H::normalizeConfigure("not json"), "");
    EXPECT_EQ(H::normalizeConfigure(""), "");
    // Nesting is limited as for answers: 64 levels come back unchanged, while 65 give the empty
    // string, the same result as for text that is not JSON.
    EXPECT_EQ(H::normalizeConfigure(std::string(64, '[') + std::string(64, ']')),
              std::string(64, '[') + std::string(64, ']'));
    EXPECT_EQ(H::normalizeConfigure(std::string(65, '[') + std::string(65, ']')), "");
    // The cache counts the enclosing object as a level too: one object plus 64 arrays makes 65 and
    // is refused, while one plus 63 makes exactly 64 and passes. The two limits have to agree, or
    // a normalized text could turn out not to be storable.
    EXPECT_FALSE(ConfigureVersionCache::isStorable(R"({"a":)" + std::string(64, '[') + std::string(64, ']') + "}"));
    EXPECT_TRUE(ConfigureVersionCache::isStorable(R"({"a":)" + std::string(63, '[') + std::string(63, ']') + "}"));
}

} // namespace
