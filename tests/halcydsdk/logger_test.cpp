#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "halcydsdk/logger.h"
#include "halcydsdk/sim/sim.h"
#include "log_capture.h"
#include "sim_fixture.h"
#include "waiting.h"

namespace halcyd::test {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const LogSite kSite{"/src/some/dir/audio_thing.cpp", 38};

using namespace std::chrono_literals;

// What the sink has of a logger's lines once it handed over all it queued.
std::vector<CapturedLine> linesOf(SdkLogger &logger) {
    EXPECT_TRUE(logger.flush(10s)) << "the logger's thread did not hand its lines over";
    return capturedLines();
}

class LoggerTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        applyConfig();
        clearCaptured();
    }
};

struct ThresholdCase {
    std::int32_t threshold;
    std::int32_t level;
    bool written;
};

class LoggerThreshold : public LoggerTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(LoggerThreshold, WritesLevelsAtOrAboveTheThreshold) {
    SdkLogger logger;
    logger.exchangeSink(&captureSink);
    logger.setLevel(GetParam().threshold);
    logger.log(GetParam().level, kSite, "message {}", 1);
    EXPECT_EQ(linesOf(logger).size(), GetParam().written ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, LoggerThreshold,
                         ::testing::Values(ThresholdCase{2, 2, true}, ThresholdCase{2, 1, false},
                                           ThresholdCase{6, 5, false}, ThresholdCase{6, 0, false},
                                           ThresholdCase{-1, 0, true}, ThresholdCase{-5, -1, true},
                                           ThresholdCase{2, 7, true}));

TEST_F(LoggerTest, LineFormatLevelNamesAndArgumentKinds) {
    SdkLogger logger;
    logger.exchangeSink(&captureSink);
    logger.setLevel(-10);
    GUID g{0x55EE1B81, 0x7B75, 0x4FA7, {0xB5, 0x2B, 0x31, 0x61, 0x4D, 0x8F, 0x84, 0x2D}};
    logger.log(Info, kSite, "guid {} flag {} ptr {} hex {:#x}", g, true, reinterpret_cast<void *>(0x1234), 255u);
    logger.log(7, kSite, u"wide {} {}", std::u16string(u"Gr\u00fc\u00dfe"), u"text");
    logger.log(-1, kSite, "{{braces}}");
    auto lines = linesOf(logger);
    ASSERT_EQ(lines.size(), 3u);
    // The writer's thread, not the one that hands the line over.
    std::string tid = fmt::format("{:05}", sim::GetCurrentThreadId());
    EXPECT_EQ(lines[0].text.substr(0, 25), "[2024-01-15 09:30:05.123]");
    EXPECT_EQ(lines[0].text.substr(25),
              "[" + tid +
                  "][INFO][audio_thing.cpp:38] guid {55EE1B81-7B75-4FA7-B52B-31614D8F842D} flag true ptr "
                  "0x1234 hex 0xff");
    EXPECT_EQ(lines[0].length, lines[0].text.size());
    EXPECT_NE(lines[1].text.find("[UNKNOWN][audio_thing.cpp:38] wide Gr\xC3\xBC\xC3\x9F"
                                 "e text"),
              std::string::npos);
    EXPECT_NE(lines[2].text.find("[UNKNOWN][audio_thing.cpp:38] {braces}"), std::string::npos);
    for (const auto &l : lines) {
        EXPECT_EQ(l.text.find_first_of("\r\n"), std::string::npos);
    }
    std::thread::id id = std::this_thread::get_id();
    std::ostringstream expected;
    expected << id;
    clearCaptured();
    logger.log(Info, kSite, "thread {}", id);
    ASSERT_EQ(linesOf(logger).size(), 1u);
    EXPECT_NE(capturedLines()[0].text.find("thread " + expected.str()), std::string::npos);
}

TEST_F(LoggerTest, FormatErrorsAndNullFormat) {
    SdkLogger logger;
    logger.exchangeSink(&captureSink);
    logger.log(Warning, kSite, "missing {} {}", 1);
    logger.log(Error, kSite, "stray { brace");
    logger.log(Error, kSite, static_cast<const char *>(nullptr));
    logger.log(Error, kSite, static_cast<const char16_t *>(nullptr));
    auto lines = linesOf(logger);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, SdkLogger::kFormatError);
    EXPECT_EQ(lines[0].level, Warning);
    EXPECT_EQ(lines[1].text, SdkLogger::kFormatError);
}

// A sink that logs back into the logger from its callback.
SdkLogger *g_reentrantLogger = nullptr;
std::atomic<int> g_reentrantCalls{0};
void reentrantSink(std::int32_t level, const char *line, std::uint32_t length) {
    ++g_reentrantCalls;
    captureSink(level, line, length);
    g_reentrantLogger->log(Error, kSite, "from inside the sink");
}

