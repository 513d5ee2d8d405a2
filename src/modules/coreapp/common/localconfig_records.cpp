// Per-user records with a fixed layout and the one-time moves of settings
// written by earlier versions.
#include <algorithm>
#include <vector>

#include <QDateTime>
#include <QFileInfo>

#include "base/log/log.h"
#include "biz_common/utils/machine_utils.h"
#include "modules/coreapp/common/localconfig.h"

namespace Common {

namespace {
// Group of the user file that holds one key per device id, with the time of its latest connection
// in milliseconds as the value.
constexpr char kDevicesLatest[] = "deviceslatest";
constexpr int kMaxLatestDevices = 2;

// A missing key gives -1, the value getPosAndSize treats as unset; text that is not a number gives
// 0, because toInt is used without its ok flag.
int readInt(QSettings &settings, const QString &key) {
    return settings.value(key, -1).toInt();
}
} // namespace

// The new timestamp goes in first and the group is trimmed afterwards, so the device just added
// takes part in the count. A device already listed has its time overwritten and takes no second
// slot.
void LocalConfig::addLastConnectedDevice(const QString &deviceId) {
    auto settings = openUserFile("userId is empty, not add last connected device");
    if (!settings) {
        return;
    }
    settings->beginGroup(kDevicesLatest);
    settings->setValue(deviceId, QDateTime::currentMSecsSinceEpoch());
    std::vector<std::pair<qint64, QString>> byTime;
    for (const QString &key : settings->childKeys()) {
        bool ok = false;
        // An entry whose value does not convert to a number is left out of byTime, so it neither
        // counts towards the limit nor gets removed here.
        const qint64 when = settings->value(key).toLongLong(&ok);
        if (ok) {
            byTime.emplace_back(when, key);
        }
    }
    // Ascending order puts the oldest connections at the front, where the loop below removes them;
    // equal times keep the order of childKeys.
    std::stable_sort(byTime.begin(), byTime.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    // The limit is added to i because subtracting it from the unsigned size would wrap for short
    // lists. With 3 entries, 0 + 2 < 3 removes the oldest and 1 + 2 < 3 ends the loop; with 1 or 2
    // entries nothing is removed.
    for (size_t i = 0; i + kMaxLatestDevices < byTime.size(); ++i) {
        settings->remove(byTime[i].second);
    }
    settings->endGroup();
}

QStringList LocalConfig::getLastConnectedDeviceList() {
    auto settings = openUserFile("userId is empty, not get last connected device list");
    if (!settings) {
        return {};
    }
    settings->beginGroup(kDevicesLatest);
    const QStringList keys = settings->childKeys();
    settings->endGroup();
    // These are the ids in the order childKeys gives them, not by connection time; the timestamps
    // are not handed out.
    return keys;
}

namespace {
// Reads the geometry keys of the open group into the fields given; keys for a
// field that is not given, and unknown keys, are skipped.
void readGeometry(QSettings &settings, const QStringList &keys, int &x, int &y, QSize *size, QSize *contentSize,
                  QRect &screen) {
    // Looping over the stored keys means a field without a key keeps the value the caller passed
    // in. Each QRect setter used here moves one edge and leaves the others alone, so the order of
    // the keys does not matter.
    for (const QString &key : keys) {
        const int v = readInt(settings, key);
        if (key == "x") {
            x = v;
        } else if (key == "y") {
            y = v;
        } else if (size && key == "w") {
            size->setWidth(v);
        } else if (size && key == "h") {
            size->setHeight(v);
        } else if (contentSize && key == "cw") {
            contentSize->setWidth(v);
        } else if (contentSize && key == "ch") {
            contentSize->setHeight(v);
        } else if (key == "sl") {
            screen.setLeft(v);
        } else if (key == "st") {
            screen.setTop(v);
        } else if (key == "sb") {
            screen.setBottom(v);
        } else if (key == "sr") {
            screen.setRight(v);
        }
    }
}
} // namespace

// True as soon as the group holds a key or a subgroup, even one unrelated to geometry. Coordinates
// missing from the file stay as the caller set them, so they need sensible values beforehand.
bool LocalConfig::getPos(const QString &group, int &x, int &y, QRect &screen) {
    auto settings = openUserFile("userId is empty, not get pos");
    if (!settings) {
        return false;
    }
    settings->beginGroup(group);
    const QStringList keys = settings->childKeys();
    const bool any = !keys.isEmpty() || !settings->childGroups().isEmpty();
    readGeometry(*settings, keys, x, y, nullptr, nullptr, screen);
    settings->endGroup();
    return any;
}

// Stricter than getPos: a group without direct keys, or one whose position, size and screen edges
// all end up as -1, counts as nothing saved. The output arguments may already have been changed
// when it returns false.
bool LocalConfig::getPosAndSize(const QString &group, int &x, int &y, QSize &size, QSize &contentSize, QRect &screen) {
    auto settings = openUserFile("userId is empty, not get pos and size");
    if (!settings) {
        return false;
    }
    settings->beginGroup(group);
    const QStringList keys = settings->childKeys();
    readGeometry(*settings, keys, x, y, &size, &contentSize, screen);
    settings->endGroup();
    LOG_INFO(LogModule::Global) << "getPosAndSize rebuild pos x:" << x << " y:" << y << " width:" << size.width()
                                << " height:" << size.height() << " contentWidth:" << contentSize.width()
                                << " contentHeight:" << contentSize.height();
    LOG_INFO(LogModule::Global) << "getPosAndSize rebuild screenGeometry left:" << screen.left()
                                << " top:" << screen.top() << " width:" << screen.width()
                                << " height:" << screen.height() << "r:" << screen.right() << " b:" << screen.bottom();
    if (keys.isEmpty()) {
        return false;
    }
    // The content size is left out of this test, so a stored cw or ch alone does not make the
    // record valid. Fields without a key are judged by the value the caller passed in.
    const bool allUnset = x == -1 && y == -1 && size.width() == -1 && size.height() == -1 && screen.left() == -1 &&
                          screen.top() == -1 && screen.right() == -1 && screen.bottom() == -1;
    return !allUnset;
}

// Leaves the keys w, h, cw and ch alone, so a size saved earlier by setPosAndSize in the same
// group survives.
void LocalConfig::setPos(const QString &group, int x, int y, const QRect &screen) {
    auto settings = openUserFile("userId is empty, not set pos");
    if (!settings) {
        return;
    }
    settings->beginGroup(group);
    settings->setValue("x", x);
    settings->setValue("y", y);
    // The screen is stored as edges, and QRect's right and bottom are inclusive: a 1920 by 1080
    // screen at the origin gives sl 0, st 0, sr 1919 and sb 1079.
    settings->setValue("sb", screen.bottom());
    settings->setValue("sr", screen.right());
    settings->setValue("sl", screen.left());
    settings->setValue("st", screen.top());
    settings->endGroup();
}

void LocalConfig::setPosAndSize(const QString &group, int x, int y, const QSize &size, const QSize &contentSize,
                                const QRect &screen) {
    auto settings = openUserFile("userId is empty, not set pos and size");
    if (!settings) {
        return;
    }
    settings->beginGroup(group);
    settings->setValue("x", x);
    settings->setValue("y", y);
    settings->setValue("w", size.width());
    settings->setValue("h", size.height());
    settings->setValue("cw", contentSize.width());
    settings->setValue("ch", contentSize.height());
    settings->setValue("sb", screen.bottom());
    settings->setValue("sr", screen.right());
    settings->setValue("sl", screen.left());
    settings->setValue("st", screen.top());
    settings->endGroup();
    LOG_INFO(LogModule::Global) << "setPosAndSize set pos x:" << x << " y:" << y << " width:" << size.width()
                                << " height:" << size.height() << " contentWidth:" << contentSize.width()
                                << " contentHeight:" << contentSize.height();
}

// The list is cleared first, so a missing or empty value yields an empty list rather than the
// caller's old entries. Parts that are not decimal integers are dropped: "30,,x,60" gives 30 and
// 60.
void LocalConfig::getRemoteBootTimeout(const QString &group, QList<int> &timeouts) {
    timeouts.clear();
    const QString text = getLocalSetting<QVariant>(group, "remote_boot_timeout", QVariant()).toString();
    if (text.isEmpty()) {
        return;
    }
    for (const QString &part : text.split(',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int v = part.toInt(&ok, 10);
        if (ok) {
            timeouts << v;
        }
    }
}

void LocalConfig::setRemoteBootTimeout(const QString &group, const QList<int> &timeouts) {
    QStringList parts;
    for (int v : timeouts) {
        parts << QString::number(v);
    }
    // Stored as one joined string because the reader calls toString, which gives empty text for a
    // list variant with several entries. An empty list is stored as empty text and reads back as
    // empty.
    setLocalSettingValue(group, "remote_boot_timeout", parts.join(','), false);
}

// Rounds down to a grid that gets coarser as values grow: steps of 5 up to 100, 10 up to 200 and
// 50 up to 400. So 37 gives 35, 157 gives 150 and 399 gives 350; 401 to 499 give 400, and 500 or
// more gives 500. Values up to 20, including zero and negatives, pass unchanged. A result is
// already on the grid, so applying this twice changes nothing.
int normalizeCustomBitrate(int v) {
    if (v <= 20) {
        return v;
    }
    if (v <= 100) {
        return 20 + ((v - 20) / 5) * 5;
    }
    if (v <= 200) {
        return 100 + ((v - 100) / 10) * 10;
    }
    if (v <= 400) {
        return 200 + ((v - 200) / 50) * 50;
    }
    return v <= 499 ? 400 : 500;
}

// True tells the caller that both values were replaced. Level 1 becomes 5, so a second call on the
// result returns false and leaves both alone.
bool upgradeQualityLevel(int &quality, int &customBitrate) {
    if (quality != 1) {
        return false;
    }
    quality = 5;
    customBitrate = 1;
    return true;
}

void convertRemoteAssistGuide(QSettings &account) {
    LOG_INFO(LogModule::Global) << "convert remote assist guide";
    account.beginGroup("remoteassist");
    const bool guide = account.value("guide", false).toBool();
    const int step = account.value("guide-step", -1).toInt();
    // Removed even when the guide flag is false, so the old keys do not linger; a repeated call
    // then reads the defaults and stops at the check below.
    account.remove("guide");
    account.remove("guide-step");
    account.endGroup();
    if (!guide) {
        return;
    }
    LOG_INFO(LogModule::Global) << "start convert remote assist guide";
    account.beginGroup("global");
    account.setValue("remoteassist_guide", true);
    if (step != -1) {
        LOG_INFO(LogModule::Global) << "convert remote assist guide step";
        account.setValue("remoteassist_guide_step", step);
    }
    account.endGroup();
}

void initHistoryConfigData(const QString &userId) {
    LOG_INFO(LogModule::Global) << "initHistoryConfigData, userId: " << userId;
    // The marker is set at the very end, so each early return below leaves the move to be tried
    // again on a later call.
    if (getCommonSettingBool("ConvertHistoryIniFile", false)) {
        LOG_INFO(LogModule::Global) << "convert history file";
        return;
    }
    const QString accountPath = getAppConfigDir() + "/setting.ini";
    if (!QFileInfo::exists(accountPath)) {
        LOG_INFO(LogModule::Global) << "historyFileName is not exist";
        return;
    }
    QSettings account(accountPath, QSettings::IniFormat);
    // Runs before the user id is checked because it stays within the account file. It also has to
    // precede the copy loop, which would otherwise carry the old guide keys into the user file.
    convertRemoteAssistGuide(account);
    if (userId.isEmpty()) {
        LOG_INFO(LogModule::Global) << "userId is empty, not convert init file";
        return;
    }
    const QString fileName = userSettingsFileName(userId);
    if (fileName.isEmpty()) {
        LOG_WARN(LogModule::Global) << "user id refused as a file name, not convert init file: " << userId;
        return;
    }
    LOG_INFO(LogModule::Global) << "settingFileName:" << fileName;
    QSettings user(getAppConfigDir() + "/" + fileName, QSettings::IniFormat);

    const QString flagKey = QString::fromStdString(get_steady_key("C36A0F51-D8E2-4719-B2C6-02A5E9C87F1D"));
    const QString protectedGroup = QString::fromStdString(get_steady_key("E8290D3B-4CF1-46A7-9B2E-D51F63A0C748"));
    const QString oldKey = QString::fromStdString(get_steady_key("D05F8C2A-9B37-4E61-A2D8-F4C6B10E39A7"));

    // Copy everything first; a key leaves the account file only once the user
    // file holds it on disk, so a failed write loses nothing.
    QStringList moved;
    for (const QString &group : account.childGroups()) {
        // These two groups stay in the account file, including the guide values just placed in
        // "global". Keys outside a group are not visited either, since childGroups lists groups
        // alone.
        if (group == "settingCenter" || group == "global") {
            continue;
        }
        account.beginGroup(group);
        // allKeys also returns keys of nested groups as "sub/key", so whole subtrees are copied
        // with their structure.
        const QStringList keys = account.allKeys();
        for (const QString &key : keys) {
            const QVariant value = account.value(key);
            // Two derived key names, found in the group named after this user id, go to the
            // protected group instead; key and value are copied as they are.
            const bool isProtected = group == userId && (key == flagKey || key == oldKey);
            user.beginGroup(isProtected ? protectedGroup : group);
            user.setValue(key, value);
            user.endGroup();
            // The full path, such as "dev1/quality", is kept because removal happens later with no
            // group open.
            moved << group + "/" + key;
        }
        account.endGroup();
    }
    // QSettings buffers its writes, so the status means something for the file only after this
    // sync.
    user.sync();
    if (user.status() != QSettings::NoError) {
        LOG_ERROR(LogModule::Global) << "initHistoryConfigData, cannot write " << fileName << ", nothing moved";
        return;
    }
    for (const QString &key : moved) {
        account.remove(key);
    }
    account.sync();
    if (account.status() != QSettings::NoError) {
        LOG_ERROR(LogModule::Global) << "initHistoryConfigData, cannot rewrite the account file";
        return;
    }
    // Reached only after both files were written; if rewriting the account file failed, the marker
    // stays unset and the next call copies again.
    setCommonSettingInt("ConvertHistoryIniFile", 1);
}

} // namespace Common
