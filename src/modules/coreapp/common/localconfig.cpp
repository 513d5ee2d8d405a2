/*
 * Reads and writes the program's settings in INI files, the registry and memory. Values of one
 * user go through openUserFile, which names the file after the current user id and gives nothing
 * when no id is usable; values shared by all users go to setting.ini, and setConfigSetting falls
 * back to a guest file. The constructor loads the settingCenter group into members once, and the
 * setters then change member and file together. Process-wide state sits behind one mutex that is
 * not recursive, so the replaceable sources and the LocalConfig constructor run with it released.
 */
#include "modules/coreapp/common/localconfig.h"

#include <filesystem>
#include <mutex>

#include <QDir>
#include <QFileInfo>

#include "base/log/log.h"
#include "biz_common/utils/machine_utils.h"
#include "biz_common/utils/path_utils.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/login/model/login_model.h"
#include "modules/coreapp/mainframe/model/setting_model.h"
#include "platform/registry_settings.h"
#include "platform/sysroot.h"
#include "platform/text.h"

namespace Common {

namespace {

// Root of the per-user registry values: CachePath lies directly under it, the common settings in
// its Common subkey.
constexpr char kUserKey[] = "HKEY_CURRENT_USER\\Software\\Kelvora\\QuillonLite";
constexpr char kMachineKey[] = "HKEY_LOCAL_MACHINE\\Software\\Kelvora\\QuillonLite";
// Takes the place of a user id in the file name, which gives setting_guest_anonymous_id.ini.
constexpr char kGuestId[] = "guest_anonymous_id";
constexpr char kSettingCenter[] = "settingCenter";
constexpr char kClipboardInAssist[] = "clipboard_in_assist";
// 1024 * 1024 bytes, applied to a single string or byte array and not to the sum of a container.
constexpr qint64 kMaxSettingBytes = 1048576;

// Everything process-wide of this file, so a test can start afresh.
struct ProcessState {
    // Guards every other field here. It is not recursive: code that holds it must not call
    // getAppConfigDir, instance() or anything else that locks it.
    std::mutex mutex;
    std::unique_ptr<LocalConfig> instance;
    // This source and the one below are copied out under the mutex and called without it, so they
    // may call back into this file.
    LocalConfig::UserIdSource userIdSource;
    std::function<std::string()> streamerVersionSource;
    // The Known flags tell a value not yet worked out from one that came out empty or false.
    bool appConfigDirKnown = false;
    QString appConfigDir;
    bool reportTestEnvKnown = false;
    bool reportTestEnv = false;
    bool streamerDebugKnown = false;
    bool streamerDebug = false;
    bool cachePathWritten = false;
};

// Built on first use, which C++ makes thread-safe, so it is ready even for callers that run during
// static initialisation.
ProcessState &state() {
    static ProcessState s;
    return s;
}

QString steadyKey(const char *guidText) {
    return QString::fromStdString(get_steady_key(guidText));
}

// Locks the process state through getAppConfigDir, so it must not be called with that mutex held.
QString accountFilePath() {
    return getAppConfigDir() + "/setting.ini";
}

// The `T` conversions of the generic getters: Qt's variant conversion, whose
// failure gives the type's zero value.
template <typename T> T convertStored(const QVariant &stored);
template <> QString convertStored<QString>(const QVariant &stored) {
    return stored.canConvert<QString>() ? stored.toString() : QString();
}
// A variant may itself hold a variant; the caller gets the inner value instead of the wrapper.
template <> QVariant convertStored<QVariant>(const QVariant &stored) {
    if (stored.userType() == qMetaTypeId<QVariant>()) {
        return stored.value<QVariant>();
    }
    return stored;
}
// Text that is no number, such as "abc", gives 0 here and not the caller's default.
template <> int convertStored<int>(const QVariant &stored) {
    return stored.toInt();
}
// INI values come back as text, and Qt takes empty text, "0" and "false" as false and other text
// as true, so "2" reads as true.
template <> bool convertStored<bool>(const QVariant &stored) {
    return stored.toBool();
}
template <> qint64 convertStored<qint64>(const QVariant &stored) {
    return stored.toLongLong();
}

} // namespace

// ---------------------------------------------------------------------------
// Free helpers

QString getAppConfigDir() {
    // The mutex is held throughout, so the folder is worked out and created once. An executable
    // named demo.exe gives the folder demo under the local data folder. The path is remembered
    // even when creation fails, so the error is logged once and later calls return the same path.
    ProcessState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.appConfigDirKnown) {
        const std::filesystem::path base = platform::knownFolder(platform::KnownFolder::LocalAppData);
        const std::string name = platform::executablePath().stem().string();
        const QString dir = QDir::fromNativeSeparators(QString::fromStdString((base / name).string()));
        // Parents too: a fresh profile lacks the local data folder itself.
        if (!QDir().mkpath(dir)) {
            LOG_ERROR(LogModule::Global) << "getAppConfigDir, cannot create " << dir;
        }
        s.appConfigDir = dir;
        s.appConfigDirKnown = true;
    }
    return s.appConfigDir;
}

