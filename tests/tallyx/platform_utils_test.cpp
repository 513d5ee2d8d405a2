#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "support/loopback_server.h"
#include "support/proxy_challenge_cases.h"
#include "support/proxy_digest_gate.h"
#include "tallyx/platform_utils.h"
#include "tallyx_test_support.h"

namespace tallyx {
namespace {

using quillon::test::DigestGateProxy;
using quillon::test::LoopbackServer;

TEST(TallyxBase64, DecodesUpToTheFirstCharacterOutsideTheAlphabet) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"QUJD", "ABC"},
        {"QUI=", "AB"},        // padding ends the decoding
        {"QUI", "AB"},         // final group of three characters: two bytes
        {"QQ", "A"},           // final group of two characters: one byte
        {"QUJDR", "ABC"},      // a single trailing character yields nothing
        {"QUJD\nREVG", "ABC"}, // a line break ends it too
        {"QUJD-REVG", "ABC"},  // so does a character of the URL alphabet
        {"=QUJD", ""},         // outside the alphabet at the start
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(base64Decode(c.in), c.out) << c.in;
    }
}

TEST(TallyxUuid, IsARandomVersionFourUuid) {
    const std::string a = randomUuid();
    EXPECT_NE(a, randomUuid());
    for (int i = 0; i < 200; ++i) {
        const std::string u = randomUuid();
        ASSERT_EQ(u.size(), 36u);
        EXPECT_TRUE(isUuidShaped(u)) << u;
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_THAT(std::string("89ab"), ::testing::HasSubstr(std::string(1, u[19]))) << u;
        EXPECT_EQ(u.find_first_of("ABCDEF"), std::string::npos) << u;
    }
}

TEST(TallyxUuid, ShapeCheckRefusesAnythingElse) {
    EXPECT_TRUE(isUuidShaped("4C4C4544-0047-3410-8051-B2C04F4A3132"));
    EXPECT_FALSE(isUuidShaped(""));
    EXPECT_FALSE(isUuidShaped("UUID"));
    EXPECT_FALSE(isUuidShaped("4C4C4544004734108051B2C04F4A313200000"));
    EXPECT_FALSE(isUuidShaped("4C4C4544-0047-3410-8051-B2C04F4A313Z"));
    EXPECT_FALSE(isUuidShaped("{4C4C4544-0047-3410-8051-B2C04F4A313}"));
}

