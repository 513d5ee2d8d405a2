#pragma once

// Settings that live on this computer outside the service: the account file
// "setting.ini" shared by everything of this account, one "setting_<user>.ini"
// per logged-in user (and a guest file), the per-user registry key with its
// "Common" subkey and a few machine values that are only read.
//
//   Common::LocalConfig *config = Common::LocalConfig::instance();
//   int q = config->getLocalSetting<int>("dev1", "quality", 4);
//   config->setLocalSetting("dev1", "quality", 5, true);
//
// Every operation opens its file or key afresh and closes it again, so calls
// from different threads only meet in the file. The object itself caches only
// what its constructor reads; construction and the one-time answers are safe to
// race. The first getAppConfigDir call is made on one thread before others use it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QByteArray>
#include <QRect>
#include <QRunnable>
#include <QSettings>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "modules/coreapp/common/upgrade_info.h"

namespace Common {

// A record of the keyed cache; its key is `key`.
struct CachedRecord {
    std::string key;
    std::string second;
    std::string third;
    std::string fourth;
    int64_t bigNumber = 0;
    int32_t number = 0;
    std::string last;
};

class LocalConfig {
public:
    ~LocalConfig();
    LocalConfig(const LocalConfig &) = delete;
    LocalConfig &operator=(const LocalConfig &) = delete;

    // The process-wide object, built on first use.
    static LocalConfig *instance();
    // Forgets the process-wide object and every once-per-process answer of the
    // local configuration (AppConfig folder, test-environment flag, cache path),
    // so a test starts afresh in its own sysroot.
    static void resetForTesting();

    // Where the logged-in user's id comes from: by default the core
    // application's login state; empty means nobody is logged in.
    using UserIdSource = std::function<std::string()>;
    static void setUserIdSource(UserIdSource source);
    static std::string currentUserId();

    // ---- generic per-user access (the user file) ----
    template <typename T>
    T getLocalSetting(const QString &group, const QString &key, T defaultValue, bool *found = nullptr);
    void setLocalSetting(const QString &group, const QString &key, const QVariant &value, bool sync);
    void setLocalSettingValue(const QString &group, const QString &key, const QVariant &value, bool sync);
    // The user file while a user is logged in, the guest file otherwise.
    void setConfigSetting(const QString &group, const QString &key, const QVariant &value, bool sync);
    // Owned by the caller; null without a logged-in user.
    QSettings *getLoginUserSettings();
    QSettings *getGuestSettings();

    // ---- the account file ----
    QString getAccountSetting(const QString &group, const QString &key, const QString &defaultValue = QString(),
                              bool *found = nullptr);
    void setAccountSetting(const QString &group, const QString &key, const QVariant &value);
    void setAccountGlobalSetting(const QString &key, const QVariant &value);

    int getPreventSleep() const { return preventSleep_; }
    int getKeyboardPriority() const { return keyboardPriority_; }
    bool getAutoUpdate() const { return autoUpdate_; }
    bool getLockToggle() const { return lockToggle_; }
    int getCloseOption() const { return closeOption_; }
    void setPreventSleep(int value);
    void setKeyboardPriority(int value);
    void setAutoUpdate(bool value);
    void setLockToggle(bool value);
    void setCloseOption(int value);

    // ---- protected switches: stored as machine-bound tokens ----
    bool getAutoLockOnRemoteAssist();
    void setAutoLockOnRemoteAssist(bool on);
    // Gives the auto-lock switch its first value; a stored value is never changed.
    void syncAutoLockOnRemoteAssist(bool force);
    bool getClipboardInAssist();
    void setClipboardInAssist(bool on);
    bool getProtectedUserFlag();
    void setProtectedUserFlag(bool on);
    bool isProtectedUserFlagOn();
    bool isTrueToken(const QString &text) const { return text == trueToken_; }
    QString boolToken(bool on) const { return on ? trueToken_ : falseToken_; }

    // ---- machine values ----
    // "FileRecvPath" of the machine key, or the default download folder.
    QString getFileRecvPath();
    // Hands the folder to the service; nothing is stored here.
    void setFileRecvPath(const QString &folder);
    static bool isReportTestEnv();
    static bool isStreamerDebugMode();
    // The streaming engine binding supplies its version text here; until it
    // does, the engine is never in debug mode.
    static void setStreamerVersionSource(std::function<std::string()> source);

