// The login model against the business API stand-in: token checks and SMS code requests.
#include "login_fixture.h"
#include "support/log_capture.h"

using namespace login_test;

namespace {

// Collects the texts an event delivers, in order. It must stay alive while its delegate is
// registered, which is why the test removes the delegates before the sinks go out of scope.
struct TextSink {
    void on(const void *, const std::string &text) { texts.push_back(text); }
    std::vector<std::string> texts;
};

// The two token-check endpoints of the business API stand-in.
class TokenCheckTest : public LoginTest {
protected:
    // The handlers are registered before the base SetUp because that call starts the server. One
    // endpoint accepts the token and returns a masked number, the other answers with an error
    // code, so one test covers both outcomes.
    void SetUp() override {
        server.server().Post(VrelApiPath::kLoginCheckZorbToken,
                             answer(R"({"code":0,"msg":"ok","data":{"mobile":"138****0000"}})"));
        server.server().Post(VrelApiPath::kLoginCheckOrvoToken, answer(R"({"code":1001,"msg":"expired"})"));
        LoginTest::SetUp();
    }
};

} // namespace

// Follows a token through the local refusals and then through a real request. A refusal, local or
// from the server, reaches subscribers as an empty text, and the token itself must not show up in
// the log on any of these paths.
TEST_F(TokenCheckTest, RefusedLocallyOrAskedOfTheBusinessApi) {
    TextSink zorbSink, orvoSink;
    std::vector<std::string> &zorb = zorbSink.texts;
    std::vector<std::string> &orvo = orvoSink.texts;
    model->zorbTokenCheckResultEvent += Poco::delegate(&zorbSink, &TextSink::on);
    model->orvoAccTokenCheckResultEvent += Poco::delegate(&orvoSink, &TextSink::on);
    quillon::test::LogCapture log;

    // Empty token, then no device id: answered at once, nothing sent.
    model->checkZorbToken("");
    EXPECT_TRUE(log.has("error", "token is empty"));
    model->checkZorbToken("secret-token");
    EXPECT_TRUE(log.has("info", "device is not inited"));
    // Both refusals still raise the event, so a subscriber waiting for an outcome gets one.
    EXPECT_EQ(zorb, (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(log.count("secret-token"), 0);

    // Raising the proxy's event by hand gives the model its device id without a connected service.
    IpcDeviceInited inited{true, "client-1", "device-1"};
    proxy->deviceInitedEvent.notify(nullptr, inited);
    model->checkZorbToken("secret-token");
    model->checkOrvoAccToken("secret-token");
    ASSERT_TRUE(waitFor([&] { return zorb.size() == 3 && orvo.size() == 1; }));
    // Keeps the event loop running a little longer, so a surplus request or event would arrive
    // before the counts below are checked.
    pump(50);
    EXPECT_EQ(zorb[2], "138****0000");
    // Code 1001 gives the same empty text as a local refusal; subscribers cannot tell them apart
    // by this event.
    EXPECT_EQ(orvo[0], "");
    const auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    // The token does travel in the request body, which makes its absence from the log below
    // meaningful.
    EXPECT_NE(requests[0].body.find("secret-token"), std::string::npos);
    // Start and result events went to the usage reports.
    for (const char *event : {"show_login_zorb_getinfo_start", "show_login_zorb_getinfo_result",
                              "show_login_morvane_getinfo_start", "show_login_morvane_getinfo_result"}) {
        EXPECT_EQ(log.count(std::string("report event: ") + event + ", suc: "), 1) << event;
    }
    EXPECT_EQ(log.count("secret-token"), 0);
    model->zorbTokenCheckResultEvent -= Poco::delegate(&zorbSink, &TextSink::on);
    model->orvoAccTokenCheckResultEvent -= Poco::delegate(&orvoSink, &TextSink::on);
}

namespace {

// Stores a copy of each response, because the event passes it by reference and the test looks at
// it after the call has returned.
struct ResponseSink {
    void on(const void *, Response &response) { responses.push_back(response); }
    std::vector<Response> responses;
};

// The SMS code endpoint of the business API stand-in.
class SmsCodeTest : public LoginTest {
protected:
    // Registered ahead of the base SetUp, which starts the server.
    void SetUp() override {
        server.server().Post(VrelApiPath::kSecurityMobileCode, answer(R"({"code":0,"msg":"ok"})"));
        LoginTest::SetUp();
    }
};

} // namespace

// Walks one phone number through its life: refused request, accepted request, login, failed
// result, good result. The number is remembered when the code is requested and enters the history
// only once a login with it succeeds.
TEST_F(SmsCodeTest, CodeRequestThenLoginFeedsThePhoneHistory) {
    ResponseSink sink;
    model->smsCodeResponseEvent += Poco::delegate(&sink, &ResponseSink::on);
    // Not initialised: answered at once with -1/-1, nothing sent.
    model->requestSmsCode("86", "13800000000");
    ASSERT_EQ(sink.responses.size(), 1u);
    EXPECT_EQ(sink.responses[0].httpStatusCode, -1);
    EXPECT_EQ(sink.responses[0].code, -1);
    EXPECT_TRUE(seen().empty());
    // An empty number is dropped without a response, unlike the uninitialised case above, so the
    // count stays at 1.
    model->requestSmsCode("86", "");
    EXPECT_EQ(sink.responses.size(), 1u);

    IpcDeviceInited inited{true, "client-1", "device-1"};
    proxy->deviceInitedEvent.notify(nullptr, inited);
    model->requestSmsCode("86", "13800000000");
    ASSERT_TRUE(waitFor([&] { return sink.responses.size() == 2; }));
    EXPECT_EQ(sink.responses[1].httpStatusCode, 200);
    EXPECT_EQ(sink.responses[1].code, 0);
    // The country code was passed as "86" and is kept with a leading plus, the form the history
    // entry uses later.
    EXPECT_EQ(model->getCountryCode(), u"+86");
    EXPECT_EQ(model->getPhoneNumber(), u"13800000000");

    // A login for another number than the code was asked for is refused.
    EXPECT_FALSE(model->loginBySmsCode("1", "13800000000", "123"));
    // The refused login leaves the state at -1; the accepted one below moves it to 0, which means
    // waiting for the result.
    EXPECT_EQ(model->getLoginState(), -1);
    EXPECT_TRUE(model->loginBySmsCode("86", "13800000000", "123"));
    EXPECT_EQ(model->getLoginState(), 0);

    // A failed result keeps the remembered number and adds nothing; a good one records it.
    UserLogin::UserLoginInfo result;
    // Type 2 marks a code login by phone, which is what makes the model look at the remembered
    // number.
    result.loginType = 2;
    result.loginResultCategory = 1;
    result.userId = "u-1";
    result.errorCode = 1;
    proxy->userLoginResultEvent.notify(nullptr, result);
    EXPECT_TRUE(model->getPhoneList().empty());
    EXPECT_EQ(model->getCountryCode(), u"+86");
    result.errorCode = 0;
    result.isLoginSuccess = true;
    proxy->userLoginResultEvent.notify(nullptr, result);
    EXPECT_EQ(model->getPhoneList(), (std::list<std::u16string>{u"+86 13800000000"}));
    // After success the remembered number is used up: the country code falls back to a bare plus
    // and the number to empty, so a later result cannot record it a second time.
    EXPECT_EQ(model->getCountryCode(), u"+");
    EXPECT_TRUE(model->getPhoneNumber().empty());
    model->smsCodeResponseEvent -= Poco::delegate(&sink, &ResponseSink::on);
}