// The id becomes part of a path, so one that is not acceptable as a file name is refused. Id "42"
// gives "setting_42.ini"; an empty result tells callers that there is no user file.
QString userSettingsFileName(const QString &userId) {
    if (userId.isEmpty() || !isSafeFileName(userId.toStdU16String())) {
        return QString();
    }
    return QString("setting_%1.ini").arg(userId);
}

// Looks at one value at a time: containers are searched item by item, at any depth, and are too
// large only if a single item is. Many small items pass whatever their total, and the keys of maps
// are not measured.
bool isSettingValueTooLarge(const QVariant &value) {
    switch (static_cast<QMetaType::Type>(value.userType())) {
    case QMetaType::QString:
        // A QString holds two bytes per UTF-16 unit: 524288 units make exactly 1048576 bytes and
        // still pass, one more does not.
        return static_cast<qint64>(value.toString().size()) * 2 > kMaxSettingBytes;
    case QMetaType::QByteArray:
        return value.toByteArray().size() > kMaxSettingBytes;
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
        for (const QVariant &item : value.toList()) {
            if (isSettingValueTooLarge(item)) {
                return true;
            }
        }
        return false;
    case QMetaType::QVariantMap:
        for (const QVariant &item : value.toMap()) {
            if (isSettingValueTooLarge(item)) {
                return true;
            }
        }
        return false;
    case QMetaType::QVariantHash:
        for (const QVariant &item : value.toHash()) {
            if (isSettingValueTooLarge(item)) {
                return true;
            }
        }
        return false;
    // Numbers, booleans and other types not listed count as small.
    default:
        return false;
    }
}

void setCommonSettingInt(const QString &name, int value) {
    platform::RegistrySettings settings(QString(kUserKey) + "\\Common");
    settings.setValue(name, value);
}

// The default serves only a missing value. One that is present but cannot become a bool gives
// false, even when the default is true.
bool getCommonSettingBool(const QString &name, bool defaultValue) {
    platform::RegistrySettings settings(QString(kUserKey) + "\\Common");
    const QVariant value = settings.value(name);
    if (!value.isValid()) {
        return defaultValue;
    }
    if (value.userType() == QMetaType::Bool) {
        return value.toBool();
    }
    // convert() changes the variant in place, so it works on a copy. An integer 1 written by
    // setCommonSettingInt comes back as true.
    QVariant converted = value;
    return converted.convert(QMetaType::Bool) ? converted.toBool() : false;
}

// Writes once per process: the first folder wins and later calls are ignored.
void setCachePath(const QString &folder) {
    {
        ProcessState &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.cachePathWritten) {
            return;
        }
        // Set under the mutex before the write, so of two racing threads just one goes on to the
        // registry.
        s.cachePathWritten = true;
    }
    platform::RegistrySettings settings(kUserKey);
    settings.setValue("CachePath", QDir::toNativeSeparators(folder));
}