    // ---- upgrade entry, memory switches, record cache ----
    void setUpgradeInfo(const std::string &text1, const std::string &text2, const std::string &text3,
                        const std::string &text4, const std::string &text5, int number,
                        const std::vector<std::string> &lines, const std::string &text6);
    bool hasUpgradeInfo() const { return upgradeInfo_.isSet; }
    const Upgrade::UpgradeInfo &getUpgradeInfo() const { return upgradeInfo_; }
    void setUpgradeInfoCopy(int value) { upgradeInfoCopy_ = value; }
    int getUpgradeInfoCopy() const { return upgradeInfoCopy_; }

    bool getMemorySwitchA() const { return memorySwitchA_ != 0; }
    void setMemorySwitchA(bool on) { memorySwitchA_ = on ? 1 : 0; }
    bool setMemorySwitchB(bool on);
    bool setMemorySwitchC(bool on);

    void cacheRecords(std::vector<std::unique_ptr<CachedRecord>> &&records);
    const CachedRecord *findCachedRecord(const std::string &key) const;
    void clearCachedRecords();

    // ---- per-user records ----
    void addLastConnectedDevice(const QString &deviceId);
    QStringList getLastConnectedDeviceList();
    bool getPos(const QString &group, int &x, int &y, QRect &screen);
    bool getPosAndSize(const QString &group, int &x, int &y, QSize &size, QSize &contentSize, QRect &screen);
    void setPos(const QString &group, int x, int y, const QRect &screen);
    void setPosAndSize(const QString &group, int x, int y, const QSize &size, const QSize &contentSize,
                       const QRect &screen);
    void getRemoteBootTimeout(const QString &group, QList<int> &timeouts);
    void setRemoteBootTimeout(const QString &group, const QList<int> &timeouts);

private:
    LocalConfig();
    // The user file for this id, or null (logged) when there is no usable id.
    std::unique_ptr<QSettings> openUserFile(const char *emptyMessage, const QString &group = QString(),
                                            const QString &key = QString());
    QString readProtected(QSettings &settings, const QString &key);
    void writeProtected(QSettings &settings, const QString &key, bool on);
    void writeSettingCenter(const QString &key, int value);

    Upgrade::UpgradeInfo upgradeInfo_;
    QString trueToken_;
    QString falseToken_;
    QString protectedUserFlagKey_;
    QString protectedGroup_;
    QString autoLockKey_;
    int upgradeInfoCopy_ = 0;
    int preventSleep_ = 1;
    int keyboardPriority_ = 0;
    bool autoUpdate_ = true;
    bool lockToggle_ = false;
    bool forceProtectedUserFlag_ = false;
    int memorySwitchA_ = 0;
    int memorySwitchB_ = 1;
    int memorySwitchC_ = 1;
    int closeOption_ = 0;
    std::map<std::string, std::unique_ptr<CachedRecord>> recordCache_;
};

// The AppConfig folder: the local application data plus the executable's base
// name; created (with its parents) on the first call and kept for the process.
QString getAppConfigDir();
// "setting_<id>.ini" for an id that is a plain, safe file name; empty otherwise.
QString userSettingsFileName(const QString &userId);
// Whether a value is too large to be worth keeping in a settings file (texts
// and byte arrays over 1 MiB, or a list or map holding one at any depth).
bool isSettingValueTooLarge(const QVariant &value);

// The per-user registry key "Software\Kelvora\QuillonLite" and its "Common" subkey.
void setCommonSettingInt(const QString &name, int value);
// A missing value gives the default; other values go through Qt's conversion.
bool getCommonSettingBool(const QString &name, bool defaultValue);
// "CachePath" of the per-user key; written once per process.
void setCachePath(const QString &folder);

// ---- per-user records and migrations ----
int normalizeCustomBitrate(int mbps);
bool upgradeQualityLevel(int &quality, int &customBitrate);
// Moves the per-user groups of the account file into the user's file, once per
// account (marker "ConvertHistoryIniFile").
void initHistoryConfigData(const QString &userId);
void convertRemoteAssistGuide(QSettings &accountSettings);

// ---- image cache files ----
// Writes one cache file on a worker of the global thread pool.
class WriteFileRunnable : public QRunnable {
public:
    WriteFileRunnable(const QString &url, const QByteArray &data) : url_(url), data_(data) {}
    void run() override;

private:
    QString url_;
    QByteArray data_;
};

// The cache file of a URL; true when it holds something.
bool getCacheFilePath(const QString &url, QString *path = nullptr);
// Writes the bytes on Qt's global thread pool; empty bytes are not kept.
void saveCacheFileAsync(const QString &url, const QByteArray &data);

} // namespace Common

// Qt texts in narrow log statements: UTF-8 up to the first NUL character.
std::ostream &operator<<(std::ostream &out, const QString &text);
std::ostream &operator<<(std::ostream &out, const QVariant &value);
