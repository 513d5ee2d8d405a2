#include "zentrik_analytics/curl_connection.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "support/env_scope.h"
#include "support/loopback_server.h"
#include "support/proxy_challenge_cases.h"
#include "support/proxy_digest_gate.h"

namespace {

using quillon::test::DigestGateProxy;
using quillon::test::LoopbackServer;
using quillon::test::RecordingProxy;

// Behind a proxy that wants Digest credentials the records still go out: the
// proxy's challenge is answered in its scheme, passing over Negotiate; a
// password it refuses leaves the upload failed and the collector unreached.
TEST(AnalyticsProxy, ChallengesAreAnsweredInTheSchemeTheProxyNames) {
    LoopbackServer collector;
    std::atomic<int> reached{0};
    collector.server().Post("/sa", [&reached](const httplib::Request &, httplib::Response &res) {
        ++reached;
        res.set_content("{}", "application/json");
    });
    collector.start();
    for (const auto &c : quillon::test::proxyChallengeCases()) {
        SCOPED_TRACE(c.what);
        DigestGateProxy proxy("du", "dp", c.firstChallenges, c.scheme);
        quillon::test::EnvScope env;
        for (const char *name : {"https_proxy", "no_proxy", "all_proxy", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY"}) {
            env.set(name, nullptr);
        }
        env.set("http_proxy", proxy.url(c.credentials));
        const int before = reached;
        const zentrik_analytics::HttpResponse response =
            zentrik_analytics::PostRequest(collector.baseUrl() + "/sa", "data=x", 20, {});
        for (const auto &head : proxy.heads()) {
            const std::string answer = RecordingProxy::proxyAuthorization(head);
            EXPECT_EQ(answer.find("Basic"), std::string::npos) << answer;
            EXPECT_EQ(answer.find("Negotiate"), std::string::npos) << answer;
        }
        if (c.passes) {
            EXPECT_EQ(response.code, 200) << response.body;
            EXPECT_EQ(proxy.answered(), 1);
            EXPECT_EQ(reached, before + 1);
        } else {
            EXPECT_NE(response.code, 200);
            EXPECT_EQ(proxy.answered(), 0);
            EXPECT_EQ(reached, before);
        }
    }
}

// A proxy that meets every right answer with a new stale challenge is answered
// a few times, not until curl's cap on answer headers: on one connection and
// when it closes after each 407. The upload fails saying the proxy kept
// refusing. One that closes after its 407 saying so in "Proxy-Connection"
// still passes.
TEST(AnalyticsProxy, AProxyIsAnsweredAFewTimesAndNoMore) {
    LoopbackServer collector;
    std::atomic<int> reached{0};
    collector.server().Post("/sa", [&reached](const httplib::Request &, httplib::Response &res) {
        ++reached;
        res.set_content("{}", "application/json");
    });
    collector.start();
    for (const auto &c : quillon::test::proxyMannerCases()) {
        SCOPED_TRACE(c.what);
        DigestGateProxy proxy("du", "dp", {}, DigestGateProxy::Scheme::Digest, c.manner);
        quillon::test::EnvScope env;
        for (const char *name : {"https_proxy", "no_proxy", "all_proxy", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY"}) {
            env.set(name, nullptr);
        }
        env.set("http_proxy", proxy.url("du:dp"));
        const int before = reached;
        const zentrik_analytics::HttpResponse response =
            zentrik_analytics::PostRequest(collector.baseUrl() + "/sa", "data=x", 20, {});
        if (c.passes) {
            EXPECT_EQ(response.code, 200) << response.body;
            EXPECT_EQ(proxy.answered(), 1);
            EXPECT_EQ(reached, before + 1);
            continue;
        }
        EXPECT_EQ(response.code, -1);
        EXPECT_NE(response.body.find("kept refusing"), std::string::npos) << response.body;
        EXPECT_EQ(proxy.heads().size(), quillon::test::kRequestsToARefusingProxy);
        EXPECT_EQ(reached, before);
    }
}

} // namespace