// ---------------------------------------------------------------------------
// Instance

LocalConfig::LocalConfig() {
    // The tokens and keys made here are stored in the settings files, so they must come out the
    // same on every run. Changing one of these texts would leave the values already stored under
    // it unreadable.
    trueToken_ = steadyKey("5E1B9A3C-07D4-4F62-A8B5-3C90D71E24F6");
    falseToken_ = steadyKey("9D47C2E8-61AB-4B5E-95C0-7E28A4F1D6B3");
    protectedUserFlagKey_ = steadyKey("C36A0F51-D8E2-4719-B2C6-02A5E9C87F1D");
    protectedGroup_ = steadyKey("E8290D3B-4CF1-46A7-9B2E-D51F63A0C748");
    autoLockKey_ = steadyKey("a71d05e9-2c6b-4e38-b9f4-60d2e8a3c15b");

    QSettings account(accountFilePath(), QSettings::IniFormat);
    account.beginGroup(kSettingCenter);
    // Only keys present in the file are visited; for the others the members keep their initial
    // values.
    for (const QString &key : account.childKeys()) {
        bool ok = false;
        const int value = account.value(key).toInt(&ok);
        // A value that is not an integer is skipped, so "abc" leaves the initial value instead of
        // setting 0.
        if (!ok) {
            continue;
        }
        if (key == "PreventSleep") {
            preventSleep_ = value;
        } else if (key == "keyboard_priority") {
            keyboardPriority_ = value;
        } else if (key == "AutoUpdate") {
            // Only 1 means on; 0, 2 or any other number means off.
            autoUpdate_ = value == 1;
        } else if (key == "LockToggle") {
            lockToggle_ = value == 1;
        } else if (key == "CloseOption") {
            closeOption_ = value;
        }
    }
    account.endGroup();
}

LocalConfig::~LocalConfig() {
    clearCachedRecords();
}

// Two threads may both build an object; the first to lock again stores its own and both return
// that one. The loser's copy is destroyed while the mutex is held, so the destructor must not lock
// it.
LocalConfig *LocalConfig::instance() {
    ProcessState &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.instance) {
        lock.unlock();
        // Built outside the lock: the constructor asks for the AppConfig folder.
        std::unique_ptr<LocalConfig> made(new LocalConfig());
        lock.lock();
        if (!s.instance) {
            s.instance = std::move(made);
        }
    }
    return s.instance.get();
}

// Pointers handed out by instance() dangle after this call. Both replaceable sources stay set, so
// a test that changed them has to put them back itself.
void LocalConfig::resetForTesting() {
    ProcessState &s = state();
    // Declared before the lock, so the old instance is destroyed after the mutex has been
    // released.
    std::unique_ptr<LocalConfig> old;
    std::lock_guard<std::mutex> lock(s.mutex);
    old = std::move(s.instance);
    s.appConfigDirKnown = false;
    s.appConfigDir.clear();
    s.reportTestEnvKnown = false;
    s.streamerDebugKnown = false;
    s.cachePathWritten = false;
}

void LocalConfig::setUserIdSource(UserIdSource source) {
    ProcessState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.userIdSource = std::move(source);
}

// A source that is set decides alone, even when it returns an empty id. Without one the login
// model is asked, and the id is empty while the application or its model does not exist.
std::string LocalConfig::currentUserId() {
    UserIdSource source;
    {
        ProcessState &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        source = s.userIdSource;
    }
    if (source) {
        return source();
    }
    CoreApplication *app = CoreApplication::existingInstance();
    LoginModel *login = app ? app->getLoginModel() : nullptr;
    return login ? login->getUserId() : std::string();
}

