/*
 * Exercises the records of an upgrade that runs in two steps: the first makes a version's setup
 * ready, the second changes over to it. The manager keeps one record per version and writes its
 * status, failure counts and times to "upgrade.ini", from which the next process carries on. Tests
 * reach this by reset, init and getInstance in that order, with 4.25.0.8100 as the running
 * version. The last fixture adds an installation tree to check which old version folders and setup
 * files are deleted and which must stay.
 */
#include <filesystem>
#include <fstream>
#include <limits>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <gtest/gtest.h>

#include "modules/coreapp/common/localconfig.h"
#include "orvo_guest/common/upgradedatahelper.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

namespace {

namespace fs = std::filesystem;
using quillon::test::LogCapture;
using Upgrade::UpgradeDataManager;

class UpgradeDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings and manager are both process-wide, so they are cleared before init() sets up
        // the upgrade folder. TearDown() clears them again in the reverse order.
        Common::LocalConfig::resetForTesting();
        UpgradeDataManager::resetForTesting();
        UpgradeDataManager::init("4.25.0.8100");
    }
    void TearDown() override {
        UpgradeDataManager::resetForTesting();
        Common::LocalConfig::resetForTesting();
    }
    // The manager of the next process: reads "upgrade.ini" afresh.
    UpgradeDataManager *reload() {
        UpgradeDataManager::resetForTesting();
        UpgradeDataManager::init("4.25.0.8100");
        return UpgradeDataManager::getInstance();
    }
    QString iniPath() const { return UpgradeDataManager::getUpgradeDir() + "/upgrade.ini"; }
};

TEST_F(UpgradeDataTest, InitRecordsTheUpgradeFolderAndCachePath) {
    EXPECT_EQ(UpgradeDataManager::getUpgradeDir(), Common::getAppConfigDir() + "/upgrade");
    EXPECT_TRUE(QDir(UpgradeDataManager::getUpgradeDir()).exists());
}

TEST_F(UpgradeDataTest, FirstStepRetriesAreLimitedAndSurviveAReload) {
    auto *m = UpgradeDataManager::getInstance();
    // A version without a record may start the first step, since nothing speaks against it, but
    // not the second, which needs a finished first step.
    EXPECT_TRUE(m->canStartFirstStep("4.26.0.1"));
    EXPECT_FALSE(m->canStartSecondStep("4.26.0.1"));
    m->addUpgradeDataHelper("4.26.0.1", "sub");
    // Four failures are still allowed. The count is saved, so the failure after the reload makes
    // it five, and five blocks the version. If the count lived in memory alone, each restart would
    // grant fresh tries.
    for (int i = 0; i < 4; ++i) {
        m->setFirstStepFailed("4.26.0.1");
    }
    EXPECT_TRUE(m->canStartFirstStep("4.26.0.1"));
    m = reload();
    ASSERT_NE(m->getUpgradeDataHelper("4.26.0.1"), nullptr);
    EXPECT_EQ(m->getUpgradeDataHelper("4.26.0.1")->getRetryCount(), 4);
    EXPECT_EQ(m->getUpgradeDataHelper("4.26.0.1")->getSubtitle(), "sub");
    m->setFirstStepFailed("4.26.0.1");
    LogCapture log;
    EXPECT_FALSE(m->canStartFirstStep("4.26.0.1"));
    EXPECT_TRUE(log.has("info", "BlockStartFirstStep: 4.26.0.1, upgradeStatus: 1, retryCnt: 5"));
}

TEST_F(UpgradeDataTest, SecondStepStatesAndAutomaticQuota) {
    auto *m = UpgradeDataManager::getInstance();
    for (const char *v : {"4.26.0.1", "4.27.0.1"}) {
        m->addUpgradeDataHelper(v, "");
        m->setFirstStepSuccess(v, QString("/setup/") + v);
        m->startChangeVersion(v, "auto_run_ready_version", "dev-1", 4);
    }
    EXPECT_TRUE(m->canStartSecondStep("4.27.0.1"));
    // A failure of a manual try does not use up the quota for automatic ones. The three automatic
    // failures below do, and the block survives the reload.
    m->setSecondStepFailed("4.27.0.1", "manual");
    EXPECT_TRUE(m->canAutoUpgradeSecondStep("4.27.0.1"));
    for (int i = 0; i < 3; ++i) {
        m->setAutoUpgradeSecondStepFailed("4.27.0.1", "auto");
    }
    m = reload();
    EXPECT_FALSE(m->canAutoUpgradeSecondStep("4.27.0.1"));
    LogCapture log;
    EXPECT_EQ(m->getAutoUpgradeSecondStepCandidateVersion(), "4.26.0.1");
    EXPECT_TRUE(log.has("info", "Version blocked by failure quota: 4.27.0.1"));
    EXPECT_EQ(m->getLastTargetChangeVersion(), "4.27.0.1");
    QString device;
    int platform = 0;
    // The last output is not wanted here; null is accepted for it.
    m->getLastControlledDevice(device, &platform, nullptr);
    EXPECT_EQ(device, "dev-1");
    EXPECT_EQ(platform, 4);

    m->setSecondStepSuccess("4.26.0.1");
    EXPECT_FALSE(m->canStartSecondStep("4.26.0.1"));
    m->clearChangeVersion();
    QSettings ini(iniPath(), QSettings::IniFormat);
    // This holds for an empty value as well as for a removed key; the device id below must really
    // be gone.
    EXPECT_EQ(ini.value("public/lasttargetchangeversion").toString(), "");
    EXPECT_FALSE(ini.contains("public/lastcontrolleddeviceid"));
}

