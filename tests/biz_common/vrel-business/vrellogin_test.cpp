/*
 * Checks the login calls from the request they send to the state they leave behind. One table
 * compares the outgoing requests, another the parsed replies, and a third the stored user and
 * guest credentials after success, error, server fault and unparsable text. The facade calls and
 * the direct calls share one login object, so a token set through it shows up in later requests. A
 * reply has to be prepared before the call, and pending work drained before the store or the log
 * is read. The remaining tests look at header order and at tokens in log lines.
 */
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "biz_common/vrel-business/src/vrellogin.h"
#include "support/log_capture.h"
#include "support/raw_http_server.h"
#include "vrel_api_fixture.h"

namespace {

using namespace vreltest;
using quillon::test::LogCapture;

VrelLogin *login() {
    return VrelBusinessEntry::instance()->getLogin();
}

// A field the reply lacks shows up as an empty part, so a login without a nickname reads "t/u/".
std::string loginFields(const LoginResponse &r) {
    return r.token + "/" + r.userId + "/" + r.nickname;
}

std::string store() {
    // The four values come from one snapshot and are joined in the order the step table uses, so a
    // user without a guest reads "t1|u1||".
    const VrelLogin::Credentials c = login()->snapshot();
    return c.accessToken + "|" + c.userId + "|" + c.guestToken + "|" + c.guestId;
}

class VrelLoginApi : public VrelReplyTableTest {};

TEST_F(VrelLoginApi, Requests) {
    namespace F = VrelBusinessFacade;
    // The generic parameter accepts whichever reply type a call hands over, so one lambda serves
    // each row.
    auto ignore = [](auto &&) {};
    struct Row {
        const char *name;
        std::function<void()> call;
        std::string method, target, body;
        bool auth;
    };
    // A user is stored before the table runs, so the rows with auth false show that those calls
    // leave the token out even when there is one.
    login()->setAccessToken("at");
    login()->setUserId("uid");
    const std::vector<Row> rows = {
        {"loginByPhone", [&] { F::loginByPhone("86", "139", "1234", ignore); }, "POST", "/api/v1/login/by_mobile",
         R"({"code":"1234","country_code":"86","mobile":"139"})", false},
        {"loginByEmail", [&] { F::loginByEmail("a@b", "9", ignore); }, "POST", "/api/v1/login/by_email",
         R"({"address":"a@b","code":"9"})", false},
        {"loginByQrCode", [&] { F::loginByQrCode("https://j", "qt", ignore); }, "POST", "/api/v1/login/by_qrcode",
         R"({"qrcode_jump_url":"https://j","token":"qt"})", false},
        {"loginByZorbToken", [&] { F::loginByZorbToken("z", ignore); }, "POST", "/api/v1/login/by_zorb_token",
         R"({"access_token":"z"})", false},
        {"loginByOrvoAccToken", [&] { F::loginByOrvoAccToken("o", ignore); }, "POST", "/api/v1/login/by_orvo_token",
         R"({"access_token":"o"})", false},
        {"checkZorbToken", [&] { F::checkZorbToken("z", ignore); }, "POST", "/api/v1/login/check_zorb_token",
         R"({"access_token":"z"})", false},
        {"checkOrvoAccToken", [&] { F::checkOrvoAccToken("o", ignore); }, "POST", "/api/v1/login/check_orvo_token",
         R"({"access_token":"o"})", false},
        {"createGuest", [&] { F::createGuest(ignore); }, "POST", "/api/v1/guest/create", "", false},
        {"getUserInfo", [&] { F::getUserInfo(ignore); }, "GET", "/api/v1/user/info", "", true},
        {"logout", [&] { F::logout(ignore); }, "POST", "/api/v1/user/logout", "", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.call();
        SeenRequest seen = only();
        EXPECT_EQ(seen.method, row.method);
        EXPECT_EQ(seen.target, row.target);
        // An empty body is compared as it stands, because it is not JSON. The others are compacted
        // first, so spacing does not matter.
        EXPECT_EQ(row.body.empty() ? seen.body : compact(seen.body), row.body);
        EXPECT_EQ(seen.header("X-Param-device-id"), "device-1");
        EXPECT_EQ(seen.header("Authorization"), row.auth ? "Bearer at" : "");
        // Among the POST calls only logout goes without a Content-Type. createGuest carries one
        // although its body is empty.
        EXPECT_EQ(seen.has("Content-Type"), row.method == "POST" && row.target != "/api/v1/user/logout");
        EXPECT_TRUE(seen.defaultKey);
    }
}

// Each row pairs a call with a function that flattens its reply to text, followed by sample data
// and the text expected from it. Calls that look alike still get their own rows, because they
// differ in how they treat a malformed reply: loginByPhone is listed with Reset,
// loginByOrvoAccToken with AsStood.
TEST_F(VrelLoginApi, Replies) {
    const std::string good = R"({"token":"t","user_id":"u","nickname":"n"})";
    const std::string noNick = R"({"token":"t","user_id":"u"})";
    expectReplies({"loginByPhone", op([](auto cb) { login()->loginByPhone("86", "1", "2", cb); }, loginFields),
                   OnMalformed::Reset, true, false, good, "t/u/n", "//", noNick, "t/u/", ""});
    expectReplies({"loginByOrvoAccToken", op([](auto cb) { login()->loginByOrvoAccToken("o", cb); }, loginFields),
                   OnMalformed::AsStood, true, false, good, "t/u/n", "//", noNick, "t/u/", ""});
    // The mobile is compared as text: the number 138 in one row and the string "138" in the next
    // both have to give "138".
    auto mobile = [](const CheckTokenResponse &r) { return r.mobile; };
    expectReplies({"checkZorbToken", op([](auto cb) { login()->checkZorbToken("z", cb); }, mobile), OnMalformed::Reset,
                   true, false, R"({"mobile":138})", "138", "", R"({"m":1})", "", ""});
    expectReplies({"checkOrvoAccToken", op([](auto cb) { login()->checkOrvoAccToken("o", cb); }, mobile),
                   OnMalformed::AsStood, true, false, R"({"mobile":"138"})", "138", "", R"({"m":1})", "", ""});
    expectReplies({"requestSmsCode", op([](auto cb) { login()->requestSmsCode("86", "1", cb); }, none),
                   OnMalformed::FailKeepMsg, true, false, "", "", "", "", "", ""});
    expectReplies({"requestEmailCode", op([](auto cb) { login()->requestEmailCode("a", cb); }, none),
                   OnMalformed::FailKeepMsg, true, false, "", "", "", "", "", ""});
    expectReplies({"logout", op([](auto cb) { login()->logout(cb); }, none), OnMalformed::Reset, true, false, "", "",
                   "", "", "", ""});
    expectReplies({"createGuest",
                   op([](auto cb) { login()->createGuest(cb); },
                      [](const CreateGuestResponse &r) { return r.token + "/" + r.guestId; }),
                   OnMalformed::Reset, true, false, R"({"token":"gt","guest_id":"g"})", "gt/g", "/",
                   R"({"token":"gt"})", "gt/", ""});
    expectReplies({"getUserInfo",
                   op([](auto cb) { login()->getUserInfo(cb, "", ""); },
                      [](const GetUserInfoResponse &r) {
                          // The two samples show the conversions: the string "99" and the number
                          // 99 both give 99, 1 and true both give 1, the numeric user id 7 becomes
                          // text, and a coin balance of -5 becomes 0.
                          return r.userId + "/" + r.nickname + "/" + std::to_string(r.memberExpiredAt) + "/" +
                                 std::to_string(r.isVerifiedRealname) + "/" + std::to_string(r.coinBalance);
                      }),
                   OnMalformed::Reset, true, false,
                   R"({"nickname":"n","member_expired_at":"99","is_verified_realname":1,"coin_balance":5,"user_id":7})",
                   "7/n/99/1/5", "//0/0/0",
                   R"({"nickname":"n","member_expired_at":99,"is_verified_realname":true,"coin_balance":-5})",
                   "/n/99/1/0", "//0/0/0"});
}

// The token store as each reply leaves it, and the headers the next request carries.
TEST_F(VrelLoginApi, TokenStore) {
    const std::string loginData = R"({"token":"t1","user_id":"u1","nickname":"n"})";
    auto phone = op([](auto cb) { login()->loginByPhone("86", "1", "2", cb); }, loginFields);
    // The extra arguments are a token and a user id that the call may adopt. The reply fields do
    // not matter here, so they are not summarised.
    auto userInfo = op([](auto cb) { login()->getUserInfo(cb, "t9", "u9"); }, none);
    struct Step {
        const char *name;
        std::string before; // store set first ("access|user|guestToken|guestId"), empty to keep
        std::function<void()> action;
        int status;
        std::string body;
        std::string after;
    };
    // Splits at each bar, so "||gt|g" gives two empty user values, then "gt" and "g". The string
    // must contain three bars, because four parts are read by index.
    auto set = [](const std::string &s) {
        std::vector<std::string> f;
        size_t from = 0;
        for (size_t at; (at = s.find('|', from)) != std::string::npos; from = at + 1) {
            f.push_back(s.substr(from, at - from));
        }
        f.push_back(s.substr(from));
        login()->setAccessToken(f[0]);
        login()->setUserId(f[1]);
        login()->setGuestToken(f[2]);
        login()->setGuestId(f[3]);
    };
    // The operation is copied into the returned function, since the steps run later, when the
    // temporaries passed in here are gone.
    auto runOp = [this](const Op &o) { return [this, o] { run(o); }; };
    // A login is stored only from a complete reply with status 200 and code 0, and then the guest
    // is emptied. For user information it is the code in a parsed body that clears the user: code
    // 401 on status 200 clears it, while status 401 with unreadable text does not. Neither that
    // nor logout touches the guest.
    const std::vector<Step> steps = {
        {"login stores and empties the guest", "||gt|g", runOp(phone), 200,
         R"({"code":0,"msg":"ok","data":)" + loginData + "}", "t1|u1||"},
        {"a login error reply changes nothing", "||gt|g", runOp(phone), 200,
         R"({"code":7,"msg":"no","data":)" + loginData + "}", "||gt|g"},
        {"a login on status 500 changes nothing", "||gt|g", runOp(phone), 500,
         R"({"code":0,"msg":"ok","data":)" + loginData + "}", "||gt|g"},
        {"a login without nickname changes nothing", "||gt|g", runOp(phone), 200,
         R"({"code":0,"msg":"ok","data":{"token":"t1","user_id":"u1"}})", "||gt|g"},
        {"login with an empty callback changes nothing", "||gt|g",
         [] { login()->loginByPhone("86", "1", "2", nullptr); }, 200,
         R"({"code":0,"msg":"ok","data":)" + loginData + "}", "||gt|g"},
        {"tolerant login with an empty callback stores", "||gt|g", [] { login()->loginByOrvoAccToken("o", nullptr); },
         200, R"({"code":0,"msg":"ok","data":)" + loginData + "}", "t1|u1||"},
        {"guest creation replaces the user", "t1|u1||", runOp(op([](auto cb) { login()->createGuest(cb); }, none)), 200,
         R"({"code":0,"msg":"ok","data":{"token":"gt2","guest_id":"g2"}})", "||gt2|g2"},
        {"user information adopts its arguments into an empty user", "||gt|g", runOp(userInfo), 200,
         R"({"code":0,"msg":"ok"})", "t9|u9|gt|g"},
        {"user information keeps a user it does not own", "t1|u1||", runOp(userInfo), 200, R"({"code":0,"msg":"ok"})",
         "t1|u1||"},
        {"a server fault keeps the login", "t1|u1||", runOp(userInfo), 503, R"({"code":0,"msg":"busy"})", "t1|u1||"},
        {"an error code clears the user", "t1|u1|gt|g", runOp(userInfo), 200, R"({"code":401,"msg":"gone"})", "||gt|g"},
        {"an unparsable user information keeps it", "t1|u1||", runOp(userInfo), 401, "nope", "t1|u1||"},
        {"logout clears on any parsed code", "t1|u1|gt|g", runOp(op([](auto cb) { login()->logout(cb); }, none)), 200,
         R"({"code":401,"msg":"x"})", "||gt|g"},
        {"an unparsable logout keeps the user", "t1|u1||", runOp(op([](auto cb) { login()->logout(cb); }, none)), 200,
         "<html>", "t1|u1||"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        set(step.before);
        // The reply must be in place before the action sends its request.
        answer(step.status, step.body);
        step.action();
        // Steps with an empty callback have nothing else to wait for, so the store may be compared
        // only after this.
        drain();
        EXPECT_EQ(store(), step.after);
    }
    // The next request is signed with what the store holds (the guest wins the authorisation).
    set("t1|u1|gt|g");
    VrelBusinessFacade::getUserInfo([](auto &&) {});
    SeenRequest seen = only();
    // The guest token is set last, so it is the value the signature and the server take.
    auto range = seen.headers.equal_range("Authorization");
    // Stops the test when there is no such line, since stepping back from the end of an empty
    // range would not land on an Authorization header.
    ASSERT_NE(range.first, range.second);
    EXPECT_EQ(std::prev(range.second)->second, "Bearer gt");
    // The guest takes over the authorisation only; the user id still goes out beside the guest id.
    EXPECT_EQ(seen.header("X-Param-user-id"), "u1");
    EXPECT_EQ(seen.header("X-Param-Guest-ID"), "g");
}

// The position of the first header line called `name` in a raw request head; npos when absent.
size_t headerLine(const std::vector<std::string> &head, const std::string &name) {
    // Starts at 1 because entry 0 is the request line. The colon keeps a longer header name with
    // the same beginning from matching, and the comparison is case-sensitive.
    for (size_t i = 1; i < head.size(); ++i) {
        if (head[i].rfind(name + ":", 0) == 0) {
            return i;
        }
    }
    return std::string::npos;
}

TEST_F(VrelLoginApi, UserInfoNamesTheUserBeforeTheDeviceAndOtherCallsTheDeviceFirst) {
    // A request with a token never goes over plain HTTP, where the raw server
    // sees the lines in order: the user id line stands for the user's headers.
    quillon::test::RawHttpServer raw(std::string(R"({"code":0,"msg":"ok","data":{}})"));
    // The same server stands in all three places, so the request reaches it whichever address is
    // used.
    manager()->setAddresses({raw.baseUrl(), raw.baseUrl(), raw.baseUrl()});
    login()->setUserId("uid");
    const struct {
        const char *name;
        std::function<void()> call;
        std::string requestLine;
        bool userFirst;
    } cases[] = {
        {"getUserInfo", [] { VrelBusinessFacade::getUserInfo([](auto &&) {}); }, "GET /api/v1/user/info HTTP/1.0",
         true},
        {"logout", [] { VrelBusinessFacade::logout([](auto &&) {}); }, "POST /api/v1/user/logout HTTP/1.0", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The server keeps the heads of earlier cases, so the count before the call shows that
        // this call added exactly one.
        const size_t before = raw.heads().size();
        c.call();
        drain();
        const auto heads = raw.heads();
        ASSERT_EQ(heads.size(), before + 1);
        const std::vector<std::string> &head = heads.back();
        ASSERT_FALSE(head.empty());
        EXPECT_EQ(head[0], c.requestLine);
        const size_t user = headerLine(head, "X-Param-user-id");
        const std::vector<size_t> device = {headerLine(head, "X-Param-client-id"),
                                            headerLine(head, "X-Param-device-id"),
                                            headerLine(head, "X-Param-system-id")};
        // An absent line is npos, the largest size_t, and would pass as "later" in a less-than
        // check. Ruling it out for the user id and for the last device line, which ends the
        // ascending chain, proves that all four lines are there.
        ASSERT_NE(user, std::string::npos);
        EXPECT_LT(device[0], device[1]);
        EXPECT_LT(device[1], device[2]);
        ASSERT_NE(device[2], std::string::npos);
        // With the user id present, false means that it comes after the first device line.
        EXPECT_EQ(user < device[0], c.userFirst);
    }
}

TEST_F(VrelLoginApi, LogLinesKeepTokensOut) {
    LogCapture log;
    // This reply has no "msg", which leads to the error line about unexpected data. That line must
    // appear without the token from the body.
    answer(200, R"({"code":0,"data":{"token":"secret-login-token","user_id":"u","nickname":"n"}})");
    run(op([](auto cb) { login()->loginByOrvoAccToken("o", cb); }, loginFields));
    EXPECT_TRUE(log.has("error", "unexpected json data: ")) << log.text();
    answer(200, R"({"code":0,"msg":"ok","data":{"token":"secret-guest-token","guest_id":"g"}})");
    // The guest reply is complete, so the ordinary path is covered too; the shared prefix
    // "secret-" finds either token.
    run(op([](auto cb) { login()->createGuest(cb); }, none));
    EXPECT_EQ(log.text().find("secret-"), std::string::npos) << log.text();
    // Emptied so that the line looked for below can only come from the call without a callback.
    log.clear();
    login()->requestSmsCode("86", "1", nullptr);
    drain();
    EXPECT_TRUE(log.has("info", "callback is null"));
}

} // namespace
