/*
 * Checks the log file that initLog opens and the purge that keeps a log folder small, on real
 * files in temporary folders. The fixture tests start logging into a folder, write through the
 * macros and look at names, contents, sizes and permission bits on disk; since initLog changes
 * spdlog's process-wide state, the fixture resets it after each. The purge tests need no logger:
 * they lay out files of chosen name, size and age, run the purge and see what is left.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <QString>
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "base/log/log.h"
#include "base/log/rotating_log.h"
#include "support/temp_sysroot.h"

namespace fs = std::filesystem;

namespace {

std::string narrow(const std::u16string &s) {
    return QString::fromStdU16String(s).toStdString();
}

// The purge counts sizes only, so the files are sparse: tens of MiB cost no writing.
void makeFile(const fs::path &p, size_t bytes, std::chrono::hours age) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, bytes);
    // Creating the file and setting its size both move the write time to now, so the age has to be
    // set last.
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

// lstat looks at a link itself and not at what it points to. A path that cannot be read gives 0,
// which matches none of the modes expected here.
mode_t modeOf(const fs::path &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string firstLine(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::string line;
    std::getline(in, line);
    return line;
}

class RotatingLog : public ::testing::Test {
protected:
    void TearDown() override {
        // drop_all also lets go of the default logger, so a console logger is set afterwards for
        // the tests that follow in the same process.
        spdlog::drop_all();
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stdout_sink_mt>()));
    }
};

TEST_F(RotatingLog, FileNameHasTimestampAndPidAndStartsWithInitLog) {
    std::string name = narrow(getLogFileName());
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(log_\d{17}_[1-9]\d*\.txt)"))) << name;
    EXPECT_EQ(getLogFileName(), getLogFileName());
    EXPECT_EQ(getStartupTimestamp().size(), 17u);

    fs::path dir = quillon::test::makeTempDir("log") / "nested" / "Log";
    initLog(QString::fromStdString(dir.string()).toStdU16String());
    EXPECT_TRUE(isLogFileReady());
    fs::path file = dir / name;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(modeOf(dir.parent_path()), 0700u);
    LOG_INFO(LogModule::Global) << "second";
    LOG_DEBUG(LogModule::Global) << "not written";

    // The logger still has the file open, so these reads find the lines only if they have been
    // flushed by now.
    std::string first = firstLine(file);
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\[\d{8} \d\d:\d\d:\d\d\.\d{3}\] \[I\] \[\d+\] init log\r)")))
        << first;
    std::ifstream in(file, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("[Global] [rotating_log_test.cpp:"), std::string::npos);
    EXPECT_NE(all.find("second\r\n"), std::string::npos);
    EXPECT_EQ(all.find("not written"), std::string::npos);
}

TEST_F(RotatingLog, RotatesPastTenMebibytes) {
    fs::path dir = quillon::test::makeTempDir("rotate");
    initLog(QString::fromStdString(dir.string()).toStdU16String());
    std::string chunk(1024 * 1024, 'a');
    // Each line is 1 MiB plus its prefix, so the eleven together pass 10 MiB and cannot fit in one
    // file.
    for (int i = 0; i < 11; ++i) {
        LOG_INFO(LogModule::Global) << chunk;
    }
    std::string stem = narrow(getLogFileStem());
    EXPECT_TRUE(fs::exists(dir / ("log_" + stem + ".txt")));
    EXPECT_TRUE(fs::exists(dir / ("log_" + stem + ".1.txt")));
    EXPECT_LE(fs::file_size(dir / ("log_" + stem + ".1.txt")), kLogFileMaxBytes);
    // The folder and every file, the one opened after the rotation too, are the owner's alone.
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / ("log_" + stem + ".txt")), 0600u);
    EXPECT_EQ(modeOf(dir / ("log_" + stem + ".1.txt")), 0600u);
}

// A log folder that is not the person's own real folder gets no file: the
// lines stay on the console, which says why.
TEST_F(RotatingLog, AFolderThatIsNotPrivateGetsNoFile) {
    const fs::path root = quillon::test::makeTempDir("refused");
    const fs::path target = root / "target";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0755);
    fs::create_directory_symlink(target, root / "Log");
    initLog(QString::fromStdString((root / "Log").string()).toStdU16String());
    EXPECT_FALSE(isLogFileReady());
    LOG_INFO(LogModule::Global) << "not in the link's target";
    EXPECT_TRUE(fs::is_empty(target));
    // The mode set above must survive: initLog may not tighten the permissions of a folder reached
    // through a link.
    EXPECT_EQ(modeOf(target), 0755u);
}

TEST(LogPurge, AgeLimitCountsWholeDays) {
    fs::path dir = quillon::test::makeTempDir("age");
    makeFile(dir / "log_A.txt", 10, std::chrono::hours(8 * 24));
    // 7 days and 23 hours count as 7 and are kept, while 8 full days are past the limit. The spare
    // hour keeps a slow run from reaching 8.
    makeFile(dir / "log_B.txt", 10, std::chrono::hours(7 * 24 + 23));
    removeOldLogFiles(dir, kLogFolderByteLimit, kLogFolderDayLimit);
    EXPECT_FALSE(fs::exists(dir / "log_A.txt"));
    EXPECT_TRUE(fs::exists(dir / "log_B.txt"));
}

TEST(LogPurge, OnlyCandidateNamesAndNoSubfolders) {
    fs::path dir = quillon::test::makeTempDir("names");
    // True marks a name the purge may delete: .txt is enough on its own, .gz is not, and case
    // counts.
    const std::pair<const char *, bool> cases[] = {
        {"log.txt.1.gz", true},  {"log.txt.1.zip", false}, {"other.gz", false},
        {"LOG.TXT.1.gz", false}, {"readme.txt", true},     {"notes.TXT", false},
    };
    for (auto &c : cases) {
        makeFile(dir / c.first, 10, std::chrono::hours(24 * 30));
    }
    // Old enough and rightly named, this file survives only because the purge stays out of
    // subfolders.
    makeFile(dir / "sub" / "old.txt", 10, std::chrono::hours(24 * 30));
    fs::create_directories(dir / "x.txt");
    removeOldLogFiles(dir, kLogFolderByteLimit, kLogFolderDayLimit);
    for (auto &c : cases) {
        EXPECT_EQ(fs::exists(dir / c.first), !c.second) << c.first;
    }
    EXPECT_TRUE(fs::exists(dir / "sub" / "old.txt"));
    EXPECT_TRUE(fs::is_directory(dir / "x.txt"));
}

TEST(LogPurge, SizeLimitTrimsOldestFirst) {
    fs::path dir = quillon::test::makeTempDir("size");
    const size_t mib = 1024 * 1024;
    for (int i = 0; i < 6; ++i) { // 60 MiB, file 0 the oldest
        // Ages run from 60 hours down to 55, well short of the day limit, so size alone decides;
        // dropping f0 takes 60 MiB to 50.
        makeFile(dir / ("f" + std::to_string(i) + ".txt"), 10 * mib, std::chrono::hours(60 - i));
    }
    removeOldLogFiles(dir, kLogFolderByteLimit, kLogFolderDayLimit);
    // 50 MiB left is exactly the limit, which is allowed.
    EXPECT_FALSE(fs::exists(dir / "f0.txt"));
    for (int i = 1; i < 6; ++i) {
        EXPECT_TRUE(fs::exists(dir / ("f" + std::to_string(i) + ".txt"))) << i;
    }

    fs::path big = quillon::test::makeTempDir("big");
    makeFile(big / "huge.txt", 60 * mib, std::chrono::hours(1));
    removeOldLogFiles(big, kLogFolderByteLimit, kLogFolderDayLimit);
    EXPECT_FALSE(fs::exists(big / "huge.txt"));
}

TEST(LogPurge, MissingFolderThrowsButPurgeSwallows) {
    fs::path missing = quillon::test::makeTempDir("gone") / "nope";
    EXPECT_THROW(removeOldLogFiles(missing, 1, 1), fs::filesystem_error);
    EXPECT_NO_THROW(purgeOldLogs(missing));
}

} // namespace