TEST_F(UpgradeDataTest, ReadyVersionIsTheHighestAboveTheCurrentOne) {
    auto *m = UpgradeDataManager::getInstance();
    m->addUpgradeDataHelper("4.24.0.1", "");
    m->setFirstStepSuccess("4.24.0.1", "/a");
    EXPECT_EQ(m->getFirstStepReadyVersion(), "");
    // With no ready version nothing counts as older, except empty text.
    EXPECT_FALSE(m->isOlderThanReadyVersion("4.25.0.8100"));
    EXPECT_TRUE(m->isOlderThanReadyVersion(""));
    for (const char *v : {"4.27.0.1", "4.26.0.1"}) {
        m->addUpgradeDataHelper(v, "");
        m->setFirstStepSuccess(v, "/b");
    }
    EXPECT_EQ(m->getFirstStepReadyVersion(), "4.27.0.1");
    EXPECT_TRUE(m->isOlderThanReadyVersion("4.26.0.1"));
    EXPECT_FALSE(m->isOlderThanReadyVersion("4.28.0.0"));
}

TEST_F(UpgradeDataTest, InvalidNamesNeverBecomeGroupsOrFiles) {
    {
        // The inner block destroys this QSettings before the manager starts, which writes the
        // values out. The valid group is there as a counterpart to 4.26.1, which has only three
        // parts.
        QSettings ini(iniPath(), QSettings::IniFormat);
        ini.setValue("4.26.1/status", 2);
        ini.setValue("4.26.0.5/status", 2);
    }
    LogCapture log;
    // The groups are read here and not in init(): the file was written after SetUp(), and the
    // message about the bad group is caught by a log opened just above.
    auto *m = UpgradeDataManager::getInstance();
    EXPECT_TRUE(log.has("info", "VersionName not valid: 4.26.1"));
    EXPECT_EQ(m->getUpgradeDataHelper("4.26.1"), nullptr);
    EXPECT_NE(m->getUpgradeDataHelper("4.26.0.5"), nullptr);
    m->addUpgradeDataHelper("../../evil", "");
    // "public" is the group that holds the values shared by all versions, such as the last target.
    // Taking it for a version would let a removal wipe them.
    m->addUpgradeDataHelper("public", "");
    m->removeUpgradeData("public");
    m->removeUpgradeData("4.26.1");
    m->addUpgradeDataHelper("4.26.0.5", ""); // exists: ignored
    EXPECT_TRUE(log.has("info", "canStartFirstStep find, ignore: 4.26.0.5"));
    // A failure reported for a version without a record is logged and creates none.
    m->setFirstStepFailed("9.9.9.9");
    EXPECT_TRUE(log.has("info", "Error, upgradeDataHelper not find: 9.9.9.9"));
    m->startChangeVersion("4.30.0.0", "x", "", 0); // public values stay written
    m = reload();
    QSettings ini(iniPath(), QSettings::IniFormat);
    // Bad groups are skipped, not cleaned up: neither loading nor removeUpgradeData() touches
    // them.
    EXPECT_TRUE(ini.contains("4.26.1/status"));
    EXPECT_FALSE(ini.childGroups().contains("../../evil"));
    EXPECT_EQ(m->getLastTargetChangeVersion(), "4.30.0.0");
}