// Finds the user anew on each call, so a change of login takes effect with the next read or write.
// A null result means there is no usable user, and each caller decides what to do then.
std::unique_ptr<QSettings> LocalConfig::openUserFile(const char *emptyMessage, const QString &group,
                                                     const QString &key) {
    const QString userId = QString::fromStdString(currentUserId());
    const QString fileName = userSettingsFileName(userId);
    if (fileName.isEmpty()) {
        // Separates a refused id from a missing one in the log, as both end in the same null
        // result.
        if (!userId.isEmpty()) {
            LOG_WARN(LogModule::Global) << "user id refused as a file name: " << userId;
        }
        // getLoginUserSettings passes neither group nor key, so there is nothing to add to its
        // message.
        if (group.isNull() && key.isNull()) {
            LOG_INFO(LogModule::Global) << emptyMessage;
        } else {
            LOG_INFO(LogModule::Global) << emptyMessage << group << " key:" << key;
        }
        return nullptr;
    }
    return std::make_unique<QSettings>(getAppConfigDir() + "/" + fileName, QSettings::IniFormat);
}

// The default covers two cases, no user file and no stored value. In the first, found is not
// written, so a caller that needs it sets it beforehand.
template <typename T>
T LocalConfig::getLocalSetting(const QString &group, const QString &key, T defaultValue, bool *found) {
    auto settings = openUserFile("userId is empty, not set local setting, groupName: ", group, key);
    if (!settings) {
        return defaultValue;
    }
    settings->beginGroup(group);
    const QVariant stored = settings->value(key);
    settings->endGroup();
    if (!stored.isValid()) {
        if (found) {
            *found = false;
        }
        return defaultValue;
    }
    if (found) {
        *found = true;
    }
    return convertStored<T>(stored);
}

// The template's body is visible only in this file, so other files can link just these five types.
// A new type needs a line here and a convertStored specialisation.
template QString LocalConfig::getLocalSetting<QString>(const QString &, const QString &, QString, bool *);
template QVariant LocalConfig::getLocalSetting<QVariant>(const QString &, const QString &, QVariant, bool *);
template int LocalConfig::getLocalSetting<int>(const QString &, const QString &, int, bool *);
template bool LocalConfig::getLocalSetting<bool>(const QString &, const QString &, bool, bool *);
template qint64 LocalConfig::getLocalSetting<qint64>(const QString &, const QString &, qint64, bool *);

namespace {
// The size check only reports: an oversized value is logged by key and still stored.
void writeSetting(QSettings &settings, const QString &group, const QString &key, const QVariant &value, bool sync) {
    if (isSettingValueTooLarge(value)) {
        LOG_ERROR(LogModule::Global) << "Too large, key:" << key;
    }
    settings.beginGroup(group);
    settings.setValue(key, value);
    settings.endGroup();
    // sync() writes at once and also picks up changes made by other processes. Otherwise the
    // change is written when the QSettings object is destroyed, which for the callers here is soon
    // after.
    if (sync) {
        settings.sync();
    }
}
} // namespace

// Without a usable user the value is dropped and only the log tells; setConfigSetting is the
// variant that keeps it.
void LocalConfig::setLocalSetting(const QString &group, const QString &key, const QVariant &value, bool sync) {
    auto settings = openUserFile("userId is empty, not set local setting, groupName: ", group, key);
    if (settings) {
        writeSetting(*settings, group, key, value, sync);
    }
}

void LocalConfig::setLocalSettingValue(const QString &group, const QString &key, const QVariant &value, bool sync) {
    setLocalSetting(group, key, value, sync);
}

void LocalConfig::setConfigSetting(const QString &group, const QString &key, const QVariant &value, bool sync) {
    const QString userId = QString::fromStdString(currentUserId());
    LOG_INFO(LogModule::Global) << "userId is " << userId;
    // The same test that openUserFile applies, so an id refused as a file name also leads to the
    // guest file and not just an empty one.
    if (!userSettingsFileName(userId).isEmpty()) {
        setLocalSetting(group, key, value, sync);
        return;
    }
    LOG_INFO(LogModule::Global) << "userId is empty, set guest id";
    std::unique_ptr<QSettings> guest(getGuestSettings());
    writeSetting(*guest, group, key, value, sync);
}

