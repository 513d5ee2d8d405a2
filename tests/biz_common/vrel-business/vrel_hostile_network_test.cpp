// The business transport against servers that behave as a hostile or broken
// network does: certificates that fail, answers that never end or inflate to
// gigabytes, servers that drip or stay silent, and a network reachable only
// through a proxy.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "biz_common/tls_client/tls_client.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "biz_common/vrel-business/src/vrelhttprequest.h"
#include "support/allocation_peak.h"
#include "support/gzip_zeros.h"
#include "support/log_capture.h"
#include "support/proxy_challenge_cases.h"
#include "support/proxy_credentials.h"
#include "support/proxy_digest_gate.h"
#include "support/proxy_variables.h"
#include "support/proxy_wire.h"
#include "support/raw_http_server.h"
#include "support/recording_proxy.h"
#include "support/silent_server.h"
#include "vrel_api_fixture.h"

namespace {

using quillon::test::BusinessApiServer;
using quillon::test::DigestGateProxy;
using quillon::test::GzipZeros;
using quillon::test::gzipZeros;
using quillon::test::LoopbackServer;
using quillon::test::RawHttpServer;
using quillon::test::RecordingProxy;
using Clock = std::chrono::steady_clock;

VrelHttpRequest anonymousRequest(const std::string &path) {
    VrelHttpRequest r;
    r.setUrl(path);
    r.setMethod("POST");
    r.setBody("{}");
    r.setContentType("application/json");
    r.addDeviceHeaders();
    r.addUserAuthHeaders();
    return r;
}

bool sendAll(int fd, const std::string &bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

class VrelHostileNetwork : public VrelTransportTest {
protected:
    void SetUp() override {
        server_.server().Post("/check", [](const httplib::Request &req, httplib::Response &res) {
            res.status = BusinessApiServer::signatureValid(req, BusinessApiServer::kDefaultKey) ? 200 : 403;
            res.set_content(R"({"code":0,"msg":"ok","data":{}})", "application/json");
        });
        recorder_.server().Post(R"(/.*)", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard<std::mutex> lock(recordedMutex_);
            recorded_.push_back(req.path + " " + req.body);
            res.set_content(R"({"code":0,"msg":"ok","data":{}})", "application/json");
        });
        recorder_.server().Get(R"(/.*)", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard<std::mutex> lock(recordedMutex_);
            recorded_.push_back(req.path);
            res.set_content(R"({"code":0})", "application/json");
        });
        recorder_.start();
        server_.server().Post(VrelApiPath::kLoginByEmail, [](const httplib::Request &req, httplib::Response &res) {
            BusinessApiServer::signAnswer(req, res, R"({"code":0,"msg":"ok","data":{}})");
        });
        VrelTransportTest::SetUp();
    }
    void TearDown() override {
        manager()->setDefaultTimeout(VrelHttpManager::kDefaultTimeout);
        VrelTransportTest::TearDown();
        recorder_.stop();
    }

    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> lock(recordedMutex_);
        return recorded_;
    }

    // Sends `r` and waits for its one answer; `waited` gets the time it took.
    VrelHttpResponse sendTimed(VrelHttpRequest &r, Clock::duration *waited = nullptr) {
        Awaited<VrelHttpResponse> done;
        const auto start = Clock::now();
        manager()->sendRequest2(r, done.callback(), true, false);
        auto got = done.get(std::chrono::seconds(60));
        if (waited) {
            *waited = Clock::now() - start;
        }
        EXPECT_TRUE(got.has_value()) << "no answer";
        return got.value_or(VrelHttpResponse{});
    }

    // The status an anonymous query to `address` gets while `variable` names
    // the proxy `proxyUrl`.
    int queryThrough(const char *variable, const std::string &proxyUrl, const std::string &address) {
        quillon::test::ProxyVariablesScope proxies;
        proxies.set(variable, proxyUrl);
        manager()->setAddresses({address, address, address});
        manager()->resetAddressIndex();
        VrelHttpRequest r = anonymousRequest("/check");
        return sendTimed(r).code;
    }

    // Each call below starts one business operation and gives back the HTTP
    // status its caller received.
    using Operation = std::function<int()>;
    static int anonymousQuery() {
        VrelHttpRequest r = anonymousRequest("/check");
        Awaited<VrelHttpResponse> done;
        manager()->sendRequest2(r, done.callback(), true, false);
        return done.get().value_or(VrelHttpResponse{-2, ""}).code;
    }
    static int withToken() {
        entry()->getLogin()->setAccessToken("bearer-secret");
        const int code = anonymousQuery();
        entry()->getLogin()->clearUserInfo();
        return code;
    }
    template <typename Response, typename Call> static int common(Call call) {
        Awaited<Response> done;
        call(done.callback());
        auto got = done.get();
        return got ? got->httpStatusCode : -2;
    }
    static int emailLogin() {
        return common<LoginResponse>([](auto cb) { VrelBusinessFacade::loginByEmail("me@example.com", "551177", cb); });
    }
    static int emailCode() {
        return common<CommonResponse>([](auto cb) { entry()->getLogin()->requestEmailCode("me@example.com", cb); });
    }
    static int realName() {
        return common<CommonResponse>([](auto cb) { entry()->realnameRequest("Li Lei", "110101199001011234", 1, cb); });
    }
    static int unlockCode() {
        return common<CommonResponse>([](auto cb) { entry()->verifySafeLock("sms", "864209", cb); });
    }
    static int resetCodeRequest() {
        return common<CommonResponse>([](auto cb) { entry()->requestSmsCodeUnlock("sms", cb); });
    }

    BusinessApiServer recorder_{LoopbackServer::Scheme::Http};
    std::mutex recordedMutex_;
    std::vector<std::string> recorded_;
    // The machine's own proxy settings stay out of these tests: the requests
    // see only the proxies a test names.
    quillon::test::ProxyVariablesScope proxies_;
};