TEST_F(LoggerTest, SinkThatLogsBackReturns) {
    SdkLogger logger;
    g_reentrantLogger = &logger;
    g_reentrantCalls = 0;
    logger.exchangeSink(&reentrantSink);
    logger.log(Info, kSite, "outer");
    logger.log(Info, kSite, "second");
    const auto lines = linesOf(logger);
    EXPECT_EQ(g_reentrantCalls.load(), 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].text.find("second"), std::string::npos);
}

// A sink that keeps every line, holds each call until released, and notes
// whether two calls ever overlapped and on which thread it ran.
struct SinkGate {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool released = false;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::set<std::thread::id> threads;

    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool awaitEntered(int calls) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return entered >= calls; });
    }
};
SinkGate *g_gate = nullptr;
void heldSink(std::int32_t level, const char *line, std::uint32_t length) {
    if (++g_gate->inside > 1) {
        g_gate->overlapped = true;
    }
    captureSink(level, line, length);
    {
        std::unique_lock<std::mutex> lock(g_gate->mutex);
        g_gate->threads.insert(std::this_thread::get_id());
        ++g_gate->entered;
        g_gate->changed.notify_all();
        g_gate->changed.wait(lock, [] { return g_gate->released; });
    }
    --g_gate->inside;
}

// A host's sink, as hosts use it: once SetLogSink replaced it, the host frees
// what it writes to. A call that begins after the change returned, or one
// still running then, would use what is gone.
struct ReplacedSink {
    std::atomic<bool> replaced{false};
    std::atomic<int> inside{0};
    std::atomic<int> late{0};
    std::atomic<int> lines{0};
    std::chrono::milliseconds pace{0};
};
ReplacedSink *g_replaced = nullptr;
void replacedSink(std::int32_t, const char *, std::uint32_t) {
    ++g_replaced->inside;
    if (g_replaced->replaced.load()) {
        ++g_replaced->late;
    }
    std::this_thread::sleep_for(g_replaced->pace);
    ++g_replaced->lines;
    --g_replaced->inside;
}

std::size_t debugOutputLinesWith(const std::string &part) {
    std::size_t n = 0;
    for (const auto &line : sim::debugOutput()) {
        n += toUtf8(line).find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

// What the capturing sink received, a line each.
std::string capturedText() {
    std::string texts;
    for (const auto &line : capturedLines()) {
        texts += line.text + "\n";
    }
    return texts;
}

// Set, three lines, removed: the removed sink took all three, none went to
// the debug output, none of its calls ran on or began after the removal.
TEST_F(LoggerTest, RemovedSinkIsNeverCalledOnceTheRemovalReturns) {
    struct Case {
        const char *name;
        std::chrono::milliseconds pace;
        int rounds;
    };
    for (const Case &c : {Case{"an instant sink", 0ms, 300}, Case{"a sink taking 20 ms a line", 20ms, 3}}) {
        SCOPED_TRACE(c.name);
        sim::clearDebugOutput();
        SdkLogger logger;
        logger.setLevel(Debug);
        for (int round = 0; round < c.rounds; ++round) {
            ReplacedSink sink;
            sink.pace = c.pace;
            g_replaced = &sink;
            logger.exchangeSink(&replacedSink);
            for (int i = 0; i < 3; ++i) {
                logger.log(Debug, kSite, "round line {}", i);
            }
            EXPECT_EQ(logger.exchangeSink(nullptr), &replacedSink);
            ASSERT_EQ(sink.inside.load(), 0) << "round " << round << ": still running after the removal returned";
            sink.replaced = true;
            ASSERT_EQ(sink.lines.load(), 3) << "round " << round << ": the lines logged before it went elsewhere";
            ASSERT_TRUE(logger.flush(10s));
            ASSERT_EQ(sink.late.load(), 0) << "round " << round << ": called after the removal returned";
        }
        EXPECT_EQ(debugOutputLinesWith("] round line "), 0u);
    }
}

// While other threads keep logging, a change of the sink waits only for what
// was queued before it: it returns, and the replaced sink is not called
// again; the lines logged afterwards go to the new one.
TEST_F(LoggerTest, ChangeOfTheSinkWhileOthersKeepLoggingReturnsAndTheOldSinkIsDone) {
    SdkLogger logger;
    ReplacedSink sink;
    sink.pace = 1ms;
    g_replaced = &sink;
    logger.exchangeSink(&replacedSink);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            logger.log(Info, kSite, "busy {}", i);
        }
    });
    ASSERT_TRUE(eventually([&] { return sink.lines.load() > 20; }));
    const auto begun = std::chrono::steady_clock::now();
    logger.exchangeSink(&captureSink);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, SdkLogger::kSinkChangeBudget + 5s);
    EXPECT_EQ(sink.inside.load(), 0);
    sink.replaced = true;
    ASSERT_TRUE(eventually([] { return capturedLines().size() > 20; }));
    stop = true;
    writer.join();
    ASSERT_TRUE(logger.flush(10s));
    EXPECT_EQ(sink.late.load(), 0);
}

