#include "zentrik_analytics/curl_connection.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback_server.h"
#include "support/proxy_challenge_cases.h"
#include "support/proxy_digest_gate.h"

namespace {

using quillon::test::DigestGateProxy;
using quillon::test::LoopbackServer;
using quillon::test::RecordingProxy;

// The collector on loopback, reached only through the proxy a test names.
class AnalyticsProxy : public ::testing::Test {
protected:
    void SetUp() override {
        collector_.server().Post("/sa", [this](const httplib::Request &, httplib::Response &res) {
            ++reached_;
            res.set_content("{}", "application/json");
        });
        collector_.start();
    }

    // One upload through the proxy `proxyUrl`, given to the connection: the
    // collector and the proxy answer on threads of their own, so the
    // environment stays as the test main set it.
    zentrik_analytics::HttpResponse postThrough(const std::string &proxyUrl) {
        zentrik_analytics::CurlConnection connection("");
        connection.SetTimeout(20);
        connection.SetProxy(proxyUrl);
        return connection.Post(collector_.baseUrl() + "/sa", "data=x");
    }

    std::atomic<int> reached_{0};
    LoopbackServer collector_; // after what its handler touches: stopped before it goes
};

// Behind a proxy that wants Digest credentials the records still go out: the
// proxy's challenge is answered in its scheme, passing over Negotiate; a
// password it refuses leaves the upload failed and the collector unreached.
TEST_F(AnalyticsProxy, ChallengesAreAnsweredInTheSchemeTheProxyNames) {
    for (const auto &c : quillon::test::proxyChallengeCases()) {
        SCOPED_TRACE(c.what);
        DigestGateProxy proxy("du", "dp", c.firstChallenges, c.scheme);
        const int before = reached_;
        const zentrik_analytics::HttpResponse response = postThrough(proxy.url(c.credentials));
        for (const auto &head : proxy.heads()) {
            const std::string answer = RecordingProxy::proxyAuthorization(head);
            EXPECT_EQ(answer.find("Basic"), std::string::npos) << answer;
            EXPECT_EQ(answer.find("Negotiate"), std::string::npos) << answer;
        }
        if (c.passes) {
            EXPECT_EQ(response.code, 200) << response.body;
            EXPECT_EQ(proxy.answered(), 1);
            EXPECT_EQ(reached_, before + 1);
        } else {
            EXPECT_NE(response.code, 200);
            EXPECT_EQ(proxy.answered(), 0);
            EXPECT_EQ(reached_, before);
        }
    }
}

// A proxy that meets every right answer with a new stale challenge is answered
// a few times, not until curl's cap on answer headers: on one connection and
// when it closes after each 407. The upload fails saying the proxy kept
// refusing. One that closes after its 407 saying so in "Proxy-Connection"
// still passes.
TEST_F(AnalyticsProxy, AProxyIsAnsweredAFewTimesAndNoMore) {
    for (const auto &c : quillon::test::proxyMannerCases()) {
        SCOPED_TRACE(c.what);
        DigestGateProxy proxy("du", "dp", {}, DigestGateProxy::Scheme::Digest, c.manner);
        const int before = reached_;
        const zentrik_analytics::HttpResponse response = postThrough(proxy.url("du:dp"));
        if (c.passes) {
            EXPECT_EQ(response.code, 200) << response.body;
            EXPECT_EQ(proxy.answered(), 1);
            EXPECT_EQ(reached_, before + 1);
            continue;
        }
        EXPECT_EQ(response.code, -1);
        EXPECT_NE(response.body.find("kept refusing"), std::string::npos) << response.body;
        EXPECT_EQ(proxy.heads().size(), quillon::test::kRequestsToARefusingProxy);
        EXPECT_EQ(reached_, before);
    }
}

} // namespace