TEST_F(VrelHostileNetwork, CertificateFailuresNeverLeadToPlainHttp) {
    // The first address presents a certificate for another host, the second
    // is a plain server behind an https URL; the third is the plain fall-back.
    BusinessApiServer impostor(LoopbackServer::Scheme::HttpsOtherName);
    impostor.server().Post(R"(/.*)", [](const httplib::Request &, httplib::Response &res) { res.status = 200; });
    impostor.start();
    // Answers the TLS greeting in plain text at once.
    RawHttpServer plainBehindHttps([](int fd) { sendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n"); });
    manager()->setAddresses({impostor.baseUrl(), plainBehindHttps.baseUrl("https"), recorder_.baseUrl()});
    const struct {
        const char *what;
        Operation call;
    } cases[] = {
        {"anonymous query", anonymousQuery}, {"e-mail login code", emailLogin},         {"real-name fields", realName},
        {"unlock code", unlockCode},         {"anonymous query again", anonymousQuery},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), -1);
        std::string address;
        EXPECT_LT(manager()->getCurrentAddress(address), 2);
    }
    impostor.stop();
    EXPECT_TRUE(recorded().empty()) << recorded().front();
}

TEST_F(VrelHostileNetwork, SecretsNeverGoOverPlainHttpWhateverFailedBefore) {
    // Both https addresses refuse the connection: the plain fall-back is left.
    const std::string dead = "https://127.0.0.1:" + std::to_string(vreltest::closedPort());
    manager()->setAddresses({dead, dead, recorder_.baseUrl()});
    const struct {
        const char *what;
        Operation call;
        bool plainAllowed;
    } cases[] = {
        {"anonymous query", anonymousQuery, true},       {"bearer token", withToken, false},
        {"e-mail login code", emailLogin, false},        {"verification code request", emailCode, false},
        {"real-name fields", realName, false},           {"unlock code", unlockCode, false},
        {"reset code request", resetCodeRequest, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool alreadyThere : {false, true}) {
            SCOPED_TRACE(alreadyThere ? "the index already on the plain address" : "failing over");
            manager()->resetAddressIndex();
            if (alreadyThere) {
                manager()->switchAddressIndex(2, manager()->getRequestNumber());
            }
            const size_t before = recorded().size();
            const int code = c.call();
            EXPECT_EQ(code, c.plainAllowed ? 200 : -1);
            EXPECT_EQ(recorded().size(), before + (c.plainAllowed ? 1 : 0));
        }
    }
}