// A host's sink whose call does not end within the change's bound: it waits
// for the lock the host holds around the change (a logger's mutex), or it
// takes longer. The change returns at its bound, says so (to the new sink, or
// without one to the debug output), and no call of the replaced sink begins
// afterwards; the lines logged afterwards go to the new sink.
struct LingeringSink {
    std::timed_mutex hostLock;         // held by the host around the change
    std::chrono::milliseconds pace{0}; // or how long each call takes
    std::atomic<bool> inside{false};
    std::atomic<bool> replaced{false};
    std::atomic<int> begunAfter{0};
};
LingeringSink *g_lingering = nullptr;
void lingeringSink(std::int32_t, const char *, std::uint32_t) {
    if (g_lingering->replaced.load()) {
        ++g_lingering->begunAfter;
    }
    g_lingering->inside = true;
    if (g_lingering->pace > 0ms) {
        std::this_thread::sleep_for(g_lingering->pace);
    } else if (g_lingering->hostLock.try_lock_for(20s)) { // bounded: a change that waits for it fails, not hangs
        g_lingering->hostLock.unlock();
    }
    g_lingering->inside = false;
}

TEST_F(LoggerTest, ChangeOfTheSinkReturnsAtItsBoundWhateverTheReplacedSinkDoes) {
    struct Case {
        const char *name;
        std::chrono::milliseconds pace; // 0: the sink waits for the host's lock
        bool newSink;
    };
    for (const Case &c : {Case{"a sink that waits for the caller's lock, replaced", 0ms, true},
                          Case{"a sink that waits for the caller's lock, removed", 0ms, false},
                          Case{"a sink call that takes 2 s, removed", 2000ms, false}}) {
        SCOPED_TRACE(c.name);
        sim::clearDebugOutput();
        clearCaptured();
        SdkLogger logger;
        logger.setSinkChangeBound(200ms);
        LingeringSink sink;
        sink.pace = c.pace;
        g_lingering = &sink;
        logger.exchangeSink(&lingeringSink);
        std::unique_lock<std::timed_mutex> host(sink.hostLock);
        logger.log(Info, kSite, "in flight");
        logger.log(Info, kSite, "queued behind it");
        ASSERT_TRUE(eventually([&] { return sink.inside.load(); }));
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(logger.exchangeSink(c.newSink ? &captureSink : nullptr), &lingeringSink);
        const auto took = std::chrono::steady_clock::now() - begun;
        sink.replaced = true;
        EXPECT_LT(took, 1500ms) << "the change waited for the replaced sink's call";
        EXPECT_TRUE(sink.inside.load()) << "the call ran on";
        logger.log(Info, kSite, "after the change");
        host.unlock();
        ASSERT_TRUE(eventually([&] { return !sink.inside.load(); }, 10s));
        ASSERT_TRUE(logger.flush(10s));
        EXPECT_EQ(sink.begunAfter.load(), 0) << "a call of the replaced sink began after the change returned";
        const std::string said = "a call of the replaced sink still runs after 200 ms";
        if (c.newSink) {
            const std::string texts = capturedText();
            EXPECT_NE(texts.find(said), std::string::npos) << texts;
            EXPECT_NE(texts.find("] after the change"), std::string::npos) << texts;
            EXPECT_EQ(texts.find("] queued behind it"), std::string::npos) << texts;
        } else {
            EXPECT_EQ(debugOutputLinesWith(said), 1u);
            EXPECT_EQ(debugOutputLinesWith("] after the change"), 1u);
        }
        logger.exchangeSink(nullptr);
    }
}