// The caller owns the result and must delete it; it is null while there is no usable user.
QSettings *LocalConfig::getLoginUserSettings() {
    return openUserFile("userId is empty, not get login user settings").release();
}

// Always gives an object, owned by the caller; setConfigSetting wraps it in a unique_ptr for that
// reason.
QSettings *LocalConfig::getGuestSettings() {
    return new QSettings(getAppConfigDir() + "/" + QString("setting_%1.ini").arg(kGuestId), QSettings::IniFormat);
}

// Does not depend on the user, so unlike getLocalSetting it sets found on every path when the
// pointer is given.
QString LocalConfig::getAccountSetting(const QString &group, const QString &key, const QString &defaultValue,
                                       bool *found) {
    QSettings account(accountFilePath(), QSettings::IniFormat);
    account.beginGroup(group);
    const QVariant stored = account.value(key);
    account.endGroup();
    if (!stored.isValid()) {
        if (found) {
            *found = false;
        }
        return defaultValue;
    }
    if (found) {
        *found = true;
    }
    return convertStored<QString>(stored);
}

void LocalConfig::setAccountSetting(const QString &group, const QString &key, const QVariant &value) {
    QSettings account(accountFilePath(), QSettings::IniFormat);
    account.beginGroup(group);
    account.setValue(key, value);
    account.endGroup();
}

void LocalConfig::setAccountGlobalSetting(const QString &key, const QVariant &value) {
    setAccountSetting("global", key, value);
}

// Uses the group the constructor reads, so a key written here takes effect at the next start only
// if the constructor knows the same spelling.
void LocalConfig::writeSettingCenter(const QString &key, int value) {
    setAccountSetting(kSettingCenter, key, value);
}

void LocalConfig::setPreventSleep(int value) {
    preventSleep_ = value;
    writeSettingCenter("PreventSleep", value);
}

void LocalConfig::setKeyboardPriority(int value) {
    keyboardPriority_ = value;
    writeSettingCenter("keyboard_priority", value);
}

// Stored as 1 or 0, because the constructor parses an integer and takes only 1 as on. The text
// "true" would be skipped there.
void LocalConfig::setAutoUpdate(bool value) {
    autoUpdate_ = value;
    writeSettingCenter("AutoUpdate", value ? 1 : 0);
}

void LocalConfig::setLockToggle(bool value) {
    lockToggle_ = value;
    writeSettingCenter("LockToggle", value ? 1 : 0);
}

void LocalConfig::setCloseOption(int value) {
    closeOption_ = value;
    writeSettingCenter("CloseOption", value);
}

// ---------------------------------------------------------------------------
// Protected switches

QString LocalConfig::readProtected(QSettings &settings, const QString &key) {
    settings.beginGroup(protectedGroup_);
    const QString text = settings.value(key).toString();
    settings.endGroup();
    return text;
}

void LocalConfig::writeProtected(QSettings &settings, const QString &key, bool on) {
    settings.beginGroup(protectedGroup_);
    settings.setValue(key, boolToken(on));
    settings.endGroup();
}

// The first read for a user also stores the default, true. From then on syncAutoLockOnRemoteAssist
// finds a value and does nothing. Without a user the answer is false and nothing is stored.
bool LocalConfig::getAutoLockOnRemoteAssist() {
    auto settings = openUserFile("userId is empty, not set local setting, groupName: ", protectedGroup_, autoLockKey_);
    if (!settings) {
        return false;
    }
    const QString text = readProtected(*settings, autoLockKey_);
    if (text.isEmpty()) {
        writeProtected(*settings, autoLockKey_, true);
        return true;
    }
    return isTrueToken(text);
}

