/*
 * Checks the settings that LocalConfig and the Common helpers keep in ini files. The fixture
 * resets LocalConfig around each test and supplies the user id from a member, so a test can switch
 * users by assigning a string. Several tests also open the user or account file directly with
 * QSettings, to plant values or to read what a migration left behind. Where such an object sits in
 * its own block, leaving the block writes its values out before LocalConfig is asked again.
 */
#include <fstream>
#include <thread>

#include <QDir>
#include <QSettings>
#include <gtest/gtest.h>

#include "biz_common/utils/machine_utils.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/control/model/safe_lock/pin_manager.h"
#include "support/log_capture.h"

namespace {

using Common::LocalConfig;
using quillon::test::LogCapture;

class LocalRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        LocalConfig::resetForTesting();
        // The lambda returns the member as it is at the time of the call, so a test can change
        // userId after SetUp.
        LocalConfig::setUserIdSource([this] { return userId; });
        config = LocalConfig::instance();
    }
    void TearDown() override {
        // The source captures this, so it is cleared before the fixture is destroyed.
        LocalConfig::setUserIdSource(nullptr);
        LocalConfig::resetForTesting();
    }
    QString dir() const { return Common::getAppConfigDir(); }
    QString userFile(const QString &id) const { return dir() + "/setting_" + id + ".ini"; }

    std::string userId = "u1";
    LocalConfig *config = nullptr;
};