// A sink that is merely slow (20 ms a line, as one writing through to a slow
// disk) with lines waiting for it: at the change's bound the waiting lines are
// counted as dropped, but the call that runs then is waited for, so none runs
// once the change returned and the host may free what the sink uses.
TEST_F(LoggerTest, ChangeOfTheSinkWaitsForTheCallOfASlowSinkThatRunsAtItsBound) {
    for (const bool newSink : {true, false}) {
        SCOPED_TRACE(newSink ? "replaced" : "removed");
        sim::clearDebugOutput();
        clearCaptured();
        SdkLogger logger;
        logger.setSinkChangeBound(200ms);
        LingeringSink sink;
        sink.pace = 20ms;
        g_lingering = &sink;
        logger.exchangeSink(&lingeringSink);
        for (int i = 0; i < 100; ++i) {
            logger.log(Info, kSite, "waiting line {}", i);
        }
        ASSERT_TRUE(eventually([&] { return sink.inside.load(); }));
        EXPECT_EQ(logger.exchangeSink(newSink ? &captureSink : nullptr), &lingeringSink);
        EXPECT_FALSE(sink.inside.load()) << "a call of the replaced sink runs after the change returned";
        sink.replaced = true;
        logger.log(Info, kSite, "after the change");
        ASSERT_TRUE(logger.flush(10s));
        EXPECT_EQ(sink.begunAfter.load(), 0) << "a call of the replaced sink began after the change returned";
        const std::string said = "a call of the replaced sink still runs";
        if (newSink) {
            const std::string texts = capturedText();
            EXPECT_EQ(texts.find(said), std::string::npos) << texts;
            EXPECT_NE(texts.find("log lines dropped (INFO "), std::string::npos) << texts;
            EXPECT_NE(texts.find("] after the change"), std::string::npos) << texts;
        } else {
            EXPECT_EQ(debugOutputLinesWith(said), 0u);
            EXPECT_EQ(debugOutputLinesWith("log lines dropped (INFO "), 1u);
            EXPECT_EQ(debugOutputLinesWith("] after the change"), 1u);
        }
        logger.exchangeSink(nullptr);
    }
}

// What the public header promises a host: a slow sink with lines waiting for
// it makes the change take longer than the bound, since the call that runs
// when the bound ran out is waited for, but never much more than twice the
// bound (a call a little under the bound that began just before it ran out);
// and no call of it runs or begins once the change returned. Each call takes
// half the bound here: a loaded machine that stretches a call must not make
// it one that the change no longer waits for.
TEST_F(LoggerTest, ChangeOfTheSinkTakesUpToTwiceItsBoundForASlowSinksLastCall) {
    SdkLogger logger;
    constexpr auto kBound = 400ms;
    logger.setSinkChangeBound(kBound);
    LingeringSink sink;
    sink.pace = kBound / 2;
    g_lingering = &sink;
    logger.exchangeSink(&lingeringSink);
    for (int i = 0; i < 5; ++i) {
        logger.log(Info, kSite, "waiting line {}", i);
    }
    ASSERT_TRUE(eventually([&] { return sink.inside.load(); }));
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(logger.exchangeSink(&captureSink), &lingeringSink);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_FALSE(sink.inside.load()) << "a call of the replaced sink runs after the change returned";
    sink.replaced = true;
    EXPECT_GE(took, kBound);
    // Twice the bound, and what a loaded machine adds to waking the caller.
    EXPECT_LT(took, 2 * kBound + 1000ms);
    logger.log(Info, kSite, "after the change");
    ASSERT_TRUE(logger.flush(10s));
    EXPECT_EQ(sink.begunAfter.load(), 0) << "a call of the replaced sink began after the change returned";
    EXPECT_NE(capturedText().find("] after the change"), std::string::npos) << capturedText();
    logger.exchangeSink(nullptr);
}

// A sink that replaces itself from inside its own call is not waited for
// (it is the call that would wait): its change returns, and the lines queued
// behind its call go to its successor.
SdkLogger *g_selfReplacing = nullptr;
std::atomic<int> g_selfReplacingCalls{0};
void selfReplacingSink(std::int32_t level, const char *line, std::uint32_t length) {
    ++g_selfReplacingCalls;
    g_selfReplacing->exchangeSink(&captureSink);
    captureSink(level, line, length);
}

TEST_F(LoggerTest, SinkThatReplacesItselfFromItsCallIsNotWaitedFor) {
    SdkLogger logger;
    g_selfReplacing = &logger;
    g_selfReplacingCalls = 0;
    logger.exchangeSink(&selfReplacingSink);
    for (const char *text : {"first", "second", "third"}) {
        logger.log(Info, kSite, "{}", text);
    }
    const auto lines = linesOf(logger);
    EXPECT_EQ(g_selfReplacingCalls.load(), 1);
    ASSERT_EQ(lines.size(), 3u);
    const char *expected[] = {"] first", "] second", "] third"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].text.find(expected[i]), std::string::npos) << lines[i].text;
    }
}

// Runs `body` on a thread and says whether it returned within 30 s while
// the sink holds its line.
bool returnsWhileTheSinkHolds(const std::function<void()> &body) {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread writer([&] {
        body();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    });
    bool returned = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        returned = changed.wait_for(lock, 30s, [&] { return done; });
    }
    if (!returned) {
        g_gate->release();
    }
    writer.join();
    return returned;
}

