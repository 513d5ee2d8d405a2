/*
 * Runs the system checks and the simulator's own config and path handling against a made-up
 * machine. A test describes that machine in config_ and calls applyConfig before it queries
 * anything, or writes small PE files into dir_ and passes their paths to the readers.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "halcydsdk/manager.h"
#include "halcydsdk/system_checks.h"
#include "sim_fixture.h"

namespace halcyd::test {
namespace {

namespace fs = std::filesystem;

struct OsCase {
    const char *name;
    int major;
    int minor;
    int build;
    int machine; // -1: no system library file
    std::uint32_t expected;
};

// SimTest already brings the gtest base class, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class OsVersion : public SimTest, public ::testing::WithParamInterface<OsCase> {};

TEST_P(OsVersion, Result) {
    const OsCase &c = GetParam();
    config_["os"] = {{"major", c.major}, {"minor", c.minor}, {"build", c.build}, {"ntdllMachine", c.machine}};
    applyConfig();
    EXPECT_EQ(checkOsVersion(), c.expected);
}

// Build 16299 is the lowest accepted here and 16298 just misses it. The 6.3 case has a huge build
// number to show that the build cannot make up for an older major version. ARM machine types have
// an error of their own, while x86 and a missing library share the general one.
INSTANTIATE_TEST_SUITE_P(Table, OsVersion,
                         ::testing::Values(OsCase{"build16299", 10, 0, 16299, 0x8664, 0},
                                           OsCase{"build16298", 10, 0, 16298, 0x8664, kErrUnsupportedOs},
                                           OsCase{"win81", 6, 3, 99999, 0x8664, kErrUnsupportedOs},
                                           OsCase{"arm", 10, 0, 19045, 0x01C0, kErrArmSystem},
                                           OsCase{"armnt", 10, 0, 19045, 0x01C4, kErrArmSystem},
                                           OsCase{"arm64", 10, 0, 19045, 0xAA64, kErrArmSystem},
                                           OsCase{"x86", 10, 0, 19045, 0x014C, kErrUnsupportedOs},
                                           OsCase{"noSystemLibrary", 10, 0, 19045, -1, kErrUnsupportedOs}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, OsVersionQueryUnavailableOrFailing) {
    config_["os"] = {{"rtlGetVersion", false}};
    applyConfig();
    EXPECT_EQ(checkOsVersion(), kErrUnsupportedOs);
    // Assigning the whole "os" object drops the previous setting, so each step tests one failure
    // alone. A negative NTSTATUS means that the query failed.
    config_["os"] = {{"rtlStatus", -1073741823}};
    applyConfig();
    EXPECT_EQ(checkOsVersion(), kErrUnsupportedOs);
    config_["os"] = {{"systemDirectory", ""}};
    applyConfig();
    EXPECT_EQ(checkOsVersion(), kErrUnsupportedOs);
}

class PeFiles : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        applyConfig();
    }
    std::u16string path(const std::string &name) { return sim::utf8ToUtf16((dir_ / name).string()); }
};

TEST_F(PeFiles, HeaderLimits) {
    // 64 bytes: a DOS header pointing at 64, nothing behind it.
    {
        std::string bytes(64, '\0');
        bytes[0] = 'M';
        bytes[1] = 'Z';
        // The PE header offset is a little-endian 32-bit field at bytes 60 to 63; 64 fits in its
        // lowest byte and the other three are already zero.
        bytes[60] = 64;
        std::ofstream(dir_ / "short.bin", std::ios::binary) << bytes;
    }
    EXPECT_FALSE(readPeMachine(path("short.bin")));
    EXPECT_FALSE(readPeChecksum(path("short.bin")));

    // The checksum takes bytes 64 to 67 of the optional header. A 64-byte header ends just before
    // it, so only the machine type can be read; 68 bytes are just enough.
    ASSERT_TRUE(sim::writePeFile(dir_ / "opt64.sys", 0x8664, 64, 0x1234));
    EXPECT_EQ(readPeMachine(path("opt64.sys")), std::optional<std::uint16_t>(0x8664));
    EXPECT_FALSE(readPeChecksum(path("opt64.sys")));
    ASSERT_TRUE(sim::writePeFile(dir_ / "opt68.sys", 0x8664, 68, 0x1234));
    EXPECT_EQ(readPeChecksum(path("opt68.sys")), std::optional<std::uint32_t>(0x1234));
    // The size is ample here, but the magic 0x0107 is neither PE32 (0x010B) nor PE32+ (0x020B), so
    // the checksum is refused.
    ASSERT_TRUE(sim::writePeFile(dir_ / "badmagic.sys", 0x8664, 240, 0x1234, 0x0107));
    EXPECT_FALSE(readPeChecksum(path("badmagic.sys")));
    EXPECT_FALSE(readPeMachine(path("missing.sys")));
}

// Only two readable, equal and nonzero checksums count as the same driver. Two zeros prove nothing
// and are reported as a difference, as is an unreadable file on either side.
TEST_F(PeFiles, DriverFileDiffers) {
    struct Case {
        const char *name;
        int packaged; // checksum, -1: no file
        int installed;
        bool differs;
    } cases[] = {{"equal", 0x5555, 0x5555, false},
                 {"other", 0x5555, 0x6666, true},
                 {"bothZero", 0, 0, true},
                 {"packagedUnreadable", -1, 0x5555, true},
                 {"installedUnreadable", 0x5555, -1, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share both file names, so a file left from the previous case would otherwise
        // take the place of one meant to be missing.
        fs::remove(dir_ / "a.sys");
        fs::remove(dir_ / "b.sys");
        if (c.packaged >= 0) {
            sim::writePeFile(dir_ / "a.sys", 0x8664, 240, static_cast<DWORD>(c.packaged));
        }
        if (c.installed >= 0) {
            sim::writePeFile(dir_ / "b.sys", 0x8664, 240, static_cast<DWORD>(c.installed));
        }
        EXPECT_EQ(driverFileDiffers(path("a.sys"), path("b.sys")), c.differs);
    }
}

TEST_F(SimTest, MalformedConfigIsRefusedWithAReason) {
    auto file = dir_ / "bad.json";
    std::ofstream(file) << "{\"clock\": ";
    setEnvironment("HALCYD_SIM_CONFIG", file.c_str());
    std::string error;
    EXPECT_FALSE(sim::reload(&error));
    EXPECT_NE(error.find("bad.json"), std::string::npos);
    EXPECT_NE(error.find("not valid JSON"), std::string::npos);
    // This text is valid JSON with a value that is not accepted, so the reason has to name the
    // key. It overwrites the same file, and the environment variable still points there.
    std::ofstream(file) << R"({"clock": "sometimes"})";
    EXPECT_FALSE(sim::reload(&error));
    EXPECT_NE(error.find("clock"), std::string::npos);
}

TEST_F(SimTest, WindowsPathsMapUnderTheRoot) {
    applyConfig();
    EXPECT_EQ(sim::toHostPath(u"C:\\Windows\\System32\\ntdll.dll"), dir_ / "C" / "Windows" / "System32" / "ntdll.dll");
    // The long-path prefix goes and the drive letter becomes upper case. The ".." parts are
    // dropped, not resolved: "a" stays in the result, and the path cannot climb out of the drive's
    // folder.
    EXPECT_EQ(sim::toHostPath(u"\\\\?\\c:\\a\\..\\..\\b"), dir_ / "C" / "a" / "b");
    EXPECT_EQ(sim::toHostPath(u"/usr/lib/x"), fs::path("/usr/lib/x"));
}

} // namespace
} // namespace halcyd::test
