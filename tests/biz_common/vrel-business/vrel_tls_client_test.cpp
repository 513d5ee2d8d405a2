// The TLS client that init sets up loads its trust store at the first HTTPS
// request; requests sent together, before that load can have ended, must all
// be verified against the complete store.

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "biz_common/vrel-business/src/vrelhttprequest.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"
#include "support/vrel_transport_test.h"

namespace {

class VrelTlsClient : public VrelTransportTest {
protected:
    void SetUp() override {
        server_.server().Post("/tls", [this](const httplib::Request &, httplib::Response &res) {
            ++reached_;
            res.set_content(R"({"code":0,"msg":"ok","data":{}})", "application/json");
        });
        VrelTransportTest::SetUp();
    }

    // init with the given CA file, then at once a burst of requests on the pool
    // and one on this thread; the codes of every answer.
    std::vector<int32_t> initAndSendAtOnce(const std::string &caFile) {
        VrelDeployment d = VrelDeployment::current();
        d.caFile = caFile;
        VrelDeployment::set(d);
        entry()->init(false, "system-1", 0, "4.25.0.8100", "chan");
        std::vector<Awaited<VrelHttpResponse>> pooled(6);
        for (auto &done : pooled) {
            VrelHttpRequest r = request();
            manager()->sendRequest2(r, done.callback(), false, false);
        }
        std::vector<int32_t> codes;
        VrelHttpRequest sync = request();
        manager()->sendRequestSync(
            sync, [&codes](const VrelHttpResponse &response) { codes.push_back(response.code); }, false);
        for (auto &done : pooled) {
            codes.push_back(done.get().value_or(VrelHttpResponse{}).code);
        }
        return codes;
    }

    VrelHttpRequest request() {
        VrelHttpRequest r;
        // One address: a refusal must not turn into a retry elsewhere.
        r.setFullUrl(server_.baseUrl() + "/tls");
        r.setMethod("POST");
        r.setBody("{}");
        r.setContentType("application/json");
        return r;
    }

    quillon::test::LogCapture log_;
    std::atomic<int> reached_{0};
};

TEST_F(VrelTlsClient, RequestsSentAtOnceAfterInitAreVerifiedAgainstTheWholeStore) {
    const struct {
        const char *name;
        std::string caFile;
        int32_t code;
        bool setUpFails;
    } cases[] = {
        {"the server's CA trusted", server_.caFile(), 200, false},
        {"the system store only", "", -1, false},
        {"a CA file that does not exist", server_.caFile() + ".missing", -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        reached_ = 0;
        const std::vector<int32_t> codes = initAndSendAtOnce(c.caFile);
        ASSERT_EQ(codes.size(), 7u);
        for (const int32_t code : codes) {
            EXPECT_EQ(code, c.code);
        }
        EXPECT_EQ(reached_.load(), c.code == 200 ? 7 : 0);
        EXPECT_EQ(log_.has("error", "TLS client set-up failed"), c.setUpFails);
    }
}

// The CA file is a pipe that gets its bytes only a while after init: every
// request sent before then must wait for the store and then be accepted, not
// be refused by (or sent through) a half-filled store.
TEST_F(VrelTlsClient, RequestsWaitForATrustStoreStillBeingRead) {
    const std::string pipe = (quillon::test::currentSysroot() / "ca.pipe").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::ifstream ca(server_.caFile(), std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        std::ofstream(pipe, std::ios::binary) << pem;
    });
    const std::vector<int32_t> codes = initAndSendAtOnce(pipe);
    writer.join();
    ASSERT_EQ(codes.size(), 7u);
    for (const int32_t code : codes) {
        EXPECT_EQ(code, 200);
    }
    EXPECT_EQ(reached_.load(), 7);
}

// Init reads no store: a CA file that does not exist is found out by the
// first request, not before.
TEST_F(VrelTlsClient, InitLeavesTheStoreToTheFirstRequest) {
    VrelDeployment d = VrelDeployment::current();
    d.caFile = server_.caFile() + ".missing";
    VrelDeployment::set(d);
    log_.clear();
    entry()->init(false, "system-1", 0, "4.25.0.8100", "chan");
    EXPECT_FALSE(log_.has("error", "TLS client set-up failed"));
    Awaited<VrelHttpResponse> done;
    VrelHttpRequest r = request();
    manager()->sendRequest2(r, done.callback(), false, false);
    EXPECT_EQ(done.get().value_or(VrelHttpResponse{}).code, -1);
    EXPECT_TRUE(log_.has("error", "TLS client set-up failed"));
    EXPECT_EQ(reached_.load(), 0);
}

// A URL's scheme is the same in any case: a server that hands out
// "HTTPS://..." gets TLS and the bearer token, never the token in clear on
// its TLS port. A scheme the transport does not speak is refused before any
// connection, whether the URL is fixed or an API address.
TEST_F(VrelTlsClient, TheSchemeIsReadInAnyCaseAndAnUnknownOneIsRefused) {
    const std::string rest = server_.baseUrl().substr(std::string("https").size()); // "://127.0.0.1:port"
    const struct {
        const char *scheme;
        int32_t code;
    } cases[] = {
        {"https", 200}, {"HTTPS", 200}, {"HtTpS", 200}, {"ftp", -1}, {"httpsx", -1}, {"shttp", -1},
    };
    for (const bool fixed : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.scheme) + (fixed ? " fixed URL" : " API address"));
            log_.clear();
            reached_ = 0;
            const std::string base = c.scheme + rest;
            manager()->setAddresses({base, base, base});
            manager()->resetAddressIndex();
            VrelHttpRequest r;
            if (fixed) {
                r.setFullUrl(base + "/tls");
            } else {
                r.setUrl("/tls");
            }
            r.setMethod("POST");
            r.setBody("{}");
            r.setContentType("application/json");
            r.setBearerAuthorization("token-1");
            EXPECT_EQ(r.isHttps(), fixed && c.code == 200);
            Awaited<VrelHttpResponse> done;
            manager()->sendRequest2(r, done.callback(), false, false);
            EXPECT_EQ(done.get().value_or(VrelHttpResponse{}).code, c.code);
            EXPECT_EQ(reached_.load(), c.code == 200 ? 1 : 0);
            if (c.code == 200) {
                ASSERT_FALSE(seen().empty());
                EXPECT_EQ(seen().back().get_header_value("Authorization"), "Bearer token-1");
            } else {
                EXPECT_TRUE(log_.has("info", "unknown URL scheme")) << log_.text();
            }
        }
    }
}

} // namespace