// While the sink holds one line, writers on any thread return at once; the
// logger's own thread hands their lines over one at a time in the order they
// came. At the bound the oldest give way, and a line says how many.
TEST_F(LoggerTest, WritersNeverWaitForTheSinkAndTheirLinesFollowInOrder) {
    SinkGate gate;
    g_gate = &gate;
    SdkLogger logger;
    logger.exchangeSink(&heldSink);
    logger.log(Info, kSite, "first");
    ASSERT_TRUE(gate.awaitEntered(1));
    const std::size_t extra = 5;
    EXPECT_TRUE(returnsWhileTheSinkHolds([&] {
        for (std::size_t i = 0; i < SdkLogger::kMaxQueuedLines + extra; ++i) {
            logger.log(Info, kSite, "queued {}", i);
        }
    })) << "a writer waits for the sink";
    EXPECT_EQ(capturedLines().size(), 1u) << "nothing else reached the sink meanwhile";
    gate.release();

    auto lines = linesOf(logger);
    ASSERT_EQ(lines.size(), SdkLogger::kMaxQueuedLines + 2);
    EXPECT_NE(lines[0].text.find("] first"), std::string::npos);
    EXPECT_EQ(lines[1].level, Warning);
    EXPECT_NE(lines[1].text.find("5 log lines dropped (INFO 5)"), std::string::npos) << lines[1].text;
    for (std::size_t i = 0; i < SdkLogger::kMaxQueuedLines; ++i) {
        ASSERT_NE(lines[i + 2].text.find("] queued " + std::to_string(i + extra)), std::string::npos)
            << lines[i + 2].text;
    }
    EXPECT_FALSE(gate.overlapped.load()) << "two lines in the sink at once";
    EXPECT_EQ(gate.threads.size(), 1u);
    EXPECT_EQ(gate.threads.count(std::this_thread::get_id()), 0u) << "the writer delivered";

    clearCaptured();
    logger.log(Info, kSite, "after");
    ASSERT_EQ(linesOf(logger).size(), 1u);
}

// Lines of many writers at once: one call of the sink at a time, each
// writer's lines in its order.
TEST_F(LoggerTest, LinesOfManyWritersReachTheSinkOneAtATimeInTheirOrder) {
    SinkGate gate;
    gate.released = true;
    g_gate = &gate;
    SdkLogger logger;
    logger.exchangeSink(&heldSink);
    constexpr int kWriters = 4, kLines = 200;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&logger, w] {
            for (int i = 0; i < kLines; ++i) {
                logger.log(Info, kSite, "writer {} line {}", w, i);
            }
        });
    }
    for (auto &t : writers) {
        t.join();
    }
    const auto lines = linesOf(logger);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kLines));
    std::vector<int> next(kWriters, 0);
    for (const auto &l : lines) {
        int w = -1, i = -1;
        ASSERT_EQ(std::sscanf(l.text.substr(l.text.find("] writer ")).c_str(), "] writer %d line %d", &w, &i), 2);
        ASSERT_EQ(i, next[w]) << l.text;
        ++next[w];
    }
    EXPECT_FALSE(gate.overlapped.load());
}

// At the queue's bound the lowest levels give way: a warning and an error
// logged then reach the sink, and the line about the dropped ones counts
// them by level; a line below every queued one gives way itself.
TEST_F(LoggerTest, AtTheBoundLowerLevelsGiveWayFirst) {
    struct Case {
        const char *name;
        std::int32_t filler;   // what fills the queue
        std::int32_t incoming; // logged at the bound
        bool kept;
        const char *dropped; // the counts of the report
    };
    for (const Case &c : {Case{"debug lines fill it, a warning comes", Debug, Warning, true, "(DEBUG 1)"},
                          Case{"debug lines fill it, an error comes", Debug, Error, true, "(DEBUG 1)"},
                          Case{"info lines fill it, a debug line comes", Info, Debug, false, "(DEBUG 1)"}}) {
        SCOPED_TRACE(c.name);
        clearCaptured();
        SinkGate gate;
        g_gate = &gate;
        {
            SdkLogger logger;
            logger.setLevel(Verbose);
            logger.exchangeSink(&heldSink);
            logger.log(Info, kSite, "first");
            ASSERT_TRUE(gate.awaitEntered(1));
            for (std::size_t i = 0; i < SdkLogger::kMaxQueuedLines; ++i) {
                logger.log(c.filler, kSite, "filler {}", i);
            }
            logger.log(c.incoming, kSite, "at the bound");
            gate.release();
            const auto lines = linesOf(logger);
            ASSERT_EQ(lines.size(), SdkLogger::kMaxQueuedLines + 2);
            std::size_t found = 0, fillers = 0;
            for (const auto &l : lines) {
                found += l.text.find("] at the bound") != std::string::npos && l.level == c.incoming ? 1 : 0;
                fillers += l.text.find("] filler ") != std::string::npos ? 1 : 0;
            }
            EXPECT_EQ(found, c.kept ? 1u : 0u);
            EXPECT_EQ(fillers, SdkLogger::kMaxQueuedLines - (c.kept ? 1 : 0));
            EXPECT_NE(lines[1].text.find(std::string("1 log lines dropped ") + c.dropped), std::string::npos)
                << lines[1].text;
            if (c.kept) {
                EXPECT_NE(lines.back().text.find("] at the bound"), std::string::npos) << "not in its place";
            }
        }
    }
}

