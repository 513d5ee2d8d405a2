/*
 * Puts a simulated machine into one state after another, lets checkDriver() decide what to do
 * about the virtual device's driver, and compares the returned code and the logged system calls
 * with a table. A row first edits the shared config_, applyConfig() follows, and only then is the
 * manager built and asked. Two further tests take helpers on their own: the clean-up of a
 * service's image path and the test for a package file in a folder that cannot be entered.
 */
#include <functional>

#include <gtest/gtest.h>

#include "audio_world.h"
#include "halcydsdk/driver_check.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/sim/audio.h"
#include "halcydsdk/sim/system.h"

namespace halcyd::test {
namespace {

// rfind with start 0 can match only at the beginning of an entry, so "update" is not found in the
// middle of another call's text. An empty log gives false.
bool called(const std::string &prefix) {
    for (const auto &c : sim::callLog()) {
        if (c.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Declared ahead because the two types need each other: a row's function takes the fixture, and
// the fixture's base is built on the row type.
class DriverCheck;

// The two flags are exact expectations: false means the call must not appear in the log at all.
// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct DecisionRow {
    const char *name;
    std::function<void(DriverCheck &)> arrange;
    std::uint32_t expected;
    bool updates;
    bool installs;
};

// The using lines make these members of the base public, since the rows' lambdas are not members
// of the fixture and could not count on reaching them otherwise.
class DriverCheck : public AudioWorld, public ::testing::WithParamInterface<DecisionRow> {
public:
    using AudioWorld::addVirtualDevice;
    using AudioWorld::config_;
    using AudioWorld::writeInstalledDriver;
    using AudioWorld::writePackage;
};

TEST_P(DriverCheck, DecisionTable) {
    const DecisionRow &row = GetParam();
    row.arrange(*this);
    applyConfig();
    VirtualAudioManager manager;
    EXPECT_EQ(manager.checkDriver(), row.expected);
    EXPECT_EQ(called("update"), row.updates);
    EXPECT_EQ(called("register"), row.installs);
    // Whatever the install did to the defaults, the user's are back.
    EXPECT_EQ(sim::defaultEndpoint(0, 0), u(kSpkReal));
    // Two values of the second argument are tried for both speaker and microphone, so defaults put
    // back for one value only would be noticed.
    EXPECT_EQ(sim::defaultEndpoint(0, 1), u(kSpkReal));
    EXPECT_EQ(sim::defaultEndpoint(1, 0), u(kMicReal));
    EXPECT_EQ(sim::defaultEndpoint(1, 2), u(kMicReal));
    // Endpoint ids are demanded only after an install that succeeded; rows that return 0 without
    // one make no claim about them.
    if (row.expected == 0 && row.installs) {
        EXPECT_TRUE(manager.hasEndpointIds());
    }
}

// With a running device the result is 0 even if the update fails. With an absent or stopped one
// the install runs, and the update's outcome decides the code.
INSTANTIATE_TEST_SUITE_P(
    Rows, DriverCheck,
    ::testing::Values(DecisionRow{"DeviceListFails", [](DriverCheck &t) { t.config_["failDeviceList"] = true; },
                                  kErrGeneral, false, false},
                      DecisionRow{"HostPathUnreadable", [](DriverCheck &t) { t.config_["hostExecutable"] = nullptr; },
                                  kErrGeneral, false, false},
                      DecisionRow{"RunningPackageMissing", [](DriverCheck &t) { t.addVirtualDevice(); }, 0, false,
                                  false},
                      DecisionRow{"RunningBinaryPathUnknown",
                                  [](DriverCheck &t) {
                                      t.addVirtualDevice();
                                      // With the service entry gone, a package that is present
                                      // leads to no update, and the running device still gives 0.
                                      t.config_["services"].erase("halcyd");
                                      t.writePackage();
                                  },
                                  0, false, false},
                      DecisionRow{"RunningSameDriver",
                                  [](DriverCheck &t) {
                                      t.addVirtualDevice();
                                      t.writePackage(0x1111);
                                      t.writeInstalledDriver(0x1111);
                                  },
                                  0, false, false},
                      DecisionRow{"RunningOtherDriverUpdated",
                                  [](DriverCheck &t) {
                                      t.addVirtualDevice();
                                      // Differs from the row before only in the package's number:
                                      // 0x1111 against 0x1111 leaves the driver alone, 0x2222
                                      // against 0x1111 updates it.
                                      t.writePackage(0x2222);
                                      t.writeInstalledDriver(0x1111);
                                  },
                                  0, true, false},
                      DecisionRow{"UpdateNeedsReboot",
                                  [](DriverCheck &t) {
                                      t.addVirtualDevice();
                                      t.writePackage(0x2222);
                                      // The same reboot request gives 0 here but kErrRestartNeeded
                                      // in InstallNeedsRestart, where no device was running
                                      // beforehand.
                                      t.config_["driverUpdate"] = {{"reboot", true}};
                                  },
                                  0, true, false},
                      DecisionRow{"UpdateFails",
                                  [](DriverCheck &t) {
                                      t.addVirtualDevice();
                                      t.writePackage(0x2222);
                                      t.config_["driverUpdate"] = {{"error", 5}};
                                  },
                                  0, true, false},
                      DecisionRow{"AbsentNoPackage", [](DriverCheck &) {}, kErrPackageIncomplete, false, false},
                      DecisionRow{"AbsentInfClassUnreadable", [](DriverCheck &t) { t.writePackage(0x1111, false); },
                                  kErrPackageIncomplete, false, false},
                      DecisionRow{"StoppedInitPending",
                                  [](DriverCheck &t) {
                                      t.addVirtualDevice(false);
                                      // This entry is all that separates the row from
                                      // StoppedReinstalled. Its value is 0 and still blocks the
                                      // install, so being present is what counts.
                                      t.config_["services"]["halcyd"]["parameters"] = {
                                          {"InitPendingFlags", {{"type", "dword"}, {"value", 0}}}};
                                      t.writePackage();
                                  },
                                  kErrInitPending, false, false},
                      DecisionRow{"StoppedReinstalled",
                                  [](DriverCheck &t) {
                                      t.addVirtualDevice(false);
                                      t.writePackage();
                                  },
                                  0, true, true},
                      DecisionRow{"AbsentInstalled", [](DriverCheck &t) { t.writePackage(); }, 0, true, true},
                      DecisionRow{"InstallNeedsRestart",
                                  [](DriverCheck &t) {
                                      t.writePackage();
                                      t.config_["driverUpdate"] = {{"reboot", true}};
                                  },
                                  kErrRestartNeeded, true, true},
                      DecisionRow{"InstallFails",
                                  [](DriverCheck &t) {
                                      t.writePackage();
                                      t.config_["driverUpdate"] = {{"error", 5}};
                                  },
                                  kErrInstallFailed, true, true},
                      DecisionRow{"OtherClassNotSeen",
                                  [](DriverCheck &t) {
                                      auto dev = virtualDevice();
                                      dev["class"] = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
                                      // No package is written, so a device counted as running
                                      // would give 0, as in RunningPackageMissing. The expected
                                      // kErrPackageIncomplete shows that this one is treated as
                                      // absent.
                                      t.config_["devices"].push_back(dev);
                                  },
                                  kErrPackageIncomplete, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AudioWorld, ImagePathTable) {
    applyConfig();
    std::filesystem::create_directories(dir_ / "C" / "Program Files" / "Halcyd");
    // The fifth case names this file by an unquoted path with a space: cut at the first space it
    // would become C:\Program, while the fourth case must lose its " -k net".
    std::ofstream(dir_ / "C" / "Program Files" / "Halcyd" / "halcyd.sys") << "x";
    struct Case {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"\\SystemRoot\\System32\\drivers\\halcyd.sys", u"C:\\Windows\\System32\\drivers\\halcyd.sys"},
        {u"\\??\\C:\\drivers\\halcyd.sys", u"C:\\drivers\\halcyd.sys"},
        {u"\"C:\\Program Files\\x\\halcyd.sys\" -k net", u"C:\\Program Files\\x\\halcyd.sys"},
        {u"C:\\drivers\\halcyd.sys -k net", u"C:\\drivers\\halcyd.sys"},
        {u"C:\\Program Files\\Halcyd\\halcyd.sys", u"C:\\Program Files\\Halcyd\\halcyd.sys"},
        {u" \t C:\\drivers\\halcyd.sys\t  ", u"C:\\drivers\\halcyd.sys"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(normalizeServiceImagePath(c.in), c.out) << toUtf8(c.in);
    }
}

TEST_F(AudioWorld, PackageFileTestNeverThrows) {
    applyConfig();
    std::filesystem::create_directories(dir_ / "locked");
    std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::none);
    std::error_code ec;
    (void)std::filesystem::status(dir_ / "locked" / "x", ec);
    // A plain "not found" does not count as denied: it is what a user whom the mode does not stop
    // gets, as "x" was never created.
    bool denied = ec && ec != std::errc::no_such_file_or_directory; // root ignores the mode
    std::u16string path = u((dir_ / "locked" / "halcyd.inf").string());
    // False is right for either user, since halcyd.inf does not exist; only the logged error
    // depends on access being denied.
    EXPECT_FALSE(packageFileExists(path));
    if (denied) {
        EXPECT_TRUE(anyLineContains("cannot test package file", Error));
    }
    // Access is given back so that the folder can be listed and removed afterwards. The checks
    // above are EXPECTs, so a failed one still gets here.
    std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all);
}

} // namespace
} // namespace halcyd::test
