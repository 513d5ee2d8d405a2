#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace quillon::test {

// A fresh sysroot folder for one test: QUILLON_SYSROOT points at it while the
// object lives, and the folder is removed afterwards. The test main gives every
// test one of these, so tests never see each other's simulated host.
class TempSysroot {
public:
    TempSysroot();
    ~TempSysroot();
    TempSysroot(const TempSysroot &) = delete;
    TempSysroot &operator=(const TempSysroot &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// Gives every test of the executable a fresh, empty sysroot. The variables
// that name it (QUILLON_SYSROOT, the person's base folders and runtime folder)
// are set once, by the constructor, which the test mains call before any thread
// starts; they never change while tests run (support/environment_guard.h), and
// the folder is emptied between tests instead.
class SysrootPerTest : public ::testing::EmptyTestEventListener {
public:
    SysrootPerTest();
    ~SysrootPerTest() override; // removes the folder
    SysrootPerTest(const SysrootPerTest &) = delete;
    SysrootPerTest &operator=(const SysrootPerTest &) = delete;

    void OnTestStart(const ::testing::TestInfo &) override;
    void OnTestEnd(const ::testing::TestInfo &) override;

private:
    void makeRuntimeFolder();

    std::filesystem::path path_;
};

// The sysroot of the running test (empty outside a test).
std::filesystem::path currentSysroot();

// A fresh empty folder under the current test's sysroot, for a test's own files.
std::filesystem::path makeTempDir(const std::string &name);

// The folder holding the test executables and helper programs.
std::filesystem::path testBinDir();

// For a benchmark run from bench/: nothing is drawn (unless the caller chose a
// platform), and the stand-in engine and peer are found in bin/ beside bench/.
void useStandInsBesideBench();

} // namespace quillon::test