// A sink that takes 50 ms a line and a queue that needs far longer: the
// unload hands lines over for about a second, the newest and gravest of them
// (those of the host's last calls), and a last line counts by level what it
// could not deliver.
void slowSink(std::int32_t level, const char *line, std::uint32_t length) {
    captureSink(level, line, length);
    std::this_thread::sleep_for(50ms);
}

TEST_F(LoggerTest, UnloadHandsOverWithinItsBoundTheNewestAndGravestLinesAndCountsTheRest) {
    SdkLogger logger;
    logger.setLevel(Debug);
    logger.exchangeSink(&slowSink);
    for (int i = 0; i < 300; ++i) {
        logger.log(i % 3 == 0 ? Info : Debug, kSite, "earlier {}", i);
    }
    logger.log(Error, kSite, "an error of earlier");
    logger.log(Debug, kSite, "the last call's debug line");
    logger.log(Info, kSite, "the last call's info line");
    const auto begun = std::chrono::steady_clock::now();
    logger.shutdown();
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_LT(took, SdkLogger::kEndBudget + SdkLogger::kEndGrace + 1s);

    const auto lines = capturedLines();
    ASSERT_GE(lines.size(), 3u);
    auto has = [&](const std::string &part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const CapturedLine &l) { return l.text.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("] an error of earlier"));
    EXPECT_TRUE(has("] the last call's info line"));
    EXPECT_EQ(lines.back().level, Warning);
    std::smatch m;
    const std::regex last(R"((\d+) log lines not delivered \((DEBUG \d+), (INFO \d+)\))");
    ASSERT_TRUE(std::regex_search(lines.back().text, m, last)) << lines.back().text;
    const std::size_t delivered = lines.size() - 1;
    EXPECT_EQ(std::stoul(m[1]) + delivered, 303u) << "every line delivered or counted";
    // In order: what came through keeps the order it was logged in.
    for (std::size_t i = 1; i + 1 < delivered; ++i) {
        if (lines[i].text.find("] earlier ") != std::string::npos &&
            lines[i - 1].text.find("] earlier ") != std::string::npos) {
            EXPECT_LT(std::stoi(lines[i - 1].text.substr(lines[i - 1].text.find("] earlier ") + 10)),
                      std::stoi(lines[i].text.substr(lines[i].text.find("] earlier ") + 10)));
        }
    }

    // The logger goes on: a later line reaches the sink on a new thread.
    clearCaptured();
    logger.exchangeSink(&captureSink);
    logger.log(Info, kSite, "after the unload");
    EXPECT_EQ(linesOf(logger).size(), 1u);
}

// A sink at 50 ms a line that stalls on one line until 600 ms into the
// hand-over, as a sink on a machine too busy to wake it: by the pace so far
// no line fits before the deadline then, but the ending call's newest line
// still has the grace, and gets it.
std::chrono::steady_clock::time_point g_handOverBegun;
void stallingSink(std::int32_t level, const char *line, std::uint32_t length) {
    captureSink(level, line, length);
    if (std::string_view(line, length).find("] older 3") != std::string_view::npos) {
        std::this_thread::sleep_until(g_handOverBegun + 600ms);
    } else {
        std::this_thread::sleep_for(50ms);
    }
}

TEST_F(LoggerTest, ASinkThatStallsLateInTheHandOverStillGetsTheEndingCallsNewestLine) {
    SdkLogger logger;
    logger.setLevel(Debug);
    logger.exchangeSink(&stallingSink);
    for (int i = 0; i < 3; ++i) {
        logger.log(Debug, kSite, "the pace {}", i);
    }
    ASSERT_TRUE(logger.flush(10s));
    g_handOverBegun = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        logger.log(Debug, kSite, "older {}", i);
    }
    logger.log(Info, kSite, "the last call's info line");
    logger.handOverBeforeTheUnload();
    EXPECT_LT(std::chrono::steady_clock::now() - g_handOverBegun,
              SdkLogger::kBeforeTheEndBudget + SdkLogger::kEndGrace + 500ms);
    logger.log(Info, kSite, "the unload's line");
    logger.shutdown();

    std::vector<std::string> texts;
    for (const auto &l : capturedLines()) {
        texts.push_back(l.text);
    }
    auto has = [&](const char *part) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string &t) { return t.find(part) != std::string::npos; });
    };
    ASSERT_TRUE(has("] older 3")) << "the stalled call";
    EXPECT_TRUE(has("] the last call's info line"));
    EXPECT_TRUE(has("] the unload's line"));
}

