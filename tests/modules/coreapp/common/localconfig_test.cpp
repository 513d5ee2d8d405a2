/*
 * Checks a local configuration that keeps its values in ini files and registry keys: values
 * written through one LocalConfig object are read back through another, or straight from storage.
 * The fixture supplies the user id from its own userId member, so a test switches user or logs out
 * by assigning that string. Calling fresh() drops the current object and builds a new one, so what
 * it returns comes from storage and not from memory. Background writes run on the global thread
 * pool and are waited for before the configuration is reset. The later tests cover the free
 * functions: registry flags, cache files and stream output.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QThreadPool>
#include <gtest/gtest.h>

#include "biz_common/utils/machine_utils.h"
#include "modules/coreapp/common/localconfig.h"
#include "platform/registry.h"
#include "platform/registry_settings.h"
#include "platform/sysroot.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using Common::LocalConfig;
using quillon::test::LogCapture;

// A fresh local configuration in the test's own sysroot, with a user id the
// test controls.
class LocalConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        LocalConfig::resetForTesting();
        // The lambda reads userId at the time of the call, so a later assignment in a test takes
        // effect on the same object. That is how one test moves from u100 to u200 without a reset.
        LocalConfig::setUserIdSource([this] { return userId; });
    }
    void TearDown() override {
        // Cache writes started by saveCacheFileAsync run on this pool. Waiting first keeps a late
        // write from running into the reset below or into the next test.
        QThreadPool::globalInstance()->waitForDone();
        // The source holds a pointer to this fixture, so it is removed before the fixture is
        // destroyed.
        LocalConfig::setUserIdSource(nullptr);
        LocalConfig::resetForTesting();
    }

    // A new process's view of the same sysroot.
    LocalConfig *fresh() {
        // The tests go on with the pointer returned here and do not use one taken before the
        // reset.
        LocalConfig::resetForTesting();
        return LocalConfig::instance();
    }
    // The name follows the current userId: u100 gives setting_u100.ini. Set userId for the case
    // before calling this.
    QString userFile() const {
        return Common::getAppConfigDir() + "/setting_" + QString::fromStdString(userId) + ".ini";
    }
    // Unlike userFile(), this path does not change with userId.
    QString accountFile() const { return Common::getAppConfigDir() + "/setting.ini"; }
    // Binary mode keeps the newlines as given. An existing file is replaced, and an empty text
    // leaves a file of size zero, which the cache test needs.
    static void writeText(const QString &path, const std::string &text) {
        std::ofstream(path.toStdString(), std::ios::binary) << text;
    }
    // The assertions return from this helper only, so after a failure here the calling test still
    // goes on.
    static void setMachineGuid(const char16_t *guid) {
        platform::registry::Key key;
        ASSERT_EQ(platform::registry::Key::create(platform::registry::Hive::LocalMachine,
                                                  u"SOFTWARE\\Microsoft\\Cryptography", key),
                  0);
        ASSERT_EQ(key.setString(u"MachineGuid", guid), 0);
    }

    std::string userId = "u100";
};

TEST_F(LocalConfigTest, AppConfigFolderIsInTheSysrootAndCreatedWithParents) {
    const QString dir = Common::getAppConfigDir();
    const QString localData =
        QString::fromStdString(platform::knownFolder(platform::KnownFolder::LocalAppData).string());
    // The known folder may come with native separators while Qt paths use forward slashes, so it
    // is converted before the prefixes are compared.
    EXPECT_TRUE(dir.startsWith(QDir::fromNativeSeparators(localData)));
    EXPECT_TRUE(QDir(dir).exists());
}

TEST_F(LocalConfigTest, WrittenSettingsReadBackThroughAFreshObject) {
    LocalConfig *config = LocalConfig::instance();
    config->setLocalSetting("dev1", "quality", 5, true);
    config->setLocalSettingValue("dev1", "name", "desk", false);
    config->setAccountGlobalSetting("theme", "dark");
    config->setAutoUpdate(false);
    config->setCloseOption(2);
    config->setClipboardInAssist(false);
    config->setProtectedUserFlag(true);

    LocalConfig *again = fresh();
    bool found = false;
    // The fallback is 4, so a result of 5 can only be the stored value.
    EXPECT_EQ(again->getLocalSetting<int>("dev1", "quality", 4, &found), 5);
    EXPECT_TRUE(found);
    EXPECT_EQ(again->getLocalSetting<QString>("dev1", "name", QString()), "desk");
    EXPECT_EQ(again->getAccountSetting("global", "theme"), "dark");
    EXPECT_FALSE(again->getAutoUpdate());
    EXPECT_EQ(again->getCloseOption(), 2);
    EXPECT_FALSE(again->getClipboardInAssist());
    EXPECT_TRUE(again->getProtectedUserFlag());

    // Another user sees nothing of the first user's file.
    userId = "u200";
    // Set to true first, so that the check below proves the read itself wrote false.
    found = true;
    EXPECT_EQ(again->getLocalSetting<int>("dev1", "quality", 4, &found), 4);
    EXPECT_FALSE(found);
}

TEST_F(LocalConfigTest, TypedReadsConvertStoredTexts) {
    LocalConfig *config = LocalConfig::instance();
    config->setLocalSetting("g", "five", "5", true);
    config->setLocalSetting("g", "abc", "abc", true);
    config->setLocalSetting("g", "big", QString::number(1LL << 40), true);
    bool found = false;
    EXPECT_EQ(config->getLocalSetting<int>("g", "five", 9, &found), 5);
    // Text that is no number converts to 0, not to the fallback 9, and found is still true. The
    // fallback stands in for an absent key, not for a failed conversion.
    EXPECT_EQ(config->getLocalSetting<int>("g", "abc", 9, &found), 0);
    EXPECT_TRUE(found);
    // 1LL << 40 is 1099511627776, which does not fit in 32 bits, so it is read back as qint64.
    EXPECT_EQ(config->getLocalSetting<qint64>("g", "big", 0), 1LL << 40);
    EXPECT_EQ(config->getLocalSetting<QVariant>("g", "five", QVariant()).toString(), "5");
    EXPECT_FALSE(config->getLocalSetting<bool>("g", "missing", false, &found));
    EXPECT_FALSE(found);
}

TEST_F(LocalConfigTest, WithoutUserPerUserOperationsLogAndKeepTheCallersValues) {
    userId.clear();
    LocalConfig *config = LocalConfig::instance();
    LogCapture log;
    // Without a user the flag keeps what the caller put in, here true. A key missing for a known
    // user sets it to false instead, so callers must not take the two cases as one.
    bool found = true;
    EXPECT_EQ(config->getLocalSetting<int>("dev1", "quality", 4, &found), 4);
    EXPECT_TRUE(found);
    EXPECT_TRUE(log.has("info", "userId is empty, not set local setting, groupName: dev1 key:quality"));
    EXPECT_EQ(config->getLoginUserSettings(), nullptr);
    // Without a user this reads as off, although a known user with nothing stored gets on.
    EXPECT_FALSE(config->getAutoLockOnRemoteAssist());
    EXPECT_TRUE(config->getLastConnectedDeviceList().isEmpty());

    // The guest file takes what is configured before a login.
    config->setConfigSetting("g", "k", 7, true);
    EXPECT_TRUE(log.has("info", "userId is empty, set guest id"));
    QSettings guest(Common::getAppConfigDir() + "/setting_guest_anonymous_id.ini", QSettings::IniFormat);
    EXPECT_EQ(guest.value("g/k").toInt(), 7);
}

TEST_F(LocalConfigTest, UserIdThatIsNoFileNameIsTreatedAsNoUser) {
    // "../evil" would climb out of the folder, "a/b" would name a subfolder, "con" is a device
    // name on Windows and "x:y" holds a colon, which Windows does not allow in a file name.
    for (const char *bad : {"../evil", "a/b", "con", "x:y"}) {
        SCOPED_TRACE(bad);
        userId = bad;
        LogCapture log;
        LocalConfig::instance()->setLocalSetting("g", "k", 1, true);
        EXPECT_TRUE(log.has("warning", "user id refused as a file name"));
    }
    // The folder must be empty: a refused id gets no file of its own, and its value does not land
    // in the guest file either.
    const QStringList files = QDir(Common::getAppConfigDir()).entryList(QDir::Files);
    EXPECT_TRUE(files.isEmpty()) << files.join(",").toStdString();
    EXPECT_FALSE(fs::exists(fs::path(Common::getAppConfigDir().toStdString()).parent_path() / "evil.ini"));
}

TEST_F(LocalConfigTest, TooLargeValuesAreLoggedAndStillStored) {
    LocalConfig *config = LocalConfig::instance();
    struct Case {
        const char *what;
        QVariant value;
        bool large;
    };
    // A QString takes two bytes per character, so 524288 characters are 1048576 bytes. The byte
    // array case with 1048577 bytes is one above the same figure.
    const QString limit(524288, 'a');
    // The nested list shows that the size is looked for inside inner containers. The map holds a
    // text exactly at the limit plus a key and still does not count as too large.
    for (const Case &c : std::vector<Case>{
             {"text at the limit", limit, false},
             {"text above", QString(600000, 'a'), true},
             {"bytes above", QByteArray(1048577, 'b'), true},
             {"nested list", QVariantList{1, QVariantList{QString(600000, 'a')}}, true},
             {"map", QVariantMap{{"x", limit}}, false},
             {"number", 5, false},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Common::isSettingValueTooLarge(c.value), c.large);
    }
    LogCapture log;
    config->setLocalSetting("g", "huge", QString(600000, 'a'), true);
    EXPECT_TRUE(log.has("error", "Too large, key:huge"));
    // The full length comes back, so the size check only logs and neither cuts nor drops the
    // value.
    EXPECT_EQ(config->getLocalSetting<QString>("g", "huge", QString()).size(), 600000);
}

TEST_F(LocalConfigTest, SettingCenterValuesReadAtConstruction) {
    // AutoUpdate=2 must not count as on, and PreventSleep=abc must give 1. The last line differs
    // from PreventSleep in case only, and its 7 must not show up in the result.
    writeText(accountFile(), "[settingCenter]\nAutoUpdate=2\nPreventSleep=abc\nLockToggle=1\nkeyboard_priority=3\n"
                             "preventsleep=7\n");
    // The file has to be written before this call, because these settings are read when the object
    // is built.
    LocalConfig *config = fresh();
    EXPECT_FALSE(config->getAutoUpdate());
    EXPECT_EQ(config->getPreventSleep(), 1);
    EXPECT_TRUE(config->getLockToggle());
    EXPECT_EQ(config->getKeyboardPriority(), 3);
}

TEST_F(LocalConfigTest, ProtectedSwitchesOnlyAcceptThisMachinesTrueToken) {
    LocalConfig *config = LocalConfig::instance();
    // Defaults: clipboard on, the second per-user switch off, auto-lock on and stored.
    EXPECT_TRUE(config->getClipboardInAssist());
    EXPECT_FALSE(config->getProtectedUserFlag());
    EXPECT_TRUE(config->getAutoLockOnRemoteAssist());
    QSettings user(userFile(), QSettings::IniFormat);
    // The test derives the group and key names with the same function and ids, since the entries
    // do not stand in the file under readable names.
    const QString group = QString::fromStdString(get_steady_key("E8290D3B-4CF1-46A7-9B2E-D51F63A0C748"));
    const QString autoLock = QString::fromStdString(get_steady_key("a71d05e9-2c6b-4e38-b9f4-60d2e8a3c15b"));
    // What is stored for on is the token from boolToken, not the word true.
    EXPECT_EQ(user.value(group + "/" + autoLock).toString(), config->boolToken(true));

    // Once an entry exists, a text other than the true token reads as off, be it the false token
    // or something arbitrary. Only the absent entry gave the default on above.
    for (const QString &stored : {config->boolToken(false), QString("anything")}) {
        QSettings account(accountFile(), QSettings::IniFormat);
        account.setValue(group + "/clipboard_in_assist", stored);
        // Pushes the value to the file before config reads it.
        account.sync();
        EXPECT_FALSE(config->getClipboardInAssist());
    }

    // Group, keys and tokens all derive from the machine: on another machine
    // every stored switch reads as unset and gives its default.
    config->setClipboardInAssist(false);
    // The three switches are set to the opposite of their defaults, so the defaults seen after the
    // move cannot be the stored values.
    config->setAutoLockOnRemoteAssist(false);
    config->setProtectedUserFlag(true);
    // Taken before the machine id changes, because afterwards the old token can no longer be asked
    // for.
    const QString oldTrue = config->boolToken(true);
    setMachineGuid(u"0b6f3e1e-1111-2222-3333-444455556666");
    LocalConfig *moved = fresh();
    EXPECT_TRUE(moved->getClipboardInAssist());
    EXPECT_FALSE(moved->getProtectedUserFlag());
    EXPECT_TRUE(moved->getAutoLockOnRemoteAssist());
    EXPECT_NE(moved->boolToken(true), oldTrue);
}

TEST_F(LocalConfigTest, AutoLockFirstValueIsGivenOnce) {
    const QString group = QString::fromStdString(get_steady_key("E8290D3B-4CF1-46A7-9B2E-D51F63A0C748"));
    const QString oldKey = QString::fromStdString(get_steady_key("D05F8C2A-9B37-4E61-A2D8-F4C6B10E39A7"));
    // oldValue counts only when hasOld is set. In the second case it is false but never written,
    // and the expected result is the default on.
    struct Case {
        const char *what;
        bool force;
        bool oldValue;
        bool hasOld;
        bool expected;
    };
    for (const Case &c : std::vector<Case>{{"force with old off", true, false, true, false},
                                           {"force without old", true, false, false, true},
                                           {"no force ignores old", false, false, true, true}}) {
        SCOPED_TRACE(c.what);
        // Gives the cases user_11, user_10 and user_01. Separate users mean separate files, so
        // each case starts without a stored value.
        userId = std::string("user_") + std::to_string(c.force) + std::to_string(c.hasOld);
        LocalConfig *config = LocalConfig::instance();
        if (c.hasOld) {
            QSettings user(userFile(), QSettings::IniFormat);
            user.setValue(group + "/" + oldKey, config->boolToken(c.oldValue));
        }
        // With force the value under the old key is taken over. Without it the old off is passed
        // over and the result is on.
        config->syncAutoLockOnRemoteAssist(c.force);
        EXPECT_EQ(config->getAutoLockOnRemoteAssist(), c.expected);
        config->setAutoLockOnRemoteAssist(!c.expected);
        // The switch now holds the opposite value, and a forced sync must leave it alone: syncing
        // fills in a first value and does not replace one that is there.
        config->syncAutoLockOnRemoteAssist(true);
        EXPECT_EQ(config->getAutoLockOnRemoteAssist(), !c.expected);
    }
}

TEST_F(LocalConfigTest, OncePerProcessAnswers) {
    platform::RegistrySettings setup("HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvora\\QuillonLiteSetup");
    // Only the exact text true counts, not other case or a trailing blank. It stands last so that
    // the remembered answer is true when the value is changed to false below.
    for (const char *value : {"TRUE", "true ", "true"}) {
        SCOPED_TRACE(value);
        setup.setValue("report_test_env", value);
        // Without the reset the answer from the previous value would be returned again.
        LocalConfig::resetForTesting();
        EXPECT_EQ(LocalConfig::isReportTestEnv(), std::string(value) == "true");
    }
    setup.setValue("report_test_env", "false");
    EXPECT_TRUE(LocalConfig::isReportTestEnv()); // cached

    Common::setCachePath("/first/folder");
    Common::setCachePath("/second/folder");
    platform::RegistrySettings user("HKEY_CURRENT_USER\\Software\\Kelvora\\QuillonLite");
    // The first path set in a process stays, and the second call changes nothing.
    EXPECT_EQ(user.value("CachePath").toString(), "/first/folder");

    EXPECT_FALSE(LocalConfig::isStreamerDebugMode());
}

TEST_F(LocalConfigTest, RegistryFlagsAndReceiveFolder) {
    Common::setCommonSettingInt("file_transfer_test", 1);
    EXPECT_TRUE(Common::getCommonSettingBool("file_transfer_test", false));
    // Fallbacks are chosen opposite to the expected result where a value is stored, so here, with
    // none stored, true has to be the fallback itself.
    EXPECT_TRUE(Common::getCommonSettingBool("missing", true));
    platform::RegistrySettings common("HKEY_CURRENT_USER\\Software\\Kelvora\\QuillonLite\\Common");
    common.setValue("text", "false");
    EXPECT_FALSE(Common::getCommonSettingBool("text", true));

    LocalConfig *config = LocalConfig::instance();
    EXPECT_TRUE(config->getFileRecvPath().endsWith("Download"));
    platform::RegistrySettings machine("HKEY_LOCAL_MACHINE\\Software\\Kelvora\\QuillonLite");
    machine.setValue("FileRecvPath", "/data/inbox");
    // The same object returns the new folder, so the path is looked up at the call and not kept
    // from construction.
    EXPECT_EQ(config->getFileRecvPath(), "/data/inbox");
}

TEST_F(LocalConfigTest, UpgradeEntrySwitchesAndRecordCache) {
    LocalConfig *config = LocalConfig::instance();
    // Forty lines go in and 34 are kept. The second text loses its outer blanks, so "  b  " comes
    // back as "b".
    std::vector<std::string> lines(40, "line");
    config->setUpgradeInfo("a", "  b  ", "4.26.0.1", "d", "e", 9, lines, "f");
    EXPECT_TRUE(config->hasUpgradeInfo());
    EXPECT_EQ(config->getUpgradeInfo().secondText, "b");
    EXPECT_EQ(config->getUpgradeInfo().changeLogLines.size(), 34);
    EXPECT_EQ(config->getUpgradeInfoCopy(), 9);

    // The result is not the value just set: passing false gives true, and passing true next gives
    // false.
    EXPECT_TRUE(config->setMemorySwitchB(false));
    EXPECT_FALSE(config->setMemorySwitchB(true));

    // Two records share the key k. The lookup must give the first, so a later duplicate does not
    // replace an earlier record.
    std::vector<std::unique_ptr<Common::CachedRecord>> records;
    for (const char *second : {"first", "second"}) {
        auto record = std::make_unique<Common::CachedRecord>();
        record->key = "k";
        record->second = second;
        records.push_back(std::move(record));
    }
    config->cacheRecords(std::move(records));
    ASSERT_NE(config->findCachedRecord("k"), nullptr);
    EXPECT_EQ(config->findCachedRecord("k")->second, "first");
    config->clearCachedRecords();
    EXPECT_EQ(config->findCachedRecord("k"), nullptr);
}

TEST_F(LocalConfigTest, CacheFilesAreNamedByUrlDigestAndWrittenWhole) {
    QString path;
    // The result is false because no such file exists yet, but the path is filled in all the same.
    EXPECT_FALSE(Common::getCacheFilePath("abc", &path));
    // The name is the MD5 digest of the text in lower-case hex, followed by _4.
    EXPECT_TRUE(path.endsWith("/900150983cd24fb0d6963f7d28e17f72_4"));
    Common::getCacheFilePath("", &path);
    EXPECT_TRUE(path.endsWith("/d41d8cd98f00b204e9800998ecf8427e_4"));
    QString upper;
    Common::getCacheFilePath("ABC", &upper);
    // The digest is taken of the text as it stands, so ABC and abc do not share a file.
    EXPECT_NE(upper, Common::getAppConfigDir() + "/900150983cd24fb0d6963f7d28e17f72_4");

    Common::saveCacheFileAsync("abc", QByteArray("png-bytes"));
    Common::saveCacheFileAsync("empty", QByteArray());
    // The writes run on pool threads, so the files can be looked for only after this.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(Common::getCacheFilePath("abc"));
    QFile file(Common::getAppConfigDir() + "/900150983cd24fb0d6963f7d28e17f72_4");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "png-bytes");
    EXPECT_FALSE(Common::getCacheFilePath("empty"));

    // An empty file left by someone else counts as a miss.
    Common::getCacheFilePath("zero", &path);
    writeText(path, "");
    EXPECT_FALSE(Common::getCacheFilePath("zero"));
}

TEST(LocalConfigStream, QtTextsStreamUpToTheirFirstNul) {
    std::ostringstream out;
    QString text = "ab";
    // The zero character is appended on its own, since a literal "ab\0cd" would already be cut at
    // the NUL when converted.
    text += QChar(0);
    text += "cd";
    out << text << "|" << QVariant(42);
    EXPECT_EQ(out.str(), "ab|42");
}

} // namespace
