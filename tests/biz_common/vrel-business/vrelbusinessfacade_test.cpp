/*
 * Drives the business facade and the entry object behind it against a loopback HTTP server, and
 * checks both the requests that leave the client and the answers that come back. A catch-all
 * handler copies each request into a list guarded by a mutex. A test starts an operation, blocks
 * until its callback has delivered a value, then takes the recorded request and compares method,
 * target, body or headers. The list has to be drained between operations, because the helper that
 * takes a request expects exactly one entry. Further tests cover the login store, event batches,
 * secrets kept out of the log, uploads from memory and from a file, and calls that must send
 * nothing.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_response_handlers.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "biz_common/vrel-business/src/vrelhttprequest.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"
#include "support/vrel_transport_test.h"

namespace {

using quillon::test::BusinessApiServer;
using quillon::test::LogCapture;

// Copy of a request made inside the handler, so it stays usable after httplib has dropped its own
// request object. A default-constructed value has signatureValid false, so expectRequest also
// fails on its signature check when nothing was sent.
struct Seen {
    std::string method;
    std::string target;
    std::string body;
    httplib::Headers headers;
    bool signatureValid = false;

    // An absent header and a header with an empty value both give an empty string; use has() where
    // the difference matters. httplib compares header names without regard to case.
    std::string header(const std::string &name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string &name) const { return headers.find(name) != headers.end(); }
};

// JSON texts compared by content, not by layout.
std::string canonical(const std::string &json) {
    // Both sides of a comparison go through the same production normalizer, so differences of
    // layout cancel out.
    return VrelResponseHandler::normalizeConfigure(json);
}

// Every call reaches this loopback API; it records the request, checks its
// signature and answers with a success envelope (signed when the request
// carries a nonce), or the file picker's flat answer on "/upload".
class BusinessOperations : public VrelTransportTest {
protected:
    // The handler is registered for both methods before the base class's SetUp runs. httplib keeps
    // a copy of the lambda per route, but both copies capture the fixture and so write to the same
    // list.
    void SetUp() override {
        auto handler = [this](const httplib::Request &req, httplib::Response &res) {
            // The signature is checked before the lock is taken, so parallel requests wait for
            // each other only while the record is appended.
            Seen seen{req.method, req.target, req.body, req.headers,
                      BusinessApiServer::signatureValid(req, BusinessApiServer::kDefaultKey)};
            {
                std::lock_guard<std::mutex> lock(recordMutex_);
                requests_.push_back(seen);
            }
            std::string body = R"({"code":0,"msg":"ok","data":{}})";
            // A prefix test: rfind with position 0 can match only at the start, so "/upload/x" and
            // "/upload/dir/name" both get the flat answer. req.path carries no query string, while
            // the recorded target keeps it.
            if (req.path.rfind("/upload", 0) == 0) {
                body = R"({"url":"https://fp/f1","fsize":3,"md5":"m","mime":"application/octet-stream"})";
            } else if (req.path == VrelApiPath::kFeedback3rdConfigure) {
                body = R"({"code":0,"msg":"ok","data":{"token":"secret-feedback-token"}})";
            } else if (req.path == VrelApiPath::kToolFpTokenLogArchive) {
                body = R"({"code":0,"msg":"ok","data":{"token":"secret-log-token","req_url":"https://fp/u","ttl":60}})";
            }
            // The conditional binds weaker than ||, so the whole chain decides between 200 and
            // 403. A bad signature on an API path gives 403, which is why a test that expects
            // status 200 there also proves the signature. Uploads and "/ping" get 200 whatever
            // they carry.
            res.status = seen.signatureValid || req.path.rfind("/upload", 0) == 0 || req.path == "/ping" ? 200 : 403;
            // Signing takes the finished body, so it has to come after the branches above have
            // chosen the text and before any later change to it.
            if (req.has_header("X-Param-Nonce")) {
                BusinessApiServer::signAnswer(req, res, body);
            }
            res.set_content(body, "application/json");
        };
        // The pattern matches any path, so a request to a wrong address is recorded and shows up
        // as a target mismatch instead of an unexplained 404.
        server_.server().Get(".*", handler);
        server_.server().Post(".*", handler);
        VrelTransportTest::SetUp();
    }

    // Returns a copy made under the lock, so a test can walk through it while the handler goes on
    // appending.
    std::vector<Seen> requests() {
        std::lock_guard<std::mutex> lock(recordMutex_);
        return requests_;
    }
    // The one request the last operation sent.
    Seen only() {
        // Waiting first means that a second or late request is already in the list when its size
        // is checked. The list is then emptied for the next operation. With no request the result
        // is a default Seen, with several it is the last one; the failed size check has been
        // reported by then and the test goes on.
        VrelBusinessFacade::waitAllRequests();
        auto all = requests();
        EXPECT_EQ(all.size(), 1u);
        std::lock_guard<std::mutex> lock(recordMutex_);
        requests_.clear();
        return all.empty() ? Seen{} : all.back();
    }
    // Takes the recorded request, so it can be called once per operation. `what` labels the
    // failures, which matters in tests that run dozens of operations in a row.
    void expectRequest(const char *what, const std::string &method, const std::string &target,
                       const std::string &json = std::string()) {
        SCOPED_TRACE(what);
        Seen seen = only();
        EXPECT_EQ(seen.method, method);
        EXPECT_EQ(seen.target, target);
        EXPECT_TRUE(seen.signatureValid);
        // Without an expected text the body is not looked at: such calls check only method, target
        // and signature.
        if (!json.empty()) {
            EXPECT_EQ(canonical(seen.body), canonical(json));
        }
    }
    // Turns a callback operation into a blocking one. R has to be spelled out by the caller,
    // because it cannot be deduced from a lambda. If no value arrives the expectation fails and a
    // default R is returned, so callers never dereference an empty result.
    template <typename R> R await(const std::function<void(VrelCallback<R>)> &call) {
        Awaited<R> done;
        call(done.callback());
        auto got = done.get();
        EXPECT_TRUE(got.has_value());
        return got ? *got : R();
    }

    // Guards requests_, which the server's handler fills while the test thread reads and clears
    // it.
    std::mutex recordMutex_;
    std::vector<Seen> requests_;
};

// Pairs a facade call with the request it must produce. Each expectRequest also empties the list,
// so leaving one out makes the next pair fail with two requests.
TEST_F(BusinessOperations, FacadeEntryOperationsReachTheApi) {
    namespace F = VrelBusinessFacade;
    // The values are positional and all different, so swapped members would show in the body:
    // "board" must arrive as board_manufacturer and "pc" as device_name. The code type, the user
    // limit and the version do not come from this struct.
    WolGuideInfo wol{"board", true, "model", "name", "type", "sn", "pc"};
    EXPECT_EQ(await<QrCodeInfo>([&](auto cb) { F::getQrCode(wol, cb); }).code, 0);
    expectRequest("getQrCode", "POST", VrelApiPath::kQrCodeAbstract,
                  R"({"code_type":"wol_guide","same_user_limit":true,"data":{"board_manufacturer":"board",)"
                  R"("router_support_wol":true,"router_model":"model","router_name":"name","router_type":"type",)"
                  R"("router_sn":"sn","device_name":"pc","version":1}})");

    // Status 200 means that the handler accepted the signature; it would have answered 403
    // otherwise.
    EXPECT_EQ(await<ThirdFeedbackToken>([](auto cb) { F::getThirdFeedbackToken(cb); }).httpStatusCode, 200);
    expectRequest("getThirdFeedbackToken", "GET", VrelApiPath::kFeedback3rdConfigure);

    EXPECT_EQ(await<UpgradeInfoResponse>([](auto cb) { F::getUpgradeInfo(cb); }).code, 0);
    expectRequest("getUpgradeInfo", "GET", VrelApiPath::kReleaseFetchUpdate);

    await<GetUploadFileTokenResponse>([](auto cb) { F::getUploadFileToken(cb); });
    expectRequest("getUploadFileToken", "GET", "/api/v1/tool/fp/token?filetype=1");

    await<GetUploadFileTokenResponse>([](auto cb) { F::getUploadLogToken(cb); });
    expectRequest("getUploadLogToken", "GET", VrelApiPath::kToolFpTokenLogArchive);

    // A single name travels as a list of one, to the same address as the calls for several names,
    // with an empty version.
    await<QueryConfigureResponse>([](auto cb) { F::queryConfigure("win_h5_entrance_url_config", cb); });
    expectRequest("queryConfigure", "POST", VrelApiPath::kConfiguresWithVersion,
                  R"({"configures":[{"name":"win_h5_entrance_url_config","version":""}]})");

    // The names are given as b, a and expected in that order, so the request follows the caller's
    // order and is not sorted.
    await<QueryMultiConfigureResponse>([](auto cb) { F::queryConfigures({"b", "a"}, cb); });
    expectRequest("queryConfigures", "POST", VrelApiPath::kConfiguresWithVersion,
                  R"({"configures":[{"name":"b","version":""},{"name":"a","version":""}]})");

    await<QueryConfigureWidthVersionResponse>([](auto cb) { F::queryConfiguresWithVersion({"x"}, cb); });
    expectRequest("queryConfiguresWithVersion", "POST", VrelApiPath::kConfiguresWithVersion,
                  R"({"configures":[{"name":"x","version":""}]})");

    await<PluginReleaseResponse>([](auto cb) { F::queryPluginRelease({{"p1", "1.0"}, {"p2", "2.1"}}, cb); });
    expectRequest("queryPluginRelease", "POST", VrelApiPath::kPluginReleaseDetails,
                  R"({"details":[{"plugin_id":"p1","current_version":"1.0"},)"
                  R"({"plugin_id":"p2","current_version":"2.1"}]})");

    // Synchronous: answered before the call returns.
    std::vector<PluginTicketResponse> tickets;
    F::queryPluginTicket("plugin.a", [&tickets](const PluginTicketResponse &r) { tickets.push_back(r); });
    // The assertion ends the test here if the callback did not run, which keeps the index below in
    // range.
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].code, 0);
    expectRequest("queryPluginTicket", "POST", VrelApiPath::kUserTicketForPlugin, R"({"plugin_ident":"plugin.a"})");

    await<CommonResponse>([](auto cb) { F::requestSmsCodeUnlock("sms", cb); });
    expectRequest("requestSmsCodeUnlock", "POST", VrelApiPath::kClientLockSendCode, R"({"validate_type":"sms"})");

    await<CommonResponse>([](auto cb) { F::sendModifyAppFlag(R"({"flag":3})", cb); });
    expectRequest("sendModifyAppFlag", "POST", VrelApiPath::kRoomAppFlag, R"({"flag":3})");

    // The id becomes one path segment: the space turns into %20 and the slash into %2F. An
    // unescaped slash would split "dev 1/x" into two segments and address another path.
    await<CommonResponse>([](auto cb) { F::sendNotifyDeviceReboot("dev 1/x", cb); });
    expectRequest("sendNotifyDeviceReboot", "POST", "/api/v1/device/dev%201%2Fx/reboot");

    // This call takes no callback, so the wait inside expectRequest is what makes sure that the
    // request has arrived.
    F::sendNotifyMessageByUser("u9", R"({"text":"hi"})");
    expectRequest("sendNotifyMessageByUser", "POST", "/api/v1/room/notify/user/u9", R"({"text":"hi"})");

    await<CommonResponse>(
        [](auto cb) { F::sendReleaseTrigger("t1", R"({"updateType":1,"scene":"s","extra":{}})", cb); });
    expectRequest("sendReleaseTrigger", "POST", "/api/v1/release/trigger/t1/update",
                  R"({"updateType":1,"scene":"s","extra":{}})");

    TransportRpcRequest rpc;
    rpc.deviceId = "peer";
    rpc.p = "open";
    rpc.needResponse = true;
    rpc.data.set("k", "v");
    auto rpcRsp = await<TransportRpcRequestRsp>([&](auto cb) { F::sendTransportRpcRequest(rpc, cb); });
    // The server answers with empty data, so the target can only have been filled in on the client
    // from the request. The same holds for the call id further down.
    EXPECT_EQ(rpcRsp.target, "peer");
    expectRequest("sendTransportRpcRequest", "POST", "/api/v1/transport/peer/rpc/request",
                  R"({"p":"open","need_response":true,"data":{"k":"v"}})");
    // With nothing in data the member is left out of the body, not sent as an empty object.
    rpc.data.clear();
    await<TransportRpcRequestRsp>([&](auto cb) { F::sendTransportRpcRequest(rpc, cb); });
    expectRequest("rpc request without data", "POST", "/api/v1/transport/peer/rpc/request",
                  R"({"p":"open","need_response":true})");

    // The last member is JSON text, yet it must arrive as a nested object and not as a quoted
    // string. It has to hold an object; RefusedRpcAnswerIsNotSent shows what happens with an
    // array.
    auto answer = await<TransportRpcResponseRsp>([](auto cb) {
        F::sendTransportRpcResponse({4, "fine", "call-1", R"({"r":[1]})"}, cb);
    });
    EXPECT_EQ(answer.callId, "call-1");
    expectRequest("sendTransportRpcResponse", "POST", VrelApiPath::kTransportRpcResponse,
                  R"({"code":4,"msg":"fine","call_id":"call-1","data":{"r":[1]}})");

    await<WakeDeviceResponse>([](auto cb) { F::sendWakingDevice("d1", cb); });
    expectRequest("sendWakingDevice", "POST", "/api/v1/device/d1/wake_on_lan/req");

    auto body = await<HttpBodyResponse>([](auto cb) { F::getApiPath("/api/v1/some/thing", cb); });
    EXPECT_EQ(body.httpStatusCode, 200);
    expectRequest("getApiPath", "GET", "/api/v1/some/thing");
}

// The store holds either a guest or a user: a user login has to blank the guest token and id, and
// a guest login has to blank the user's. The second half checks where the login calls go, without
// looking at their bodies.
TEST_F(BusinessOperations, LoginFacadeReachesTheLoginStoreAndCalls) {
    namespace F = VrelBusinessFacade;
    F::setGuestLogin("guest-token", "guest-1");
    EXPECT_EQ(entry()->getLogin()->getAccessToken(), "");
    EXPECT_EQ(entry()->getLogin()->getUserId(), "");
    EXPECT_EQ(entry()->getLogin()->getGuestToken(), "guest-token");
    EXPECT_EQ(entry()->getLogin()->getGuestId(), "guest-1");
    F::setUserLogin("user-token", "user-1");
    EXPECT_EQ(entry()->getLogin()->getAccessToken(), "user-token");
    EXPECT_EQ(entry()->getLogin()->getUserId(), "user-1");
    EXPECT_EQ(entry()->getLogin()->getGuestToken(), "");
    EXPECT_EQ(entry()->getLogin()->getGuestId(), "");

    // Even an empty guest login replaces the user: the access token set above must be gone
    // afterwards.
    F::setGuestLoginInfo("", "");
    EXPECT_EQ(entry()->getLogin()->getAccessToken(), "");
    EXPECT_EQ(entry()->getLogin()->getGuestId(), "");
    F::setUserLoginInfo("t2", "u2");
    EXPECT_EQ(entry()->getLogin()->getUserId(), "u2");

    await<CommonResponse>([](auto cb) { F::requestEmailCode("a@b.c", cb); });
    expectRequest("requestEmailCode", "POST", VrelApiPath::kSecurityEmailCode);
    await<CommonResponse>([](auto cb) { F::requestSmsCode("86", "139", cb); });
    expectRequest("requestSmsCode", "POST", VrelApiPath::kSecurityMobileCode);
    await<CommonResponse>([](auto cb) { F::loginByEmail("a@b.c", "1234", cb); });
    expectRequest("loginByEmail", "POST", VrelApiPath::kLoginByEmail);
    await<CommonResponse>([](auto cb) { F::loginByPhone("86", "139", "1234", cb); });
    expectRequest("loginByPhone", "POST", VrelApiPath::kLoginByMobile);
    await<CommonResponse>([](auto cb) { F::loginByQrCode("https://j", "t", cb); });
    expectRequest("loginByQrCode", "POST", VrelApiPath::kLoginByQrCode);
    await<CommonResponse>([](auto cb) { F::loginByOrvoAccToken("t", cb); });
    expectRequest("loginByOrvoAccToken", "POST", VrelApiPath::kLoginByOrvoToken);
    await<CommonResponse>([](auto cb) { F::loginByZorbToken("t", cb); });
    expectRequest("loginByZorbToken", "POST", VrelApiPath::kLoginByZorbToken);
    // Puts a known user in place again, so logout runs for a signed-in user whatever the login
    // answers above left in the store.
    F::setUserLogin("user-token", "user-1");
    await<CommonResponse>([](auto cb) { F::logout(cb); });
    expectRequest("logout", "POST", VrelApiPath::kUserLogout);
}

TEST_F(BusinessOperations, IdentityReportsAndHandlersGoThroughTheEntry) {
    namespace F = VrelBusinessFacade;
    F::setDeviceInfo("client-9", "device-9");
    EXPECT_EQ(entry()->getClientId(), "client-9");
    EXPECT_EQ(entry()->getDeviceId(), "device-9");
    F::setDeviceId("device-10");
    EXPECT_EQ(entry()->getDeviceId(), "device-10");
    int called = 0;
    // The handler is fetched back from the entry and called directly, which proves that the facade
    // stored it there without needing a server answer to trigger it.
    F::setCode1120Handler([&called] { ++called; });
    entry()->getCode1120Handler()();
    EXPECT_EQ(called, 1);

    // One record comes from the first call and two from the second, one per map in its list, which
    // gives the three that the loop below waits for.
    F::reportEvent("autorun", 0, "ok", {{"on", "1"}});
    F::reportEvents("heartbeat", 2, "m", {{{"a", "1"}}, {}});
    entry()->flushReportQueue();
    // The report timer's first run may take part of the queue, and two batches
    // may arrive in either order: gather the records of every batch.
    std::multiset<std::string> records;
    // Tries up to 500 times with 10 ms between attempts, so about five seconds of sleeping before
    // the final comparison fails. The records are cleared in each round because requests() returns
    // the whole list again; without that, the same records would be counted twice. The multiset
    // ignores arrival order but keeps duplicates, so a record sent twice is still noticed.
    for (int attempt = 0; attempt < 500 && records.size() < 3; ++attempt) {
        F::waitAllRequests();
        records.clear();
        for (const Seen &seen : requests()) {
            EXPECT_EQ(seen.target, VrelApiPath::kEventReportBatch);
            Poco::JSON::Parser parser;
            // A batch is a bare JSON array. Poco's extract throws on any other type, which would
            // end the test.
            auto batch = parser.parse(seen.body).extract<Poco::JSON::Array::Ptr>();
            for (size_t i = 0; i < batch->size(); ++i) {
                std::ostringstream text;
                batch->getObject(static_cast<unsigned>(i))->stringify(text);
                records.insert(canonical(text.str()));
            }
        }
        if (records.size() < 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Both heartbeat records repeat the code 2 and the message "m" given once for the group, and
    // an empty map still yields an "extra" object.
    EXPECT_EQ(records, (std::multiset<std::string>{
                           canonical(R"({"event":"autorun","extra":{"on":"1"},"error":{"code":0,"msg":"ok"}})"),
                           canonical(R"({"event":"heartbeat","extra":{"a":"1"},"error":{"code":2,"msg":"m"}})"),
                           canonical(R"({"event":"heartbeat","extra":{},"error":{"code":2,"msg":"m"}})")}));
    // Idle pool: returns at once.
    F::waitAllRequests();
}

TEST_F(BusinessOperations, SafeLockCarriesNonceAndKeepsCodeOutOfTheLog) {
    // Created before the call, so that the lines written during it are captured.
    LogCapture log;
    auto result = await<CommonResponse>([](auto cb) { VrelBusinessFacade::verifySafeLock("sms", "864209", cb); });
    EXPECT_EQ(result.httpStatusCode, 200); // the signed answer passed verification
    EXPECT_EQ(result.code, 0);
    Seen seen = only();
    EXPECT_EQ(seen.target, VrelApiPath::kClientLockReset);
    // The nonce is also what makes the handler sign its answer, so the status checked above
    // depends on it.
    EXPECT_FALSE(seen.header("X-Param-Nonce").empty());
    EXPECT_EQ(canonical(seen.body), canonical(R"({"validate_type":"sms","code":"864209"})"));
    // The code must be in the body and nowhere in the log. The next line shows that the call was
    // logged, so the code is not missing merely because the log is empty.
    EXPECT_EQ(log.text().find("864209"), std::string::npos);
    EXPECT_TRUE(log.has("info", "type: sms, code: "));
}

TEST_F(BusinessOperations, FeedbackTokenStaysOutOfTheLog) {
    LogCapture log;
    auto token = await<ThirdFeedbackToken>([](auto cb) { VrelBusinessFacade::getThirdFeedbackToken(cb); });
    EXPECT_EQ(token.token, "secret-feedback-token");
    // Waits for outstanding requests before the log is searched, so late lines are included, and
    // clears the list for the second token.
    only();
    EXPECT_EQ(log.text().find("secret-feedback-token"), std::string::npos);

    auto logToken = await<GetUploadFileTokenResponse>([](auto cb) { VrelBusinessFacade::getUploadLogToken(cb); });
    EXPECT_EQ(logToken.token, "secret-log-token");
    only();
    EXPECT_EQ(log.text().find("secret-log-token"), std::string::npos);
}

// An upload sent from a file: the server gets the same request as for the
// same bytes given as text (body, length and signature), and a file larger
// than the socket's buffers goes whole.
TEST_F(BusinessOperations, AnUploadFromAFileSendsWhatTheTextWouldSend) {
    // 3 << 20 is 3,145,728 bytes.
    std::string bytes(3u << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A repeatable pattern with varied bytes, zeros among them, so a truncated or shifted body
        // does not compare equal. Byte 0 is 0; for i = 1 the product shifted by 13 is 324027,
        // whose low eight bits are 187.
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    const std::string url = server_.baseUrl() + "/upload/x";
    auto fromText = await<UploadToFilepickerResponse>([&](auto cb) {
        VrelBusinessFacade::uploadToFilepicker({bytes, "upload-token", url, nullptr}, cb);
    });
    EXPECT_EQ(fromText.httpStatusCode, 200);
    // Kept as the reference: the signature header of the file upload is compared with this one.
    const Seen text = only();

    const std::filesystem::path file = quillon::test::makeTempDir("upload") / "archive.zip";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before it is opened for reading below; a named stream could still hold bytes in its
    // buffer.
    std::ofstream(file, std::ios::binary) << bytes;
    // The text member stays empty here, so the bytes that reach the server can only come from the
    // file.
    UploadToFilepickerRequest request{"", "upload-token", url, nullptr};
    request.file = VrelBodyFile::adopt(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_NE(request.file, nullptr);
    EXPECT_EQ(request.file->size(), bytes.size());
    auto fromFile =
        await<UploadToFilepickerResponse>([&](auto cb) { VrelBusinessFacade::uploadToFilepicker(request, cb); });
    EXPECT_EQ(fromFile.httpStatusCode, 200);
    const Seen sent = only();
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both bodies of 3 MB on a
    // mismatch.
    EXPECT_TRUE(sent.body == bytes) << sent.body.size() << " bytes sent of " << bytes.size();
    EXPECT_EQ(sent.header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(sent.header("X-Param-SIGN"), text.header("X-Param-SIGN"));
    EXPECT_TRUE(sent.signatureValid);
    EXPECT_TRUE(text.signatureValid);

    // No regular file, no body of it.
    EXPECT_EQ(VrelBodyFile::adopt(::open(file.parent_path().c_str(), O_RDONLY | O_CLOEXEC)), nullptr);
    EXPECT_EQ(VrelBodyFile::adopt(-1), nullptr);
}

// The data text is a JSON array where an object is needed, so the operation fails before anything
// is sent. The callback has already run with code -1 when the call returns, which is why the size
// is checked without waiting.
TEST_F(BusinessOperations, RefusedRpcAnswerIsNotSent) {
    std::vector<TransportRpcResponseRsp> got;
    VrelBusinessFacade::sendTransportRpcResponse({0, "m", "c", "[1,2]"},
                                                 [&got](const TransportRpcResponseRsp &r) { got.push_back(r); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, -1);
    VrelBusinessFacade::waitAllRequests();
    EXPECT_TRUE(requests().empty());
}

TEST_F(BusinessOperations, UploadAndPlainGetsLeaveTheApiHeadersOut) {
    // A login is set on purpose: the checks below would mean little if there were no user id or
    // access token to leak into the upload and the plain GETs.
    entry()->getLogin()->setAccessToken("user-token");
    entry()->getLogin()->setUserId("u1");
    // The length is given because a constructor taking only the pointer would stop at the zero
    // byte and give "a".
    const std::string bytes("a\0b", 3);
    auto uploaded = await<UploadToFilepickerResponse>([&](auto cb) {
        VrelBusinessFacade::uploadToFilepicker(
            {bytes, "upload-token", server_.baseUrl() + "/upload/dir%2Fname", nullptr}, cb);
    });
    EXPECT_EQ(uploaded.httpStatusCode, 200);
    // This number comes from the handler's fixed answer and shows that the flat reply was parsed;
    // the comparison of the body below proves what was sent.
    EXPECT_EQ(uploaded.fsize, 3);
    Seen upload = only();
    EXPECT_EQ(upload.body, bytes);
    EXPECT_EQ(upload.header("Authorization"), "upload-token");
    EXPECT_EQ(upload.target, "/upload/dir%2Fname"); // the URL as given, never decoded
    EXPECT_FALSE(upload.has("X-Param-device-id"));
    EXPECT_FALSE(upload.has("X-Param-user-id"));
    EXPECT_FALSE(upload.has("Content-Type"));

    auto ping =
        await<HttpBodyResponse>([&](auto cb) { VrelBusinessFacade::getFullUrl(server_.baseUrl() + "/ping", cb); });
    EXPECT_EQ(ping.httpStatusCode, 200);
    Seen get = only();
    EXPECT_EQ(get.target, "/ping");
    EXPECT_FALSE(get.has("Authorization"));

    auto network = await<Response>([&](auto cb) { entry()->checkNetwork(server_.baseUrl() + "/ping", cb); });
    EXPECT_EQ(network.code, 0);
    EXPECT_FALSE(only().has("Authorization"));
}

// Covers operations called directly on the entry object. Pairs of calls show how a flag, an empty
// argument or a login changes the address and the body.
TEST_F(BusinessOperations, EntryOperationsWithoutFacade) {
    await<LoginQrCodeInfo>([&](auto cb) { entry()->getLoginQrCode(cb); });
    expectRequest("getLoginQrCode", "POST", VrelApiPath::kQrCodeGenLogin);

    auto scan =
        await<ScanQrCodeStatusResponse>([&](auto cb) { entry()->getScanQrCodeStatus("https://j/1", 2, "tok", cb); });
    // Filled from the call's own argument, since the answer's data is empty.
    EXPECT_EQ(scan.jumpUrl, "https://j/1");
    expectRequest("getScanQrCodeStatus", "POST", VrelApiPath::kQrCodeLoginStatus,
                  R"({"qrcode_jump_url":"https://j/1","login_status":2,"token":"tok"})");

    // False selects the guest address and controlledLogin 0, and the empty code is left out of the
    // data. The UTF-16 system name arrives as ordinary JSON text.
    await<QrCodeInfo>(
        [&](auto cb) { entry()->getRemoteAssistWebShareId(false, "dev", "", "bob", u"Windows 10.0.19045", cb); });
    expectRequest("guest web share id", "POST", VrelApiPath::kGuestQrCodeAbstract,
                  R"({"code_type":"remote_assist","same_user_limit":false,"generate_ip_info":true,)"
                  R"("data":{"deviceId":"dev","user_name":"bob","system":"Windows 10.0.19045","version":1,)"
                  R"("controlledLogin":0}})");
    // True selects the user address and controlledLogin 1, and the code, now given, appears in the
    // data.
    await<QrCodeInfo>([&](auto cb) { entry()->getRemoteAssistWebShareId(true, "dev", "c1", "bob", u"W", cb); });
    expectRequest("user web share id", "POST", VrelApiPath::kQrCodeAbstract,
                  R"({"code_type":"remote_assist","same_user_limit":false,"generate_ip_info":true,)"
                  R"("data":{"deviceId":"dev","code":"c1","user_name":"bob","system":"W","version":1,)"
                  R"("controlledLogin":1}})");

    await<CommonResponse>([&](auto cb) { entry()->realnameRequest("Li", "110", 1, cb); });
    expectRequest("realnameRequest", "POST", VrelApiPath::kUserVerifyRealname,
                  R"({"realname":"Li","id_number":"110","category":1})");

    await<CommonResponse>([&](auto cb) { entry()->uploadControlMode("c", true, "full", cb); });
    expectRequest("guest control mode", "POST", VrelApiPath::kGuestRoomShareUploadControlMode,
                  R"({"control_id":"c","allow_control":true,"control_mode":"full"})");
    // The control-mode call above ran before this test set a user id and went to the guest
    // address; from here on the user address is expected.
    entry()->getLogin()->setUserId("u1");
    await<CommonResponse>([&](auto cb) { entry()->uploadShareByConfirmation("c", false, true, cb); });
    expectRequest("user confirmation", "POST", VrelApiPath::kRoomShareConfirmation,
                  R"({"control_id":"c","allow_control":false,"need_password":true})");

    await<CommonResponse>([&](auto cb) { entry()->uploadControllable(true, cb); });
    expectRequest("uploadControllable", "POST", VrelApiPath::kDeviceControllable, R"({"controllable":true})");

    await<UiSwitchResponse>([&](auto cb) { entry()->getUiSwitch(cb); });
    expectRequest("getUiSwitch", "GET", VrelApiPath::kCloudPcUiSwitch);

    // An empty version leaves the whole query string out, not just its value. The next call shows
    // the value percent-encoded, with the space as %20.
    await<PopupsInfoResponse>([&](auto cb) { entry()->getPopupsInfo("", cb); });
    expectRequest("popups without version", "GET", VrelApiPath::kReleaseFetchPopupsInfo);
    await<PopupsInfoResponse>([&](auto cb) { entry()->getPopupsInfo("4.2 beta", cb); });
    expectRequest("popups with version", "GET", "/api/v1/release/fetch/popups/info?source_version=4.2%20beta");

    auto saver = await<CommonResponse>([&](auto cb) { entry()->getScreenSaverInfo("d7", cb); });
    // msg carries the whole reply body, not the envelope's "ok".
    EXPECT_EQ(saver.msg, R"({"code":0,"msg":"ok","data":{}})");
    expectRequest("getScreenSaverInfo", "GET", "/api/v1/device/d7/screensaver");
    auto screenSaver = await<CommonResponse>([&](auto cb) { entry()->queryDeviceScreenSaver("d8", cb); });
    // This variant asks the same kind of address but leaves code at -1 even though the envelope
    // says 0, so its callers find the outcome in msg and not in code.
    EXPECT_EQ(screenSaver.code, -1);
    EXPECT_EQ(screenSaver.msg, R"({"code":0,"msg":"ok","data":{}})");
    expectRequest("queryDeviceScreenSaver", "GET", "/api/v1/device/d8/screensaver");

    auto file = await<Response>([&](auto cb) { entry()->downloadFile(server_.baseUrl() + "/ping", cb); });
    EXPECT_EQ(file.httpStatusCode, 200);
    // Takes the download's request out of the list, so the emptiness check at the end sees only
    // the calls without a callback.
    only();

    // Operations that need their callback send nothing without one.
    entry()->getLoginQrCode(LoginQrCodeCallback());
    entry()->getQrCode(WolGuideInfo{}, QrCodeCallback());
    entry()->getScanQrCodeStatus("u", 0, "t", ScanQrCodeStatusCallback());
    entry()->getRemoteAssistWebShareId(true, "d", "", "n", u"s", QrCodeCallback());
    // Without this wait a request still on its way would be missed and the list would look empty
    // too early.
    VrelBusinessFacade::waitAllRequests();
    EXPECT_TRUE(requests().empty());
}

} // namespace