// A sink that never returns: the process's end waits for it no longer than
// its bound, and the last line, which the sink cannot take, goes to the log's
// other place.
TEST_F(LoggerTest, ProcessEndWaitsForASinkThatNeverReturnsOnlyForItsBound) {
    sim::clearDebugOutput();
    SinkGate gate;
    g_gate = &gate;
    {
        SdkLogger logger;
        logger.exchangeSink(&heldSink);
        logger.log(Info, kSite, "held for ever");
        ASSERT_TRUE(gate.awaitEntered(1));
        logger.log(Warning, kSite, "waiting behind it");
        const auto begun = std::chrono::steady_clock::now();
        logger.finishAtProcessEnd();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, SdkLogger::kEndBudget + SdkLogger::kEndGrace + 1s);
        std::string debugOutput;
        for (const auto &line : sim::debugOutput()) {
            debugOutput += toUtf8(line);
        }
        EXPECT_NE(debugOutput.find("1 log lines not delivered (WARNING 1)"), std::string::npos) << debugOutput;
        logger.log(Error, kSite, "after the end");
        gate.release(); // as the process's end would take the thread away
    }
    const auto lines = capturedLines();
    ASSERT_EQ(lines.size(), 1u) << "nothing reaches the sink after the end";
    EXPECT_NE(lines[0].text.find("held for ever"), std::string::npos);
}

// A sink whose thread is not back with the last line when the process's end
// stops waiting (a machine too busy to wake it, a disk that holds the write):
// whether the sink will write the count before the process is gone is not
// known, so the log's other place has it too. Counts are never lost.
void lastLineHeldSink(std::int32_t level, const char *line, std::uint32_t length) {
    if (std::string_view(line, length).find("not delivered") != std::string_view::npos) {
        std::unique_lock<std::mutex> lock(g_gate->mutex);
        ++g_gate->entered;
        g_gate->changed.notify_all();
        g_gate->changed.wait(lock, [] { return g_gate->released; });
        return; // the process would have ended before the write
    }
    captureSink(level, line, length);
}

TEST_F(LoggerTest, ProcessEndThatStopsWaitingForTheLastLinesCallWritesTheCountElsewhere) {
    sim::clearDebugOutput();
    SinkGate gate;
    g_gate = &gate;
    {
        SdkLogger logger;
        logger.exchangeSink(&lastLineHeldSink);
        logger.log(Info, kSite, "before the end");
        ASSERT_TRUE(logger.flush(10s));
        logger.handOverBeforeTheUnload();
        // Another thread's line once the end began: counted for the last line.
        std::thread other([&] { logger.log(Info, kSite, "another thread's line"); });
        other.join();
        logger.finishAtProcessEnd();
        ASSERT_TRUE(gate.awaitEntered(1)) << "the last line was handed to the sink";
        EXPECT_EQ(debugOutputLinesWith("1 log lines of other threads not delivered (INFO 1)"), 1u);
        gate.release();
    }
    const auto lines = capturedLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("before the end"), std::string::npos);
}

// A child the host forks without exec: the parent's queued lines stay the
// parent's, and the child's own lines reach the sink through a thread of the
// child's. The parent's logger goes on.
int g_childPipe = -1;
void childSink(std::int32_t, const char *line, std::uint32_t length) {
    std::string out(line, length);
    out += '\n';
    [[maybe_unused]] ssize_t n = ::write(g_childPipe, out.data(), out.size());
}

