// The second screen control's sorting of the account's mobile devices.
#include <QSettings>
#include <gtest/gtest.h>

#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/control/second_screen/second_screen_control.h"
#include "modules/coreapp/mainframe/model/mainmodel_records.h"
#include "modules/pubmodule/versiontool/featureflagconfig.h"
#include "support/log_capture.h"

using namespace second_screen;
using quillon::test::LogCapture;

namespace {

// The defaults pass the version gate that SetUp installs: platform 2 at 2.0.0 is above the minimum
// of 1.8.0. The alias is made from the id, so "m-free" gives "name-m-free" and a test can predict
// the name.
DeviceViewInfo device(const std::string &id, const std::string &status, int platform = 2,
                      const std::string &version = "2.0.0") {
    DeviceViewInfo d;
    d.deviceId = id;
    d.alias = towstring("name-" + id);
    d.status = status;
    d.platform = platform;
    d.versionName = version;
    return d;
}

// A platform 1 device with one participant. The participant's deviceId must repeat the id of an
// entry in mobileDevices, since that match ties a phone to the desktop using it, and the mode
// decides which list the phone goes to.
DeviceViewInfo desktopWith(const std::string &id, const std::string &participant, const std::string &mode,
                           const std::string &status = "CONNECTED") {
    DeviceViewInfo d = device(id, status, 1);
    ParticipantViewInfo p;
    p.deviceId = participant;
    p.alias = towstring("name-" + participant);
    p.controlMode = mode;
    d.participants.push_back(p);
    return d;
}

class SecondScreenDevices : public ::testing::Test {
protected:
    // The source captures this and reads userId at each call, so a test can change the user after
    // SetUp and before it hands over a list.
    void SetUp() override {
        Common::LocalConfig::resetForTesting();
        Common::LocalConfig::setUserIdSource([this] { return userId; });
        // Android (2) supports the second screen from 1.8.0.
        ASSERT_TRUE(PublicModule::FeatureFlagConfig::getInstance(1)->parseConfigJson(
            R"([{"platform":2,"abilitys":[{"feature":"second_screen","original_version":"1.8.0","final_version":""}]}])"));
    }
    // The source points into this fixture, so it has to be taken out before the fixture is
    // destroyed.
    void TearDown() override {
        Common::LocalConfig::setUserIdSource(nullptr);
        Common::LocalConfig::resetForTesting();
    }