TEST_F(VrelHostileNetwork, SecretsTryTheHttpsAddressesWhenTheTransportIsOnPlainHttp) {
    // Another request has brought the transport down to the plain address; the
    // https addresses may have come back since.
    const std::string dead = "https://127.0.0.1:" + std::to_string(vreltest::closedPort());
    const struct {
        const char *what;
        std::array<std::string, 3> addresses;
        Operation call;
        int code;
    } cases[] = {
        {"e-mail login, primary back", {server_.baseUrl(), dead, recorder_.baseUrl()}, emailLogin, 200},
        {"bearer token, primary back", {server_.baseUrl(), dead, recorder_.baseUrl()}, withToken, 200},
        {"e-mail login, second address back", {dead, server_.baseUrl(), recorder_.baseUrl()}, emailLogin, 200},
        {"bearer token, no https address answers", {dead, dead, recorder_.baseUrl()}, withToken, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        manager()->setAddresses(c.addresses);
        manager()->resetAddressIndex();
        ASSERT_TRUE(manager()->switchAddressIndex(2, manager()->getRequestNumber()));
        quillon::test::LogCapture log;
        EXPECT_EQ(c.call(), c.code);
        // Whatever answered, the transport stays where it was for the others.
        std::string address;
        EXPECT_EQ(manager()->getCurrentAddress(address), 2);
        EXPECT_EQ(log.count("confidential request, no fall-back to plain http"), c.code == -1 ? 1 : 0) << log.text();
    }
    EXPECT_TRUE(recorded().empty()) << recorded().front();
}

TEST_F(VrelHostileNetwork, AFailureFromAnEndedEpochIsRetriedOnTheCurrentAddress) {
    // The second address takes the connection, holds it until told, then
    // answers the TLS greeting in plain text: a failed handshake.
    std::mutex mutex;
    std::condition_variable wake;
    bool held = false;
    bool release = false;
    RawHttpServer stalling([&](int fd) {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        wake.notify_all();
        wake.wait(lock, [&] { return release; });
        sendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
    });
    manager()->setAddresses({server_.baseUrl(), stalling.baseUrl("https"), recorder_.baseUrl()});
    ASSERT_TRUE(manager()->switchAddressIndex(1, manager()->getRequestNumber()));
    VrelHttpRequest r = anonymousRequest("/check");
    Awaited<VrelHttpResponse> done;
    manager()->sendRequest2(r, done.callback(), true, false);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(wake.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
        // Meanwhile a hundredth request starts a new epoch on the primary.
        manager()->resetAddressIndex();
        release = true;
    }
    wake.notify_all();
    const auto got = done.get(std::chrono::seconds(60));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->code, 200);
    std::string address;
    EXPECT_EQ(manager()->getCurrentAddress(address), 0);
    EXPECT_TRUE(recorded().empty()) << recorded().front();
}

