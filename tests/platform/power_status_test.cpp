/*
 * Writes small imitations of the power_supply class folder to a temporary place and checks the
 * battery flag read from them. The second test covers a missing folder and a fake that answers in
 * place of the host.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/power_status.h"
#include "support/fake_power_status.h"
#include "support/temp_sysroot.h"

namespace {

namespace fs = std::filesystem;

using Attributes = std::map<std::string, std::string>;

// A power_supply class folder with one sub-folder per supply.
fs::path makeSupplies(const std::vector<std::pair<std::string, Attributes>> &supplies) {
    // An empty list still creates the root, so "no supplies at all" is a different case from a
    // missing folder.
    fs::path root = quillon::test::makeTempDir("power_supply");
    for (const auto &[name, attributes] : supplies) {
        fs::create_directories(root / name);
        for (const auto &[attr, value] : attributes) {
            // The value ends with a line break, so the reader has to cope with one after the text.
            std::ofstream(root / name / attr) << value << "\n";
        }
    }
    return root;
}

} // namespace

TEST(PowerStatus, BatteryFlagFollowsTheSupplies) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, Attributes>> supplies;
        int flag;
    };
    // Charging adds 8 to the level: 67 gives 1 + 8 = 9, and 33 gives 0 + 8 = 8. The capacities 33
    // and 32 sit on either side of the limit for low. A battery whose capacity is absent or not a
    // number gives 255, while one with scope "Device" does not count as a battery at all and gives
    // 128.
    const Case cases[] = {
        {"no supplies at all", {}, 128},
        {"mains only", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, 128},
        {"peripheral battery only", {{"hid", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "90"}}}}, 128},
        {"battery without capacity", {{"BAT0", {{"type", "Battery"}, {"status", "Unknown"}}}}, 255},
        {"battery with garbage capacity", {{"BAT0", {{"type", "Battery"}, {"capacity", "lots"}}}}, 255},
        {"high", {{"BAT0", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Discharging"}}}}, 1},
        {"high and charging", {{"BAT0", {{"type", "Battery"}, {"capacity", "67"}, {"status", "Charging"}}}}, 9},
        {"between low and high", {{"BAT0", {{"type", "Battery"}, {"capacity", "50"}}}}, 0},
        {"middle and charging", {{"BAT0", {{"type", "Battery"}, {"capacity", "33"}, {"status", "Charging"}}}}, 8},
        {"low", {{"BAT0", {{"type", "Battery"}, {"capacity", "32"}}}}, 2},
        {"critical", {{"BAT0", {{"type", "Battery"}, {"capacity", "4"}}}}, 4},
        {"fullest of two batteries counts",
         {{"BAT0", {{"type", "Battery"}, {"capacity", "3"}}}, {"BAT1", {{"type", "Battery"}, {"capacity", "95"}}}},
         1},
    };
    for (const Case &c : cases) {
        const platform::PowerStatus status = platform::readPowerSupplyFolder(makeSupplies(c.supplies));
        EXPECT_EQ(status.batteryFlag, c.flag) << c.what;
    }
}

TEST(PowerStatus, MissingFolderMeansNoBatteryAndTheFakeReplacesTheHost) {
    EXPECT_EQ(platform::readPowerSupplyFolder("/nonexistent/power_supply").batteryFlag, 128);

    quillon::test::FakePowerStatus fake;
    fake.status.batteryFlag = 9;
    platform::PowerStatus out;
    ASSERT_TRUE(platform::getSystemPowerStatus(out));
    EXPECT_EQ(out.batteryFlag, 9);
    fake.fail = true;
    // Set to something other than the fake's 9, so a failing call that still wrote its result
    // would be noticed.
    out.batteryFlag = 0;
    EXPECT_FALSE(platform::getSystemPowerStatus(out));
    EXPECT_EQ(out.batteryFlag, 0);
}