    std::string userId = "user-1";
    // Members are constructed before SetUp runs, so the user and the feature rule set there must
    // be looked up by the control later, when a list arrives.
    second_screen::SecondScreenControl control{nullptr};
};

TEST_F(SecondScreenDevices, ClassifiesMobileDevicesAndFindsThisComputersSecondScreen) {
    {
        // The block destroys the QSettings object, which writes out pending changes, before the
        // control looks for the stored times.
        std::unique_ptr<QSettings> s(Common::LocalConfig::instance()->getLoginUserSettings());
        ASSERT_TRUE(s);
        // The key is the group name followed by the device id. The value does not fit 32 bits, so
        // a narrowed read would fail the check below.
        s->setValue("second_screen_connect_time/m-free", qint64(1700000000123));
        s->setValue("second_screen_connect_time/m-free2", "not a number");
    }
    AllDevice all;
    all.currentDeviceId = "pc-self";
    // The first three fail a condition of their own: m-off is not connected, m-old is one step
    // below 1.8.0, and m-ios is on platform 3, for which no rule was loaded. The others are
    // usable, and the desktops below decide where they go.
    all.mobileDevices = {device("m-off", "OFFLINE"),      device("m-old", "CONNECTED", 2, "1.7.9"),
                         device("m-ios", "CONNECTED", 3), device("m-ctl", "CONNECTED"),
                         device("m-ss", "CONNECTED"),     device("m-both", "CONNECTED"),
                         device("m-free", "CONNECTED"),   device("m-free2", "CONNECTED"),
                         device("m-mine", "CONNECTED")};
    DeviceViewInfo idle = device("pc-idle", "CONNECTED", 1); // no participants: feeds nothing
    // m-both is used in both modes by two desktops and must count as controlling. pc-off is
    // offline, so its hold on m-free is ignored. pc-self is this computer, so its second screen
    // stays available instead of counting as used elsewhere.
    all.desktopDevices = {desktopWith("pc-a", "m-ctl", "normal"),
                          desktopWith("pc-b", "m-ss", "second_screen"),
                          desktopWith("pc-c", "m-both", "normal"),
                          desktopWith("pc-d", "m-both", "second_screen"),
                          desktopWith("pc-off", "m-free", "normal", "OFFLINE"),
                          idle,
                          desktopWith("pc-self", "m-mine", "second_screen")};
    // A connected TV must turn up in none of the five lists.
    all.tvDevices = {device("tv", "CONNECTED")};
    control.onDeviceArrived(all);

    ASSERT_TRUE(control.isDeviceListReady());
    const SecondScreenDeviceList list = control.getDeviceList();
    // Reduces a list to its ids in order, so the comparisons below check the order as well as the
    // members.
    auto ids = [](const std::vector<SecondScreenCandidate> &v) {
        std::vector<std::string> out;
        for (const auto &c : v) {
            out.push_back(c.device.device_id);
        }
        return out;
    };
    EXPECT_EQ(ids(list.offline), std::vector<std::string>{"m-off"});
    EXPECT_EQ(ids(list.unsupported), (std::vector<std::string>{"m-old", "m-ios"}));
    EXPECT_EQ(ids(list.controlling), (std::vector<std::string>{"m-ctl", "m-both"}));
    EXPECT_EQ(ids(list.second_screen_elsewhere), std::vector<std::string>{"m-ss"});
    EXPECT_EQ(ids(list.available), (std::vector<std::string>{"m-free", "m-free2", "m-mine"}));
    // The category number goes with the list: 1 available, 2 unsupported, 3 offline, 4
    // controlling, 5 second screen elsewhere.
    EXPECT_EQ(list.available[0].category, 1);
    EXPECT_EQ(list.available[0].last_connect_time, 1700000000123);
    // The stored text is not a number, so the time falls back to 0 and the device is still listed.
    EXPECT_EQ(list.available[1].last_connect_time, 0);
    EXPECT_EQ(list.available[0].device.alias, u"name-m-free");
    EXPECT_EQ(list.available[0].device.is_other, 1);
    EXPECT_EQ(list.offline[0].category, 3);
    EXPECT_EQ(list.offline[0].last_connect_time, 0);
    EXPECT_EQ(list.unsupported[0].category, 2);
    EXPECT_EQ(list.controlling[1].category, 4);
    EXPECT_EQ(list.second_screen_elsewhere[0].category, 5);
    // Found through pc-self, whose id equals currentDeviceId and whose participant m-mine is in
    // second_screen mode.
    EXPECT_EQ(list.connected_device_id, "m-mine");
    EXPECT_EQ(list.connected_device_name, u"name-m-mine");

    // A later list without it clears the connected device; an empty one leaves five empty lists.
    control.onDeviceArrived(AllDevice{});
    const SecondScreenDeviceList empty = control.getDeviceList();
    EXPECT_TRUE(empty.available.empty() && empty.offline.empty() && empty.unsupported.empty() &&
                empty.controlling.empty() && empty.second_screen_elsewhere.empty());
    EXPECT_TRUE(empty.connected_device_id.empty());
    // Ready means that a list has arrived, even one without devices.
    EXPECT_TRUE(control.isDeviceListReady());
}

TEST_F(SecondScreenDevices, WithoutAUserTheLastConnectTimeIsZero) {
    // Cleared before the list arrives, because the connect time is looked up under the current
    // user.
    userId.clear();
    LogCapture log;
    AllDevice all;
    all.mobileDevices = {device("m-free", "CONNECTED")};
    control.onDeviceArrived(all);
    // Stops the test here if the list is empty, since the next check indexes its first element.
    ASSERT_EQ(control.getDeviceList().available.size(), 1u);
    EXPECT_EQ(control.getDeviceList().available[0].last_connect_time, 0);
    EXPECT_TRUE(
        log.has("info", "userId is empty, not set local setting, groupName: second_screen_connect_time key:m-free"));
}

} // namespace