TEST_F(LocalRecordsTest, LastConnectedDevicesKeepTheNewestTwo) {
    auto add = [this](const char *id) {
        config->addLastConnectedDevice(id);
        // Distinct milliseconds keep the order of additions.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
    // With room for two, adding A, B and C drops A as the oldest. Adding A again then drops B,
    // because C is newer.
    add("A");
    add("B");
    add("C");
    QStringList list = config->getLastConnectedDeviceList();
    // Sorted because the test is about which devices remain, not about the order in which they are
    // returned.
    list.sort();
    EXPECT_EQ(list, (QStringList{"B", "C"}));
    add("A");
    list = config->getLastConnectedDeviceList();
    list.sort();
    EXPECT_EQ(list, (QStringList{"A", "C"}));

    // A value that is no time is neither trimmed nor counted.
    {
        QSettings user(userFile("u1"), QSettings::IniFormat);
        // This entry takes up neither of the two places: adding D drops C, leaves A and D as the
        // timed entries, and keeps "odd" beside them.
        user.setValue("deviceslatest/odd", "not-a-time");
    }
    add("D");
    list = config->getLastConnectedDeviceList();
    list.sort();
    EXPECT_EQ(list, (QStringList{"A", "D", "odd"}));
}

TEST_F(LocalRecordsTest, WindowGeometryRoundTripAndPartialGroups) {
    int x = 5, y = 6;
    QRect screen(0, 0, 10, 10);
    EXPECT_FALSE(config->getPos("missing", x, y, screen));
    config->setPos("main", 100, 200, QRect(0, 0, 1920, 1080));
    int rx = 0, ry = 0;
    QRect rs;
    EXPECT_TRUE(config->getPos("main", rx, ry, rs));
    EXPECT_EQ(rx, 100);
    EXPECT_EQ(ry, 200);
    EXPECT_EQ(rs, QRect(0, 0, 1920, 1080));

    {
        QSettings user(userFile("u1"), QSettings::IniFormat);
        // One stored field is enough for getPos to return true. It replaces x with 42 and leaves
        // the caller's y and screen as they were.
        user.setValue("onlyx/x", 42);
        for (const char *k : {"x", "y", "w", "h", "sl", "st", "sr", "sb"}) {
            user.setValue(QString("unset/") + k, -1);
        }
    }
    x = 1;
    y = 2;
    screen = QRect(3, 4, 5, 6);
    EXPECT_TRUE(config->getPos("onlyx", x, y, screen));
    EXPECT_EQ(x, 42);
    EXPECT_EQ(y, 2);
    EXPECT_EQ(screen, QRect(3, 4, 5, 6));

    QSize size, content;
    // Every field in this group is -1, which counts as not stored, so the call returns false.
    // Setting only w to 800 is enough to turn it true.
    EXPECT_FALSE(config->getPosAndSize("unset", x, y, size, content, screen));
    {
        QSettings user(userFile("u1"), QSettings::IniFormat);
        user.setValue("unset/w", 800);
    }
    EXPECT_TRUE(config->getPosAndSize("unset", x, y, size, content, screen));
    EXPECT_EQ(size.width(), 800);

    LogCapture log;
    config->setPosAndSize("win", 1, 2, QSize(300, 200), QSize(280, 180), QRect(0, 0, 100, 100));
    EXPECT_TRUE(
        log.has("info", "setPosAndSize set pos x:1 y:2 width:300 height:200 contentWidth:280 contentHeight:180"));
    EXPECT_TRUE(config->getPosAndSize("win", x, y, size, content, screen));
    EXPECT_EQ(content, QSize(280, 180));
}

TEST_F(LocalRecordsTest, RemoteBootTimeoutsSkipWhatIsNoNumber) {
    config->setLocalSetting("boot", "remote_boot_timeout", ",30,,abc,60", true);
    // The list starts with 99 to show that the call replaces its contents and does not add to
    // them. Empty items and "abc" are skipped, which leaves 30 and 60.
    QList<int> list{99};
    config->getRemoteBootTimeout("boot", list);
    EXPECT_EQ(list, (QList<int>{30, 60}));
    config->setRemoteBootTimeout("boot", {5, 10});
    config->getRemoteBootTimeout("boot", list);
    EXPECT_EQ(list, (QList<int>{5, 10}));
}

TEST(LocalRecordsQuality, BitrateNormalisationAndLevelUpgrade) {
    // Each pair is an input and its expected result. Values are rounded down, in coarser steps as
    // they grow: 99 gives 95, 199 gives 190, 399 gives 350 and 499 gives 400. 1000 is held at 500.
    const std::pair<int, int> table[] = {{20, 20},   {23, 20},   {99, 95},   {101, 100}, {199, 190}, {250, 250},
                                         {399, 350}, {400, 400}, {450, 400}, {499, 400}, {500, 500}, {1000, 500}};
    for (const auto &[in, out] : table) {
        EXPECT_EQ(Common::normalizeCustomBitrate(in), out) << in;
    }
    // Quality 1 with bitrate 30 becomes quality 5 with bitrate 1, and the true result reports the
    // change. Quality 4 is left alone and gives false.
    int quality = 1, bitrate = 30;
    EXPECT_TRUE(Common::upgradeQualityLevel(quality, bitrate));
    EXPECT_EQ(quality, 5);
    EXPECT_EQ(bitrate, 1);
    quality = 4;
    EXPECT_FALSE(Common::upgradeQualityLevel(quality, bitrate));
    EXPECT_EQ(quality, 4);
}

// Starts from an account file that mixes groups due to move to the user file with groups that must
// stay, so one migration shows both.
class HistoryMigrationTest : public LocalRecordsTest {
protected:
    void writeAccount() {
        QSettings account(dir() + "/setting.ini", QSettings::IniFormat);
        account.setValue("settingCenter/AutoUpdate", 1);
        account.setValue("global/theme", "dark");
        account.setValue("dev9/quality", 3);
        account.setValue("dev9/sub/key", "deep");
        // A key stored under the user's own id changes its group on the way: in the user file it
        // is expected under protectedGroup().
        account.setValue("u1/" + flagKey(), "flag-token");
        account.setValue("remoteassist/guide", true);
        account.setValue("remoteassist/guide-step", 2);
    }
    // The name is asked from get_steady_key and not written as a literal, so the test follows
    // whatever that helper returns.
    static QString flagKey() { return QString::fromStdString(get_steady_key("C36A0F51-D8E2-4719-B2C6-02A5E9C87F1D")); }
    static QString protectedGroup() {
        return QString::fromStdString(get_steady_key("E8290D3B-4CF1-46A7-9B2E-D51F63A0C748"));
    }
};

TEST_F(HistoryMigrationTest, MovesUserGroupsOnceAndRenamesTheGuide) {
    writeAccount();
    Common::initHistoryConfigData("u1");

    QSettings user(userFile("u1"), QSettings::IniFormat);
    EXPECT_EQ(user.value("dev9/quality").toInt(), 3);
    EXPECT_EQ(user.value("dev9/sub/key").toString(), "deep");
    EXPECT_EQ(user.value(protectedGroup() + "/" + flagKey()).toString(), "flag-token");
    QSettings account(dir() + "/setting.ini", QSettings::IniFormat);
    // Found in the user file and gone from here, the value was moved and not just copied.
    EXPECT_FALSE(account.contains("dev9/quality"));
    EXPECT_FALSE(account.contains("remoteassist/guide"));
    EXPECT_TRUE(account.value("global/remoteassist_guide").toBool());
    EXPECT_EQ(account.value("global/remoteassist_guide_step").toInt(), 2);
    EXPECT_EQ(account.value("global/theme").toString(), "dark");
    EXPECT_TRUE(account.contains("settingCenter/AutoUpdate"));
    EXPECT_TRUE(Common::getCommonSettingBool("ConvertHistoryIniFile", false));

    // The marker stops a second run.
    account.setValue("dev7/quality", 1);
    // The account object stays open, so sync writes dev7 to disk before the migration is called
    // again.
    account.sync();
    LogCapture log;
    Common::initHistoryConfigData("u1");
    EXPECT_TRUE(log.has("info", "convert history file"));
    QSettings again(dir() + "/setting.ini", QSettings::IniFormat);
    // A real second run would have moved dev7, so its presence in the account file shows that the
    // marker was respected.
    EXPECT_TRUE(again.contains("dev7/quality"));
}

TEST_F(HistoryMigrationTest, WithoutUserIdOnlyTheGuideIsRenamed) {
    writeAccount();
    // Without a user id there is no user file to receive the groups, so they stay and the marker
    // stays unset. That keeps the full migration open for the later call with "u1".
    Common::initHistoryConfigData("");
    QSettings account(dir() + "/setting.ini", QSettings::IniFormat);
    EXPECT_TRUE(account.contains("dev9/quality"));
    EXPECT_FALSE(account.contains("remoteassist/guide"));
    EXPECT_FALSE(Common::getCommonSettingBool("ConvertHistoryIniFile", false));
    Common::initHistoryConfigData("u1");
    EXPECT_TRUE(Common::getCommonSettingBool("ConvertHistoryIniFile", false));
}

TEST_F(HistoryMigrationTest, UnwritableUserFileLosesNothing) {
    writeAccount();
    // A directory with the file's name makes the user file impossible to write, whatever rights
    // the test runs with.
    ASSERT_TRUE(QDir().mkpath(userFile("u1")));
    Common::initHistoryConfigData("u1");
    QSettings account(dir() + "/setting.ini", QSettings::IniFormat);
    // Groups may leave the account file only once the user file holds them, so a failed write must
    // keep the values here and the marker unset, which allows another attempt.
    EXPECT_EQ(account.value("dev9/quality").toInt(), 3);
    EXPECT_EQ(account.value("dev9/sub/key").toString(), "deep");
    EXPECT_FALSE(Common::getCommonSettingBool("ConvertHistoryIniFile", false));
}

TEST_F(HistoryMigrationTest, GuideFalseRemovesTheOldKeysOnly) {
    QSettings account(dir() + "/setting.ini", QSettings::IniFormat);
    account.setValue("remoteassist/guide", false);
    account.setValue("remoteassist/guide-step", 4);
    // With the guide at false there is nothing to carry over: the old keys go, including the step
    // of 4, and no guide key appears under global.
    Common::convertRemoteAssistGuide(account);
    EXPECT_FALSE(account.contains("remoteassist/guide-step"));
    EXPECT_FALSE(account.contains("global/remoteassist_guide"));
    // The first call already removed guide-step, so this one has only the guide to rename and must
    // not invent a step.
    account.setValue("remoteassist/guide", true);
    Common::convertRemoteAssistGuide(account);
    EXPECT_TRUE(account.contains("global/remoteassist_guide"));
    EXPECT_FALSE(account.contains("global/remoteassist_guide_step"));
}

} // namespace

