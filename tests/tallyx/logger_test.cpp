/*
 * Tests the logger through its two callback sinks and through captured standard output. The
 * fixture gives its logger two sinks that append to vectors; a test picks an output mode, logs,
 * then counts or compares what arrived in each vector. Tests that need sinks left empty, or
 * registered under an owner address, build loggers of their own. The fixture takes no lock, since
 * its tests log on the test thread alone; the test with a second thread shares atomic flags
 * instead.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tallyx/logger.h"

namespace tallyx {
namespace {

struct Captured {
    Logger::LogLevel level;
    std::string text;
};

class TallyxLogger : public ::testing::Test {
protected:
    // Starts in Console mode, in which neither sink is the target: a test that reads the vectors
    // has to set a callback mode first.
    Logger logger_{Logger::DEBUG, Logger::Console};
    std::vector<Captured> formatted_;
    std::vector<Captured> messages_;

    void SetUp() override {
        logger_.setFormattedSink([this](Logger::LogLevel l, const std::string &t) { formatted_.push_back({l, t}); });
        logger_.setMessageSink([this](Logger::LogLevel l, const std::string &t) { messages_.push_back({l, t}); });
    }
};

TEST_F(TallyxLogger, OutputModesAndTheMinimumLevel) {
    struct Case {
        int32_t output;
        int32_t minLevel;
        int32_t level;
        size_t formatted;
        size_t messages;
    };
    // The levels are ordered numbers: with the minimum at WARNING (2) an ERROR (3) arrives once,
    // and with the minimum at ERROR a WARNING is dropped. The outputs 4 and -1 name no mode and
    // must reach neither sink, as with Off.
    const Case cases[] = {
        {Logger::FormattedCallback, Logger::DEBUG, Logger::DEBUG, 1, 0},
        {Logger::FormattedCallback, Logger::WARNING, Logger::INFO, 0, 0},
        {Logger::MessageCallback, Logger::DEBUG, Logger::DEBUG, 0, 0}, // DEBUG never reaches the message sink
        {Logger::MessageCallback, Logger::DEBUG, Logger::INFO, 0, 1},
        {Logger::MessageCallback, Logger::WARNING, Logger::ERROR, 0, 1},
        {Logger::MessageCallback, Logger::ERROR, Logger::WARNING, 0, 0},
        {Logger::Off, Logger::DEBUG, Logger::ERROR, 0, 0},
        {4, Logger::DEBUG, Logger::ERROR, 0, 0},
        {-1, Logger::DEBUG, Logger::ERROR, 0, 0},
    };
    for (const auto &c : cases) {
        // All rows use the same logger and vectors, so a row's counts hold for its own single log
        // call only after this reset.
        formatted_.clear();
        messages_.clear();
        logger_.setOutput(c.output);
        logger_.setMinLevel(c.minLevel);
        logger_.log(c.level, "text", 1);
        EXPECT_EQ(formatted_.size(), c.formatted) << c.output << "/" << c.minLevel << "/" << c.level;
        EXPECT_EQ(messages_.size(), c.messages) << c.output << "/" << c.minLevel << "/" << c.level;
    }
}

TEST_F(TallyxLogger, JoinsArgumentsWithSingleSpaces) {
    logger_.setOutput(Logger::MessageCallback);
    logger_.warning("only");
    // An empty argument keeps its place: the separators on both sides of it stay, which gives two
    // spaces between the letters.
    logger_.warning("a", std::string(), "b");
    // The largest uint64_t would read -1 if it were printed through a signed type. A bool comes
    // out as 1, not as a word.
    logger_.error("write file result:", true, uint64_t{18446744073709551615ull}, int32_t{-5}, int64_t{-1});
    ASSERT_EQ(messages_.size(), 3u);
    EXPECT_EQ(messages_[0].text, "only");
    EXPECT_EQ(messages_[1].text, "a  b");
    EXPECT_EQ(messages_[2].text, "write file result: 1 18446744073709551615 -5 -1");
    EXPECT_EQ(messages_[2].level, Logger::ERROR);
}

TEST_F(TallyxLogger, FormattedLineHasTimeTagAndLevelWord) {
    logger_.setOutput(Logger::FormattedCallback);
    logger_.warning("GetProjectConfig retry failed");
    // 7 is no known level, but as a number it lies above the DEBUG minimum, so the line is written
    // with UNKNOWN as its level word.
    logger_.log(7, "odd");
    ASSERT_EQ(formatted_.size(), 2u);
    // The pattern must match the whole text, so it also shows that the formatted sink gets its
    // line without a line end. The time is checked by its shape alone.
    EXPECT_THAT(
        formatted_[0].text,
        ::testing::MatchesRegex(
            R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] \[Tallyx\] WARNING: GetProjectConfig retry failed)"));
    EXPECT_THAT(formatted_[1].text, ::testing::EndsWith("] [Tallyx] UNKNOWN: odd"));
}

TEST_F(TallyxLogger, ConsoleLineEndsWithALineEnd) {
    logger_.setOutput(Logger::Console);
    ::testing::internal::CaptureStdout();
    logger_.error("boom", 3);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::EndsWith("] [Tallyx] ERROR: boom 3\n"));
}

TEST_F(TallyxLogger, EmptySinksAndWithdrawnSinksDropSilently) {
    Logger bare(Logger::DEBUG, Logger::FormattedCallback);
    bare.error("nothing happens");
    bare.setOutput(Logger::MessageCallback);
    bare.error("nothing happens");
    int owner = 0;
    int calls = 0;
    // The owner's address is only a key for withdrawing the sink later. The address of calls was
    // never registered, so clearing with it must return false and leave the sink in place: "one"
    // is still counted, "two" is not.
    bare.setMessageSink([&](Logger::LogLevel, const std::string &) { ++calls; }, &owner);
    EXPECT_FALSE(bare.clearMessageSinkOf(&calls));
    bare.error("one");
    EXPECT_TRUE(bare.clearMessageSinkOf(&owner));
    bare.error("two");
    EXPECT_EQ(calls, 1);
}

// The sink's owner is destroyed right after clearing it: a call still running
// on another thread must have returned by then.
TEST(TallyxLoggerSinkOwner, ClearingWaitsForACallInProgressButNotForItsOwnThread) {
    for (int loop = 0; loop < 20; ++loop) {
        Logger logger(Logger::DEBUG, Logger::MessageCallback);
        std::atomic<bool> inside{false};
        std::atomic<bool> returned{false};
        std::atomic<bool> cleared{false};
        int owner = 0;
        logger.setMessageSink(
            [&](Logger::LogLevel, const std::string &) {
                // The order of the flags carries the test: inside is set before the sleep and
                // returned after it, so a clear that did not wait would come back during those 20
                // ms and find returned still false.
                inside = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                returned = true;
            },
            &owner);
        std::thread caller([&] { logger.error("slow"); });
        // Clearing before the sink has been entered would prove nothing, so the test spins until
        // the call is known to be in progress.
        while (!inside)
            std::this_thread::yield();
        EXPECT_TRUE(logger.clearMessageSinkOf(&owner));
        cleared = true;
        EXPECT_TRUE(returned.load()) << "loop " << loop;
        caller.join();
    }
    Logger logger(Logger::DEBUG, Logger::MessageCallback);
    int owner = 0;
    bool clearedInside = false;
    // Here the sink withdraws itself from within its own call. Waiting for that call to end would
    // never finish, so the clear must return true at once on this thread.
    logger.setMessageSink(
        [&](Logger::LogLevel, const std::string &) { clearedInside = logger.clearMessageSinkOf(&owner); }, &owner);
    logger.error("clears itself");
    EXPECT_TRUE(clearedInside);
}

TEST(TallyxLoggerLevels, LevelWords) {
    EXPECT_EQ(Logger::levelName(0), "DEBUG");
    EXPECT_EQ(Logger::levelName(1), "INFO");
    EXPECT_EQ(Logger::levelName(2), "WARNING");
    EXPECT_EQ(Logger::levelName(3), "ERROR");
    EXPECT_EQ(Logger::levelName(-1), "UNKNOWN");
    EXPECT_EQ(Logger::levelName(4), "UNKNOWN");
}

} // namespace
} // namespace tallyx