TEST_F(LoggerTest, AForkedChildDeliversItsOwnLinesOnly) {
    SinkGate gate;
    g_gate = &gate;
    SdkLogger &logger = SdkLogger::instance();
    const std::int32_t level = logger.level();
    logger.setLevel(Info);
    logger.exchangeSink(&heldSink);
    logger.log(Info, kSite, "parent held");
    ASSERT_TRUE(gate.awaitEntered(1));
    logger.log(Info, kSite, "parent queued");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        g_childPipe = fds[1];
        logger.exchangeSink(&childSink);
        logger.log(Info, kSite, "child line");
        const bool flushed = logger.flush(5s);
        const std::string end = flushed ? "flushed\n" : "not flushed\n";
        [[maybe_unused]] ssize_t n = ::write(fds[1], end.data(), end.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string fromChild;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        fromChild.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(fromChild.find("] child line\nflushed\n"), std::string::npos) << fromChild;
    EXPECT_EQ(fromChild.find("parent"), std::string::npos) << fromChild;

    gate.release();
    EXPECT_TRUE(anyLineContains("] parent queued"));
    logger.exchangeSink(nullptr);
    EXPECT_TRUE(logger.flush(5s));
    logger.setLevel(level);
}

TEST_F(LoggerTest, FileGetsBomAndCrLfLinesAndNothingWhileASinkIsSet) {
    SdkLogger logger;
    fs::path dir = dir_ / "logs-here";
    logger.open(fromUtf8(dir.string()).c_str());
    ASSERT_TRUE(logger.fileOpen());
    fs::path file = dir / "Halcydsdk_20240115093005.txt";
    logger.log(Info, kSite, "first");
    logger.exchangeSink(&captureSink);
    logger.log(Info, kSite, "to the sink");
    ASSERT_TRUE(logger.flush(10s));
    logger.exchangeSink(nullptr);
    logger.log(Info, kSite, "second");

    std::string content = readAll(file);
    ASSERT_EQ(content.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(content.find("to the sink"), std::string::npos);
    std::regex line(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[\d{5,}\]\[INFO\]\[audio_thing\.cpp:38\] (first|second)\r\n)");
    std::string rest = content.substr(3);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, line)) << rest;
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(std::distance(std::sregex_iterator(rest.begin(), rest.end(), line), std::sregex_iterator()), 2);
    EXPECT_EQ(capturedLines().size(), 1u);

    // Opened again in the same second: the same file, no second mark.
    SdkLogger again;
    again.open(fromUtf8(dir.string()).c_str());
    again.log(Info, kSite, "third");
    std::string after = readAll(file);
    EXPECT_EQ(after.find("\xEF\xBB\xBF", 1), std::string::npos);
    EXPECT_NE(after.find("third\r\n"), std::string::npos);
}

TEST_F(LoggerTest, FolderThatCannotBeCreatedGivesOneDebugMessageThenDebugOutput) {
    std::ofstream(dir_ / "blocker") << "x";
    sim::clearDebugOutput();
    SdkLogger logger;
    logger.open(fromUtf8((dir_ / "blocker" / "sub").string()).c_str());
    EXPECT_FALSE(logger.fileEnabled());
    auto out = sim::debugOutput();
    ASSERT_EQ(out.size(), 1u);
    std::string msg = toUtf8(out[0]);
    EXPECT_EQ(msg.rfind("Failed to create log directory: " + (dir_ / "blocker" / "sub").string() + ". Error: ", 0), 0u)
        << msg;
    EXPECT_EQ(msg.back(), '\n');
    logger.log(Info, kSite, "after");
    out = sim::debugOutput();
    ASSERT_EQ(out.size(), 2u);
    std::string line = toUtf8(out[1]);
    EXPECT_NE(line.find("after\n"), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST_F(LoggerTest, ConsoleTakesLinesWhenTheProcessHasOne) {
    config_["console"] = true;
    applyConfig();
    sim::clearDebugOutput();
    SdkLogger logger;
    ::testing::internal::CaptureStdout();
    logger.log(Info, kSite, "on the console");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("on the console\n"), std::string::npos);
    EXPECT_TRUE(sim::debugOutput().empty());
}

TEST_F(LoggerTest, KeepsTheSixNewestOldFilesAndIgnoresLookAlikes) {
    fs::path dir = dir_ / "old";
    fs::create_directories(dir);
    auto base = fs::file_time_type::clock::now() - std::chrono::hours(100);
    for (int i = 0; i < 10; ++i) {
        fs::path f = dir / fmt::format("Halcydsdk_2023010100000{}.txt", i);
        std::ofstream(f) << i;
        fs::last_write_time(f, base + std::chrono::hours(i));
    }
    for (const char *name : {"halcydsdk_a.txt", "Halcydsdk_a.TXT", "Halcydsdk_a.log"}) {
        std::ofstream(dir / name) << "keep";
        fs::last_write_time(dir / name, base - std::chrono::hours(10));
    }
    fs::create_directories(dir / "Halcydsdk_b.txt");

    SdkLogger logger;
    logger.open(fromUtf8(dir.string()).c_str());
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    std::set<std::string> expected{"halcydsdk_a.txt", "Halcydsdk_a.TXT", "Halcydsdk_a.log", "Halcydsdk_b.txt",
                                   "Halcydsdk_20240115093005.txt"};
    for (int i = 4; i < 10; ++i) {
        expected.insert(fmt::format("Halcydsdk_2023010100000{}.txt", i));
    }
    EXPECT_EQ(names, expected);

    // Six or fewer old files: none is deleted.
    fs::path small = dir_ / "small";
    fs::create_directories(small);
    for (int i = 0; i < 6; ++i) {
        std::ofstream(small / fmt::format("Halcydsdk_{}.txt", i)) << i;
    }
    SdkLogger other;
    other.open(fromUtf8(small.string()).c_str());
    EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 7);
}

} // namespace
} // namespace halcyd::test
