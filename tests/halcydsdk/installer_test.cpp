/*
 * Exercises driver package installation, checking and removal against a simulated machine. A test
 * edits the JSON description in config_, hands it over with applyConfig(), calls the SDK, and then
 * judges the outcome by the return code, the simulator's devices, services and driver store, its
 * call log and the captured log lines. The call log matters as much as the code, because several
 * tests prove that a refused or aborted operation stopped before a certain system call. Time
 * limits are measured on the simulator's tick count.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "audio_world.h"
#include "halcydsdk/installer.h"
#include "halcydsdk/sim/system.h"

namespace halcyd::test {
namespace {

// rfind with start position 0 can match at the beginning alone, so this is a prefix test:
// "DeleteService" finds the entry "DeleteService halcyd", but a name in the middle of an entry
// does not count.
bool installerCalled(const std::string &prefix) {
    auto calls = sim::callLog();
    return std::any_of(calls.begin(), calls.end(), [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
}

// The level must be equal and the text may sit anywhere in the line. A line counts once however
// often it holds the text, so a result of 1 also rules out a message logged twice.
std::size_t countLines(std::int32_t level, const std::string &part) {
    auto lines = capturedLines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine &l) {
        return l.level == level && l.text.find(part) != std::string::npos;
    }));
}

// Builds the description and creates no files. Tests that need the inf or the driver on disk call
// writePackage() first, with the same packageDir().
DriverPackageInfo packageAt(const std::filesystem::path &dir) {
    DriverPackageInfo info;
    info.infPath = sim::utf8ToUtf16((dir / "halcyd.inf").string());
    info.hardwareId = u"KVVirtualDevice\\halcyd";
    info.serviceName = u"halcyd";
    info.driverFileName = u"halcyd.sys";
    info.className = u"MEDIA";
    info.classGuid = kMediaClassGuid;
    return info;
}

TEST_F(AudioWorld, UninstallWithoutClassRemovesEveryCopyWithClassOnlyTheFirst) {
    const char *otherClass = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
    // The whole machine is rebuilt for each half, because the first uninstall empties most of it.
    // Three devices carry the wanted hardware ID, one of them in another class; the fourth has a
    // longer ID and must survive both halves.
    auto build = [&] {
        config_["devices"] = nlohmann::json::array();
        auto a = virtualDevice();
        a["instanceId"] = "ROOT\\MEDIA\\0000";
        auto b = virtualDevice();
        b["instanceId"] = "ROOT\\MEDIA\\0001";
        b["hardwareIds"] = "kvvirtualdevice\\HALCYD"; // other case, single string
        auto c = virtualDevice();
        c["instanceId"] = "ROOT\\OTHER\\0000";
        c["class"] = otherClass;
        auto d = virtualDevice();
        d["instanceId"] = "ROOT\\MEDIA\\0002";
        d["hardwareIds"] = {"KVVirtualDevice\\halcyd2"}; // extra suffix: another device
        config_["devices"] = {a, b, c, d};
        config_["services"]["halcyd"] = {{"binaryPath", "\\SystemRoot\\x.sys"}, {"state", "running"}};
        applyConfig();
    };
    build();
    // A null class means no class filter, so three of the four devices go. The store entry and the
    // service go with them, although the device with the similar ID is still there.
    EXPECT_EQ(uninstallDevice(nullptr, u"KVVirtualDevice\\halcyd"), 0u);
    auto left = sim::devices();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].instanceId, "ROOT\\MEDIA\\0002");
    EXPECT_TRUE(sim::driverStore().empty());
    EXPECT_FALSE(sim::serviceExists("halcyd"));

    build();
    // With a class given, one device goes: 4 - 1 = 3. The copy at 0001 moves to the front and
    // stays, even though its ID matches too, as the first half showed.
    EXPECT_EQ(uninstallDevice(&kMediaClassGuid, u"KVVirtualDevice\\halcyd"), 0u);
    EXPECT_EQ(sim::devices().size(), 3u);
    EXPECT_EQ(sim::devices()[0].instanceId, "ROOT\\MEDIA\\0001");
}

TEST_F(AudioWorld, UninstallWithNothingPresentTouchesNothing) {
    // A service and a store entry exist without a device. Finding no device counts as success, and
    // the uninstall must then leave both of them alone.
    config_["services"]["halcyd"] = {{"binaryPath", "x"}, {"state", "running"}};
    applyConfig();
    EXPECT_EQ(uninstallDevice(nullptr, u"KVVirtualDevice\\halcyd"), 0u);
    EXPECT_FALSE(installerCalled("SetupUninstallOEMInfW"));
    EXPECT_FALSE(installerCalled("DeleteService"));
    EXPECT_EQ(sim::driverStore().size(), 1u);
    EXPECT_TRUE(sim::serviceExists("halcyd"));
    EXPECT_EQ(countLines(Info, "no device"), 1u);
}

TEST_F(AudioWorld, StopAndDeleteServiceCases) {
    applyConfig();
    // No such service exists yet, and deleting a missing one answers 0.
    EXPECT_EQ(stopAndDeleteService(u"halcyd"), 0u);

    config_["services"]["halcyd"] = {{"binaryPath", "x"}, {"state", "stopped"}};
    applyConfig();
    clearCaptured();
    EXPECT_EQ(stopAndDeleteService(u"halcyd"), 0u);
    EXPECT_EQ(countLines(Warning, "not running"), 1u);
    EXPECT_FALSE(sim::serviceExists("halcyd"));

    // This service ignores the stop request. The function waits between 1500 and 1800 ms, still
    // issues the delete, and reports that a restart is needed.
    config_["services"]["halcyd"] = {{"binaryPath", "x"}, {"state", "running"}, {"onStop", "ignores"}};
    applyConfig();
    auto before = sim::GetTickCount64();
    EXPECT_EQ(stopAndDeleteService(u"halcyd"), kInstallRestartNeeded);
    EXPECT_GE(sim::GetTickCount64() - before, 1500u);
    EXPECT_LE(sim::GetTickCount64() - before, 1800u);
    EXPECT_TRUE(installerCalled("DeleteService halcyd"));
    EXPECT_EQ(stopAndDeleteService(u""), kInstallFailed);
}

TEST_F(AudioWorld, WaitForServiceThatNeverStarts) {
    // The service stays in its pending state, so the wait has to end by its own limit of about a
    // second. Four or five debug lines in 1000 to 1200 ms put them roughly 200 to 300 ms apart.
    config_["services"]["halcyd"] = {{"binaryPath", "x"}, {"state", "startPending"}};
    applyConfig();
    auto before = sim::GetTickCount64();
    waitForServiceRunning(u"halcyd");
    auto elapsed = sim::GetTickCount64() - before;
    EXPECT_GE(elapsed, 1000u);
    EXPECT_LE(elapsed, 1200u);
    auto debugLines = countLines(Debug, "start_pending");
    EXPECT_GE(debugLines, 4u);
    EXPECT_LE(debugLines, 5u);
}

TEST_F(AudioWorld, RemovalNeedingRebootStopsTheInstallBeforeAnyDevice) {
    addVirtualDevice();
    writePackage();
    // Installing over an existing device removes that one first. When the removal asks for a
    // reboot, no new device may be registered, so the list ends empty: the old device is gone and
    // none has taken its place.
    config_["removeNeedsReboot"] = true;
    applyConfig();
    EXPECT_EQ(installDriverPackage(packageAt(packageDir())), kInstallRestartNeeded);
    EXPECT_FALSE(installerCalled("register"));
    EXPECT_TRUE(sim::devices().empty());
}

TEST_F(AudioWorld, DriverInstallNeedingRebootRemovesTheNewDevice) {
    writePackage();
    // The device is registered before its driver is installed. A reboot request from the driver
    // step must undo that, which is why the log shows a registration while no device remains.
    config_["driverUpdate"] = {{"reboot", true}};
    applyConfig();
    EXPECT_EQ(createRootDevice(packageAt(packageDir())), kInstallRestartNeeded);
    EXPECT_TRUE(installerCalled("register"));
    EXPECT_TRUE(sim::devices().empty());
}

TEST_F(AudioWorld, CreateRootDeviceHardwareIdLimit) {
    writePackage();
    applyConfig();
    auto info = packageAt(packageDir());
    // The limit is 255 characters. The refused length of 256 is tried first, because after the
    // accepted one the log would hold a registration and could no longer show that the refusal
    // came earlier.
    info.hardwareId = std::u16string(256, u'a');
    EXPECT_EQ(createRootDevice(info), kInstallFailed);
    EXPECT_FALSE(installerCalled("register"));
    info.hardwareId = std::u16string(255, u'a');
    EXPECT_EQ(createRootDevice(info), 0u);
    EXPECT_EQ(sim::devices().size(), 1u);
}

TEST_F(AudioWorld, CheckPackageStateRefusesEmptyFieldsAndNamesMissingFiles) {
    writePackage(0x1111, true, false);
    applyConfig();
    // All flags start as true, so the false values expected below must have been written by
    // checkPackageState().
    PackageState state{true, true, true};
    for (int field = 0; field < 4; ++field) {
        auto info = packageAt(packageDir());
        // Pointers into this round's info let the loop blank one required field at a time while
        // the other three stay valid.
        std::u16string *fields[] = {&info.infPath, &info.hardwareId, &info.serviceName, &info.driverFileName};
        fields[field]->clear();
        EXPECT_EQ(checkPackageState(info, &state), kInstallFailed);
        EXPECT_EQ(installDriverPackage(info), kInstallFailed);
    }
    // Four rounds of two calls each left no entry, so empty fields are refused before the system
    // is touched.
    EXPECT_TRUE(sim::callLog().empty());

    clearCaptured();
    // The inf is on disk and the driver file is not: the present file is logged as information,
    // the absent one as an error, followed by a summary error.
    EXPECT_EQ(checkPackageState(packageAt(packageDir()), &state), kPackageIncomplete);
    EXPECT_FALSE(state.serviceInstalled);
    EXPECT_FALSE(state.devicePresent);
    EXPECT_EQ(countLines(Info, "halcyd.inf"), 1u);
    EXPECT_EQ(countLines(Error, "halcyd.sys"), 1u);
    EXPECT_EQ(countLines(Error, "incomplete"), 1u);

    // Now both files are absent, hence two errors with "missing".
    std::filesystem::remove(packageDir() / "halcyd.inf");
    clearCaptured();
    EXPECT_EQ(checkPackageState(packageAt(packageDir()), &state), kPackageIncomplete);
    EXPECT_EQ(countLines(Error, "missing"), 2u);
}

TEST_F(AudioWorld, Win32ErrorText) {
    // The line break that ends the system's message must be cut off. A code without a message is
    // shown in hexadecimal instead.
    config_["messages"] = {{"5", "Access is denied.\r\n"}};
    applyConfig();
    EXPECT_EQ(win32ErrorText(5), u"Access is denied.");
    EXPECT_EQ(win32ErrorText(0x1234ABCD), u"Unknown error code: 1234ABCD");
}

TEST_F(AudioWorld, AdministratorMembership) {
    applyConfig();
    EXPECT_TRUE(isUserAdmin());
    config_["admin"] = false;
    applyConfig();
    EXPECT_FALSE(isUserAdmin());
}

} // namespace
} // namespace halcyd::test

namespace halcyd::test {
namespace {

TEST_F(AudioWorld, DeviceDiagnosticsReportTheInstalledDriver) {
    addVirtualDevice();
    // The log does not repeat these values as they stand: 2024-03-01 is printed as 3/1/2024, month
    // first and without leading zeros, and oem3.inf gains the folder of installed inf files.
    config_["devices"][0]["driver"] = {{"description", "Halcyd Virtual Audio Device"},
                                       {"manufacturer", "Halcyd"},
                                       {"provider", "Halcyd Provider"},
                                       {"inf", "oem3.inf"},
                                       {"section", "Halcyd.NT"},
                                       {"date", "2024-03-01"},
                                       {"version", "1.2.3.4"},
                                       {"files", {"C:\\Windows\\System32\\drivers\\halcyd.sys"}}};
    writePackage();
    applyConfig();
    PackageState state;
    ASSERT_EQ(checkPackageState(packageAt(packageDir()), &state), 0u);
    EXPECT_TRUE(state.devicePresent);
    EXPECT_TRUE(state.serviceInstalled);
    EXPECT_TRUE(anyLineContains("device running", Info));
    EXPECT_TRUE(anyLineContains("provider Halcyd Provider date 3/1/2024 version 1.2.3.4", Info));
    EXPECT_TRUE(anyLineContains("driver C:\\Windows\\INF\\oem3.inf section Halcyd.NT: 1 files", Info));
    EXPECT_TRUE(anyLineContains("driver file C:\\Windows\\System32\\drivers\\halcyd.sys", Info));
    EXPECT_TRUE(anyLineContains("path \\SystemRoot\\System32\\drivers\\halcyd.sys", Info));

    // A device without an installed driver only reports that.
    config_["devices"][0].erase("driver");
    applyConfig();
    // Drops the lines of the first check. The missing driver changes the report but not the
    // result, which stays 0.
    clearCaptured();
    ASSERT_EQ(checkPackageState(packageAt(packageDir()), &state), 0u);
    EXPECT_TRUE(anyLineContains("no installed driver to report", Info));
}

} // namespace
} // namespace halcyd::test
