/*
 * Checks the system helpers against a simulated host: folders, named mutexes, child processes,
 * version names, adapters, displays and process lookups. Values come from the test sysroot, from a
 * host configuration file the tests rewrite, or from fake objects set up within a test. Child
 * processes and the PATH test use real processes, the latter in one of its own because it changes
 * the environment.
 */
#include <gtest/gtest.h>

#include "platform/text.h"
#include "support/fake_processes.h"
#include "support/fake_system.h"
#include "support/temp_sysroot.h"
#include "support/test_in_own_process.h"
#include "xbase/system_info.h"
#include "xbase/system_util.h"

#include <fstream>

#include "platform/sysroot.h"

using namespace xbase;

TEST(SystemUtil, FoldersComeFromTheSimulatedHost) {
    const auto root = quillon::test::currentSysroot();
    // The temporary and module directories end with a slash, the application data directory does
    // not; code that appends a name has to allow for that.
    EXPECT_EQ(getTempDir(), platform::utf8ToUtf16((root / "Temp").string() + "/"));
    EXPECT_EQ(getAppDataDir(),
              platform::utf8ToUtf16((root / "Users" / platform::currentUserName() / "AppData/Roaming").string()));
    EXPECT_EQ(getModuleDirectory(), platform::utf8ToUtf16(quillon::test::testBinDir().string() + "/"));
    EXPECT_EQ(getModuleFileName(), u"xbase_tests");
    EXPECT_TRUE(isAddressInCurrentModule(reinterpret_cast<const void *>(&getTempDir)));
    EXPECT_TRUE(isModuleHandle(nullptr));
    EXPECT_FALSE(getComputerName().empty());
}

TEST(SystemUtil, SingleMutexTwiceInOneProcess) {
    // Both handles live to the end of the test, so the name stays taken and the later
    // claimSingleInstance on it fails too.
    MutexHandle first, second;
    EXPECT_TRUE(createSingleMutex(u"Global\\xbase-test", first));
    EXPECT_FALSE(createSingleMutex(u"Global\\xbase-test", second));
    EXPECT_NE(second, nullptr); // the caller holds (and closes) the second handle
    EXPECT_FALSE(createSingleMutex(u"", second));
    EXPECT_FALSE(claimSingleInstance(u"Global\\xbase-test"));
    EXPECT_FALSE(claimSingleInstance(nullptr));
    // The caller gets no handle here, yet the second claim fails: the first one outlasts its call.
    EXPECT_TRUE(claimSingleInstance(u"Global\\xbase-claim"));
    EXPECT_FALSE(claimSingleInstance(u"Global\\xbase-claim"));
}

TEST(SystemUtil, RunProcessWithArgumentsAndId) {
    const std::u16string probe = platform::utf8ToUtf16((quillon::test::testBinDir() / "QuillonProbe").string());
    ProcessHandle child;
    // An assertion that stops the test, because child is dereferenced below.
    ASSERT_TRUE(runProcess(probe, {u"exit", u"4"}, &child));
    // Starting from -1 shows that the 4 really came from the child's exit.
    int code = -1;
    EXPECT_EQ(child->wait(std::chrono::seconds(10), code), platform::Process::WaitResult::Exited);
    EXPECT_EQ(code, 4);
    uint32_t pid = 0;
    EXPECT_TRUE(runProcessForId(probe, {u"exit", u"0"}, &pid));
    EXPECT_NE(pid, 0u);
    EXPECT_FALSE(runProcess(u"/no/such/program"));
}

TEST(SystemInfo, WindowsNamesAndDisplayName) {
    // For 10.0 the build number decides: 21999 is still Windows 10 and 22000 is Windows 11. A pair
    // of major and minor outside the known ones gives "Windows Based".
    const struct {
        uint32_t major, minor, build;
        std::u16string name;
    } cases[] = {{5, 1, 0, u"Windows XP"},      {5, 2, 0, u"Windows 2003"},   {5, 0, 0, u"Windows Based"},
                 {6, 0, 0, u"Windows Vista"},   {6, 1, 0, u"Windows 7"},      {6, 2, 0, u"Windows 8"},
                 {6, 3, 0, u"Windows 8.1"},     {6, 4, 0, u"Windows Based"},  {10, 0, 21999, u"Windows 10"},
                 {10, 0, 22000, u"Windows 11"}, {10, 1, 0, u"Windows Based"}, {11, 0, 0, u"Windows Based"}};
    for (const auto &c : cases) {
        EXPECT_EQ(windowsNameForVersion(c.major, c.minor, c.build), c.name) << c.major << "." << c.minor;
    }
    EXPECT_EQ(getOsDisplayName(), u"Windows 10 64-bit");
    // Opening the stream truncates the file, so each write replaces the whole host configuration,
    // and the next call must see it: the version is not kept from an earlier query.
    std::ofstream(platform::hostConfigPath()) << "[host]\nos_version=10.0.22631\n";
    EXPECT_EQ(getOsDisplayName(), u"Windows 11 64-bit");
    std::ofstream(platform::hostConfigPath()) << "[host]\nunavailable=RtlGetVersion\n";
    EXPECT_EQ(getOsDisplayName(), u"Windows Based 64-bit");
    // When the version query is unavailable the major version is 0, which leads to the "Windows
    // Based" name above, but the size field is still filled in.
    EXPECT_EQ(getOsVersionInfo().majorVersion, 0u);
    EXPECT_EQ(getOsVersionInfo().size, 284u);
}

