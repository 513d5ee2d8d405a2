#pragma once

// Dotted version numbers and the bookkeeping of two-step upgrades in
// "upgrade.ini": per version how far the first step (which yields an
// installer) and the second step (which runs it) got, and the version change
// that was last started.
//
//   Upgrade::UpgradeDataManager::init("4.25.0.8100");
//   auto *m = Upgrade::UpgradeDataManager::getInstance();
//   if (m->canStartFirstStep("4.26.0.1")) { ... m->setFirstStepSuccess("4.26.0.1", installer); }
//
// The manager takes no lock: one thread at a time uses it. It reads the file
// once, when it is built, and afterwards only writes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <QSettings>
#include <QString>
#include <QStringList>

#include "modules/coreapp/common/upgrade_info.h"

namespace Upgrade {

// A dotted version of 3 or 4 integer parts; anything else reads as 0.0.0.0.
class VersionNumber {
public:
    explicit VersionNumber(const QString &text = QString());
    bool operator==(const VersionNumber &other) const;
    bool operator<(const VersionNumber &other) const;

    QString text;
    int major = 0;
    int minor = 0;
    int patch = 0;
    int build = 0;
};

bool versionLessThan(const QString &a, const QString &b);
bool versionLessOrEqual(const QString &a, const QString &b);
// Exactly four dot-separated integer parts.
bool isValidVersionName(const QString &text);

enum UpgradeStatus {
    NotStarted = 0,
    FirstStepFailed = 1,
    FirstStepSuccess = 2,
    SecondStepFailed = 3,
    SecondStepSuccess = 4,
};

// One version's record; the writing operations change the manager's settings
// object without syncing it.
class UpgradeDataHelper {
public:
    static constexpr int kMaxFirstStepRetries = 5;
    static constexpr int kMaxAutoSecondStepFailures = 3;
    static constexpr int64_t kNotifyDelayMs = 259200000; // 72 hours

    UpgradeDataHelper(const QString &version, const QString &subtitle);
    // Reads the group named by the version.
    UpgradeDataHelper(QSettings &settings, const QString &version);

    void addNewVersion(QSettings &settings);
    void setFirstStepFailed(QSettings &settings);
    void setFirstStepSuccess(QSettings &settings, const QString &installFilePath);
    void setSecondStepFailed(QSettings &settings, const QString &errorMsg);
    void incAutoUpgradeSecondStepFailed(QSettings &settings, const QString &errorMsg);
    void setSecondStepSuccess(QSettings &settings);
    void setBalloonShown(QSettings &settings, bool shown);
    void startChangeVersion(QSettings &settings, const QString &changeSource);
    void removeVersionGroup(QSettings &settings);

    bool isNotifyDelayPassed() const;
    bool isAutoUpgradeSecondStepCandidate() const;
    bool isFirstStepSuccess() const { return status_ == FirstStepSuccess; }

    void setUpgradeInfo(const std::string &text1, const std::string &text2, const std::string &version,
                        const std::string &text4, const std::string &text5, int number,
                        const std::vector<std::string> &lines);
    void writeChangeLogToFile(const QStringList &lines);
    void readChangeLogFromFile(QStringList &lines) const;

    QString getVersion() const { return version_; }
    UpgradeStatus getUpgradeStatus() const { return static_cast<UpgradeStatus>(status_); }
    int getRetryCount() const { return retryCount_; }
    int getAutoUpgradeSecondStepFailedCount() const { return autoFailedCount_; }
    int64_t getFirstDiscoveredTimestamp() const { return firstDiscoveredMs_; }
    bool isBalloonShown() const { return balloonShown_; }
    QString getInstallFilePath() const { return installFilePath_; }
    QString getSubtitle() const { return subtitle_; }
    QString getErrorMsg() const { return errorMsg_; }
    QString getChangeSource() const { return changeSource_; }
    QString getPreviousVersion() const { return previousVersion_; }
    UpgradeInfo &getUpgradeInfo() { return upgradeInfo_; }

    // Tests move the clock of the notify delay.
    static void setClockForTesting(std::function<int64_t()> nowMs);

private:
    QString changeLogPath() const;

