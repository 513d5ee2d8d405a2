/*
 * Checks the launch audit, the PowerShell runner and the process queries on a Linux host. The
 * audit is judged by its return value and by the log it writes. The runner finds a shell script
 * named "powershell" through a changed PATH, and the script's last argument selects how it
 * behaves. The process queries first look at the test process itself and then at a fake process
 * table, which has to be in place before the lookups by name.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "biz_common/utils/process_utils.h"
#include "platform/text.h"
#include "support/fake_processes.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

// The shell flag is a loose text match that regards case: the arguments "/config x" raise it
// although no shell is named, while "CMD.EXE" does not. Pipes and redirects count in the
// arguments, but not in the program or folder of the "a|b.exe" case. The path of cmd.exe has 27
// characters, which is the logged exeLen.
TEST(AuditProcessLaunchRisk, FlagsAndLengthsWithoutTheTexts) {
    const struct {
        const char *program, *arguments, *folder;
        bool risky;
        const char *flags;
    } cases[] = {
        {"C:\\Windows\\System32\\cmd.exe", "", "", true,
         "hasCmdShell=1 hasParentTraversal=0 hasPipeOrRedirect=0 hasEnvExpansion=0 exeLen=27 argLen=0 cwdLen=0"},
        {"app.exe", "/config x", "", true, "hasCmdShell=1 hasParentTraversal=0"},
        {"CMD.EXE", "", "", false, ""},
        {"a|b.exe", "", "c>d", false, ""},
        {"app.exe", "a > b", "", true, "hasCmdShell=0 hasParentTraversal=0 hasPipeOrRedirect=1 hasEnvExpansion=0"},
        {"app.exe", "", "%TEMP%", true, "hasEnvExpansion=1"},
        {"..\\app.exe", "", "", true, "hasParentTraversal=1"},
        {"app.exe", "", "x/../y", true, "hasParentTraversal=1"},
        {"", "", "", false, ""},
    };
    for (const auto &c : cases) {
        // A new capture for each case, so a warning from an earlier case can neither satisfy nor
        // spoil the checks.
        quillon::test::LogCapture log;
        EXPECT_EQ(AuditProcessLaunchRisk("Caller::launch", c.program, c.arguments, c.folder), c.risky) << c.program;
        if (c.risky) {
            EXPECT_TRUE(log.has("warning", "[SEC_AUDIT][ProcessLaunch][Caller::launch] hasCmdShell="));
            EXPECT_TRUE(log.has("warning", c.flags)) << log.text();
            // An empty text is found at position 0 of any log, so the search makes sense only for
            // a program that has a name.
            if (*c.program) {
                EXPECT_EQ(log.text().find(c.program), std::string::npos);
            }
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
}

class PowerShell : public ::testing::Test {
protected:
    void SetUp() override {
        const auto dir = quillon::test::makeTempDir("pwsh");
        // The file name has to match the command the runner looks up. In the "hang" case, exec
        // replaces the shell with sleep, so stopping the one process leaves no child behind that
        // keeps the output open.
        const auto script = dir / "powershell";
        // A stand-in that acts on its last argument and echoes them all.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "for a in \"$@\"; do last=\"$a\"; done\n"
                                 "case \"$last\" in\n"
                                 "  two) printf 'one\\ntwo\\n\\n' ;;\n"
                                 "  fail) echo bad; exit 3 ;;\n"
                                 "  hang) exec sleep 30 ;;\n"
                                 "  *) for a in \"$@\"; do echo \"[$a]\"; done ;;\n"
                                 "esac\n";
        // A newly written file has no execute permission, and the PATH lookup would not run it.
        chmod(script.c_str(), 0755);
        const char *path = std::getenv("PATH");
        saved_ = path ? path : "";
        // Placed first, so the script wins over an installed PowerShell. The old entries stay
        // because the script itself needs to find sleep.
        setenv("PATH", (dir.string() + ":" + saved_).c_str(), 1);
    }
    // Runs even after a failed ASSERT, so the changed PATH does not leak into later tests.
    void TearDown() override { setenv("PATH", saved_.c_str(), 1); }
    std::string saved_;
};

TEST_F(PowerShell, CapturesOutputWithoutTheFinalLineBreak) {
    std::string output = "stale";
    EXPECT_TRUE(ExecutePowerShellCommand({u"two"}, &output));
    // The script prints two line breaks at the end and both are gone, while the one between the
    // words stays.
    EXPECT_EQ(output, "one\ntwo");
    EXPECT_TRUE(ExecutePowerShellCommand({u"two"}));
}

TEST_F(PowerShell, PassesUserTextAsOneArgument) {
    std::string output;
    EXPECT_TRUE(ExecutePowerShellCommand({u"Get-Item", u"a \"b\"; rm x"}, &output));
    // The fixed options come first. The quotes, the semicolon and the blanks arrive inside one
    // argument, which shows that no shell splits the text on the way.
    EXPECT_EQ(output, "[-WindowStyle]\n[Hidden]\n[-NoProfile]\n[-Command]\n[Get-Item]\n[a \"b\"; rm x]");
}

TEST_F(PowerShell, ReportsExitCodesAndBoundsTheWait) {
    quillon::test::LogCapture log;
    std::string output;
    EXPECT_FALSE(ExecutePowerShellCommand({u"fail"}, &output));
    EXPECT_TRUE(log.has("error", "PowerShell command failed with exit code 3"));
    EXPECT_TRUE(log.has("info", "Output: bad"));
    const auto start = std::chrono::steady_clock::now();
    // The script would sleep for 30 seconds, so finishing both calls within 10 shows that the
    // limit ends the wait, with and without an output string.
    EXPECT_FALSE(ExecutePowerShellCommand({u"hang"}, &output, std::chrono::milliseconds(200)));
    EXPECT_FALSE(ExecutePowerShellCommand({u"hang"}, nullptr, std::chrono::milliseconds(200)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(log.count("timed out"), 2);
}

TEST(ProcessQueries, ExePathRunningTimeAndLookupsByName) {
    quillon::test::LogCapture log;
    EXPECT_EQ(GetExePath(0), u"");
    EXPECT_TRUE(log.has("warning", "Failed to open process 0. err: 87"));
    // Linux keeps the path of the running program behind this link, which gives an independent
    // expected value.
    EXPECT_EQ(GetExePath(getpid()), platform::utf8ToUtf16(std::filesystem::read_symlink("/proc/self/exe").string()));
    EXPECT_GE(ProcessRunningTimeSeconds(), 0);

    quillon::test::FakeProcessApi fake;
    fake.add(7, "Viewer.exe", "/opt/Viewer.exe");
    // Added without a path: the lookup must still report the process, with an empty path and a
    // warning.
    fake.add(8, "viewer.EXE");
    fake.add(9, "other.exe", "/opt/other.exe");
    // The process counted as current started 75 seconds ago, which gives the running time at the
    // end a known value.
    fake.add(fake.current, "self", "/opt/self", 1, std::chrono::system_clock::now() - std::chrono::seconds(75));
    // Filled beforehand to show that matches are appended and earlier entries stay.
    std::vector<std::pair<uint32_t, std::u16string>> found{{1, u"kept"}};
    getProcessesByName(u"VIEWER.exe", found);
    EXPECT_EQ(found,
              (std::vector<std::pair<uint32_t, std::u16string>>{{1, u"kept"}, {7, u"/opt/Viewer.exe"}, {8, u""}}));
    EXPECT_TRUE(log.has("warning", "Failed to get file path for process 8"));
    std::vector<uint32_t> ids;
    getProcessIdsByName(u"none.exe", ids);
    EXPECT_TRUE(ids.empty());
    getProcessIdsByName(u"viewer.exe", ids);
    EXPECT_EQ(ids, (std::vector<uint32_t>{7, 8}));
    // Whole seconds are returned, so the moments spent since the entry was added do not show.
    EXPECT_EQ(ProcessRunningTimeSeconds(), 75);
}