void LocalConfig::setAutoLockOnRemoteAssist(bool on) {
    auto settings = openUserFile("userId is empty, not set local setting, groupName: ", protectedGroup_, autoLockKey_);
    if (settings) {
        writeProtected(*settings, autoLockKey_, on);
    }
}

// Acts only while the user has no stored value, so it has to run before the first
// getAutoLockOnRemoteAssist, which would store true.
void LocalConfig::syncAutoLockOnRemoteAssist(bool force) {
    auto settings = openUserFile("userId is empty, not set local setting, groupName: ", protectedGroup_, autoLockKey_);
    if (!settings || !readProtected(*settings, autoLockKey_).isEmpty()) {
        return;
    }
    bool value = true;
    // With force, a value under the older key is carried over: old off stays off, old on stays on.
    // A missing old value, or a call without force, gives true.
    if (force) {
        const QString old = readProtected(*settings, steadyKey("D05F8C2A-9B37-4E61-A2D8-F4C6B10E39A7"));
        if (!old.isEmpty()) {
            value = isTrueToken(old);
        }
    }
    LOG_INFO(LogModule::Global) << "upgrade from previous version, set to " << (value ? 1 : 0)
                                << ", force: " << (force ? 1 : 0);
    writeProtected(*settings, autoLockKey_, value);
}

// Kept in the account file and so shared by all users. A missing value reads as on but is not
// written back, unlike the auto lock switch.
bool LocalConfig::getClipboardInAssist() {
    QSettings account(accountFilePath(), QSettings::IniFormat);
    const QString text = readProtected(account, kClipboardInAssist);
    return text.isEmpty() ? true : isTrueToken(text);
}

void LocalConfig::setClipboardInAssist(bool on) {
    QSettings account(accountFilePath(), QSettings::IniFormat);
    writeProtected(account, kClipboardInAssist, on);
}

// Reads as off when there is no usable user.
bool LocalConfig::getProtectedUserFlag() {
    auto settings =
        openUserFile("userId is empty, not set local setting, groupName: ", protectedGroup_, protectedUserFlagKey_);
    return settings && isTrueToken(readProtected(*settings, protectedUserFlagKey_));
}

void LocalConfig::setProtectedUserFlag(bool on) {
    auto settings =
        openUserFile("userId is empty, not set local setting, groupName: ", protectedGroup_, protectedUserFlagKey_);
    if (settings) {
        writeProtected(*settings, protectedUserFlagKey_, on);
    }
}

// The member is tested first, so while it is set the user's file is not even opened.
bool LocalConfig::isProtectedUserFlagOn() {
    return forceProtectedUserFlag_ || getProtectedUserFlag();
}

// ---------------------------------------------------------------------------
// Machine values

QString LocalConfig::getFileRecvPath() {
    platform::RegistrySettings machine(kMachineKey);
    // The machine-wide value wins; the default download folder is used when it is missing or
    // empty.
    const QString path = machine.value("FileRecvPath").toString();
    if (!path.isEmpty()) {
        return path;
    }
    return QString::fromStdString(getDefaultDownloadPath().string());
}

void LocalConfig::setFileRecvPath(const QString &folder) {
    SettingModel::setFileRecvPath(folder.toStdU16String());
}

// Read once and then kept, so a later change of the mark goes unnoticed until a restart or
// resetForTesting. The read happens under the mutex, so readReportTestEnv must not call back into
// this file.
bool LocalConfig::isReportTestEnv() {
    ProcessState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.reportTestEnvKnown) {
        // The business utilities hold the one reader of the setup key.
        s.reportTestEnv = readReportTestEnv();
        s.reportTestEnvKnown = true;
    }
    return s.reportTestEnv;
}

void LocalConfig::setStreamerVersionSource(std::function<std::string()> source) {
    ProcessState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.streamerVersionSource = std::move(source);
}