TEST_F(UpgradeDataTest, ChangeLogAndNotifyDelay) {
    auto *m = UpgradeDataManager::getInstance();
    m->addUpgradeDataHelper("4.26.0.1", "");
    Upgrade::UpgradeDataHelper *r = m->getUpgradeDataHelper("4.26.0.1");
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) {
        lines.push_back("change " + std::to_string(i));
    }
    r->setUpgradeInfo("a", " b ", "ignored", "d", "e", 3, lines);
    // The first information set stays. If this call counted, the number would be 9 and the log a
    // single line.
    r->setUpgradeInfo("z", "z", "z", "z", "z", 9, {"other"});
    EXPECT_EQ(r->getUpgradeInfo().version, "4.26.0.1");
    // The second text is stored without its surrounding spaces.
    EXPECT_EQ(r->getUpgradeInfo().secondText, "b");
    EXPECT_EQ(r->getUpgradeInfo().number, 3);
    QStringList read;
    r->readChangeLogFromFile(read);
    // The log is cut at 34 lines, so of the 40 given the last one kept is number 33, counted from
    // 0.
    ASSERT_EQ(read.size(), 34);
    EXPECT_EQ(read.last(), "change 33");
    QFile file(UpgradeDataManager::getUpgradeDir() + "/4.26.0.1.txt");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().startsWith("change 0\r\nchange 1\r\n"));

    const int64_t found = r->getFirstDiscoveredTimestamp();
    const int64_t hour = 3600 * 1000;
    for (const auto &[hours, passed] : std::vector<std::pair<int, bool>>{{71, false}, {72, true}}) {
        // The clock is in milliseconds. The hours get a capture of their own, h, because C++17
        // lambdas cannot capture a structured binding directly. The delay ends at exactly 72
        // hours, not after it.
        Upgrade::UpgradeDataHelper::setClockForTesting([&, h = hours] { return found + h * hour; });
        EXPECT_EQ(r->isNotifyDelayPassed(), passed) << hours;
    }
    // A record built directly and not added by the manager has no discovery time, so there is
    // nothing to wait for.
    EXPECT_TRUE(Upgrade::UpgradeDataHelper("4.0.0.0", "").isNotifyDelayPassed());
}

// A discovery time a damaged file holds (before 1970, or far past the
// present) neither overflows the delay's difference nor holds the notice back
// for ever: the record counts as one without a time.
TEST_F(UpgradeDataTest, DamagedDiscoveryTimesAllowTheNotice) {
    constexpr qint64 now = qint64(1800000000) * 1000;
    Upgrade::UpgradeDataHelper::setClockForTesting([] { return now; });
    QSettings ini(iniPath(), QSettings::IniFormat);
    // Subtracting the smallest value from now would overflow 64 bits, and the largest would keep
    // the difference negative practically for ever. 366 days ahead is a plausible number but still
    // too far off to be believed.
    for (const qint64 stored : {std::numeric_limits<qint64>::min(), qint64(-1), std::numeric_limits<qint64>::max(),
                                qint64(now + 366LL * 86400000)}) {
        SCOPED_TRACE(stored);
        ini.setValue("4.27.0.1/first_discovered_timestamp", stored);
        // The record is built anew in each round so that it reads the value just stored.
        EXPECT_TRUE(Upgrade::UpgradeDataHelper(ini, "4.27.0.1").isNotifyDelayPassed());
    }
    // A time a little ahead (a clock set back) still waits its 72 hours.
    ini.setValue("4.27.0.1/first_discovered_timestamp", qint64(now + 3600000));
    // Only one hour ahead: such a time is believed, so the notice is still held back.
    EXPECT_FALSE(Upgrade::UpgradeDataHelper(ini, "4.27.0.1").isNotifyDelayPassed());
    // The clock is static, so the fixed time must not stay in force for other tests.
    Upgrade::UpgradeDataHelper::setClockForTesting(nullptr);
}

TEST_F(UpgradeDataTest, BalloonWritesOnlyChanges) {
    auto *m = UpgradeDataManager::getInstance();
    m->addUpgradeDataHelper("4.26.0.1", "");
    LogCapture log;
    // A new record already holds false, so this call changes nothing and must neither log nor
    // write.
    m->setBalloonShown("4.26.0.1", false);
    EXPECT_EQ(log.count("setBalloonShown"), 0);
    m->setBalloonShown("4.26.0.1", true);
    EXPECT_TRUE(log.has("info", "setBalloonShown: 1 for version: 4.26.0.1"));
    EXPECT_TRUE(reload()->getUpgradeDataHelper("4.26.0.1")->isBalloonShown());
}

TEST_F(UpgradeDataTest, EventPropertiesOmitEmptyTexts) {
    // Two of the five texts are empty and leave no key behind, while the flag is kept whatever its
    // value. "content2_string" is not passed in: it is filled with the running version given to
    // init().
    const auto props = UpgradeDataManager::buildUpgradeEventProperties("c", true, "", "t", "", "a");
    std::vector<std::string> keys;
    for (const auto &p : props) {
        keys.push_back(p.first);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"content_string", "content2_string", "state_bool", "type_string",
                                              "auto_type"}));
    EXPECT_EQ(std::get<std::string>(props[1].second), "4.25.0.8100");
}