TEST(TallyxTime, TextsHaveTheirFixedForms) {
    EXPECT_EQ(localTimeText().size(), 19u);
    EXPECT_THAT(localTimeText(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    const int64_t before = nowMillis();
    EXPECT_GT(before, 1'600'000'000'000);
    EXPECT_GE(nowMillis(), before);
}

TEST(TallyxGzip, RoundTripsIncludingTheEmptyInput) {
    for (const std::string &input : {std::string(), std::string("[{\"event\":\"x\"}]"), std::string(100000, 'z')}) {
        const std::string packed = gzipCompress(input);
        ASSERT_GE(packed.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
        EXPECT_EQ(test::gunzip(packed), input);
    }
}

TEST(TallyxUtf, ConvertsBothWays) {
    const std::string text = "Gr\xc3\xbc\xc3\x9f \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80";
    const std::u16string wide = utf8ToWide(text);
    EXPECT_EQ(wide, u"Grüß 你好 😀");
    EXPECT_EQ(wideToUtf8(wide.c_str(), -1), text);
    EXPECT_EQ(wideToUtf8(wide.c_str(), 3), "Gr\xc3\xbc");
    EXPECT_EQ(wideToUtf8(nullptr, 5), "");
    EXPECT_EQ(wideToUtf8(wide.c_str(), 0), "");
    EXPECT_EQ(utf8ToWide(""), u"");
    EXPECT_EQ(utf8ToWide("a\xff"), u"a\xfffd");
}

TEST(TallyxSystem, TypeAndVersionTexts) {
    EXPECT_EQ(systemType(), "Windows");
    EXPECT_THAT(osVersionText(), ::testing::MatchesRegex("[0-9]+\\.[0-9]+|unknown"));
}

class TallyxHttp : public ::testing::Test {
protected:
    void SetUp() override {
        server_.server().Post("/echo", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard<std::mutex> lock(mutex_);
            lastMethod_ = req.method;
            lastBody_ = req.body;
            lastHasLength_ = req.has_header("Content-Length");
            lastHeaders_.clear();
            for (const auto &[n, v] : req.headers) {
                lastHeaders_[n] = v;
            }
            res.set_content("pong", "text/plain");
        });
        server_.server().Get("/missing", [](const httplib::Request &, httplib::Response &res) {
            res.status = 404;
            res.set_content("no such thing", "text/plain");
        });
        server_.start();
    }

    LoopbackServer server_;
    std::mutex mutex_;
    std::string lastMethod_, lastBody_;
    bool lastHasLength_ = false;
    std::map<std::string, std::string> lastHeaders_;
};

TEST_F(TallyxHttp, PostsHeadersWithoutASpaceAndTheLastValueOfAName) {
    HttpRequest request;
    request.url = server_.baseUrl() + "/echo";
    request.method = 1;
    request.setHeader("X-Auth-Token", "first");
    request.setHeader("X-Auth-Token", "second");
    request.setHeader("X-Empty", "value");
    request.body = "{\"a\":1}";
    request.timeoutMs = 5000;
    const HttpResponse response = sendHttpRequest(request);
    EXPECT_EQ(response.curlCode, 0);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "pong");
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(lastMethod_, "POST");
    EXPECT_EQ(lastBody_, "{\"a\":1}");
    EXPECT_EQ(lastHeaders_["X-Auth-Token"], "second");
}

TEST_F(TallyxHttp, PostWithAnEmptyBodySendsNoBody) {
    HttpRequest request;
    request.url = server_.baseUrl() + "/echo";
    request.method = 1;
    const HttpResponse response = sendHttpRequest(request);
    EXPECT_EQ(response.status, 200);
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(lastMethod_, "POST");
    EXPECT_TRUE(lastBody_.empty());
}

TEST_F(TallyxHttp, StatusesAndFailedTransfers) {
    HttpRequest request;
    request.url = server_.baseUrl() + "/missing";
    HttpResponse response = sendHttpRequest(request);
    EXPECT_EQ(response.curlCode, 0);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "no such thing");

    const int port = server_.port();
    server_.stop();
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/missing";
    request.timeoutMs = 2000;
    response = sendHttpRequest(request);
    EXPECT_NE(response.curlCode, 0);
    EXPECT_EQ(response.status, -1);
    EXPECT_FALSE(response.body.empty());
}