namespace {

// The PIN lock gives the auto-lock switch its first value each time it selects a user.
TEST_F(LocalRecordsTest, PinLockSettlesTheAutoLockSwitch) {
    const QString group = QString::fromStdString(get_steady_key("E8290D3B-4CF1-46A7-9B2E-D51F63A0C748"));
    const QString autoLock = QString::fromStdString(get_steady_key("a71d05e9-2c6b-4e38-b9f4-60d2e8a3c15b"));
    const QString oldKey = QString::fromStdString(get_steady_key("D05F8C2A-9B37-4E61-A2D8-F4C6B10E39A7"));
    PinManager pins;
    // Set before the login so that LocalConfig and PinManager deal with the same user, whose file
    // is the setting_u3.ini edited below.
    userId = "u3";
    pins.on_login_result("u3", true); // no PIN yet: on
    EXPECT_TRUE(config->getAutoLockOnRemoteAssist());
    pins.set_pin(u"1234");
    {
        // Settings of the previous version: the old key says off, no current value.
        QSettings user(userFile("u3"), QSettings::IniFormat);
        // With the current key removed and the old one holding the token for false, the second
        // login has only the old choice to go by, and the switch must come out off.
        user.remove(group + "/" + autoLock);
        user.setValue(group + "/" + oldKey, config->boolToken(false));
    }
    pins.on_login_result("u3", true); // a PIN exists: the old choice holds
    EXPECT_FALSE(config->getAutoLockOnRemoteAssist());
}

} // namespace
