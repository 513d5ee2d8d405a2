/*
 * Checks what the platform layer reports about the host: OS version, machine facts, remote
 * session, session id, network adapters and displays. Version and session cases are steered by
 * rewriting the host config file between calls, so each query has to pick up the file's current
 * content. Adapters and displays are read from the real system first, then from a fake object
 * declared later in the same test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <arpa/inet.h>
#include <unistd.h>

#include "platform/displays.h"
#include "platform/last_error.h"
#include "platform/network_adapters.h"
#include "platform/sysroot.h"
#include "platform/system_info.h"
#include "support/fake_system.h"
#include "support/temp_sysroot.h"
#include "support/test_in_own_process.h"

namespace {

// Opening the stream truncates the file, so each call replaces the earlier settings instead of
// adding to them. The temporary stream closes at the end of the statement, so the text is written
// out before the next query. Binary mode keeps the \r\n endings as given.
void writeHostConfig(const std::string &lines) {
    std::ofstream(platform::hostConfigPath(), std::ios::binary) << "[host]\r\n" << lines;
}

} // namespace

TEST(SystemInfo, OsVersionDefaultsToWindows10AndFollowsTheSysroot) {
    auto v = platform::rtlGetVersion();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 10u);
    EXPECT_EQ(v->minor, 0u);
    EXPECT_EQ(v->build, 19045u);
    EXPECT_EQ(v->platformId, 2u);

    writeHostConfig("os_version=6.3.9600\r\n");
    v = platform::rtlGetVersion();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 6u);
    EXPECT_EQ(v->minor, 3u);
    EXPECT_EQ(v->build, 9600u);
    auto w = platform::netWkstaGetInfo();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->major, 6u);
    EXPECT_EQ(w->minor, 3u);

    // This also drops the os_version line. The native machine query is not in the list and must
    // still answer.
    writeHostConfig("unavailable = RtlGetVersion, NetWkstaGetInfo\r\n");
    EXPECT_FALSE(platform::rtlGetVersion());
    uint32_t status = 0;
    EXPECT_FALSE(platform::netWkstaGetInfo(&status));
    EXPECT_NE(status, 0u);
    EXPECT_TRUE(platform::isWow64Process2NativeMachine());
}

TEST(SystemInfo, RealMachineFacts) {
#if defined(__x86_64__)
    EXPECT_EQ(platform::nativeMachine(), platform::kMachineAmd64);
    const auto leaf0 = platform::cpuid(0);
    EXPECT_GT(leaf0.eax, 0u);
#endif
    EXPECT_TRUE(platform::isNative64Bit());
    EXPECT_GT(platform::totalPhysicalMemoryBytes(), 0u);
    const std::string name = platform::computerName();
    EXPECT_FALSE(name.empty());
    // 15 characters is the Windows limit for a NetBIOS computer name.
    EXPECT_LE(name.size(), 15u);
    EXPECT_EQ(name.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    const std::string uuid = platform::hardwareUuid();
    // An empty result is accepted; otherwise 32 hex digits plus 4 hyphens make 36 characters.
    if (!uuid.empty()) {
        EXPECT_EQ(uuid.size(), 36u);
        EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos);
    }
}

QUILLON_TEST_IN_ITS_OWN_PROCESS(SystemInfo, RemoteSessionOnlyWithAnSshVariable) {
    // The test run may itself have been started over SSH, so inherited variables are cleared
    // first.
    for (const char *var : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
        unsetenv(var);
    }
    EXPECT_FALSE(platform::isRemoteSessionMetric());
    setenv("SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22", 1);
    EXPECT_TRUE(platform::isRemoteSessionMetric());
    unsetenv("SSH_CONNECTION");
}

TEST(SystemInfo, SessionQueryFailsForAMissingProcessOrWhenTheHostSaysSo) {
    uint32_t session = 99;
    ASSERT_TRUE(platform::processIdToSessionId(static_cast<uint32_t>(::getpid()), &session));
    EXPECT_EQ(session, 1u);
    EXPECT_EQ(platform::getLastError(), 0u);

    // Resetting to 99 shows that a failed call leaves the output untouched.
    session = 99;
    EXPECT_FALSE(platform::processIdToSessionId(0, &session));
    EXPECT_EQ(platform::getLastError(), 87u);
    EXPECT_EQ(session, 99u);

    // The same process id succeeded above, so the failure and its code 5 come from the config.
    writeHostConfig("session_query_error=5\r\n");
    EXPECT_FALSE(platform::processIdToSessionId(static_cast<uint32_t>(::getpid()), &session));
    EXPECT_EQ(platform::getLastError(), 5u);
}

TEST(SystemInfo, NetworkAdaptersHaveAddressesAndNoLoopback) {
    std::vector<platform::NetworkAdapter> list;
    ASSERT_TRUE(platform::networkAdapters().adapters(list));
    for (const auto &a : list) {
        EXPECT_NE(a.name, "lo");
        in_addr addr{};
        EXPECT_EQ(inet_pton(AF_INET, a.ipv4.c_str(), &addr), 1) << a.ipv4;
    }
    quillon::test::FakeNetworkAdapters fake;
    fake.add("eth9", {1, 2, 3, 4, 5, 6}, "192.168.1.9");
    ASSERT_TRUE(platform::networkAdapters().adapters(list));
    // The list still holds the first call's result, so a size of 1 needs the call to replace old
    // entries.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ipv4, "192.168.1.9");
}

TEST(SystemInfo, DisplaysComeFromTheScreensOrTheFake) {
    // The offscreen platform of the tests has one screen.
    const auto real = platform::displays().devices();
    ASSERT_FALSE(real.empty());
    EXPECT_TRUE(real[0].primary);
    EXPECT_GT(real[0].width, 0);
    quillon::test::FakeDisplays fake;
    fake.add(u"A", 144);
    EXPECT_EQ(platform::displays().devices().size(), 1u);
    EXPECT_EQ(platform::displays().devices()[0].frequency, 144u);
}
