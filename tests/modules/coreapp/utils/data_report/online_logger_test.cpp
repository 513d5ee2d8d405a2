/*
 * Posts records through the online logger to a loopback HTTPS server and checks what arrives, what
 * is logged and how long the logger then holds back. The handler stores each request under the
 * mutex and answers with the status the test has set; the tests read the results as soon as post
 * returns. The logger takes its time from a value in the fixture, so back-off intervals pass by
 * moving that value, without sleeping.
 */
#include <httplib.h>

#include <mutex>

#include "report_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace {

// The online logger endpoint on loopback HTTPS, answering a settable status.
class OnlineLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.server().Post("/logs", [this](const httplib::Request &req, httplib::Response &res) {
            // The handler does not run on the test's own call stack, so the stored requests are
            // shared between threads and need the lock.
            std::lock_guard<std::mutex> lock(mutex);
            Seen s;
            s.body = req.body;
            s.contentType = req.get_header_value("Content-Type");
            s.contentLength = req.get_header_value("Content-Length");
            seen.push_back(s);
            res.status = status;
        });
        server.start();
        report_test::trustTestCa(server.caFile());
        logger.setEndpoint("127.0.0.1", static_cast<uint16_t>(server.port()));
    }

    struct Seen {
        std::string body;
        std::string contentType;
        std::string contentLength;
    };

    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // The lambda reads the fixture's now at each call, so adding to now is enough to make the
    // logger see time pass.
    OnlineLogger logger{[this] { return now; }};
    quillon::test::LoopbackServer server{quillon::test::LoopbackServer::Scheme::Https};
    std::mutex mutex;
    std::vector<Seen> seen;
    int status = 200;
};

} // namespace

TEST_F(OnlineLoggerTest, PostsTheRecordUnchangedAndLogsOnlyFailedStatuses) {
    const struct {
        int status;
        const char *line;
    } cases[] = {
        {200, nullptr},
        {204, nullptr},
        {301, "[OnlineLogger] POST error, http=301 reason=Moved Permanently"},
        {404, "[OnlineLogger] POST error, http=404 reason=Not Found"},
        {500, "[OnlineLogger] POST error, http=500 reason=Internal Server Error"},
    };
    const std::string record = R"({"message":"a \"quoted\" warning","level":"WARNING","source":"tallyx"})";
    for (const auto &c : cases) {
        // Set before the post, because the handler reads it while answering that post.
        status = c.status;
        quillon::test::LogCapture log;
        logger.post(record);
        if (c.line) {
            EXPECT_TRUE(log.has("warning", c.line)) << log.text();
        } else {
            EXPECT_EQ(log.count("[OnlineLogger]"), 0) << log.text();
        }
        // An answered post is not a failure: the next record goes out at once.
        EXPECT_EQ(logger.currentBackoffMs(), 0);
    }
    // Locked after the last post: a test that held this mutex while posting would keep the handler
    // from answering.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), std::size(cases));
    for (const Seen &s : seen) {
        EXPECT_EQ(s.body, record);
        EXPECT_EQ(s.contentType, "application/json");
        EXPECT_EQ(s.contentLength, std::to_string(record.size()));
    }
}

TEST_F(OnlineLoggerTest, EmptyRecordIsSentWithLengthZero) {
    logger.post("");
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[0].contentLength, "0");
}

TEST_F(OnlineLoggerTest, UnreachableEndpointBacksOffAndCountsDroppedRecords) {
    quillon::test::LoopbackServer closed(quillon::test::LoopbackServer::Scheme::Https);
    // Starting and stopping a server yields a port that was free a moment ago and has no listener
    // now, so the connection fails quickly.
    const uint16_t deadPort = static_cast<uint16_t>(closed.start());
    closed.stop();
    logger.setEndpoint("127.0.0.1", deadPort);

    quillon::test::LogCapture log;
    logger.post("r1");
    EXPECT_EQ(log.count("[OnlineLogger] POST failed: "), 1);
    EXPECT_EQ(logger.currentBackoffMs(), OnlineLogger::kFirstBackoffMs);

    // Inside the interval nothing is tried and nothing logged.
    logger.post("r2");
    logger.post("r3");
    EXPECT_EQ(log.count("[OnlineLogger]"), 1);
    EXPECT_EQ(logger.droppedRecords(), 2u);

    // The intervals double up to the cap.
    int64_t expected = OnlineLogger::kFirstBackoffMs;
    for (int i = 0; i < 8; ++i) {
        // Moving the clock by exactly the current interval is enough for the next attempt, which
        // fails again. With a first interval F the expected values run 2F, 4F, 8F and so on, each
        // cut to the maximum.
        now += std::chrono::milliseconds(logger.currentBackoffMs());
        logger.post("again");
        expected = std::min(expected * 2, OnlineLogger::kMaxBackoffMs);
        EXPECT_EQ(logger.currentBackoffMs(), expected);
    }
    // The count covers r2 and r3, which were skipped without an attempt. It is reported once over
    // the eight failed retries, not again on each.
    EXPECT_EQ(log.count("[OnlineLogger] 2 records dropped while the endpoint was failing"), 1);

    // Once the endpoint answers again, the back-off ends.
    logger.setEndpoint("127.0.0.1", static_cast<uint16_t>(server.port()));
    now += std::chrono::milliseconds(logger.currentBackoffMs());
    logger.post("back");
    EXPECT_EQ(logger.currentBackoffMs(), 0);
    logger.post("next");
    std::lock_guard<std::mutex> lock(mutex);
    // Just "back" and "next" arrived: records that failed or were skipped during the outage are
    // not sent again later.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].body, "next");
}

TEST_F(OnlineLoggerTest, UntrustedCertificateIsAFailedPost) {
    // The system store only: the test CA is not among it.
    TlsClient::install("");

    quillon::test::LogCapture log;
    logger.post("secret-free record");
    EXPECT_EQ(log.count("[OnlineLogger] POST failed: "), 1);
    std::lock_guard<std::mutex> lock(mutex);
    // Certificate checking fails during the TLS handshake, before any request is written, so the
    // handler never runs.
    EXPECT_TRUE(seen.empty());
}