// The first answer is kept for the process. A call made before a source is set stores false, and
// setting the source later does not change that, so setStreamerVersionSource has to come first.
bool LocalConfig::isStreamerDebugMode() {
    std::function<std::string()> source;
    {
        ProcessState &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.streamerDebugKnown) {
            return s.streamerDebug;
        }
        source = s.streamerVersionSource;
    }
    const bool debug = source && source() == "V999.999.999";
    if (debug) {
        LOG_INFO(LogModule::Global) << "streamer is debug mode";
    }
    ProcessState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Another thread may have stored its answer while the mutex was free; the first one stands, so
    // all callers agree.
    if (!s.streamerDebugKnown) {
        s.streamerDebug = debug;
        s.streamerDebugKnown = true;
    }
    return s.streamerDebug;
}

// ---------------------------------------------------------------------------
// Upgrade entry, switches, record cache

void LocalConfig::setUpgradeInfo(const std::string &text1, const std::string &text2, const std::string &text3,
                                 const std::string &text4, const std::string &text5, int number,
                                 const std::vector<std::string> &lines, const std::string &text6) {
    setUpgradeInfoCopy(number);
    upgradeInfo_.firstText = QString::fromStdString(text1);
    upgradeInfo_.secondText = QString::fromStdString(text2).trimmed();
    upgradeInfo_.version = QString::fromStdString(text3);
    upgradeInfo_.fourthText = QString::fromStdString(text4);
    upgradeInfo_.fifthText = QString::fromStdString(text5);
    upgradeInfo_.number = number;
    // The object is reused between calls; without this the lines of a new call would follow the
    // old ones.
    upgradeInfo_.changeLogLines.clear();
    for (const std::string &line : lines) {
        // Lines beyond the limit are dropped, so the first ones given are those kept.
        if (upgradeInfo_.changeLogLines.size() >= Upgrade::UpgradeInfo::kMaxChangeLogLines) {
            break;
        }
        upgradeInfo_.changeLogLines << QString::fromStdString(line);
    }
    upgradeInfo_.sixthText = QString::fromStdString(text6);
    upgradeInfo_.isSet = true;
}

// Returns the earlier state, so a caller can put it back afterwards.
bool LocalConfig::setMemorySwitchB(bool on) {
    const bool previous = memorySwitchB_ != 0;
    memorySwitchB_ = on ? 1 : 0;
    return previous;
}

bool LocalConfig::setMemorySwitchC(bool on) {
    const bool previous = memorySwitchC_ != 0;
    memorySwitchC_ = on ? 1 : 0;
    return previous;
}

// Takes over the records and skips null entries. emplace does not replace an entry already stored,
// so when two records share a key the earlier one is the one kept.
void LocalConfig::cacheRecords(std::vector<std::unique_ptr<CachedRecord>> &&records) {
    for (auto &record : records) {
        if (record) {
            // Copied out first, so the key does not depend on the record whose ownership moves in
            // the same call.
            const std::string key = record->key;
            recordCache_.emplace(key, std::move(record));
        }
    }
    // The moved entries are null by now; clearing leaves the caller an empty list instead of null
    // pointers.
    records.clear();
}

// The cache keeps ownership: the pointer is good only until clearCachedRecords or the end of this
// object, and null means the key is unknown.
const CachedRecord *LocalConfig::findCachedRecord(const std::string &key) const {
    auto it = recordCache_.find(key);
    return it == recordCache_.end() ? nullptr : it->second.get();
}

void LocalConfig::clearCachedRecords() {
    recordCache_.clear();
}

} // namespace Common

// Stops at the first NUL character, so text of "ab", NUL, "cd" is written as "ab" and no NUL
// reaches the stream.
std::ostream &operator<<(std::ostream &out, const QString &text) {
    const int nul = text.indexOf(QChar(0));
    return out << (nul < 0 ? text : text.left(nul)).toStdString();
}

// A value without a text form, such as a map, is written as empty text.
std::ostream &operator<<(std::ostream &out, const QVariant &value) {
    return out << value.toString();
}
