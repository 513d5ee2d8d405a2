#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "halcydsdk/logger.h"
#include "halcydsdk/sim/sim.h"
#include "log_capture.h"
#include "sim_fixture.h"

namespace halcyd::test {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const LogSite kSite{"/src/some/dir/audio_thing.cpp", 38};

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
    EXPECT_EQ(capturedLines().size(), GetParam().written ? 1u : 0u);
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
    auto lines = capturedLines();
    ASSERT_EQ(lines.size(), 3u);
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
    ASSERT_EQ(capturedLines().size(), 1u);
    EXPECT_NE(capturedLines()[0].text.find("thread " + expected.str()), std::string::npos);
}

TEST_F(LoggerTest, FormatErrorsAndNullFormat) {
    SdkLogger logger;
    logger.exchangeSink(&captureSink);
    logger.log(Warning, kSite, "missing {} {}", 1);
    logger.log(Error, kSite, "stray { brace");
    logger.log(Error, kSite, static_cast<const char *>(nullptr));
    logger.log(Error, kSite, static_cast<const char16_t *>(nullptr));
    auto lines = capturedLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, SdkLogger::kFormatError);
    EXPECT_EQ(lines[0].level, Warning);
    EXPECT_EQ(lines[1].text, SdkLogger::kFormatError);
}

// A sink that logs back into the logger from its callback.
SdkLogger *g_reentrantLogger = nullptr;
int g_reentrantCalls = 0;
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
    EXPECT_EQ(g_reentrantCalls, 2);
    ASSERT_EQ(capturedLines().size(), 2u);
    EXPECT_NE(capturedLines()[1].text.find("second"), std::string::npos);
}

// A sink that keeps every line and holds its first call until released.
struct SinkGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};
SinkGate *g_gate = nullptr;
void heldSink(std::int32_t level, const char *line, std::uint32_t length) {
    captureSink(level, line, length);
    std::unique_lock<std::mutex> lock(g_gate->mutex);
    g_gate->entered = true;
    g_gate->changed.notify_all();
    g_gate->changed.wait(lock, [] { return g_gate->released; });
}

// While the sink has one thread's line, the other threads' lines wait for it
// and their writers return at once; once the sink returns, that thread hands
// the waiting lines over in the order they came, up to the queue's bound,
// and says how many were dropped beyond it.
TEST_F(LoggerTest, WritersNeverWaitForTheSinkAndTheirLinesFollowInOrder) {
    SinkGate gate;
    g_gate = &gate;
    SdkLogger logger;
    logger.exchangeSink(&heldSink);
    std::thread first([&] { logger.log(Info, kSite, "first"); });
    auto release = [&] {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.released = true;
        gate.changed.notify_all();
    };
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
    }
    const std::size_t extra = 5;
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::thread others([&] {
        for (std::size_t i = 0; i < SdkLogger::kMaxQueuedLines + extra; ++i) {
            logger.log(Info, kSite, "queued {}", i);
        }
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneChanged.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(doneMutex);
        EXPECT_TRUE(doneChanged.wait_for(lock, std::chrono::seconds(30), [&] { return done; }))
            << "a writer waits for the sink";
    }
    EXPECT_EQ(capturedLines().size(), 1u) << "nothing else reached the sink meanwhile";
    release();
    others.join();
    first.join();

    auto lines = capturedLines();
    ASSERT_EQ(lines.size(), SdkLogger::kMaxQueuedLines + 2);
    EXPECT_NE(lines[0].text.find("] first"), std::string::npos);
    for (std::size_t i = 0; i < SdkLogger::kMaxQueuedLines; ++i) {
        ASSERT_NE(lines[i + 1].text.find("] queued " + std::to_string(i)), std::string::npos) << lines[i + 1].text;
    }
    EXPECT_EQ(lines.back().level, Warning);
    EXPECT_NE(lines.back().text.find("5 log lines dropped"), std::string::npos) << lines.back().text;
    EXPECT_EQ(lines.back().text.find('\n'), std::string::npos);

    // With the queue handed over, a line reaches the sink on its writer's thread again.
    clearCaptured();
    logger.log(Info, kSite, "after");
    ASSERT_EQ(capturedLines().size(), 1u);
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
