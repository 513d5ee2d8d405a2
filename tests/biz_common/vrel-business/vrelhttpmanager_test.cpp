/*
 * Exercises the Vrel HTTP layer end to end against servers on the loopback interface: signing,
 * failover between addresses, time-outs, shut-down, logging and batched event reports. A transport
 * test typically builds a request with apiRequest, hands it to the manager through one of the
 * fixture's send helpers, then compares the callback's answer with what the server recorded in
 * seen(). Code -1 stands for a request that got no acceptable answer, while a status sent by the
 * server passes through as it is. Login state has to be in place before a request is built. Many
 * handlers and callbacks hold references to a test's locals, so they must have finished before the
 * test body ends.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "biz_common/vrel-business/src/vrelhttprequest.h"
#include "support/log_capture.h"
#include "support/raw_http_server.h"
#include "support/silent_server.h"
#include "support/vrel_transport_test.h"

namespace {

using quillon::test::BusinessApiServer;

// A loopback port that refuses connections: bound once, then closed.
int closedPort() {
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one;
    // getsockname then reads back the number chosen, in network byte order. The socket never
    // listens, and after the close a connection to that port is refused at once instead of timing
    // out.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Builds a JSON POST with the device and login headers already in place. The identity is taken
// here and not at sending time, so a test sets its tokens and ids on the login object before
// calling this.
VrelHttpRequest apiRequest(const std::string &path, const std::string &body = "{}") {
    VrelHttpRequest r;
    r.setUrl(path);
    r.setMethod("POST");
    r.setBody(body);
    r.setContentType("application/json");
    r.addDeviceHeaders();
    r.addUserAuthHeaders();
    return r;
}

// Adds to the shared fixture a /check route that judges signatures, and three ways to send: wait
// for the answer, wait and count callbacks, or do not wait at all.
class VrelTransport : public VrelTransportTest {
protected:
    void SetUp() override {
        server_.server().Post("/check", [](const httplib::Request &req, httplib::Response &res) {
            // The plugin header decides which key the signature is checked against, so a request
            // signed with the wrong one of the two keys gets 403.
            bool plugin = req.has_header("X-Param-Plugin-Ident");
            bool ok = BusinessApiServer::signatureValid(req, plugin ? BusinessApiServer::kPluginKey
                                                                    : BusinessApiServer::kDefaultKey);
            res.status = ok ? 200 : 403;
            // The Authorization header is echoed in data.auth, which lets a test see from the
            // answer alone which token the request carried.
            res.set_content(std::string(R"({"code":0,"msg":"ok","data":{"auth":")") +
                                req.get_header_value("Authorization") + "\"}}",
                            "application/json");
        });
        VrelTransportTest::SetUp();
    }

    // Sends with the content logged; `answers` counts every callback.
    std::optional<VrelHttpResponse> sendCounted(VrelHttpRequest &r, std::atomic<int> &answers) {
        // An empty result means that no answer was obtained. The counter is held by reference, so
        // the caller's variable must outlive even a late second callback, which is the very thing
        // the counter is there to catch.
        Awaited<VrelHttpResponse> done;
        auto callback = done.callback();
        manager()->sendRequest2(
            r,
            [&answers, callback](const VrelHttpResponse &response) {
                // Counted before the waiter is released: once done.get() returns, the count
                // already includes this answer.
                ++answers;
                callback(response);
            },
            true, false);
        return done.get();
    }

    // Sends without waiting for the answer, for tests that wait for something
    // else first: `answers` counts every callback and `code` keeps the last one's.
    void sendUnawaited(const std::string &path, std::atomic<int> &answers, std::atomic<int> &code, bool logContent) {
        // The request is a local that is gone when this returns, while its callback may still be
        // due. The caller keeps both atomics alive until the answer has come.
        VrelHttpRequest r = apiRequest(path);
        manager()->sendRequest2(
            r,
            [&answers, &code](const VrelHttpResponse &response) {
                // The code is stored before the count goes up, so a reader that sees the new count
                // also sees the code that belongs to it.
                code = response.code;
                ++answers;
            },
            logContent, false);
    }

    // A missing answer fails the test through the expectation, and a default response is returned
    // so that the caller can go on without reading an empty optional. With pluginKey the manager
    // signs with the plugin key, otherwise with the default one.
    VrelHttpResponse send(VrelHttpRequest &r, bool pluginKey = false) {
        Awaited<VrelHttpResponse> done;
        manager()->sendRequest2(r, done.callback(), true, pluginKey);
        auto got = done.get();
        EXPECT_TRUE(got.has_value());
        return got.value_or(VrelHttpResponse{});
    }
};

// Sends one request for each of three identities to /check. Since each send waits for its answer,
// seen() lists them in the order user, guest, plugin, and the indexes below rely on that.
TEST_F(VrelTransport, ServerAcceptsUserGuestAndPluginSignatures) {
    entry()->getLogin()->setAccessToken("user-token");
    entry()->getLogin()->setUserId("u1");
    VrelHttpRequest user = apiRequest("/check");
    VrelHttpResponse r1 = send(user);
    EXPECT_EQ(r1.code, 200);
    EXPECT_NE(r1.content.find("Bearer user-token"), std::string::npos);

    // The user pair goes first; the guest request built next must then carry the guest id and no
    // user id at all.
    entry()->getLogin()->clearUserInfo();
    entry()->getLogin()->setGuestToken("guest-token");
    entry()->getLogin()->setGuestId("g1");
    VrelHttpRequest guest = apiRequest("/check");
    EXPECT_EQ(guest.getSigningHeaders().count("x-param-user-id"), 0u);
    EXPECT_EQ(guest.getSigningHeaders().at("x-param-guest-id"), "g1");
    EXPECT_EQ(send(guest).code, 200);

    // This request is put together by hand, without the device and user headers, and has no body.
    // That is why the third recorded request is expected to have a Content-Length of 0.
    VrelHttpRequest plugin(true);
    plugin.setUrl("/check");
    plugin.setMethod("POST");
    plugin.setPluginIdentHeader("plug");
    plugin.setBearerAuthorization("pt");
    EXPECT_EQ(send(plugin, true).code, 200);

    auto requests = seen();
    // Must be an ASSERT: the lines below index the vector and would read past its end if a request
    // were missing.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].get_header_value("X-Param-client-id"), "client-1");
    EXPECT_EQ(requests[0].get_header_value("X-Param-device-id"), "device-1");
    EXPECT_EQ(requests[0].get_header_value("X-Param-system-id"), "system-1");
    EXPECT_EQ(requests[0].get_header_value("X-Param-VN"), "4.25.0.8100");
    // The expected VC value is the last dotted part of the version: 4.25.0.8100 gives 8100.
    EXPECT_EQ(requests[0].get_header_value("X-Param-VC"), "8100");
    EXPECT_EQ(requests[0].get_header_value("X-Param-CHN"), "chan");
    EXPECT_EQ(requests[2].get_header_value("Content-Length"), "0");
}

// Signs a request, then posts it with a plain httplib client instead of the manager, because the
// manager would sign whatever body it was given. Both posts carry the same headers, so the body is
// the one difference between the 200 and the 403.
TEST_F(VrelTransport, TamperedBodyIsRejectedByTheServer) {
    VrelHttpRequest r = apiRequest("/check", R"({"a":1})");
    r.signAlt();
    std::string signature = r.getSigningHeaders().at("x-param-sign");
    httplib::Client client(server_.baseUrl());
    // The client has to be given the test server's CA file, or it would reject the certificate
    // before a request is sent.
    client.set_ca_cert_path(server_.caFile().c_str());
    httplib::Headers headers;
    // Iterating over a request yields its header names and values, the signature among them.
    for (const auto &[k, v] : r) {
        headers.emplace(k, v);
    }
    auto ok = client.Post("/check", headers, R"({"a":1})", "application/json");
    // Checks that there is a response at all; reading the status through an empty httplib result
    // is not allowed.
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto tampered = client.Post("/check", headers, R"({"a":2})", "application/json");
    ASSERT_TRUE(tampered);
    EXPECT_EQ(tampered->status, 403);
}

// Compares the inflated text with the 20000 characters the handler set, so compression has to be
// invisible to the caller. The 500 shows that an error status is still an answer: its code and
// body reach the callback and are not turned into -1.
TEST_F(VrelTransport, GzipAnswerArrivesInflatedAndErrorsPassThrough) {
    std::string big(20000, 'z');
    server_.server().Get("/big", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(big, "application/json"); // compressed because the client accepts gzip
    });
    server_.server().Get("/fail", [](const httplib::Request &, httplib::Response &res) {
        res.status = 500;
        res.set_content("oops", "text/plain");
    });
    VrelHttpRequest get;
    get.setUrl("/big");
    get.setMethod("GET");
    VrelHttpResponse r = send(get);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.content, big);

    VrelHttpRequest fail;
    fail.setUrl("/fail");
    fail.setMethod("GET");
    VrelHttpResponse f = send(fail);
    EXPECT_EQ(f.code, 500);
    EXPECT_EQ(f.content, "oops");
}

TEST_F(VrelTransport, RefusedAddressFailsOverAndEpochResetsAtHundredthRequest) {
    std::string dead = "https://127.0.0.1:" + std::to_string(closedPort());
    // Index 0 refuses connections and index 1 works, so one request has to move the current index
    // from 0 to 1 and still be answered with 200.
    manager()->setAddresses({dead, server_.baseUrl(), server_.baseUrl()});
    VrelHttpRequest r = apiRequest("/check");
    VrelHttpResponse answer = send(r);
    EXPECT_EQ(answer.code, 200);
    std::string current;
    EXPECT_EQ(manager()->getCurrentAddress(current), 1);
    EXPECT_EQ(current, server_.baseUrl());

    // Count up to the next multiple of 100: that request resets to index 0 in a new epoch.
    int epoch = manager()->getRequestNumber();
    std::atomic<int> answered{0};
    int sent = 0;
    // A multiple of 100 is never more than 100 requests away, so the limit of 200 is reached just
    // when the epoch fails to change, and it keeps the loop from running forever.
    while (manager()->getRequestNumber() == epoch && sent < 200) {
        VrelHttpRequest more = apiRequest("/check");
        manager()->sendRequest2(
            more, [&](const VrelHttpResponse &) { ++answered; }, false, false);
        ++sent;
    }
    EXPECT_EQ(manager()->getRequestNumber(), epoch + 1);
    // Waits up to 10 seconds (400 times 25 ms) for the outstanding callbacks. They add to a local
    // of this test, and equal counts at the end show that every request was answered, whatever its
    // code.
    for (int i = 0; i < 400 && answered < sent; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(answered.load(), sent);
    // A failure from the old epoch does not move the index of the new one.
    EXPECT_FALSE(manager()->switchAddressIndex(2, epoch));
}

TEST_F(VrelTransport, FixedUrlAndDisabledSwitchNeverFailOver) {
    std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
    // A full URL with its own host does not depend on the address table. After the refusal the
    // index must still be 0, although the other addresses would have been available.
    VrelHttpRequest fixed(true);
    fixed.setUrl(dead + "/check");
    fixed.setMethod("GET");
    // Created before the send, so that the lines written during the request are captured.
    quillon::test::LogCapture log;
    VrelHttpResponse r = send(fixed);
    EXPECT_EQ(r.code, -1);
    std::string current;
    EXPECT_EQ(manager()->getCurrentAddress(current), 0);
    // The error line carries the exception's message alone (empty for a refused
    // connection), never the class name that the display text would add.
    EXPECT_EQ(log.count("Http request error "), 1) << log.text();
    EXPECT_EQ(log.count("msg:[]; url:[" + dead + "/check]; resp:[]"), 1) << log.text();
    EXPECT_EQ(log.count("msg:[Connection refused"), 0) << log.text();
    EXPECT_EQ(log.count("no need switch address"), 1);
}

// Runs the same exchange twice, first with an honest answer and then with a changed one. A request
// with a nonce makes the client check the signature of the answer.
TEST_F(VrelTransport, AnswerSignatureIsVerifiedForNonceRequests) {
    bool tamper = false;
    server_.server().Post("/lock", [&](const httplib::Request &req, httplib::Response &res) {
        // The order matters: the answer is signed for code 0 first, and swapping in the body with
        // code 1 afterwards leaves a signature that no longer fits.
        BusinessApiServer::signAnswer(req, res, R"({"code":0})");
        if (tamper) {
            res.set_content(R"({"code":1})", "application/json");
        }
    });
    for (bool t : {false, true}) {
        tamper = t;
        VrelHttpRequest r = apiRequest("/lock");
        ASSERT_TRUE(r.setNonce());
        VrelHttpResponse answer = send(r);
        if (t) {
            EXPECT_EQ(answer.code, -1);
            // The body that failed the check must not reach the caller; a fixed text takes its
            // place, and the server's 200 becomes -1.
            EXPECT_EQ(answer.content, "Security Verification Failed");
        } else {
            EXPECT_EQ(answer.code, 200);
            EXPECT_EQ(answer.content, R"({"code":0})");
        }
    }
}

// Covers two requests that cannot be sent: one without a URL and one made after uninit. The
// callback still has to run for both, since send() reports a failure when no answer comes.
TEST_F(VrelTransport, EveryRefusalStillAnswersOnce) {
    VrelHttpRequest noPath;
    noPath.setMethod("GET");
    VrelHttpResponse r = send(noPath);
    EXPECT_EQ(r.code, -1);

    manager()->uninit();
    VrelHttpRequest later = apiRequest("/check");
    EXPECT_EQ(send(later).code, -1);
    manager()->init(false);
}

// Follows a guest through the SMS code request and the phone login, and checks the exact bodies
// and headers that leave the client.
TEST_F(VrelTransport, LoginCallsSendTheirMembersAndClearTheOtherPair) {
    server_.server().Post(R"(/api/v1/.*)", [](const httplib::Request &req, httplib::Response &res) {
        res.status = BusinessApiServer::signatureValid(req, BusinessApiServer::kDefaultKey) ? 200 : 403;
        // A login replaces the guest pair only when its reply carries the login.
        res.set_content(R"({"code":0,"msg":"ok","data":{"token":"t","user_id":"u","nickname":"n"}})",
                        "application/json");
    });
    entry()->getLogin()->setGuestToken("gt");
    entry()->getLogin()->setGuestId("gid");
    Awaited<CommonResponse> sms;
    entry()->getLogin()->requestSmsCode("86", "13800000000", sms.callback());
    auto smsResult = sms.get();
    ASSERT_TRUE(smsResult);
    EXPECT_EQ(smsResult->code, 0);
    Awaited<CommonResponse> login;
    entry()->getLogin()->loginByPhone("86", "13800000000", "1234", login.callback());
    ASSERT_TRUE(login.get());
    EXPECT_EQ(entry()->getLogin()->getGuestToken(), "");

    auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/v1/security/mobile/code");
    // Compared as text, so the order of the members, the two-space indent and the line breaks all
    // count.
    EXPECT_EQ(requests[0].body,
              "{\n  \"country_code\": \"86\",\n  \"mobile\": \"13800000000\",\n  \"type\": \"login\"\n}");
    EXPECT_EQ(requests[1].target, "/api/v1/login/by_mobile");
    // A guest token was set at the start, yet the login request has to leave without an
    // Authorization header.
    EXPECT_FALSE(requests[1].has_header("Authorization"));
}

// The server's certificate is issued for another host name. It stands behind all three addresses,
// so failing over cannot turn up a good server, and the access token must not leave the client.
TEST_F(VrelTransport, CertificateForAnotherNameIsRefusedOnEveryAddress) {
    BusinessApiServer impostor(quillon::test::LoopbackServer::Scheme::HttpsOtherName);
    std::atomic<int> reached{0};
    impostor.server().Post("/check", [&](const httplib::Request &, httplib::Response &res) {
        ++reached;
        res.set_content("{}", "application/json");
    });
    impostor.start();
    manager()->setAddresses({impostor.baseUrl(), impostor.baseUrl(), impostor.baseUrl()});
    entry()->getLogin()->setAccessToken("secret");
    std::atomic<int> answers{0};
    VrelHttpRequest r = apiRequest("/check");
    auto answer = sendCounted(r, answers);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->code, -1);
    // Stopped before the counter is read, so that no handler can still raise it. The handler also
    // refers to a local declared after the server, which would be destroyed before it.
    impostor.stop();
    EXPECT_EQ(reached.load(), 0);
    EXPECT_EQ(answers.load(), 1);
}

// Answers every request with a header promising more body than it sends, then
// resets the connection.
void answerThenReset(int fd) {
    // Takes in the request head first, then announces 100000 bytes of body and sends 18 of them.
    quillon::test::RawHttpServer::readHead(fd);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Content-Length: 100000\r\n\r\n{\"code\":0,\"data\":\"";
    // MSG_NOSIGNAL makes a write to a closed connection return an error; without it SIGPIPE could
    // end the whole test program.
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Gives the client time to read the partial answer. A reset that came straight after it could
    // discard the data before it was read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Linger switched on with a time of zero makes the closing of the socket send a reset instead
    // of the normal end of stream.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// The status line said 200, but the body never completes. The attempt must end as -1 with empty
// content, so that a caller never mistakes the fragment for an answer.
TEST_F(VrelTransport, ResetInTheMiddleOfTheAnswerFailsTheAttempt) {
    quillon::test::RawHttpServer resetting(answerThenReset);
    manager()->setAddresses({resetting.baseUrl(), resetting.baseUrl(), resetting.baseUrl()});
    std::atomic<int> answers{0};
    VrelHttpRequest r = apiRequest("/check");
    auto answer = sendCounted(r, answers);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->code, -1);
    EXPECT_EQ(answer->content, "");
    // Leaves a moment for a wrong second callback to arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(answers.load(), 1);
}

TEST_F(VrelTransport, TimeOutIsTheWholeWaitForTheAnswer) {
    constexpr auto kTimeout = std::chrono::milliseconds(800);
    std::atomic<bool> release{false};
    std::atomic<int> delayMs{0};
    server_.server().Post("/slow", [&](const httplib::Request &, httplib::Response &res) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs.load());
        // A negative delay ignores the clock and holds the answer until release is set. Otherwise
        // the loop ends after the delay, or earlier once release is set.
        while (!release && (delayMs < 0 || std::chrono::steady_clock::now() < until)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        res.set_content(R"({"code":0})", "application/json");
    });
    BusinessApiServer plain;
    plain.server().Post("/slow", [&](const httplib::Request &, httplib::Response &res) {
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        res.set_content(R"({"code":0})", "application/json");
    });
    plain.start();
    const struct {
        const char *what;
        bool https;
        int delayMs; // -1: never answers
        int code;
    } cases[] = {
        {"https answer at half the time-out", true, 400, 200},
        {"https answer at one and a half", true, 1200, -1},
        {"https no answer", true, -1, -1},
        {"http no answer", false, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = c.https ? server_.baseUrl() : plain.baseUrl();
        manager()->setAddresses({base, base, base});
        delayMs = c.delayMs;
        VrelHttpRequest r = apiRequest("/slow");
        // setTimeout takes microseconds, so 800 ms is passed as 800000.
        r.setTimeout(std::chrono::duration_cast<std::chrono::microseconds>(kTimeout).count());
        const auto start = std::chrono::steady_clock::now();
        VrelHttpResponse answer = send(r);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(answer.code, c.code);
        if (c.code == -1) {
            // The limit is 1200 ms. It leaves room for scheduling, but not for a time-out that
            // starts afresh on each address, which could take three times 800 ms, or 2400 ms.
            EXPECT_LT(waited, kTimeout * 3 / 2);
        }
    }
    // Has to come before the servers are stopped: the handlers that never answered are still
    // looping, and this flag is what ends them.
    release = true;
    plain.stop();
    // The fixture's server outlives this body: its handlers, which read the
    // locals above, are done before those go.
    server_.stop();
}

// Shuts the manager down while a request is stuck in the TLS handshake, in a plain HTTP wait or in
// an HTTPS wait, and opens it again after each case.
TEST_F(VrelTransport, UninitEndsTheRequestsStillWaitingAndAnswersEachBeforeItReturns) {
    // None has a time-out: only the shut-down ends them, wherever they wait.
    std::atomic<bool> release{false};
    std::atomic<int> entered{0};
    server_.server().Post("/hang", [&](const httplib::Request &, httplib::Response &res) {
        ++entered;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        res.set_content(R"({"code":0})", "application/json");
    });
    const struct {
        const char *what;
        const char *scheme; // on a silent server; null: the fixture's server, which never answers /hang
    } cases[] = {
        {"https, in the handshake", "https"},
        {"http, waiting for the answer", "http"},
        {"https, waiting for the answer", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        quillon::test::SilentServer silent;
        const std::string base = c.scheme ? silent.baseUrl(c.scheme) : server_.baseUrl();
        manager()->setAddresses({base, base, base});
        std::atomic<int> answers{0};
        std::atomic<int> code{0};
        sendUnawaited("/hang", answers, code, false);
        // The silent server can only show that it accepted a connection, whereas the fixture's
        // server shows that the handler was entered. Shutting down before that point would not
        // test a waiting request.
        const auto waiting = [&] { return c.scheme ? silent.accepted() > 0 : entered > 0; };
        // Polls for at most 20 seconds (4000 times 5 ms), so a request that never connects fails
        // the test instead of hanging it.
        for (int i = 0; i < 4000 && !waiting(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(waiting());
        entered = 0;
        quillon::test::LogCapture log;
        manager()->uninit();
        // Read straight after uninit with no pause, because the answer has to be delivered before
        // uninit returns. The two atomics go away at the end of this pass, so a later callback
        // would write to dead variables.
        EXPECT_EQ(answers.load(), 1);
        EXPECT_EQ(code.load(), -1);
        EXPECT_EQ(log.count("requests still running"), 0);
        manager()->init(false);
    }
    release = true;
    // Open again after the shut-down.
    manager()->setAddresses({server_.baseUrl(), server_.baseUrl(), server_.baseUrl()});
    VrelHttpRequest ok = apiRequest("/check");
    EXPECT_EQ(send(ok).code, 200);
    // The fixture's server outlives this body: its handlers, which read the
    // locals above, are done before those go.
    server_.stop();
}

// The body contains line breaks followed by text that would look like a log entry of its own. The
// caller must get it unchanged, while the log shows it escaped, shortened and on one line.
TEST_F(VrelTransport, AnswerBodyIsLoggedCutAndOnOneLine) {
    const std::string body = "{\"a\":1}\nFORGED|line\r\n" + std::string(20000, 'x');
    server_.server().Post(
        "/big", [&](const httplib::Request &, httplib::Response &res) { res.set_content(body, "application/json"); });
    quillon::test::LogCapture log;
    VrelHttpRequest r = apiRequest("/big");
    VrelHttpResponse answer = send(r);
    EXPECT_EQ(answer.content, body);
    std::istringstream lines(log.text());
    int responseLines = 0;
    for (std::string line; std::getline(lines, line);) {
        // Searching backwards from position 0 can match only at the very start of the line, so
        // this asks whether the line begins with the word.
        EXPECT_NE(line.rfind("FORGED", 0), 0u) << "a body line became a log line";
        if (line.find("Http response, url:") != std::string::npos) {
            ++responseLines;
            EXPECT_NE(line.find("content: {\"a\":1}\\nFORGED|line\\r\\nxxx"), std::string::npos) << line;
            // The logged length is that of the full body, not of the shortened text: 21 characters
            // plus 20000 gives 20021.
            EXPECT_NE(line.find("content length: " + std::to_string(body.size())), std::string::npos) << line;
            EXPECT_LT(line.size(), 1024u + 300u);
        }
    }
    EXPECT_EQ(responseLines, 1);
}

// Also sends through /check, so the 200 shows that the signature still fits after the header was
// replaced.
TEST_F(VrelTransport, AHeaderSetTwiceGoesOutOnceWithItsLastValue) {
    // Both logins held: the guest's token is the one the request is meant to carry.
    entry()->getLogin()->setAccessToken("user-token");
    entry()->getLogin()->setGuestToken("guest-token");
    VrelHttpRequest r = apiRequest("/check");
    r.setHeader("X-Param-device-id", "other-device");
    EXPECT_EQ(send(r).code, 200);
    auto requests = seen();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].get_header_value_count("Authorization"), 1u);
    EXPECT_EQ(requests[0].get_header_value("Authorization"), "Bearer guest-token");
    EXPECT_EQ(requests[0].get_header_value_count("X-Param-device-id"), 1u);
    EXPECT_EQ(requests[0].get_header_value("X-Param-device-id"), "other-device");
}

TEST_F(VrelTransport, WritesWithoutABodyCarryContentLengthZeroOnBothPaths) {
    auto ok = [](const httplib::Request &, httplib::Response &res) {
        res.set_content(R"({"code":0})", "application/json");
    };
    server_.server().Put("/write", ok);
    server_.server().Patch("/write", ok);
    server_.server().Post("/write", ok);
    const struct {
        const char *method;
        std::string body;
        bool sync;
    } cases[] = {
        {"POST", "", true}, {"PUT", "", true}, {"PATCH", "", true}, {"PATCH", "", false}, {"POST", "{\"a\":1}", true},
    };
    // Runs each case through the synchronous or the pooled call, as both have to add the length
    // header themselves when there is no body.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.sync ? " on the calling thread" : " on the pool"));
        VrelHttpRequest r;
        r.setUrl("/write");
        r.setMethod(c.method);
        // setBody is skipped for an empty body, so these cases cover a request on which no body
        // was ever set, not one given an empty string.
        if (!c.body.empty()) {
            r.setBody(c.body);
        }
        // Without a length the server waits for a body until the client gives up.
        r.setTimeout(2 * 1000 * 1000);
        // The recorded requests pile up over the cases, so each one checks for exactly one more
        // than before. This also rules out a silent resend.
        const size_t before = seen().size();
        Awaited<VrelHttpResponse> done;
        if (c.sync) {
            manager()->sendRequestSync(r, done.callback(), false);
        } else {
            manager()->sendRequest2(r, done.callback(), false, false);
        }
        auto answer = done.get();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->code, 200);
        auto requests = seen();
        ASSERT_EQ(requests.size(), before + 1);
        // Expects 0 for the cases without a body and 7 for the body {"a":1}.
        EXPECT_EQ(requests.back().get_header_value("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(requests.back().body, c.body);
    }
}

TEST_F(VrelTransport, WaitingForAllRequestsOutlastsARetryOnThePool) {
    // The first address takes the connection and drops it before the TLS
    // handshake, a moment after the wait has begun: the request then fails over
    // from inside the pool while the wait is under way.
    quillon::test::RawHttpServer dropping([](int fd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Read the greeting first, so that closing ends the stream quietly
        // instead of resetting it.
        char buffer[4096];
        // MSG_DONTWAIT takes whatever has arrived and stops as soon as nothing is left, so the
        // handler cannot block here.
        while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    });
    manager()->setAddresses({dropping.baseUrl("https"), server_.baseUrl(), server_.baseUrl()});
    std::atomic<int> answers{0};
    std::atomic<int> code{0};
    sendUnawaited("/check", answers, code, true);
    // The wait runs on its own thread because it has no time limit of its own; the future lets the
    // test give up after 20 seconds.
    auto waited = std::async(std::launch::async, [] { VrelBusinessFacade::waitAllRequests(); });
    if (waited.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "waitAllRequests never returned";
        // abort does not flush stdio, so the failure text would be lost without this. Leaving the
        // test normally is no way out either, since the destructor of a future from std::async
        // waits for its thread.
        std::fflush(stdout);
        std::abort(); // the pool is stuck for good; nothing after this could run
    }
    // Checked without polling: when the wait returns, the retried request must already have run
    // its callback. A wait that ended with the first attempt would find 0 here.
    EXPECT_EQ(answers.load(), 1);
    EXPECT_EQ(code.load(), 200);
    std::string current;
    EXPECT_EQ(manager()->getCurrentAddress(current), 1);
    // Nothing running: it returns at once.
    VrelBusinessFacade::waitAllRequests();
}

class VrelReports : public VrelTransportTest {};

// "event|key=value,..." of one record, "-" when it has no "extra".
std::string recordKey(const Poco::JSON::Object::Ptr &record) {
    // Tells a missing extra from an empty one: event a without extra gives "a|-", c with an empty
    // object gives "c|", and b with k set to v gives "b|k=v,".
    std::string key = record->getValue<std::string>("event") + "|";
    if (!record->has("extra")) {
        return key + "-";
    }
    for (const auto &[name, value] : *record->getObject("extra")) {
        key += name + "=" + value.convert<std::string>() + ",";
    }
    return key;
}

TEST_F(VrelReports, EventsLeaveInBatchesInQueueOrderAndLastBatchAtUninit) {
    // The handler runs on a server thread while the test reads, so both sides take this mutex
    // before touching the batches.
    std::mutex m;
    std::vector<std::vector<Poco::JSON::Object::Ptr>> batches;
    server_.server().Post(VrelApiPath::kEventReportBatch, [&](const httplib::Request &req, httplib::Response &res) {
        Poco::JSON::Parser parser;
        auto array = parser.parse(req.body).extract<Poco::JSON::Array::Ptr>();
        std::vector<Poco::JSON::Object::Ptr> batch;
        for (unsigned i = 0; i < array->size(); ++i) {
            batch.push_back(array->getObject(i));
        }
        std::lock_guard<std::mutex> lock(m);
        batches.push_back(batch);
        res.set_content("{}", "application/json");
    });
    auto received = [&] {
        // Returns a copy made under the lock, so the caller can walk through it while further
        // batches come in.
        std::lock_guard<std::mutex> lock(m);
        return batches;
    };
    auto recordCount = [&] {
        size_t n = 0;
        for (const auto &batch : received()) {
            n += batch.size();
        }
        return n;
    };

    // The timer's first run starts at once and may drain the queue together with
    // our flush: then each batch holds its records in queue order and together
    // the batches hold every record once.
    entry()->reportEvent("a", 0, "", {});
    entry()->reportEvent("b", 1, "m", {{"k", "v"}});
    // One call queues two records with the same event, code and message, one for each map. Here an
    // empty map still gives an empty extra object, while reportEvent with an empty map leaves the
    // member out.
    entry()->reportEvents("c", 2, "n", {{}, {{"x", "y"}}});
    entry()->flushReportQueue(true);
    for (int i = 0; i < 200 && recordCount() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const std::vector<std::string> expected = {"a|-", "b|k=v,", "c|", "c|x=y,"};
    std::map<std::string, Poco::JSON::Object::Ptr> byKey;
    for (const auto &batch : received()) {
        // Starts again for each batch, because order is promised within a batch and not between
        // two batches that were sent at the same time.
        long previous = -1;
        for (const auto &record : batch) {
            // Turns the record into its place in the queue. A batch with "c|" and then "c|x=y,"
            // gives 2 and 3 and passes; the reverse order fails at the second record. A record
            // that is not expected gives 4.
            long at = std::find(expected.begin(), expected.end(), recordKey(record)) - expected.begin();
            EXPECT_GT(at, previous) << recordKey(record);
            previous = at;
            // emplace refuses a key that is already there, so a record delivered in two batches is
            // reported as a duplicate.
            EXPECT_TRUE(byKey.emplace(recordKey(record), record).second) << "twice: " << recordKey(record);
        }
    }
    // Stops the test if records are missing: the lookups below would otherwise insert a null
    // pointer for an absent key and then follow it.
    ASSERT_EQ(byKey.size(), 4u);
    EXPECT_EQ(byKey["b|k=v,"]->getObject("error")->getValue<int>("code"), 1);
    EXPECT_EQ(byKey["b|k=v,"]->getObject("error")->getValue<std::string>("msg"), "m");
    EXPECT_EQ(byKey["c|"]->getObject("extra")->size(), 0u);

    // Between two timer runs, everything queued leaves as one batch; an empty queue sends nothing.
    const size_t before = received().size();
    // The queue is empty at this point. Had this flush sent anything, the count below would be
    // before + 2 instead of before + 1.
    entry()->flushReportQueue(true);
    entry()->reportEvent("d", 0, "", {});
    entry()->reportEvent("e", 0, "", {});
    entry()->reportEvent("f", 0, "", {});
    entry()->flushReportQueue(true);
    // Read at once, without polling, so the flush with true has to return only after the server
    // has stored the batch.
    auto afterRound = received();
    ASSERT_EQ(afterRound.size(), before + 1);
    ASSERT_EQ(afterRound.back().size(), 3u);
    EXPECT_EQ(afterRound.back()[0]->getValue<std::string>("event"), "d");
    EXPECT_EQ(afterRound.back()[2]->getValue<std::string>("event"), "f");

    entry()->reportEvent("last", 0, "", {});
    // uninit must send what is still queued before it returns, and an event reported afterwards
    // must go nowhere. Hence one more batch, holding the single record "last".
    entry()->uninit();
    entry()->reportEvent("dropped", 0, "", {});
    auto all = received();
    ASSERT_EQ(all.size(), before + 2);
    ASSERT_EQ(all.back().size(), 1u);
    EXPECT_EQ(all.back()[0]->getValue<std::string>("event"), "last");
    entry()->init(false, "system-1", 0, "4.25.0.8100", "chan"); // the fixture's TearDown uninits again
}

} // namespace