TEST(TallyxHttps, VerifiesTheServerAgainstTheGivenTrustAnchors) {
    LoopbackServer server(LoopbackServer::Scheme::Https);
    server.server().Post("/x",
                         [](const httplib::Request &, httplib::Response &res) { res.set_content("ok", "text/plain"); });
    server.start();
    HttpRequest request;
    request.url = server.baseUrl() + "/x";
    request.method = 1;
    request.timeoutMs = 5000;
    request.caFile = server.caFile();
    HttpResponse response = sendHttpRequest(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    // Without the test CA the system store does not trust the server.
    request.caFile.clear();
    response = sendHttpRequest(request);
    EXPECT_EQ(response.status, -1);
    EXPECT_NE(response.curlCode, 0);
}

// A plain and a TLS server on loopback, reached only through the proxy a test
// names.
class TallyxProxy : public ::testing::Test {
protected:
    void SetUp() override {
        for (LoopbackServer *server : {&plain_, &secure_}) {
            server->server().Post("/echo", [this](const httplib::Request &, httplib::Response &res) {
                ++reached_;
                res.set_content("pong", "text/plain");
            });
            server->start();
        }
    }

    // One report to `server` through the proxy `proxyUrl`, given to the
    // request: the servers and the proxy answer on threads of their own, so
    // the environment stays as the test main set it.
    HttpResponse sendThrough(LoopbackServer &server, const std::string &proxyUrl) {
        const bool https = &server == &secure_;
        HttpRequest request;
        request.proxy = proxyUrl;
        request.url = server.baseUrl() + "/echo";
        request.method = 1;
        request.body = "[{\"event\":\"x\"}]";
        request.timeoutMs = 20000;
        request.caFile = https ? server.caFile() : std::string();
        return sendHttpRequest(request);
    }

    std::atomic<int> reached_{0};
    // After what their handlers touch: stopped before it goes.
    LoopbackServer plain_;
    LoopbackServer secure_{LoopbackServer::Scheme::Https};
};

// Behind a proxy that wants Digest credentials the reports still go out: the
// proxy's challenge is answered in its scheme, passing over Negotiate; a
// password it refuses leaves the transfer failed, and no server is reached.
TEST_F(TallyxProxy, ChallengesAreAnsweredInTheSchemeTheProxyNames) {
    for (const auto &c : quillon::test::proxyChallengeCases()) {
        for (LoopbackServer *server : {&plain_, &secure_}) {
            SCOPED_TRACE(std::string(c.what) + (server == &secure_ ? ", https" : ", http"));
            DigestGateProxy proxy("du", "dp", c.firstChallenges, c.scheme);
            const int before = reached_;
            const HttpResponse response = sendThrough(*server, proxy.url(c.credentials));
            for (const auto &head : proxy.heads()) {
                const std::string answer = quillon::test::RecordingProxy::proxyAuthorization(head);
                EXPECT_EQ(answer.find("Basic"), std::string::npos) << answer;
                EXPECT_EQ(answer.find("Negotiate"), std::string::npos) << answer;
            }
            if (c.passes) {
                EXPECT_EQ(response.status, 200) << response.body;
                EXPECT_EQ(response.body, "pong");
                EXPECT_EQ(proxy.answered(), 1);
                EXPECT_EQ(reached_, before + 1);
            } else {
                EXPECT_NE(response.status, 200);
                EXPECT_EQ(proxy.answered(), 0);
                EXPECT_EQ(reached_, before);
            }
        }
    }
}

// A proxy that meets every right answer with a new stale challenge is answered
// a few times, not until curl's cap on answer headers, for https and plain
// http, on one connection and when it closes after each 407. The transfer
// fails saying the proxy kept refusing. One that closes after its 407 saying
// so in "Proxy-Connection" still passes.
TEST_F(TallyxProxy, AProxyIsAnsweredAFewTimesAndNoMore) {
    for (const auto &c : quillon::test::proxyMannerCases()) {
        for (LoopbackServer *server : {&plain_, &secure_}) {
            SCOPED_TRACE(std::string(c.what) + (server == &secure_ ? ", https" : ", http"));
            DigestGateProxy proxy("du", "dp", {}, DigestGateProxy::Scheme::Digest, c.manner);
            const int before = reached_;
            const HttpResponse response = sendThrough(*server, proxy.url("du:dp"));
            if (c.passes) {
                EXPECT_EQ(response.status, 200) << response.body;
                EXPECT_EQ(response.body, "pong");
                EXPECT_EQ(proxy.answered(), 1);
                EXPECT_EQ(reached_, before + 1);
                continue;
            }
            EXPECT_EQ(response.status, -1);
            EXPECT_NE(response.body.find("kept refusing"), std::string::npos) << response.body;
            EXPECT_EQ(proxy.heads().size(), quillon::test::kRequestsToARefusingProxy);
            EXPECT_EQ(reached_, before);
        }
    }
}

} // namespace
} // namespace tallyx