// An installation tree beside the application folder.
class OldVersionCleanupTest : public UpgradeDataTest {
protected:
    void SetUp() override {
        UpgradeDataTest::SetUp();
        root = quillon::test::makeTempDir("install");
        // The set surrounds the running version: two older folders, one newer, and 04.25.0.8100,
        // which differs as text but is equal as a number.
        for (const char *v : {"4.24.0.1", "4.25.0.8100", "4.26.0.1", "04.25.0.8100", "4.23.0.1"}) {
            makeVersion(v);
        }
        fs::create_directories(root / "config");
        fs::create_directories(root / "4.24");
        fs::create_directories(root / "4.22.0.1"); // no program inside: not ours
        // The running program sits in a folder named after its version, and the folder above is
        // the tree to clean. This has to come after the base SetUp(), which resets the manager.
        UpgradeDataManager::setApplicationDirForTesting(QString::fromStdString((root / "4.25.0.8100").string()));
    }
    void makeVersion(const char *name) {
        fs::create_directories(root / name);
        // This file marks a folder as belonging to the product; without it even an old version
        // folder is left alone.
        std::ofstream(root / name / "QuillonLiteInner") << "program";
    }
    void touch(const fs::path &p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    fs::path root;
};

TEST_F(OldVersionCleanupTest, OnlyOlderVersionFoldersOfTheProductGo) {
    LogCapture log;
    UpgradeDataManager::removeOldVersionsFolder();
    // Only folders that have a valid four-part name, hold the program and are older than
    // 4.25.0.8100 go. 04.25.0.8100 stays because it compares as equal, and "4.24" because it has
    // two parts.
    for (const auto &[name, kept] : std::vector<std::pair<const char *, bool>>{{"4.24.0.1", false},
                                                                               {"4.23.0.1", false},
                                                                               {"4.25.0.8100", true},
                                                                               {"4.26.0.1", true},
                                                                               {"04.25.0.8100", true},
                                                                               {"config", true},
                                                                               {"4.24", true},
                                                                               {"4.22.0.1", true}}) {
        EXPECT_EQ(fs::exists(root / name), kept) << name;
    }
    EXPECT_TRUE(log.has("info", "VersionName not valid: config"));
    EXPECT_TRUE(log.has("info", "Remove folderName: 4.24.0.1, result: 1"));
}

TEST_F(OldVersionCleanupTest, NothingIsRemovedOutsideAnInstallationOrInADevelopmentBuild) {
    // The parent folder is the same tree as before, but "config" is no version name, so the place
    // is not taken for an installation and nothing is deleted.
    UpgradeDataManager::setApplicationDirForTesting(QString::fromStdString((root / "config").string()));
    UpgradeDataManager::removeOldVersionsFolder();
    EXPECT_TRUE(fs::exists(root / "4.24.0.1"));

    UpgradeDataManager::resetForTesting();
    UpgradeDataManager::init("255.255.255.255");
    // Set again because the manager was reset just above.
    UpgradeDataManager::setApplicationDirForTesting(QString::fromStdString((root / "4.25.0.8100").string()));
    touch(root / "setup" / "Quillon_Setup_1.exe");
    LogCapture log;
    UpgradeDataManager::removeOldVersionsFolder();
    UpgradeDataManager::removeOldSetupFile();
    EXPECT_TRUE(log.has("info", "For debug, no remove"));
    EXPECT_TRUE(fs::exists(root / "4.24.0.1"));
    EXPECT_TRUE(fs::exists(root / "setup" / "Quillon_Setup_1.exe"));
}

TEST_F(OldVersionCleanupTest, SetupFilesByNameAndVersion) {
    for (const bool withSetupFolder : {true, false}) {
        SCOPED_TRACE(withSetupFolder);
        // With a "setup" folder the files are looked for there, otherwise in the tree's root. The
        // first round removes the folder at its end, so the second one takes the other path.
        const fs::path dir = withSetupFolder ? root / "setup" : root;
        const std::vector<std::pair<const char *, bool>> files{
            {"Quillon_Setup_4.30.0.1.exe", false},       {"OrvoRemote_Setup_V2.1.0.5_release.exe", false},
            {"OrvoRemote_Setup_2.1.0.5_x64.exe", false}, {"OrvoRemote_Setup_V9.0.0.0_a.exe", true},
            {"OrvoRemote_Setup_V2.1.0.5.exe", true},     {"readme.txt", true}};
        for (const auto &f : files) {
            touch(dir / f.first);
        }
        LogCapture log;
        UpgradeDataManager::removeOldSetupFile();
        for (const auto &[name, kept] : files) {
            EXPECT_EQ(fs::exists(dir / name), kept) << name;
        }
        EXPECT_TRUE(log.has("warning", "setup_file_name_temp indexOf failed"));
        EXPECT_TRUE(log.has("warning", "setup_file_name_temp is empty"));
        fs::remove_all(root / "setup");
    }
}

} // namespace