    int status_ = NotStarted;
    int retryCount_ = 0;
    int autoFailedCount_ = 0;
    int64_t firstDiscoveredMs_ = 0;
    bool balloonShown_ = false;
    QString version_;
    QString installFilePath_;
    QString subtitle_;
    QString errorMsg_;
    QString changeSource_;
    QString previousVersion_;
    UpgradeInfo upgradeInfo_;
};

// The properties of an upgrade usage event, in order.
using UpgradeEventValue = std::variant<std::string, bool>;
using UpgradeEventProperties = std::vector<std::pair<std::string, UpgradeEventValue>>;

class UpgradeDataManager {
public:
    ~UpgradeDataManager();
    UpgradeDataManager(const UpgradeDataManager &) = delete;
    UpgradeDataManager &operator=(const UpgradeDataManager &) = delete;

    // Set the current version and the upgrade folder before the first getInstance.
    static void init(const QString &currentVersion);
    static void initFromFullClientFolder(const QString &currentVersion);
    static UpgradeDataManager *getInstance();
    static QString getCurrentVersion();
    static QString getUpgradeDir();
    // Drops the process-wide manager and its texts; the next getInstance
    // reads "upgrade.ini" again.
    static void resetForTesting();

    // Where usage events go (the usage-report client); unset, they are dropped.
    using EventSink = std::function<void(const std::string &event, const UpgradeEventProperties &)>;
    static void setEventSink(EventSink sink);
    static UpgradeEventProperties buildUpgradeEventProperties(const std::string &content, bool state,
                                                              const std::string &stateText, const std::string &typeText,
                                                              const std::string &updateType,
                                                              const std::string &autoType);
    static void reportUpgradeEvent(const std::string &content, const std::string &event, bool state,
                                   const std::string &stateText, const std::string &typeText,
                                   const std::string &updateType, const std::string &autoType);

    void addUpgradeDataHelper(const QString &version, const QString &subtitle);
    bool canStartFirstStep(const QString &version);
    bool canStartSecondStep(const QString &version);
    bool canAutoUpgradeSecondStep(const QString &version);
    void setFirstStepFailed(const QString &version);
    void setFirstStepSuccess(const QString &version, const QString &installFilePath);
    void setSecondStepFailed(const QString &version, const QString &errorMsg);
    void setAutoUpgradeSecondStepFailed(const QString &version, const QString &errorMsg);
    void setSecondStepSuccess(const QString &version);
    void setBalloonShown(const QString &version, bool shown);
    void startChangeVersion(const QString &version, const QString &changeSource, const QString &deviceId, int platform);
    void clearChangeVersion();
    void removeUpgradeData(const QString &version);
    bool isOlderThanReadyVersion(const QString &version);
    QString getFirstStepReadyVersion();
    QString getAutoUpgradeSecondStepCandidateVersion();
    UpgradeDataHelper *getUpgradeDataHelper(const QString &version);

    QString getLastTargetChangeVersion() const { return lastTargetChangeVersion_; }
    int64_t getStartTimestamp() const { return startTimestamp_; }
    void getLastControlledDevice(QString &deviceId, int *platform, int *deviceKind) const;
    int setLastControlledDeviceKind(int platformCode);
    void clearLastControlledDevice();
    QString getHeldVersion() const { return heldVersion_; }
    void setHeldVersion(const QString &version) { heldVersion_ = version; }

    // Old-installation clean-up beside the application folder.
    static void removeOldVersionsFolder();
    static void removeOldSetupFile();
    // The folder of the running program; tests point it at a fixture tree.
    static void setApplicationDirForTesting(const QString &dir);

private:
    UpgradeDataManager();
    // Runs a record operation and syncs, or logs the missing record.
    bool withRecord(const QString &version, const std::function<void(UpgradeDataHelper &)> &change);

    std::unique_ptr<QSettings> settings_;
    std::vector<std::unique_ptr<UpgradeDataHelper>> records_;
    QString heldVersion_;
    QString lastTargetChangeVersion_;
    int64_t startTimestamp_ = 0;
    QString lastControlledDeviceId_;
    int lastControlledPlatform_ = 0;
    int lastControlledDeviceKind_ = 0;
};

} // namespace Upgrade
