#include "login_fixture.h"
#include "support/log_capture.h"

using namespace login_test;

namespace {

struct TextSink {
    void on(const void *, const std::string &text) { texts.push_back(text); }
    std::vector<std::string> texts;
};

// The two token-check endpoints of the business API stand-in.
class TokenCheckTest : public LoginTest {
protected:
    void SetUp() override {
        server.server().Post(VrelApiPath::kLoginCheckZorbToken,
                             answer(R"({"code":0,"msg":"ok","data":{"mobile":"138****0000"}})"));
        server.server().Post(VrelApiPath::kLoginCheckOrvoToken, answer(R"({"code":1001,"msg":"expired"})"));
        LoginTest::SetUp();
    }
};

} // namespace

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
    EXPECT_EQ(zorb, (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(log.count("secret-token"), 0);

    IpcDeviceInited inited{true, "client-1", "device-1"};
    proxy->deviceInitedEvent.notify(nullptr, inited);
    model->checkZorbToken("secret-token");
    model->checkOrvoAccToken("secret-token");
    ASSERT_TRUE(waitFor([&] { return zorb.size() == 3 && orvo.size() == 1; }));
    pump(50);
    EXPECT_EQ(zorb[2], "138****0000");
    EXPECT_EQ(orvo[0], "");
    const auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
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