TEST_F(VrelHostileNetwork, OneDeadlineCoversEveryAttemptAndAddress) {
    constexpr auto kTimeout = std::chrono::seconds(3);
    ASSERT_TRUE(TlsClient::trustedContext());
    // Takes each connection and never says a word, until the client lets go;
    // counts the connections.
    std::atomic<int> connections{0};
    RawHttpServer mute([&](int fd) {
        ++connections;
        char byte;
        while (recv(fd, &byte, 1, 0) > 0) {
        }
    });
    const std::string silent = mute.baseUrl("https");
    const std::string target = server_.baseUrl();
    const struct {
        const char *what;
        std::array<std::string, 3> addresses;
        const char *proxy; // "mute": https_proxy names the mute server
        bool ownTimeout;
    } cases[] = {
        {"three silent addresses, the default time-out", {silent, silent, silent}, nullptr, false},
        {"three silent addresses, the request's own time-out", {silent, silent, silent}, nullptr, true},
        {"a proxy that never answers CONNECT", {target, target, target}, "mute", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        quillon::test::ProxyVariablesScope proxies;
        if (c.proxy) {
            proxies.set("https_proxy", mute.baseUrl("http"));
        }
        manager()->setDefaultTimeout(c.ownTimeout ? 4 * kTimeout : kTimeout);
        manager()->setAddresses(c.addresses);
        manager()->resetAddressIndex();
        connections = 0;
        VrelHttpRequest r = anonymousRequest("/check");
        if (c.ownTimeout) {
            r.setTimeout(std::chrono::duration_cast<std::chrono::microseconds>(kTimeout).count());
        }
        Clock::duration waited{};
        EXPECT_EQ(sendTimed(r, &waited).code, -1);
        // Each address was tried, all of them within the one time-out: before,
        // every retry started a time-out of its own (twice as long, or more).
        // The server takes the last connection once it has let the one before go.
        for (int i = 0; i < 1000 && connections.load() < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(connections.load(), 3);
        EXPECT_LT(waited, kTimeout * 3 / 2);
        EXPECT_GE(waited, kTimeout * 9 / 10);
    }
}

TEST_F(VrelHostileNetwork, AnswersPastTheBoundAreRefusedWhileRead) {
    constexpr size_t kBound = VrelHttpManager::kMaxAnswerBytes;
    const std::string bomb = gzipZeros(64u << 20);     // 64 MiB from about 64 KiB
    const std::string fits = gzipZeros(kBound - 4096); // just below the bound once inflated
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
    const struct {
        const char *what;
        std::function<void(int)> serve;
        int code;
        size_t size;
    } cases[] = {
        {"gzip bomb",
         [&](int fd) {
             sendAll(fd, head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                             "\r\n\r\n" + bomb);
         },
         -1, 0},
        {"endless chunked answer",
         [&](int fd) {
             const std::string chunk(1 << 16, 'x');
             sendAll(fd, head + "Transfer-Encoding: chunked\r\n\r\n");
             while (sendAll(fd, "10000\r\n" + chunk + "\r\n")) {
             }
         },
         -1, 0},
        {"endless gzip answer",
         [&](int fd) {
             sendAll(fd, head + "Content-Encoding: gzip\r\n\r\n");
             GzipZeros endless; // one member that never ends
             while (sendAll(fd, endless.feed(1 << 20, false))) {
             }
         },
         -1, 0},
        {"length beyond the bound",
         [&](int fd) {
             sendAll(fd, head + "Content-Length: " + std::to_string(256u << 20) + "\r\n\r\n");
             const std::string piece(1 << 16, 'y');
             while (sendAll(fd, piece)) {
             }
         },
         -1, 0},
        {"gzip answer within the bound",
         [&](int fd) {
             sendAll(fd, head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(fits.size()) +
                             "\r\n\r\n" + fits);
         },
         200, kBound - 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawHttpServer server([&](int fd) {
            RawHttpServer::readHead(fd);
            c.serve(fd);
        });
        manager()->setAddresses({server.baseUrl(), server.baseUrl(), server.baseUrl()});
        quillon::test::LogCapture log;
        VrelHttpRequest r = anonymousRequest("/check");
        quillon::test::AllocationPeak peak;
        const VrelHttpResponse answer = sendTimed(r);
        const size_t peakBytes = peak.bytes();
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.content.size(), c.size);
        // Named by the operation, whose list outgrew the bound.
        EXPECT_EQ(log.count("answer refused, larger than " + std::to_string(kBound) + " bytes: POST /check"),
                  c.code == -1 ? 1 : 0)
            << log.text();
        if (c.code == -1 && quillon::test::AllocationPeak::available()) {
            // What is held at once stays near the bound, not near the answer.
            EXPECT_LT(peakBytes, 4 * kBound);
        }
    }
}

TEST_F(VrelHostileNetwork, TimeOutsCoverTheWholeAnswer) {
    constexpr auto kTimeout = std::chrono::seconds(1);
    manager()->setDefaultTimeout(kTimeout);
    // A process's first https request loads the trust store before its clock
    // starts (seconds of parsing on a busy machine): loaded here, so that what
    // is timed below is the request alone.
    ASSERT_TRUE(TlsClient::trustedContext());
    std::atomic<bool> stop{false};
    // One byte, then a pause shorter than the time-out, again and again: no
    // single wait ever runs out.
    auto drip = [&stop](int fd, const std::string &bytes) {
        for (size_t i = 0; !stop && send(fd, bytes.data() + i % bytes.size(), 1, MSG_NOSIGNAL) == 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    const std::string gzipped = gzipZeros(1 << 16);
    const std::string bomb = gzipZeros(256u << 20); // arrives at once, inflates for long
    const struct {
        const char *what;
        std::function<void(int)> serve; // null: a server that accepts and never answers
        const char *scheme;
        bool ownTimeout;
    } cases[] = {
        {"header a byte at a time", [&](int fd) { drip(fd, "HTTP/1.1 200 OK\r\nX-Slow: yes"); }, "http", true},
        {"body a byte at a time",
         [&](int fd) {
             sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
             drip(fd, "x");
         },
         "http", false},
        {"gzip body a byte at a time",
         [&](int fd) {
             sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n");
             drip(fd, gzipped);
         },
         "http", true},
        {"gzip bomb",
         [&](int fd) {
             sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                             "\r\n\r\n" + bomb);
         },
         "http", true},
        {"silent over http", nullptr, "http", false},
        {"silent over https", nullptr, "https", false},
        {"silent over https, own time-out", nullptr, "https", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        quillon::test::SilentServer silent;
        std::unique_ptr<RawHttpServer> dripping;
        std::string base = silent.baseUrl(c.scheme);
        if (c.serve) {
            dripping = std::make_unique<RawHttpServer>([&](int fd) {
                RawHttpServer::readHead(fd);
                c.serve(fd);
            });
            base = dripping->baseUrl(c.scheme);
        }
        manager()->setAddresses({base, base, base});
        VrelHttpRequest r = anonymousRequest("/check");
        if (c.ownTimeout) {
            r.setTimeout(std::chrono::duration_cast<std::chrono::microseconds>(kTimeout).count());
        }
        Clock::duration waited{};
        EXPECT_EQ(sendTimed(r, &waited).code, -1);
        // Generous for a loaded machine; a bound per wait instead of one for
        // the whole request would never end here.
        EXPECT_LT(waited, 4 * kTimeout);
        stop = true;
        silent.release();
        dripping.reset();
        stop = false;
    }
}

TEST_F(VrelHostileNetwork, ASilentAddressFailsOverLikeARefusedOne) {
    constexpr auto kTimeout = std::chrono::seconds(8);
    // Takes the connection and never says a word of TLS.
    quillon::test::SilentServer silent;
    manager()->setAddresses({silent.baseUrl("https"), server_.baseUrl(), recorder_.baseUrl()});
    manager()->setDefaultTimeout(kTimeout);
    for (bool ownTimeout : {true, false}) {
        SCOPED_TRACE(ownTimeout ? "own time-out" : "the default time-out");
        manager()->resetAddressIndex();
        VrelHttpRequest r = anonymousRequest("/check");
        if (ownTimeout) {
            r.setTimeout(std::chrono::duration_cast<std::chrono::microseconds>(kTimeout).count());
        }
        EXPECT_EQ(sendTimed(r).code, 200);
        std::string address;
        EXPECT_EQ(manager()->getCurrentAddress(address), 1);
    }
    EXPECT_TRUE(recorded().empty());
}

TEST_F(VrelHostileNetwork, ProxiesFromTheEnvironmentAreHonoured) {
    RecordingProxy proxy;
    const std::string httpsTarget = server_.baseUrl();
    const std::string httpTarget = recorder_.baseUrl();
    const std::string connect = "CONNECT " + httpsTarget.substr(8) + " HTTP/1.1";
    const std::string bare = proxy.url().substr(7); // "127.0.0.1:<port>"
    using Variables = std::vector<std::pair<const char *, std::string>>;
    const struct {
        const char *what;
        Variables variables;
        std::string address;
        std::string requestLine; // empty: the request goes direct; "-": it fails
        const char *proxyAuthorization;
    } cases[] = {
        {"https through a tunnel", {{"https_proxy", proxy.url()}}, httpsTarget, connect, nullptr},
        {"https through a tunnel, with credentials it does not ask for",
         {{"https_proxy", proxy.url("user:pass")}},
         httpsTarget,
         connect,
         nullptr},
        {"a proxy without a scheme", {{"https_proxy", bare}}, httpsTarget, connect, nullptr},
        {"HTTPS_PROXY in upper case", {{"HTTPS_PROXY", proxy.url()}}, httpsTarget, connect, nullptr},
        {"all_proxy", {{"all_proxy", bare}}, httpsTarget, connect, nullptr},
        {"plain http through the proxy",
         {{"http_proxy", proxy.url()}},
         httpTarget,
         "POST " + httpTarget + "/check HTTP/1.0",
         nullptr},
        {"http_proxy only, for https", {{"http_proxy", proxy.url()}}, httpsTarget, "", nullptr},
        {"host listed in no_proxy",
         {{"https_proxy", proxy.url()}, {"no_proxy", "localhost,127.0.0.1"}},
         httpsTarget,
         "",
         nullptr},
        {"NO_PROXY in upper case", {{"https_proxy", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, httpsTarget, "", nullptr},
        {"no_proxy=*", {{"https_proxy", proxy.url()}, {"no_proxy", "*"}}, httpsTarget, "", nullptr},
        {"no_proxy with a range",
         {{"https_proxy", proxy.url()}, {"no_proxy", "127.0.0.0/8"}},
         httpsTarget,
         "",
         nullptr},
        {"an https proxy", {{"https_proxy", "https://" + bare}}, httpsTarget, "-", nullptr},
        {"a SOCKS proxy", {{"https_proxy", "socks5://" + bare}}, httpsTarget, "-", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        quillon::test::ProxyVariablesScope proxies;
        for (const auto &[name, value] : c.variables) {
            proxies.set(name, value);
        }
        manager()->setAddresses({c.address, c.address, c.address});
        manager()->resetAddressIndex();
        const size_t before = proxy.heads().size();
        const size_t seenBefore = seen().size() + recorded().size();
        quillon::test::LogCapture log;
        VrelHttpRequest r = anonymousRequest("/check");
        const int code = sendTimed(r).code;
        const auto heads = proxy.heads();
        if (c.requestLine == "-") {
            // Never direct past the user's proxy: refused, with the reason.
            EXPECT_EQ(code, -1);
            EXPECT_EQ(heads.size(), before);
            EXPECT_EQ(seen().size() + recorded().size(), seenBefore);
            EXPECT_EQ(log.count("proxy from https_proxy refused, proxy scheme"), 1) << log.text();
            continue;
        }
        EXPECT_EQ(code, 200);
        if (c.requestLine.empty()) {
            EXPECT_EQ(heads.size(), before);
            continue;
        }
        ASSERT_EQ(heads.size(), before + 1);
        EXPECT_EQ(heads.back()[0], c.requestLine);
        const bool authorized =
            std::find(heads.back().begin(), heads.back().end(),
                      std::string(c.proxyAuthorization ? c.proxyAuthorization : "")) != heads.back().end();
        EXPECT_EQ(authorized, c.proxyAuthorization != nullptr);
    }
}

// A Windows domain account, passwords with characters URL rules would want
// encoded, UTF-8: a proxy that asks for Basic credentials gets the bytes curl
// sends it, through the tunnel to https and for plain http alike.
TEST_F(VrelHostileNetwork, ProxyCredentialsGoAsCurlSendsThem) {
    RecordingProxy proxy(RecordingProxy::Credentials::Asked);
    const std::pair<const char *, std::string> ways[] = {{"https_proxy", server_.baseUrl()},
                                                         {"http_proxy", recorder_.baseUrl()}};
    for (const std::string &written : quillon::test::writtenProxyCredentials()) {
        SCOPED_TRACE(written);
        const std::string curls = quillon::test::curlsProxyAuthorization(proxy, written);
        ASSERT_FALSE(curls.empty());
        for (const auto &[variable, address] : ways) {
            SCOPED_TRACE(variable);
            quillon::test::ProxyVariablesScope proxies;
            proxies.set(variable, proxy.url(written));
            manager()->setAddresses({address, address, address});
            manager()->resetAddressIndex();
            const size_t before = proxy.heads().size();
            VrelHttpRequest r = anonymousRequest("/check");
            EXPECT_EQ(sendTimed(r).code, 200);
            const auto heads = proxy.heads();
            // Asked first, then answered.
            ASSERT_EQ(heads.size(), before + 2);
            EXPECT_EQ(RecordingProxy::proxyAuthorization(heads[before]), "");
            EXPECT_EQ(RecordingProxy::proxyAuthorization(heads.back()), curls);
        }
    }
}

// A proxy names the scheme it takes in its 407; the transport answers in that
// scheme (never in Basic unasked, never with Negotiate), through the tunnel to
// https and for plain http alike. A proxy that refuses every answer stays a
// failure with its 407.
TEST_F(VrelHostileNetwork, ProxyChallengesAreAnsweredInTheSchemeTheProxyNames) {
    using Scheme = DigestGateProxy::Scheme;
    const struct {
        const char *what;
        std::vector<std::string> firstChallenges;
        const char *credentials;
        bool passes;
        Scheme scheme;
        bool plainToo; // NTLM binds its rounds to one connection: tunnels only
    } cases[] = {
        {"Digest", {}, "du:dp", true, Scheme::Digest, true},
        {"Negotiate offered before Digest", {"Negotiate", "Bearer realm=\"x\""}, "du:dp", true, Scheme::Digest, true},
        {"a wrong password", {}, "du:wrong", false, Scheme::Digest, true},
        {"NTLM, Negotiate offered first", {"Negotiate"}, "DOMAIN\\du:dp", true, Scheme::Ntlm, false},
    };
    const std::pair<const char *, std::string> ways[] = {{"https_proxy", server_.baseUrl()},
                                                         {"http_proxy", recorder_.baseUrl()}};
    for (const auto &c : cases) {
        for (const auto &[variable, address] : ways) {
            if (!c.plainToo && std::string(variable) == "http_proxy") {
                continue;
            }
            SCOPED_TRACE(std::string(c.what) + ", " + variable);
            DigestGateProxy proxy("du", "dp", c.firstChallenges, c.scheme);
            const size_t reachedBefore = seen().size() + recorded().size();
            quillon::test::LogCapture log;
            const int code = queryThrough(variable, proxy.url(c.credentials), address);
            const auto heads = proxy.heads();
            ASSERT_FALSE(heads.empty());
            // The first request asks nothing of the proxy; no answer is ever
            // Basic or Negotiate.
            EXPECT_EQ(RecordingProxy::proxyAuthorization(heads.front()), "");
            for (const auto &head : heads) {
                const std::string answer = RecordingProxy::proxyAuthorization(head);
                EXPECT_EQ(answer.find("Basic"), std::string::npos) << answer;
                EXPECT_EQ(answer.find("Negotiate"), std::string::npos) << answer;
            }
            if (c.passes) {
                EXPECT_EQ(code, 200) << log.text();
                EXPECT_EQ(proxy.answered(), 1);
                EXPECT_EQ(proxy.refused(), c.scheme == Scheme::Ntlm ? 2 : 1);
                continue;
            }
            EXPECT_NE(code, 200);
            EXPECT_EQ(proxy.answered(), 0);
            // Answered once per challenge, not for ever.
            EXPECT_LE(static_cast<int>(heads.size()), 2 * 3 * 2) << "per address and attempt";
            EXPECT_EQ(seen().size() + recorded().size(), reachedBefore);
            if (std::string(variable) == "http_proxy") {
                EXPECT_EQ(code, 407);
            } else {
                EXPECT_GE(log.count("the proxy refused the tunnel: 407"), 1) << log.text();
            }
        }
    }
}

// A proxy that closes its connection after a 407 gets the answer on a new one,
// however it says so: in "Connection", in "Proxy-Connection" as older proxies
// do, or not at all; Basic and Digest alike, through the tunnel to https and
// for plain http. One that meets every right answer with a new stale challenge
// is answered a few times and no more, and the log says it kept refusing.
TEST_F(VrelHostileNetwork, AProxysCloseIsFollowedByTheAnswerOnANewConnection) {
    using Close = DigestGateProxy::Close;
    using Scheme = DigestGateProxy::Scheme;
    struct Case {
        std::string what;
        Scheme scheme;
        DigestGateProxy::Manner manner;
        bool passes;
    };
    std::vector<Case> cases;
    const std::pair<Scheme, const char *> schemes[] = {{Scheme::Basic, "Basic"}, {Scheme::Digest, "Digest"}};
    const std::pair<Close, const char *> closes[] = {{Close::Kept, "the connection kept"},
                                                     {Close::InConnection, "closing said in Connection"},
                                                     {Close::InProxyConnection, "closing said in Proxy-Connection"},
                                                     {Close::Unsaid, "closing without a word"}};
    for (const auto &[scheme, schemeName] : schemes) {
        for (const auto &[close, closeName] : closes) {
            cases.push_back({std::string(schemeName) + ", " + closeName, scheme, {close, false}, true});
        }
    }
    for (const auto &c : quillon::test::proxyMannerCases()) {
        cases.push_back({c.what, Scheme::Digest, c.manner, c.passes});
    }
    const std::pair<const char *, std::string> ways[] = {{"https_proxy", server_.baseUrl()},
                                                         {"http_proxy", recorder_.baseUrl()}};
    for (const auto &c : cases) {
        for (const auto &[variable, address] : ways) {
            SCOPED_TRACE(c.what + ", " + variable);
            DigestGateProxy proxy("du", "dp", {}, c.scheme, c.manner);
            const size_t reachedBefore = seen().size() + recorded().size();
            quillon::test::LogCapture log;
            const int code = queryThrough(variable, proxy.url("du:dp"), address);
            if (c.passes) {
                EXPECT_EQ(code, 200) << log.text();
                EXPECT_EQ(proxy.answered(), 1);
                EXPECT_EQ(proxy.refused(), 1);
                EXPECT_EQ(seen().size() + recorded().size(), reachedBefore + 1);
                continue;
            }
            EXPECT_NE(code, 200);
            EXPECT_EQ(proxy.heads().size(), quillon::test::kRequestsToARefusingProxy);
            EXPECT_EQ(log.count("kept refusing"), 1) << log.text();
            EXPECT_EQ(seen().size() + recorded().size(), reachedBefore);
        }
    }
}

// A request that fails because its proxy closes the connection without a word
// says so in its error line, rather than leaving the message empty.
TEST_F(VrelHostileNetwork, AProxyThatClosesWithoutAnAnswerIsNamedInTheErrorLine) {
    RawHttpServer closer([](int fd) {
        std::string bytes;
        quillon::test::proxy_wire::readHead(fd, bytes);
    });
    const struct {
        const char *variable;
        std::string address;
        const char *says;
    } ways[] = {{"https_proxy", server_.baseUrl(), "the proxy closed the connection without answering CONNECT"},
                {"http_proxy", recorder_.baseUrl(), "No message received"}};
    for (const auto &way : ways) {
        SCOPED_TRACE(way.variable);
        quillon::test::LogCapture log;
        EXPECT_EQ(queryThrough(way.variable, closer.baseUrl("http"), way.address), -1);
        EXPECT_GE(log.count("Http request error 0, msg:[" + std::string(way.says) + "]"), 1) << log.text();
        EXPECT_EQ(log.count("msg:[]"), 0) << log.text();
    }
}

// An API address that carries credentials works, and its password never
// reaches the log, whether the request succeeds or fails.
TEST_F(VrelHostileNetwork, AddressCredentialsStayOutOfTheLog) {
    for (const std::string &base : {server_.baseUrl(), recorder_.baseUrl()}) {
        SCOPED_TRACE(base);
        const std::string scheme = base.substr(0, base.find("://") + 3);
        const std::string address = scheme + "apiuser:s3cretpw@" + base.substr(scheme.size());
        manager()->setAddresses({address, address, address});
        manager()->resetAddressIndex();
        quillon::test::LogCapture log;
        VrelHttpRequest r = anonymousRequest("/check");
        EXPECT_EQ(sendTimed(r).code, 200);
        VrelHttpRequest missing = anonymousRequest("/nowhere");
        sendTimed(missing);
        EXPECT_GE(log.count("apiuser:***@"), 1) << log.text();
        EXPECT_EQ(log.count("s3cretpw"), 0) << log.text();
    }
}

} // namespace
