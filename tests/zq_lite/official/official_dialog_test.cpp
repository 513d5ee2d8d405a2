/*
 * These tests run the installer dialog against loopback servers and proxies and check what ends on
 * disk, in the log and on the pages. A download goes from the start page to the download page and
 * ends either in the failed state, where retry is offered, or with the file saved, the dialog
 * deleted and the installer launched. The fixture points the deployment at its own HTTPS server
 * and records launches instead of making them. Server handlers run on other threads, so what they
 * share with the test is mostly atomic or under a mutex. Loops over cases make a new dialog after
 * each success.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "orvo_guest/uikit/newui/text_push_button.h"
#include "platform/registry.h"
#include "platform/registry_settings.h"
#include "platform/sysroot.h"
#include "support/allocation_peak.h"
#include "support/digest_challenge.h"
#include "support/fake_processes.h"
#include "support/gzip_zeros.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/proxy_challenge_cases.h"
#include "support/proxy_credentials.h"
#include "support/proxy_variables.h"
#include "support/raw_tls_server.h"
#include "support/recording_proxy.h"
#include "support/temp_sysroot.h"
#include "zq_lite/official/zq_lite_official_dialog.h"
#include "zq_lite/official/zq_lite_overlay.h"
#include "zq_lite/screen_vs_render.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using quillon::test::LoopbackServer;

// Checked against the status label after each kind of failure tried here, since the user sees the
// same text whatever the cause and the reason goes to the log.
const QString kFailedText = QString::fromUtf8("下载失败，请重试");

// The release service on loopback HTTPS: serves what the test sets, or holds
// the body back (a download that keeps running) until the test ends.
class OfficialDialogTest : public ::testing::Test {
protected:
    // The order matters: the route is set before the server starts, the base URL is read once it
    // listens, and the deployment is replaced before the dialog is made.
    void SetUp() override {
        previous_ = VrelDeployment::current();
        server_.server().Get("/api/v1/release/dl/1", [this](const httplib::Request &req, httplib::Response &res) {
            // Recorded before any branch below, so the value is also updated for answers that
            // serve_ gives, such as redirects.
            lastChannel_ = req.get_param_value("channel");
            // serve_ comes before stall_, and stall_ before status_ and body_. A test that wants
            // the stalled body after using serve_ has to clear serve_ first.
            if (serve_) {
                serve_(res);
                return;
            }
            if (stall_) {
                // Two pieces of a 1 MiB body, then nothing until the test ends. The
                // second comes later: the reply reports progress at most every 100 ms.
                res.set_content_provider(1 << 20, "application/octet-stream",
                                         [this](size_t offset, size_t, httplib::DataSink &sink) {
                                             // Offsets 0 and 4096 each send 4096 bytes, the second
                                             // after 300 ms; from 8192 on nothing is written.
                                             if (offset < 8192) {
                                                 if (offset > 0) {
                                                     std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                                 }
                                                 const std::string piece(4096, 'z');
                                                 sink.write(piece.data(), piece.size());
                                                 return true;
                                             }
                                             std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                             // Returning true without writing makes the server
                                             // call again, so the connection stays open; false
                                             // ends the answer. The short sleep keeps this from
                                             // spinning and lets the end of the test be noticed
                                             // within about 10 ms.
                                             return !stopping_.load();
                                         });
                return;
            }
            res.status = status_;
            res.set_content(body_, "application/octet-stream");
        });
        // A busy machine's client may read slowly; the server waits for it.
        server_.server().set_write_timeout(60, 0);
        server_.start();
        // A copy of the current deployment, so fields other than the endpoint and the CA file keep
        // their values.
        VrelDeployment deployment = previous_;
        deployment.releaseEndpoint = server_.baseUrl();
        deployment.caFile = server_.caFile();
        VrelDeployment::set(deployment);
        // No owner is needed: the dialog deletes itself when it closes, and the QPointer then
        // turns null, which the tests take as the sign of success.
        dialog_ = new ZqLiteOfficialDialog();
        dialog_->show();
    }
    void TearDown() override {
        // Set before the server is stopped, so that a handler still holding a body back returns
        // and does not keep stop() waiting.
        stopping_ = true;
        // Deleting a null pointer does nothing, so this also fits tests whose dialog has already
        // gone.
        delete dialog_.data();
        server_.stop();
        VrelDeployment::set(previous_);
    }

    // The wait also ends when the dialog disappears, so a download that succeeds against
    // expectation fails the test at once and not after 20 seconds. The pointer is checked again
    // before state() is called.
    bool waitForState(int state) {
        return QTest::qWaitFor([&] { return !dialog_ || dialog_->state() == state; }, 20000) && dialog_ &&
               dialog_->state() == state;
    }

    LoopbackServer server_{LoopbackServer::Scheme::Https};
    VrelDeployment previous_;
    QPointer<ZqLiteOfficialDialog> dialog_;
    std::string body_;
    int status_ = 200;
    // Atomic because the test sets it while the server's threads read it.
    std::atomic<bool> stall_{false};
    std::atomic<bool> stopping_{false};
    std::string lastChannel_;
    // When set, answers in place of the above.
    std::function<void(httplib::Response &)> serve_;
    // Stands in for process creation and keeps the command lines, so no installer is really
    // started.
    quillon::test::FakeProcessApi processes_;
};

TEST_F(OfficialDialogTest, FailuresEndInTheRetryStateAndRetrySavesAndLaunches) {
    struct Case {
        const char *name;
        int status;
        std::string body;
    };
    const Case failures[] = {{"empty body", 200, ""}, {"server error", 500, "oops"}};
    for (const Case &c : failures) {
        SCOPED_TRACE(c.name);
        status_ = c.status;
        body_ = c.body;
        // The first case starts from the start page; the second finds the same dialog in the
        // failed state, where the retry button is the way on.
        if (dialog_->state() == ZqLiteOfficialDialog::Idle) {
            QTest::mouseClick(dialog_->start(), Qt::LeftButton);
        } else {
            QTest::mouseClick(dialog_->retry(), Qt::LeftButton);
        }
        ASSERT_TRUE(waitForState(ZqLiteOfficialDialog::Failed));
        EXPECT_EQ(dialog_->status()->text(), kFailedText);
        EXPECT_TRUE(dialog_->status()->styleSheet().contains("#E63E2A"));
        EXPECT_FALSE(dialog_->retry()->isHidden());
        // The start page is gone; the download page is the one shown.
        EXPECT_EQ(dialog_->pages()->currentWidget(), dialog_->status()->parentWidget());
        EXPECT_FALSE(fs::exists(ZqLiteOfficialDialog::getInstallerPath().toStdString()));
    }
    // The registry holds no channel value here, so the download asks with the default one.
    EXPECT_EQ(lastChannel_, "gwqd");

    status_ = 200;
    body_.assign(1536, 'x');
    // Made before the click, as the dialog is deleted afterwards; the spy itself lives on and
    // keeps its count.
    QSignalSpy closing(dialog_.data(), &ZqLiteOfficialDialog::closeRequested);
    QTest::mouseClick(dialog_->retry(), Qt::LeftButton);
    // The click has switched the page back before any event is processed, so the old failure text
    // is gone even if the server is slow to answer.
    EXPECT_EQ(dialog_->status()->text(), QString::fromUtf8("正在下载"));
    EXPECT_TRUE(dialog_->retry()->isHidden());
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog_.isNull(); }, 20000));
    EXPECT_EQ(closing.count(), 1);
    const std::string installer = ZqLiteOfficialDialog::getInstallerPath().toStdString();
    EXPECT_EQ(fs::file_size(installer), 1536u);
    // The launch runs after the dialog is gone.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !processes_.spawned.empty(); }, 5000));
    ASSERT_EQ(processes_.spawned.size(), 1u);
    // The installer's path is the last element of the command line.
    EXPECT_EQ(processes_.spawned[0].back(), installer);
}

TEST_F(OfficialDialogTest, RefusedDownloadsFailWithoutInstallerOrLaunch) {
    // 16 MiB of zeros compressed to a small body: a client that decoded it would write far more
    // than it received.
    const std::string bomb = quillon::test::gzipZeros(16u << 20);
    // A working plain-HTTP service with the same route. Its counter shows that the dialog never
    // gets as far as sending it a request.
    LoopbackServer plain(LoopbackServer::Scheme::Http);
    std::atomic<int> plainRequests{0};
    plain.server().Get("/api/v1/release/dl/1", [&](const httplib::Request &, httplib::Response &res) {
        ++plainRequests;
        res.set_content("installer bytes", "application/octet-stream");
    });
    plain.start();
    const VrelDeployment https = VrelDeployment::current();
    const struct {
        const char *name;
        std::function<void()> arrange;
    } cases[] = {
        {"an encoded answer",
         [&] {
             serve_ = [&](httplib::Response &res) {
                 res.set_content(bomb, "application/octet-stream");
                 res.set_header("Content-Encoding", "gzip");
             };
         }},
        {"a plain-HTTP release endpoint",
         [&] {
             // The copy starts from the HTTPS deployment and changes just the address. serve_ is
             // still set from the case before but does not matter, as the fixture's server is not
             // asked.
             VrelDeployment deployment = https;
             deployment.releaseEndpoint = plain.baseUrl();
             VrelDeployment::set(deployment);
         }},
        {"a redirect to plain HTTP",
         [&] {
             serve_ = [&](httplib::Response &res) {
                 res.status = 302;
                 res.set_header("Location", plain.baseUrl() + "/api/v1/release/dl/1");
             };
         }},
        {"an answer shorter than it says",
         [&] {
             serve_ = [&](httplib::Response &res) {
                 // Promises 1048576 bytes and stops after 65536, that is after 16 pieces of 4096;
                 // at offset 65536 the provider returns false and the connection ends early.
                 res.set_content_provider(1 << 20, "application/octet-stream",
                                          [](size_t offset, size_t, httplib::DataSink &sink) {
                                              const std::string piece(4096, 's');
                                              return offset < (64u << 10) && sink.write(piece.data(), piece.size());
                                          });
             };
         }},
        {"no byte for the stall bound",
         [&] {
             // Cleared so that the handler reaches the stall branch. This case comes last because
             // stall_ stays set afterwards.
             serve_ = nullptr;
             stall_ = true;
             // Two pieces come within about 300 ms and then nothing, so the bound of 500 is passed
             // by the silence after them.
             dialog_->setStallTimeout(500);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the plain-HTTP case before the next one arranges its own conditions.
        VrelDeployment::set(https);
        c.arrange();
        if (dialog_->state() == ZqLiteOfficialDialog::Idle) {
            dialog_->startDownload();
        } else {
            QTest::mouseClick(dialog_->retry(), Qt::LeftButton);
        }
        ASSERT_TRUE(waitForState(ZqLiteOfficialDialog::Failed));
        EXPECT_EQ(dialog_->status()->text(), kFailedText);
        EXPECT_FALSE(dialog_->downloadRunning());
        EXPECT_FALSE(fs::exists(ZqLiteOfficialDialog::getInstallerPath().toStdString()));
        if (!qEnvironmentVariableIsEmpty("SHELL_SHOT_DIR")) {
            dialog_->grab().save(qEnvironmentVariable("SHELL_SHOT_DIR") + "/official_refused.png");
        }
    }
    VrelDeployment::set(https);
    // Counts over both plain-HTTP cases: the direct address and the redirect are refused before a
    // connection is used for a request.
    EXPECT_EQ(plainRequests.load(), 0);
    // A launch happens later from the event loop, so time is given for one to show up before its
    // absence is checked.
    QTest::qWait(50);
    EXPECT_TRUE(processes_.spawned.empty());
}

TEST_F(OfficialDialogTest, TheInstallerStreamsToDiskAndIsInPlaceOnlyWhole) {
    constexpr size_t kSize = 32u << 20;
    // Halfway the server holds on until the test has looked.
    std::atomic<bool> halfway{false};
    // The server thread polls this flag, which lets the test look at the disk while exactly half
    // of the body has been sent.
    std::atomic<bool> goOn{false};
    serve_ = [&](httplib::Response &res) {
        res.set_content_provider(kSize, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink &sink) {
                                     // At 16777216 of 33554432 bytes the provider stops writing
                                     // and just returns true, so the transfer stays open without
                                     // being cut. It also gives up when the test is being torn
                                     // down.
                                     if (offset >= kSize / 2 && !goOn) {
                                         halfway = true;
                                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                         return !stopping_.load();
                                     }
                                     // Pieces of 65536 bytes; the minimum keeps the last one from
                                     // running past the promised length.
                                     const std::string piece(std::min<size_t>(1 << 16, kSize - offset), 'i');
                                     return sink.write(piece.data(), piece.size());
                                 });
    };
    const fs::path installer = ZqLiteOfficialDialog::getInstallerPath().toStdString();
    // Created just before the download, so that setting up the fixture falls outside what it
    // measures.
    quillon::test::AllocationPeak peak;
    dialog_->startDownload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return halfway.load(); }, 60000));
    // The server has handed over its half, but the client may still be reading; the wait lets
    // those bytes arrive before the folder is checked.
    QTest::qWait(100);
    // Half of it received, none of it in its place.
    EXPECT_FALSE(fs::exists(installer));
    goOn = true;
    // Generous, since a loaded machine has to move 32 MiB through TLS within this time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_.isNull(); }, 120000));
    EXPECT_EQ(fs::file_size(installer), kSize);
    if (quillon::test::AllocationPeak::available()) {
        // A fraction of the installer is held at once, never the whole of it.
        EXPECT_LT(peak.bytes(), kSize / 2);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return !processes_.spawned.empty(); }, 5000));
}

TEST_F(OfficialDialogTest, TheDownloadTakesTheEnvironmentsProxyAsCurlDoes) {
    quillon::test::RecordingProxy proxy;
    const std::string bare = proxy.url().substr(7); // "127.0.0.1:<port>"
    // What a proxy is sent for an HTTPS address: a request for a tunnel to host and port. The path
    // and the channel stay inside TLS and are not seen by it.
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server_.port()) + " HTTP/1.1";
    using Variables = std::vector<std::pair<const char *, std::string>>;
    const struct {
        const char *what;
        Variables variables;
        std::string requestLine; // empty: direct; "-": the download fails
        bool redirect = false;   // the first answer sends the dialog to "localhost"
    } cases[] = {
        {"https_proxy", {{"https_proxy", proxy.url()}}, connect},
        {"a proxy without a scheme", {{"https_proxy", bare}}, connect},
        {"HTTPS_PROXY in upper case", {{"HTTPS_PROXY", proxy.url()}}, connect},
        {"http_proxy only", {{"http_proxy", proxy.url()}}, ""},
        {"NO_PROXY with a range", {{"https_proxy", proxy.url()}, {"NO_PROXY", "127.0.0.0/8"}}, ""},
        {"an https proxy", {{"https_proxy", "https://" + bare}}, "-"},
        {"an https proxy for where a redirect leads",
         {{"https_proxy", "https://" + bare}, {"no_proxy", "127.0.0.1"}},
         "-",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so that variables of one case do not reach the next.
        quillon::test::ProxyVariablesScope proxies;
        for (const auto &[name, value] : c.variables) {
            proxies.set(name, value);
        }
        // A case that succeeds deletes its dialog, while one that fails leaves it to be used
        // again.
        if (!dialog_) {
            dialog_ = new ZqLiteOfficialDialog();
            dialog_->show();
        }
        // The proxy records across cases, so each case is judged by what was added since this
        // count.
        const size_t before = proxy.heads().size();
        // Emptied so that it tells afterwards whether the release server was asked at all during
        // this case.
        lastChannel_.clear();
        body_.assign(1536, 'x');
        std::atomic<int> asked{0};
        if (c.redirect) {
            serve_ = [&](httplib::Response &res) {
                ++asked;
                res.status = 302;
                res.set_header("Location", "https://localhost:" + std::to_string(server_.port()) + "/elsewhere");
            };
        }
        quillon::test::LogCapture log;
        dialog_->startDownload();
        if (c.requestLine == "-") {
            // Never direct past the user's proxy: failed, with the reason.
            ASSERT_TRUE(waitForState(ZqLiteOfficialDialog::Failed));
            // The searched text leaves out the first letter, so it matches whether the message
            // writes it large or small.
            EXPECT_EQ(log.count("roxy from https_proxy refused"), 1) << log.text();
            EXPECT_EQ(log.count("proxy scheme \"https\" not supported"), 1) << log.text();
            EXPECT_EQ(proxy.heads().size(), before);
            // With the redirect, the first hop reached the release server and left a channel;
            // without it the refusal came before any request.
            EXPECT_EQ(lastChannel_.empty(), !c.redirect);
            EXPECT_EQ(asked.load(), c.redirect ? 1 : 0);
            // The handler refers to the counter of this iteration, so it must be removed before
            // that counter goes out of scope.
            serve_ = nullptr;
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_.isNull(); }, 20000));
        EXPECT_EQ(fs::file_size(ZqLiteOfficialDialog::getInstallerPath().toStdString()), 1536u);
        const auto heads = proxy.heads();
        // A direct download leaves no trace at the proxy, and a proxied one leaves exactly one
        // request.
        ASSERT_EQ(heads.size(), before + (c.requestLine.empty() ? 0 : 1));
        if (!c.requestLine.empty()) {
            EXPECT_EQ(heads.back()[0], c.requestLine);
        }
    }
}

// A Windows domain account, passwords with characters URL rules would want
// encoded, UTF-8: the proxy that asks for credentials gets the bytes curl
// (and the business requests) send it, not their Latin-1.
TEST_F(OfficialDialogTest, ProxyCredentialsGoAsCurlSendsThem) {
    using quillon::test::RecordingProxy;
    RecordingProxy proxy(RecordingProxy::Credentials::Asked);
    for (const std::string &written : quillon::test::writtenProxyCredentials()) {
        SCOPED_TRACE(written);
        // Curl itself is sent through the same proxy first, and the header it produced serves as
        // the expected value, so no encoding has to be written down here.
        const std::string curls = quillon::test::curlsProxyAuthorization(proxy, written);
        ASSERT_FALSE(curls.empty());
        quillon::test::ProxyVariablesScope proxies;
        proxies.set("https_proxy", proxy.url(written));
        if (!dialog_) {
            dialog_ = new ZqLiteOfficialDialog();
            dialog_->show();
        }
        // Taken after curl's run, so the requests it made are not mistaken for the dialog's.
        const size_t before = proxy.heads().size();
        body_.assign(1536, 'x');
        dialog_->startDownload();
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_.isNull(); }, 20000));
        const auto heads = proxy.heads();
        // More than one request may come, as the proxy first asks for credentials; the last one is
        // the one that carries them.
        ASSERT_GT(heads.size(), before);
        EXPECT_EQ(RecordingProxy::proxyAuthorization(heads.back()), curls);
    }
}

// A proxy that wants Digest credentials gets a Digest answer it can verify
// with the password; one that refuses every answer fails the download with its
// 407, and no installer is left.
TEST_F(OfficialDialogTest, AProxyAskingForDigestIsAnsweredWithDigest) {
    using quillon::test::RecordingProxy;
    RecordingProxy proxy(quillon::test::DigestChallenge("proxy", "du", "dp"));
    const struct {
        const char *credentials;
        bool saved;
    } cases[] = {{"du:dp", true}, {"du:wrong", false}};
    // The right password comes first: it ends with a fresh dialog for the wrong one, which then
    // stays in the failed state at the end.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.credentials);
        quillon::test::ProxyVariablesScope proxies;
        proxies.set("https_proxy", proxy.url(c.credentials));
        const size_t before = proxy.heads().size();
        body_.assign(1536, 'x');
        quillon::test::LogCapture log;
        dialog_->startDownload();
        if (!c.saved) {
            ASSERT_TRUE(waitForState(ZqLiteOfficialDialog::Failed));
            EXPECT_TRUE(log.has("error", "407")) << log.text();
            // The case before saved an installer at this path, so the check also shows that a
            // failing download leaves no earlier file behind.
            EXPECT_FALSE(fs::exists(ZqLiteOfficialDialog::getInstallerPath().toStdString()));
            const auto heads = proxy.heads();
            ASSERT_GT(heads.size(), before);
            // It was answered, and refused.
            EXPECT_EQ(RecordingProxy::proxyAuthorization(heads.back()).rfind("Proxy-Authorization: Digest ", 0), 0u);
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_.isNull(); }, 20000)) << log.text();
        EXPECT_EQ(fs::file_size(ZqLiteOfficialDialog::getInstallerPath().toStdString()), 1536u);
        const auto heads = proxy.heads();
        ASSERT_GT(heads.size(), before);
        EXPECT_EQ(RecordingProxy::proxyAuthorization(heads.back()).rfind("Proxy-Authorization: Digest ", 0), 0u);
        // Replaces the dialog that closed itself after the success, as this loop does not check
        // for a missing one at its start.
        dialog_ = new ZqLiteOfficialDialog();
        dialog_->show();
    }
}

// A proxy that meets every right answer with a new stale challenge is answered
// a few times, not until curl's cap on answer headers: on one connection and
// when it closes after each 407. The download fails saying the proxy kept
// refusing, and no installer is left. One that closes after its 407 saying so
// in "Proxy-Connection" still lets the installer through.
TEST_F(OfficialDialogTest, AProxyIsAnsweredAFewTimesAndNoMore) {
    for (const auto &c : quillon::test::proxyMannerCases()) {
        SCOPED_TRACE(c.what);
        // A new proxy for each manner, so its counts of requests and answers start at zero.
        quillon::test::DigestGateProxy proxy("du", "dp", {}, quillon::test::DigestGateProxy::Scheme::Digest, c.manner);
        quillon::test::ProxyVariablesScope proxies;
        proxies.set("https_proxy", proxy.url("du:dp"));
        if (!dialog_) {
            dialog_ = new ZqLiteOfficialDialog();
            dialog_->show();
        }
        body_.assign(1536, 'x');
        quillon::test::LogCapture log;
        // Also works from the failed state in which the case before may have left the dialog.
        dialog_->startDownload();
        if (c.passes) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_.isNull(); }, 20000)) << log.text();
            EXPECT_EQ(fs::file_size(ZqLiteOfficialDialog::getInstallerPath().toStdString()), 1536u);
            // A passing proxy needed a single answer, so nothing was sent again without a reason.
            EXPECT_EQ(proxy.answered(), 1);
            // Removed so that the check for a missing installer in a later failing case is not met
            // by this one's file.
            fs::remove(ZqLiteOfficialDialog::getInstallerPath().toStdString());
            continue;
        }
        ASSERT_TRUE(waitForState(ZqLiteOfficialDialog::Failed)) << log.text();
        EXPECT_TRUE(log.has("error", "kept refusing")) << log.text();
        EXPECT_FALSE(fs::exists(ZqLiteOfficialDialog::getInstallerPath().toStdString()));
        // An exact count: fewer would mean giving up too early, and more would mean that the bound
        // on answers does not hold.
        EXPECT_EQ(proxy.heads().size(), quillon::test::kRequestsToARefusingProxy);
    }
}

// Credentials in the release address answer the server's own challenge in
// the scheme it names, and only once it asks.
TEST_F(OfficialDialogTest, CredentialsInTheAddressAnswerTheServersDigestChallenge) {
    const quillon::test::DigestChallenge digest("release", "su", "sp");
    LoopbackServer release(LoopbackServer::Scheme::Https);
    std::mutex mutex;
    std::vector<std::string> authorizations;
    release.server().Get("/api/v1/release/dl/1", [&](const httplib::Request &req, httplib::Response &res) {
        const std::string authorization = req.get_header_value("Authorization");
        {
            // The handler runs on a server thread, so the list is shared under the mutex, and the
            // lock is let go before the answer is made.
            std::lock_guard<std::mutex> lock(mutex);
            authorizations.push_back(authorization);
        }
        // The first request has no credentials and gets the 401 with the challenge; the second
        // carries an answer computed for this method and target and gets the body.
        if (!digest.verifies(authorization, "GET", req.target)) {
            res.status = 401;
            res.set_header("WWW-Authenticate", digest.header());
            return;
        }
        res.set_content(std::string(1536, 'a'), "application/octet-stream");
    });
    release.start();
    VrelDeployment deployment = VrelDeployment::current();
    deployment.releaseEndpoint = "https://su:sp@" + release.baseUrl().substr(8);
    VrelDeployment::set(deployment);
    quillon::test::LogCapture log;
    dialog_->startDownload();
    // Waiting for either outcome ends the test soon after a failure, and the check that follows
    // prints the log with the reason.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return dialog_.isNull() || dialog_->state() == ZqLiteOfficialDialog::Failed; }, 20000));
    ASSERT_TRUE(dialog_.isNull()) << log.text();
    EXPECT_EQ(fs::file_size(ZqLiteOfficialDialog::getInstallerPath().toStdString()), 1536u);
    std::lock_guard<std::mutex> lock(mutex);
    // One request without credentials and one with them. An empty first entry shows that the
    // password is not offered before the server has asked.
    ASSERT_EQ(authorizations.size(), 2u);
    EXPECT_EQ(authorizations[0], "");
    EXPECT_EQ(authorizations[1].rfind("Digest ", 0), 0u);
}

// A release service whose every right answer is met with a new stale nonce is
// answered a few times, as a proxy is, not until curl's cap on answer headers:
// the download fails saying the server kept refusing, and no installer is left.
TEST_F(OfficialDialogTest, AServerThatKeepsAskingIsAnsweredAFewTimesAndNoMore) {
    // Not const, unlike in the test before, because its nonce is renewed on each request.
    quillon::test::DigestChallenge digest("release", "su", "sp");
    LoopbackServer release(LoopbackServer::Scheme::Https);
    std::mutex mutex;
    std::size_t asked = 0;
    release.server().Get("/api/v1/release/dl/1", [&](const httplib::Request &req, httplib::Response &res) {
        // Held for the whole handler, since it guards the challenge's changing nonce as well as
        // the counter.
        std::lock_guard<std::mutex> lock(mutex);
        ++asked;
        // The answer has to be judged against the nonce it was made for, so this comes before the
        // renewal. Swapped, even a right answer would be taken as wrong.
        const bool answered = digest.verifies(req.get_header_value("Authorization"), "GET", req.target);
        digest.renewNonce();
        res.status = 401;
        // Passing on whether the answer was right lets the challenge call the old nonce stale,
        // which invites the client to try again with the same password.
        res.set_header("WWW-Authenticate", digest.header(answered));
    });
    release.start();
    VrelDeployment deployment = VrelDeployment::current();
    deployment.releaseEndpoint = "https://su:sp@" + release.baseUrl().substr(8);
    VrelDeployment::set(deployment);
    quillon::test::LogCapture log;
    dialog_->startDownload();
    ASSERT_TRUE(waitForState(ZqLiteOfficialDialog::Failed)) << log.text();
    EXPECT_TRUE(log.has("error", "server answered 401 again")) << log.text();
    EXPECT_FALSE(fs::exists(ZqLiteOfficialDialog::getInstallerPath().toStdString()));
    std::lock_guard<std::mutex> lock(mutex);
    // The first ask without credentials, then three answers.
    EXPECT_EQ(asked, 4u);
}

// A release service that hands out a cookie on its redirect and wants it back
// where it leads: the cookie goes to the later hops of that download where its
// domain and path match, and is gone with the download.
TEST_F(OfficialDialogTest, ACookieSetOnARedirectGoesToTheNextHopsOfThatDownloadOnly) {
    LoopbackServer release(LoopbackServer::Scheme::Https);
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> asked; // path and Cookie header
    release.server().Get("/api/v1/release/dl/1", [&](const httplib::Request &req, httplib::Response &res) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            asked.emplace_back(req.path, req.get_header_value("Cookie"));
        }
        res.status = 302;
        // The path "/" covers the redirect's target, and Secure is met by HTTPS, so this cookie
        // should come back. The next one is limited to "/elsewhere" and must not.
        res.set_header("Set-Cookie", "grant=ok; Path=/; Secure");
        res.set_header("Set-Cookie", "other=no; Path=/elsewhere");
        res.set_header("Location", "/files/setup");
    });
    release.server().Get("/files/setup", [&](const httplib::Request &req, httplib::Response &res) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            asked.emplace_back(req.path, req.get_header_value("Cookie"));
        }
        // Compared as a whole, so the request is refused if the cookie is missing and also if the
        // second cookie comes along with it.
        if (req.get_header_value("Cookie") != "grant=ok") {
            res.status = 403;
            return;
        }
        res.set_content(std::string(70000, 'k'), "application/octet-stream");
    });
    release.start();
    VrelDeployment deployment = VrelDeployment::current();
    deployment.releaseEndpoint = release.baseUrl();
    VrelDeployment::set(deployment);
    // The second round starts with a new dialog, and its first request must carry no cookie again,
    // although the first round was given one for the whole site.
    for (int download = 0; download < 2; ++download) {
        SCOPED_TRACE(download);
        if (!dialog_) {
            dialog_ = new ZqLiteOfficialDialog();
            dialog_->show();
        }
        quillon::test::LogCapture log;
        dialog_->startDownload();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return dialog_.isNull() || dialog_->state() == ZqLiteOfficialDialog::Failed; }, 20000));
        ASSERT_TRUE(dialog_.isNull()) << log.text();
        EXPECT_EQ(fs::file_size(ZqLiteOfficialDialog::getInstallerPath().toStdString()), 70000u);
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Each download makes two requests, in this order, and the cookie is present on the second hop
    // alone.
    const std::vector<std::pair<std::string, std::string>> expected = {{"/api/v1/release/dl/1", ""},
                                                                       {"/files/setup", "grant=ok"},
                                                                       {"/api/v1/release/dl/1", ""},
                                                                       {"/files/setup", "grant=ok"}};
    EXPECT_EQ(asked, expected);
}

// An answer without a length or chunks ends where its connection does: whole
// when TLS's closure alert says so, never launched when the connection is cut
// without it, since a cut cannot be told from the end then; also where a
// redirect came first on the same connection.
TEST_F(OfficialDialogTest, AnAnswerEndedOnlyByItsConnectionIsWholeOnlyWithTheClosureAlert) {
    // 262144 bytes. The part i * 7 repeats every 256 bytes, and i / 251 shifts it step by step, so
    // a lost or displaced block does not look like its neighbour. At i = 251 the value is (1757 +
    // 1) & 255 = 222.
    const std::string body = [] {
        std::string bytes(256u << 10, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
        }
        return bytes;
    }();
    // Set by the test before each download and read by the server's thread, hence atomic.
    std::atomic<bool> redirect{false};
    std::atomic<bool> closureAlert{false};
    quillon::test::RawTlsServer release([&](SSL *ssl, const std::vector<std::string> &first) {
        using quillon::test::RawTlsServer;
        // The first request head was read already and is passed in; further ones are read on the
        // same connection, and an empty head means that the client has gone.
        for (std::vector<std::string> head = first; !head.empty(); head = RawTlsServer::readHead(ssl)) {
            if (redirect && head[0].find(" /api/v1/release/dl/1") != std::string::npos) {
                // Kept open: the next request may come on this connection.
                RawTlsServer::write(ssl, "HTTP/1.1 302 Found\r\nLocation: /files/setup\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            // Neither a length nor chunks are announced, so the client has nothing but the end of
            // the connection to tell where the body stops.
            if (RawTlsServer::write(ssl, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                         "Connection: close\r\n\r\n" +
                                             body) &&
                closureAlert) {
                // Sends TLS's closure alert. Without it the connection is just dropped after the
                // last byte, although the body was sent in full.
                SSL_shutdown(ssl);
            }
            return;
        }
    });
    VrelDeployment deployment = VrelDeployment::current();
    deployment.releaseEndpoint = release.baseUrl();
    VrelDeployment::set(deployment);
    const fs::path installer = ZqLiteOfficialDialog::getInstallerPath().toStdString();
    const struct {
        const char *name;
        bool redirect;
        bool closureAlert;
    } cases[] = {
        {"cut without the closure alert", false, false},
        {"ended with the closure alert", false, true},
        {"cut without it after a redirect", true, false},
        {"ended with it after a redirect", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        redirect = c.redirect;
        closureAlert = c.closureAlert;
        if (!dialog_) {
            dialog_ = new ZqLiteOfficialDialog();
            dialog_->show();
        }
        // The fixture's record lasts for the whole test, so launches of earlier cases are cleared
        // to make the emptiness check below meaningful.
        processes_.spawned.clear();
        quillon::test::LogCapture log;
        if (dialog_->state() == ZqLiteOfficialDialog::Failed) {
            QTest::mouseClick(dialog_->retry(), Qt::LeftButton);
        } else {
            dialog_->startDownload();
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return dialog_.isNull() || dialog_->state() == ZqLiteOfficialDialog::Failed; }, 20000));
        if (!c.closureAlert) {
            ASSERT_FALSE(dialog_.isNull());
            // Even though all bytes arrived, the log has to name the missing alert as the reason.
            EXPECT_TRUE(log.has("error", "closure alert")) << log.text();
            EXPECT_FALSE(fs::exists(installer));
            QTest::qWait(50);
            EXPECT_TRUE(processes_.spawned.empty());
            continue;
        }
        ASSERT_TRUE(dialog_.isNull()) << log.text();
        std::ifstream saved(installer, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
        // Compared inside EXPECT_TRUE, so a mismatch does not print 256 KiB of binary data.
        EXPECT_TRUE(content == body);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !processes_.spawned.empty(); }, 5000));
        // The case that follows may expect no file at this path.
        fs::remove(installer);
    }
}

// A header longer than the transfer takes fails the download with a reason
// that says so, not as if memory had run out.
TEST_F(OfficialDialogTest, AnOversizedAnswerHeaderFailsWithAClearReason) {
    serve_ = [](httplib::Response &res) {
        // 112640 bytes in one header field, with a small and otherwise valid body, so the header
        // alone can be the reason for the failure.
        res.set_header("X-Padding", std::string(110u << 10, 'p'));
        res.set_content("installer bytes", "application/octet-stream");
    };
    quillon::test::LogCapture log;
    dialog_->startDownload();
    ASSERT_TRUE(waitForState(ZqLiteOfficialDialog::Failed));
    EXPECT_TRUE(log.has("error", "header longer than")) << log.text();
    // The same event can look like a failed allocation to the transfer, so the misleading message
    // is ruled out explicitly.
    EXPECT_EQ(log.count("Out of memory"), 0) << log.text();
    EXPECT_FALSE(fs::exists(ZqLiteOfficialDialog::getInstallerPath().toStdString()));
}

TEST_F(OfficialDialogTest, ProgressUpdatesTheBarAndTheSizes) {
    struct Case {
        qint64 received;
        qint64 total;
        const char *text;
        int width;
    };
    // The width is the received share of 520, rounded down: 520 * 1024 / 1536 = 346.67 gives 346.
    // The last two rows have no usable total and rely on the 260 left by the third, so the order
    // of the rows matters.
    const Case cases[] = {
        {1023, 1023, "1023 B / 1023 B", 520},
        {1024, 1536, "1.0 KB / 1.5 KB", 346},
        {1048576, 2097152, "1.0 MB / 2.0 MB", 260},
        {1536, 0, "1.5 KB / ...", 260}, // unknown total: the bar stays
        {0, -1, "0 B / ...", 260},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Called directly without a download, so nothing else moves the bar or the text between
        // the rows.
        dialog_->onDownloadProgress(c.received, c.total);
        EXPECT_EQ(dialog_->sizeText()->text(), QString(c.text));
        EXPECT_EQ(dialog_->progressBarFill()->width(), c.width);
    }
}

// Real progress reaches the label before the dialog closes and ends at the
// whole size; the body is written out in large pieces and at the end, with
// every byte in its place whatever its size against a piece's.
TEST_F(OfficialDialogTest, RealProgressEndsAtTheWholeSizeWithEveryByteInPlace) {
    constexpr size_t kBuffer = InstallerDownload::kWriteBytes;
    // The sizes lie around one write: a byte less, exactly one, a byte more, and two and a half.
    // 3000 / 1024 = 2.93 shows as 2.9 KB, and the 5 bytes beyond 3 MiB vanish in the rounding.
    const struct {
        size_t size;
        const char *label; // null: the size as formatSize gives it, twice
    } cases[] = {
        {1, "1 B / 1 B"},
        {3000, "2.9 KB / 2.9 KB"},
        {kBuffer - 1, nullptr},
        {kBuffer, nullptr},
        {kBuffer + 1, nullptr},
        {5 * kBuffer / 2, nullptr},
        {(3u << 20) + 5, "3.0 MB / 3.0 MB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        if (!dialog_) {
            dialog_ = new ZqLiteOfficialDialog();
            dialog_->show();
        }
        // Bytes that differ along the body, so that a piece lost, doubled or
        // out of order shows.
        body_.resize(c.size);
        for (size_t i = 0; i < c.size; ++i) {
            body_[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
        }
        // The label is deleted with the dialog, so its last text must be caught while the close is
        // being announced.
        QStringList seen;
        // Also serves as the context of the connection below, which therefore ends no later than
        // the label it reads.
        QLabel *label = dialog_->sizeText();
        // What the label reads as the dialog goes.
        QObject::connect(dialog_.data(), &ZqLiteOfficialDialog::closeRequested, label,
                         [&seen, label] { seen << label->text(); });
        dialog_->startDownload();
        // Holds as soon as startDownload returns, before any event is processed.
        ASSERT_TRUE(dialog_->downloadRunning());
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_.isNull(); }, 60000));
        ASSERT_FALSE(seen.isEmpty());
        const QString whole = ZqLiteOfficialDialog::formatSize(static_cast<qint64>(c.size));
        // Both halves of the label have to agree at the end, so a last progress report that got
        // lost would show as a smaller first half.
        EXPECT_EQ(seen.last(), c.label ? QString(c.label) : whole + " / " + whole);
        std::ifstream saved(ZqLiteOfficialDialog::getInstallerPath().toStdString(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
        // Checked apart from the content, as the comparison below tells only that something
        // differs and not how much is there.
        EXPECT_EQ(content.size(), c.size);
        EXPECT_TRUE(content == body_);
    }
}

// A slow link trickles in far less than a write's size between two looks of
// the stall watch: that is progress, not a stall, and it all reaches the file.
TEST_F(OfficialDialogTest, ASlowTrickleBelowAWritesSizeIsNoStall) {
    // Together 12288 bytes in 24 pieces. At 100 ms each this takes at least 2.4 seconds, three
    // times the bound set below.
    constexpr size_t kPiece = 512;
    constexpr size_t kSize = 24 * kPiece;
    serve_ = [&](httplib::Response &res) {
        res.set_content_provider(kSize, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink &sink) {
                                     // The pause comes before each piece, the first included, and
                                     // stays far below the bound, so data arrives between two
                                     // looks of the watch.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                     const std::string piece(std::min(kPiece, kSize - offset), 't');
                                     return !stopping_.load() && sink.write(piece.data(), piece.size());
                                 });
    };
    // The whole body takes several times the bound; a piece comes well within it.
    dialog_->setStallTimeout(800);
    quillon::test::LogCapture log;
    dialog_->startDownload();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return dialog_.isNull() || dialog_->state() == ZqLiteOfficialDialog::Failed; }, 60000));
    ASSERT_TRUE(dialog_.isNull()) << log.text();
    EXPECT_EQ(fs::file_size(ZqLiteOfficialDialog::getInstallerPath().toStdString()), kSize);
}

// A release service that moves the installer elsewhere on HTTPS: the dialog
// follows, and only the last answer's body is the installer.
TEST_F(OfficialDialogTest, ARedirectOverHttpsIsFollowed) {
    std::atomic<int> asked{0};
    serve_ = [&](httplib::Response &res) {
        // Counts requests to the one handler: the first is answered with the redirect and the
        // later one with the body.
        if (++asked == 1) {
            res.status = 302;
            res.set_content("moved", "text/plain");
            // Another host name but the same server and port, so the second request comes back to
            // this handler, and its own channel value proves that the new address was used.
            res.set_header("Location", "https://localhost:" + std::to_string(server_.port()) +
                                           "/api/v1/release/dl/1?channel=moved");
            return;
        }
        res.set_content(std::string(70000, 'r'), "application/octet-stream");
    };
    dialog_->startDownload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_.isNull(); }, 20000));
    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(lastChannel_, "moved");
    std::ifstream saved(ZqLiteOfficialDialog::getInstallerPath().toStdString(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    // The text "moved" of the first answer must not be at the start of the file, which a check of
    // the size alone would show less clearly.
    EXPECT_EQ(content, std::string(70000, 'r'));
}

TEST_F(OfficialDialogTest, UnusableTempFolderFailsWithoutFileOrLaunch) {
    const fs::path temp = platform::knownFolder(platform::KnownFolder::Temp);
    ASSERT_FALSE(temp.empty());
    fs::remove_all(temp);
    // A plain file now has the folder's name, so nothing can be created beneath it and the folder
    // cannot be made again either.
    std::ofstream(temp) << "not a folder";
    body_ = "installer bytes";
    dialog_->startDownload();
    ASSERT_TRUE(waitForState(ZqLiteOfficialDialog::Failed));
    EXPECT_EQ(dialog_->status()->text(), kFailedText);
    // The dialog must not have cleared the file out of its way.
    EXPECT_TRUE(fs::is_regular_file(temp));
    // Guards against falling back to a relative path, which would drop the installer into the
    // working directory.
    EXPECT_FALSE(fs::exists(fs::current_path() / ZqLiteOfficialDialog::kInstallerFileName));
    QTest::qWait(50);
    EXPECT_TRUE(processes_.spawned.empty());
}

TEST_F(OfficialDialogTest, ClosingIdleIsImmediate) {
    QSignalSpy closing(dialog_.data(), &ZqLiteOfficialDialog::closeRequested);
    dialog_->close();
    // Nothing is running, so the signal comes from within close() without a question; the deletion
    // itself happens later in the event loop.
    EXPECT_EQ(closing.count(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog_.isNull(); }, 5000));
}

TEST_F(OfficialDialogTest, ClosingWhileDownloadingAsksFirst) {
    stall_ = true;
    dialog_->startDownload();
    // The label fills with the first progress report, which shows that the transfer is really
    // under way and not merely started.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog_->sizeText()->text().isEmpty(); }, 20000));

    QTest::mouseClick(dialog_->closeBtn(), Qt::LeftButton);
    ZqLiteOverlay *overlay = dialog_->confirmOverlay();
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->isVisible());
    QWidget *card = overlay->content();
    ASSERT_NE(card, nullptr);
    EXPECT_STREQ(card->metaObject()->className(), "CloseConfirmCard");
    // Centred in the dialog of 680 by 480: x is 232 / 2 = 116, and y is 315 / 2 = 157 in integer
    // division.
    EXPECT_EQ(card->pos(), QPoint((680 - 448) / 2, (480 - 165) / 2));

    // Escape only hides the card; "取消" removes it; the transfer runs on.
    QTest::keyClick(overlay, Qt::Key_Escape);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_FALSE(dialog_.isNull());
    dialog_->close();
    // Fetched again after the second close, since the test does not rely on the hidden overlay
    // being the one that is shown now.
    overlay = dialog_->confirmOverlay();
    ASSERT_NE(overlay, nullptr);
    // The order of the children decides which is which: the first confirms and the second cancels.
    auto buttons = overlay->content()->findChildren<UiKit::TextPushButton *>();
    ASSERT_EQ(buttons.size(), 2);
    QTest::mouseClick(buttons[1], Qt::LeftButton); // 取消
    EXPECT_EQ(dialog_->confirmOverlay(), nullptr);
    EXPECT_EQ(dialog_->state(), ZqLiteOfficialDialog::Downloading);
    EXPECT_TRUE(dialog_->downloadRunning());

    // "确认关闭" aborts, removes the partial file and deletes the dialog.
    const std::string installer = ZqLiteOfficialDialog::getInstallerPath().toStdString();
    // The running download keeps its data elsewhere until it is whole, so a file is put at the
    // installer's path by hand to see that it is removed.
    std::ofstream(installer) << "partial";
    dialog_->close();
    buttons = dialog_->confirmOverlay()->content()->findChildren<UiKit::TextPushButton *>();
    QSignalSpy closing(dialog_.data(), &ZqLiteOfficialDialog::closeRequested);
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    // The signal and the removal have happened when the click returns; only the deletion is left
    // to the event loop.
    EXPECT_EQ(closing.count(), 1);
    EXPECT_FALSE(fs::exists(installer));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog_.isNull(); }, 5000));
}

TEST_F(OfficialDialogTest, ClosingAfterAFailureAsksToo) {
    // An error status is the quickest way into the failed state, where nothing is running any more
    // and closing still has to ask.
    status_ = 404;
    dialog_->startDownload();
    ASSERT_TRUE(waitForState(ZqLiteOfficialDialog::Failed));
    dialog_->close();
    ASSERT_NE(dialog_->confirmOverlay(), nullptr);
    EXPECT_TRUE(dialog_->confirmOverlay()->isVisible());
    EXPECT_FALSE(dialog_.isNull());
}

// The close button turns red under the pointer; the confirmation's dim layer
// covers it like the rest of the dialog, on screen and not only in a render.
TEST_F(OfficialDialogTest, TheConfirmationDimsTheHoveredCloseButtonOnScreen) {
    status_ = 404;
    dialog_->startDownload();
    ASSERT_TRUE(waitForState(ZqLiteOfficialDialog::Failed));
    // The picture is taken from the screen, so the window must really be shown there before the
    // pointer is moved.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_));
    QPushButton *close = dialog_->closeBtn();
    QTest::mouseMove(close, close->rect().center());
    QTest::qWait(50);
    // Makes sure that the button is in its hovered look; otherwise the test could pass without
    // having met the case.
    ASSERT_TRUE(close->underMouse());
    QTest::mouseClick(close, Qt::LeftButton, {}, close->rect().center());
    ASSERT_NE(dialog_->confirmOverlay(), nullptr);
    ASSERT_TRUE(dialog_->confirmOverlay()->isVisible());
    // The pointer has not moved, so the button beneath the overlay still counts as hovered, which
    // is what could leave it undimmed.
    ASSERT_TRUE(close->underMouse());
    QTest::qWait(50);
    // Taken after a short wait for repainting. A count of zero means that the screen shows no
    // pixels left over from before the overlay.
    const quillon::test::StalePixels stale = quillon::test::stalePixels(dialog_);
    if (!qEnvironmentVariableIsEmpty("SHELL_SHOT_DIR")) {
        const QString dir = qEnvironmentVariable("SHELL_SHOT_DIR");
        dialog_->screen()->grabWindow(dialog_->winId()).save(dir + "/official_confirm_screen.png");
        dialog_->grab().save(dir + "/official_confirm_render.png");
    }
    EXPECT_EQ(stale.count, 0) << quillon::test::describe(stale).toStdString();
}

TEST(OfficialChannel, ChannelTableAndItsEncoding) {
    struct Case {
        const char *name;
        bool write;
        bool asText;
        std::u16string value;
        const char *query;
    };
    // Anything that gives no usable name falls back to the default: a missing or empty value, a
    // number, and the name NoChannel even with blanks around it. The rest must be encoded, as a
    // bare "&" would begin another parameter and a bare "#" would cut the query off.
    const Case cases[] = {
        {"no value", false, true, u"", "channel=gwqd"},
        {"empty", true, true, u"", "channel=gwqd"},
        {"other type", true, false, u"", "channel=gwqd"},
        {"no channel in blanks", true, true, u" NoChannel ", "channel=gwqd"},
        {"plain", true, true, u"abc", "channel=abc"},
        {"blank and ampersand", true, true, u"a b&c", "channel=a%20b%26c"},
        {"hash", true, true, u"x#y", "channel=x%23y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reg::Key key;
        ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, u"SOFTWARE\\Kelvora\\QuillonLiteSetup", key, nullptr,
                                   reg::View::Registry64),
                  reg::kSuccess);
        // The value from the row before would otherwise still be there for the row that writes
        // none.
        key.deleteValue(u"Channel");
        if (c.write) {
            if (c.asText) {
                key.setString(u"Channel", c.value);
            } else {
                // A number under the same name checks that the type is looked at and not just the
                // presence.
                key.setDword(u"Channel", 7);
            }
        }
        const QUrl url = ZqLiteOfficialDialog::getDownloadUrl();
        // Compared in its fully encoded form, which is the form that goes out in the request.
        EXPECT_EQ(url.query(QUrl::FullyEncoded).toStdString(), c.query);
        EXPECT_EQ(url.path().toStdString(), "/api/v1/release/dl/1");
    }
}

TEST(OfficialInstalled, NeedsTheUninstallEntryTheFolderAndTheExecutable) {
    const fs::path folder = quillon::test::makeTempDir("quillon-install");
    struct Case {
        const char *name;
        QString uninstall;
        QString instDir;
        bool exe;
        bool installed;
    };
    // Each of the first three rows lacks exactly one of the three conditions, so a check that was
    // dropped would make its row report an installation.
    const Case cases[] = {
        {"no uninstall entry", "", QString::fromStdString(folder.string()), true, false},
        {"no folder", "C:/uninstall.exe", "", true, false},
        {"no executable", "C:/uninstall.exe", QString::fromStdString(folder.string()), false, false},
        {"all present", "C:/uninstall.exe", QString::fromStdString(folder.string()), true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        platform::RegistrySettings uninstall(
            "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillon");
        platform::RegistrySettings product("HKEY_CURRENT_USER\\Software\\Kelvora\\Quillon");
        // Both values are removed first because the settings outlast an iteration; an empty string
        // in the row then means that the value is absent.
        uninstall.remove("UninstallString");
        product.remove("instDir");
        if (!c.uninstall.isEmpty()) {
            uninstall.setValue("UninstallString", c.uninstall);
        }
        if (!c.instDir.isEmpty()) {
            product.setValue("instDir", c.instDir);
        }
        // The folder is shared by the rows, so the executable is taken away before each one and
        // put back where the row asks for it.
        fs::remove(folder / "Quillon.exe");
        if (c.exe) {
            std::ofstream(folder / "Quillon.exe") << "exe";
        }
        // Starts with a leftover text to show that the path is emptied when nothing is installed,
        // and not simply left alone.
        QString path = "stale";
        EXPECT_EQ(ZqLiteOfficialDialog::isOfficialInstalled(&path), c.installed);
        EXPECT_EQ(path, c.installed ? QString::fromStdString((folder / "Quillon.exe").string()) : QString());
    }
}

} // namespace

namespace {

// The dialog's pages as they stand on screen. With SHELL_SHOT_DIR set the
// pictures are saved there for a look (run under Xvfb with QT_QPA_PLATFORM=xcb).
TEST_F(OfficialDialogTest, ScreenshotsOfTheStartDownloadAndFailedPages) {
    const QByteArray dir = qgetenv("SHELL_SHOT_DIR");
    // Does nothing when no folder is given, so the steps and checks of this test run the same with
    // or without pictures.
    auto save = [&](const QImage &image, const char *name) {
        if (!dir.isEmpty()) {
            image.save(QString::fromLocal8Bit(dir) + "/" + name);
        }
    };
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_));
    const QImage start = dialog_->grab().toImage();
    // The picture is in device pixels; dividing by the ratio gives the dialog's own size also on a
    // scaled screen.
    EXPECT_EQ(start.size() / start.devicePixelRatio(), QSize(680, 480));
    save(start, "official_start.png");

    // Holds the download open, so the page is still there for the picture and the dialog does not
    // close itself.
    stall_ = true;
    dialog_->startDownload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog_->sizeText()->text().isEmpty(); }, 20000));
    // Reports 5.5 MB of 11 MB by hand, so the bar stands at one half in the picture whatever
    // really arrived.
    dialog_->onDownloadProgress(5 * 1048576 + 512 * 1024, 11 * 1048576);
    save(dialog_->grab().toImage(), "official_download.png");

    // The download is still running, so this opens the confirmation instead of closing, and the
    // next picture shows it over the page.
    dialog_->close();
    save(dialog_->grab().toImage(), "official_close_confirm.png");
}

} // namespace
