/*
 * Checks how one log statement becomes a line of text and what of it reaches spdlog's default
 * logger. Some tests build a statement or wide record by hand and compare the composed line; the
 * fixture tests swap in a logger that writes to a string, log through the macros and search that
 * string. The default logger is shared by the whole process, so the fixture puts the old one back
 * after each test. Others read a LogCapture while a second thread logs, or try the text helpers.
 */
#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "base/log/log.h"
#include "support/log_capture.h"

namespace {

// Captures what statements hand to the default logger.
class CapturingLogger : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = spdlog::default_logger();
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // The bar marks where a message ends, so a search for "hello|" also shows that nothing
        // follows the text.
        sink->set_pattern("%v|");
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
    }
    void TearDown() override { spdlog::set_default_logger(previous_); }
    // Reads the stream without the sink's mutex, so call it only while no other thread logs.
    std::string lines() const { return out_.str(); }

    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

TEST(LogStatementLine, ComposesModuleFileLineFunctionAndText) {
    struct Case {
        const char *module;
        const char *file;
        const char *expected;
    };
    // A null module reads as Global, and the file keeps what follows its last slash or backslash,
    // whichever comes later: "C:\src/dir\x/y.cpp" gives y.cpp, and "dir/" gives an empty name.
    const Case cases[] = {
        {nullptr, "main.cpp", "[Global] [main.cpp:12] [run] text 7 1"},
        {"Client.IPC", "/a/b/c/ipc.cpp", "[Client.IPC] [ipc.cpp:12] [run] text 7 1"},
        {"IPC_Core", "C:\\src/dir\\x/y.cpp", "[IPC_Core] [y.cpp:12] [run] text 7 1"},
        {"CLIPBOARD", "C:/src\\dir/x\\z.cpp", "[CLIPBOARD] [z.cpp:12] [run] text 7 1"},
        {"Global", "dir/", "[Global] [:12] [run] text 7 1"},
    };
    for (const Case &c : cases) {
        LogStatement s(false, LOG_LEVEL_INFO, c.file, "run", 12, c.module);
        s << "text " << 7 << " " << true;
        EXPECT_EQ(s.compose(), c.expected) << c.file;
    }
}

TEST(LogStatementLine, EmptyTextEndsWithBlankAndTimedAddsMillis) {
    LogStatement untimed(false, LOG_LEVEL_INFO, "f.cpp", "fn", 1, nullptr);
    EXPECT_EQ(untimed.compose(), "[Global] [f.cpp:1] [fn] ");
    LogStatement timed(true, LOG_LEVEL_INFO, "f.cpp", "fn", 1, nullptr);
    EXPECT_TRUE(std::regex_match(timed.compose(), std::regex(R"(\[Global\] \[f\.cpp:1\] \[fn\] \[timit:\d+\] )")))
        << timed.compose();
}

TEST(LogStatementLine, WideRecordConvertsToUtf8) {
    WLogRecord w(false, LOG_LEVEL_INFO, u"C:\\dir\\wide.cpp", u"fn", 3, "Client.FileTransfer");
    w << u"path \u4e2d\u6587 " << 5 << std::string(" ok");
    EXPECT_EQ(w.compose(), u"[Client.FileTransfer] [wide.cpp:3] [fn] path \u4e2d\u6587 5 ok");
}

TEST_F(CapturingLogger, StatementsReachTheDefaultLoggerAboveThreshold) {
    LOG_INFO(LogModule::ClientIpc) << "hello";
    LOG_DEBUG(LogModule::ClientIpc) << "hidden";
    WLOG_WARN(nullptr) << u"\u00e9t\u00e9";
    std::string out = lines();
    EXPECT_NE(out.find("[Client.IPC] [log_statement_test.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find("hello|"), std::string::npos);
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("[Global] [log_statement_test.cpp:"), std::string::npos);
    EXPECT_NE(out.find("\xc3\xa9t\xc3\xa9|"), std::string::npos);
}

TEST_F(CapturingLogger, IllFormedTextBecomesReplacementCharacters) {
    // Each half of a surrogate pair standing alone becomes U+FFFD, the bytes EF BF BD, while
    // U+FEFF inside the text is kept as EF BB BF.
    const std::u16string loneHigh = {u'a', 0xD800, u'b'};
    const std::u16string loneLow = {0xDC00, u'c'};
    WLOG_WARN(nullptr) << loneHigh << u" " << loneLow << u" \uFEFFd";
    const std::string out = lines();
    // The literal is split because b, c and d are hex digits and would be read as part of the \x
    // escape before them.
    EXPECT_NE(out.find("a\xEF\xBF\xBD"
                       "b \xEF\xBF\xBD"
                       "c \xEF\xBB\xBF"
                       "d|"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find('?'), std::string::npos) << out;
}

TEST(LogExcerpt, CutsAtTheLimitAndEscapesLineBreaks) {
    EXPECT_EQ(logExcerpt("a\r\nb"), "a\\r\\nb");
    EXPECT_EQ(logExcerpt(std::string(5000, 'x')), std::string(1024, 'x'));
    // The limit counts input characters before escaping: the first four are a, b, c and the line
    // feed, which then grows to two, so five come out.
    EXPECT_EQ(logExcerpt("abc\ndef", 4), "abc\\n");
    EXPECT_EQ(logExcerpt(""), "");
}

TEST(LogCaptureSupport, ReadsWhileAnotherThreadLogs) {
    quillon::test::LogCapture capture;
    constexpr int kLines = 3000;
    std::thread writer([] {
        for (int i = 0; i < kLines; ++i) {
            LOG_INFO(nullptr) << "line " << i;
        }
    });
    size_t longest = 0;
    for (int i = 0; i < 300; ++i) {
        longest = std::max(longest, capture.text().size());
    }
    writer.join();
    EXPECT_GE(capture.text().size(), longest);
    EXPECT_EQ(capture.count("] line "), kLines);
}

// Captures begin and end while another thread keeps logging: a statement
// that took the capture's logger just before it ended still writes into it,
// and the capture's sink is destroyed only after that statement.
TEST(LogCaptureSupport, EndsWhileAnotherThreadLogs) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            LOG_INFO(nullptr) << "line";
        }
    });
    for (int round = 0; round < 50; ++round) {
        quillon::test::LogCapture capture;
        // Waits for a line in this very capture, so the writer is known to have logged into it
        // before the round ends and destroys it.
        while (capture.count("] line") == 0) {
            std::this_thread::yield();
        }
    }
    stop = true;
    writer.join();
}

TEST_F(CapturingLogger, NoDefaultLoggerWritesNothing) {
    // previous_ still holds the earlier logger, so TearDown can restore it after this.
    spdlog::set_default_logger(nullptr);
    LOG_ERROR(LogModule::Global) << "lost";
    EXPECT_EQ(lines(), "");
}

TEST(FormatPrintf, ShortAndLongResultsAreWhole) {
    // 511 characters and the closing null fill 512 bytes exactly, so the lengths around it cover a
    // result that just fits such a buffer and one that just does not.
    for (size_t n : {0u, 1u, 510u, 511u, 512u, 513u, 5000u}) {
        std::string s(n, 'x');
        EXPECT_EQ(formatPrintf("%s", s.c_str()), s) << n;
    }
    EXPECT_EQ(formatPrintf("%d-%s", 42, "a"), "42-a");
}

} // namespace