TEST(SystemInfo, MacOfTheLastAdapterAndMergedDisplayNames) {
    quillon::test::FakeNetworkAdapters adapters;
    std::string mac = "unchanged", ip;
    adapters.fail = true;
    EXPECT_EQ(getMacAddress(), "");
    adapters.fail = false;
    adapters.add("eth0", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "10.0.0.1");
    adapters.add("eth1", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}, "10.0.0.2");
    // With several adapters the last one supplies both values, and the address is written in
    // upper-case hex.
    getMacAndIpAddress(mac, ip);
    EXPECT_EQ(mac, "AA:BB:CC:DD:EE:0F");
    EXPECT_EQ(ip, "10.0.0.2");

    quillon::test::FakeDisplays displays;
    // Only neighbouring repeats are merged, so A, A, B, A leaves A, B, A and not A, B.
    for (const char16_t *name : {u"A", u"A", u"B", u"A"}) {
        displays.add(name, 60);
    }
    EXPECT_EQ(getDisplayAdapterNames(), (std::vector<std::u16string>{u"A", u"B", u"A"}));
    EXPECT_EQ(getScreenWidth(), 1920);
    EXPECT_EQ(getScreenHeight(), 1080);
}

TEST(SystemInfo, ProcessorMemoryGuidAndPath) {
    CpuInfo cpu;
#if defined(__x86_64__)
    EXPECT_NE(cpu.vendor, "unknown");
    EXPECT_TRUE(cpu.sse2);
    EXPECT_FALSE(getCpuBrandString().empty());
#endif
    EXPECT_GT(getTotalPhysicalMemoryMB(), 0u);
    const std::u16string a = createGuidString(), b = createGuidString();
    // 36 is 32 hex digits and four hyphens; the digits are lower case and there are no braces.
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_of(u"ABCDEF{}"), std::u16string::npos);
}

// prependToPath changes this process's PATH: run where no other thread reads
// the environment, in a process of its own.
TEST(SystemInfo, DISABLED_PrependsToPathInAProcessOfItsOwn) {
    // GoogleTest skips names starting with DISABLED_ in a normal run; PrependsToPath below starts
    // this test by name with the PATH it expects. The 5000 characters make sure that a long
    // directory is not cut.
    const std::u16string longDir = u"/opt/" + std::u16string(5000, u'd');
    prependToPath(longDir);
    EXPECT_EQ(std::string(std::getenv("PATH")), platform::utf16ToUtf8(longDir) + ":/usr/bin:/bin");
    unsetenv("PATH");
    // With PATH unset no colon may be added, since an empty entry in PATH stands for the current
    // directory.
    prependToPath(u"/only");
    EXPECT_EQ(std::string(std::getenv("PATH")), "/only");
}

TEST(SystemInfo, PrependsToPath) {
    EXPECT_TRUE(quillon::test::passesInItsOwnProcess("SystemInfo.DISABLED_PrependsToPathInAProcessOfItsOwn",
                                                     {{"PATH", "/usr/bin:/bin"}}));
}

TEST(SystemInfo, ProcessLookupsByName) {
    quillon::test::FakeProcessApi fake;
    // The two names differ only in case and both match any spelling. The lookup by name returns
    // the first, 31; isProcessRunning needs name and id to match, and 0 means not found.
    fake.add(31, "Tool.exe");
    fake.add(32, "tool.exe");
    EXPECT_EQ(findProcessIdByName(u"TOOL.EXE"), 31u);
    EXPECT_TRUE(isProcessRunning(u"tool.exe", 32));
    EXPECT_FALSE(isProcessRunning(u"tool.exe", 33));
    EXPECT_EQ(findProcessIdByName(u"none.exe"), 0u);
}
