/*
 * Keeps a stored record per version of how far its upgrade has got and decides from it whether a
 * step may run. init must come before the first getInstance, because the manager opens upgrade.ini
 * in the folder set there and builds its records from the file's groups. Changes then go by
 * version name through withRecord to one UpgradeDataHelper, which updates its fields and its
 * settings group; the queries read the fields. Version, folders, clock and event sink sit in one
 * mutex-guarded module state. Two clean-ups delete older version folders and setup files near the
 * program's own folder.
 */
#include "orvo_guest/common/upgradedatahelper.h"

#include <algorithm>
#include <mutex>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include "base/log/log.h"
#include "modules/coreapp/common/localconfig.h"
#include "xbase/stored_time.h"

namespace Upgrade {

namespace {

// The settings group for values that belong to no single version. It sits beside the version
// groups, so the constructor has to skip it when it builds the records.
constexpr char kPublic[] = "public";
// Ordinary versions compare lower than this one, so without their early returns both clean-ups
// would take installed versions for old ones and delete them.
constexpr char kDevelopmentVersion[] = "255.255.255.255";
// The program file every installed version folder holds.
const QStringList kProductExecutables = {"QuillonLiteInner", "QuillonLiteInner.exe"};

// State shared by the free functions and the static methods. The mutex is not recursive and covers
// the fields of this struct; the manager's own records and settings are used without it.
struct ModuleState {
    std::mutex mutex;
    QString currentVersion;
    QString upgradeDir;
    // Set by setApplicationDirForTesting alone; while it is empty, applicationDir() answers with
    // the running program's folder.
    QString applicationDir;
    std::unique_ptr<UpgradeDataManager> manager;
    UpgradeDataManager::EventSink sink;
    std::function<int64_t()> clock;
};

// A function-local static is built on the first call, thread-safely, so the state exists however
// early a caller needs it.
ModuleState &moduleState() {
    static ModuleState s;
    return s;
}

// Copies the clock under the lock and calls it after the lock is released, so a replacement clock
// may itself use functions here that take the mutex. Without a replacement the system time in
// milliseconds since 1970 is used.
int64_t nowMs() {
    std::function<int64_t()> clock;
    {
        std::lock_guard<std::mutex> lock(moduleState().mutex);
        clock = moduleState().clock;
    }
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

// Hands out a copy taken under the lock. A caller must not hold the mutex already: locking a
// std::mutex twice on one thread is undefined and typically hangs.
QString currentVersion() {
    std::lock_guard<std::mutex> lock(moduleState().mutex);
    return moduleState().currentVersion;
}

// The fallback runs outside the lock and needs an existing QCoreApplication, which knows the path
// of the running program.
QString applicationDir() {
    {
        std::lock_guard<std::mutex> lock(moduleState().mutex);
        if (!moduleState().applicationDir.isEmpty()) {
            return moduleState().applicationDir;
        }
    }
    return QCoreApplication::applicationDirPath();
}

// One matching name is enough, and it has to be a file: a folder with that name does not count.
// The clean-up applies this test both to its own folder and to the siblings it may delete.
bool holdsProductExecutable(const QDir &folder) {
    for (const QString &name : kProductExecutables) {
        if (QFileInfo(folder.filePath(name)).isFile()) {
            return true;
        }
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------
// Version numbers

VersionNumber::VersionNumber(const QString &versionText) : text(versionText) {
    const QStringList parts = versionText.split('.', Qt::KeepEmptyParts, Qt::CaseSensitive);
    // With any other number of parts only the text is stored, and the numbers keep their initial
    // values.
    if (parts.size() != 3 && parts.size() != 4) {
        return;
    }
    major = parts[0].toInt(nullptr, 10);
    minor = parts[1].toInt(nullptr, 10);
    patch = parts[2].toInt(nullptr, 10);
    build = parts.size() == 4 ? parts[3].toInt(nullptr, 10) : 0;
}

bool VersionNumber::operator==(const VersionNumber &o) const {
    return major == o.major && minor == o.minor && patch == o.patch && build == o.build;
}

bool VersionNumber::operator<(const VersionNumber &o) const {
    return std::tie(major, minor, patch, build) < std::tie(o.major, o.minor, o.patch, o.build);
}

bool versionLessThan(const QString &a, const QString &b) {
    return VersionNumber(a) < VersionNumber(b);
}

bool versionLessOrEqual(const QString &a, const QString &b) {
    const VersionNumber va(a), vb(b);
    return va < vb || va == vb;
}

// Stricter than VersionNumber: exactly four parts, and each must parse as a decimal integer.
// "1.2.3" and "1.2..4" are refused. Names pass this test before they become a settings group, a
// change-log file name or a folder to delete.
bool isValidVersionName(const QString &text) {
    const QStringList parts = text.split('.', Qt::KeepEmptyParts);
    if (parts.size() != 4) {
        return false;
    }
    for (const QString &part : parts) {
        bool ok = false;
        part.toInt(&ok, 10);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// One version's record

UpgradeDataHelper::UpgradeDataHelper(const QString &version, const QString &subtitle)
    : version_(version), subtitle_(subtitle) {
    upgradeInfo_.version = version_;
}

// Restores a record from its settings group. A missing key yields the default given here, so files
// written without one of the keys still load. endGroup must match beginGroup, or later keys of the
// shared QSettings would land inside this version's group.
UpgradeDataHelper::UpgradeDataHelper(QSettings &settings, const QString &version) : version_(version) {
    settings.beginGroup(version_);
    status_ = settings.value("status", 0).toInt();
    retryCount_ = settings.value("retry", 0).toInt();
    autoFailedCount_ = settings.value("auto_second_step_failed_count", 0).toInt();
    firstDiscoveredMs_ = settings.value("first_discovered_timestamp", 0).toLongLong();
    balloonShown_ = settings.value("balloon_shown", false).toBool();
    installFilePath_ = settings.value("installfilepath").toString();
    subtitle_ = settings.value("subtitle").toString();
    errorMsg_ = settings.value("errormsg").toString();
    previousVersion_ = settings.value("previousversion").toString();
    changeSource_ = settings.value("changesource").toString();
    settings.endGroup();
    upgradeInfo_.version = version_;
}

// Stamps the running version and the discovery time before anything is written, so that the group
// holds them from the start. The time is what isNotifyDelayPassed measures from. The balloon flag
// is not written here; when absent it reads back as false.
void UpgradeDataHelper::addNewVersion(QSettings &settings) {
    previousVersion_ = currentVersion();
    firstDiscoveredMs_ = nowMs();
    settings.beginGroup(version_);
    settings.setValue("status", status_);
    settings.setValue("installfilepath", installFilePath_);
    settings.setValue("retry", retryCount_);
    settings.setValue("subtitle", subtitle_);
    settings.setValue("errormsg", errorMsg_);
    settings.setValue("previousversion", previousVersion_);
    settings.setValue("changesource", changeSource_);
    settings.setValue("auto_second_step_failed_count", autoFailedCount_);
    settings.setValue("first_discovered_timestamp", static_cast<qint64>(firstDiscoveredMs_));
    settings.endGroup();
    LOG_INFO(LogModule::Global) << "addNewVersion: " << version_
                                << " first_discovered_timestamp:" << firstDiscoveredMs_;
}

// Each failure uses up one retry. canStartFirstStep compares this count with its limit, and
// because the count is stored it survives a restart.
void UpgradeDataHelper::setFirstStepFailed(QSettings &settings) {
    status_ = FirstStepFailed;
    ++retryCount_;
    settings.beginGroup(version_);
    settings.setValue("status", status_);
    settings.setValue("retry", retryCount_);
    settings.endGroup();
}

// Stores the path together with the status, since isAutoUpgradeSecondStepCandidate needs both: a
// record without an install file path is no candidate.
void UpgradeDataHelper::setFirstStepSuccess(QSettings &settings, const QString &installFilePath) {
    LOG_INFO(LogModule::Global) << "m_version:" << version_;
    status_ = FirstStepSuccess;
    installFilePath_ = installFilePath;
    settings.beginGroup(version_);
    settings.setValue("status", status_);
    settings.setValue("installfilepath", installFilePath_);
    settings.endGroup();
}

// Leaves the automatic failure count alone, so failures reported this way do not use up the quota
// that canAutoUpgradeSecondStep checks.
void UpgradeDataHelper::setSecondStepFailed(QSettings &settings, const QString &errorMsg) {
    status_ = SecondStepFailed;
    errorMsg_ = errorMsg;
    settings.beginGroup(version_);
    settings.setValue("status", status_);
    settings.setValue("errormsg", errorMsg_);
    settings.endGroup();
}

// Reaches the same status as setSecondStepFailed but also counts the failure. Once the count
// reaches kMaxAutoSecondStepFailures, canAutoUpgradeSecondStep refuses this version.
void UpgradeDataHelper::incAutoUpgradeSecondStepFailed(QSettings &settings, const QString &errorMsg) {
    LOG_INFO(LogModule::Global) << "m_version:" << version_ << " errorMsg:" << errorMsg
                                << " current auto failed count:" << autoFailedCount_;
    status_ = SecondStepFailed;
    errorMsg_ = errorMsg;
    ++autoFailedCount_;
    settings.beginGroup(version_);
    settings.setValue("status", status_);
    settings.setValue("errormsg", errorMsg_);
    settings.setValue("auto_second_step_failed_count", autoFailedCount_);
    settings.endGroup();
    LOG_INFO(LogModule::Global) << "Auto upgrade second step failed count updated to: " << autoFailedCount_;
}

// After this the record passes none of the step checks and is no longer found by the ready or
// candidate lookups.
void UpgradeDataHelper::setSecondStepSuccess(QSettings &settings) {
    status_ = SecondStepSuccess;
    settings.beginGroup(version_);
    settings.setValue("status", status_);
    settings.endGroup();
}

// An unchanged value returns before the settings and the log are touched, so repeated calls cost
// nothing here.
void UpgradeDataHelper::setBalloonShown(QSettings &settings, bool shown) {
    if (shown == balloonShown_) {
        return;
    }
    balloonShown_ = shown;
    settings.beginGroup(version_);
    settings.setValue("balloon_shown", balloonShown_);
    settings.endGroup();
    LOG_INFO(LogModule::Global) << "setBalloonShown: " << (shown ? 1 : 0) << " for version: " << version_;
}

// Records who asked for the change and which version was running at that moment, replacing the
// previous version noted at discovery. The source matters later: isAutoUpgradeSecondStepCandidate
// accepts just two of its values.
void UpgradeDataHelper::startChangeVersion(QSettings &settings, const QString &changeSource) {
    changeSource_ = changeSource;
    previousVersion_ = currentVersion();
    settings.beginGroup(version_);
    settings.setValue("changesource", changeSource_);
    settings.setValue("previousversion", previousVersion_);
    settings.endGroup();
}

// Removing the group name deletes all keys below it; the fields in memory stay as they are.
void UpgradeDataHelper::removeVersionGroup(QSettings &settings) {
    settings.remove(version_);
}

// Answers whether the notice for this version may be shown. A record without a usable discovery
// time lets it through at once, so missing data cannot suppress the notice.
bool UpgradeDataHelper::isNotifyDelayPassed() const {
    if (firstDiscoveredMs_ == 0) {
        LOG_INFO(LogModule::Global) << "Notify delay check: version=" << version_
                                    << " no timestamp recorded, allow notify";
        return true;
    }
    const int64_t now = nowMs();
    // A damaged file's time (before 1970, or far ahead, 2^63-1 say) would
    // overflow the difference or hold the notice back for ever: such a record
    // counts as one without a time.
    if (!xbase::isPlausibleStoredTime(firstDiscoveredMs_, now, xbase::kStoredTimeSlackMs)) {
        LOG_INFO(LogModule::Global) << "Notify delay check: version=" << version_ << " damaged timestamp "
                                    << firstDiscoveredMs_ << ", allow notify";
        return true;
    }
    const int64_t elapsed = now - firstDiscoveredMs_;
    // The limit itself counts as passed: an elapsed time equal to kNotifyDelayMs is enough.
    const bool passed = elapsed >= kNotifyDelayMs;
    LOG_INFO(LogModule::Global) << "Notify delay check: version=" << version_ << " elapsed=" << elapsed << "ms"
                                << " threshold=" << kNotifyDelayMs << "ms"
                                << " passed=" << (passed ? 1 : 0);
    return passed;
}

// Three conditions must hold together: a status from which the second step can run, a known
// install file, and a change that was begun from one of the two ready-version sources. A version
// that merely finished its first step, with no such source recorded, is not a candidate. The
// failure quota is checked separately by canAutoUpgradeSecondStep.
bool UpgradeDataHelper::isAutoUpgradeSecondStepCandidate() const {
    return (status_ == FirstStepSuccess || status_ == SecondStepFailed) && !installFilePath_.isEmpty() &&
           (changeSource_ == "auto_run_ready_version" || changeSource_ == "manual_start_ready_version");
}

// Fills the details once per record object; the third string is ignored, because the version comes
// from the record itself.
void UpgradeDataHelper::setUpgradeInfo(const std::string &text1, const std::string &text2, const std::string &,
                                       const std::string &text4, const std::string &text5, int number,
                                       const std::vector<std::string> &lines) {
    // The first call wins. Later calls change neither the fields nor the change-log file.
    if (upgradeInfo_.isSet) {
        return;
    }
    LOG_INFO(LogModule::Global) << "UpgradeDataHelper::setUpgradeInfo, versionName: " << version_;
    upgradeInfo_.firstText = QString::fromStdString(text1);
    upgradeInfo_.secondText = QString::fromStdString(text2).trimmed();
    upgradeInfo_.version = version_;
    upgradeInfo_.fourthText = QString::fromStdString(text4);
    upgradeInfo_.fifthText = QString::fromStdString(text5);
    upgradeInfo_.number = number;
    upgradeInfo_.changeLogLines.clear();
    for (const std::string &line : lines) {
        // Lines beyond kMaxChangeLogLines are dropped, which bounds both the list in memory and
        // the file written from it.
        if (upgradeInfo_.changeLogLines.size() >= UpgradeInfo::kMaxChangeLogLines) {
            break;
        }
        upgradeInfo_.changeLogLines << QString::fromStdString(line);
    }
    writeChangeLogToFile(upgradeInfo_.changeLogLines);
    upgradeInfo_.isSet = true;
}

// The version is part of the file name, which is why the read and write methods check it with
// isValidVersionName before they open the path.
QString UpgradeDataHelper::changeLogPath() const {
    return UpgradeDataManager::getUpgradeDir() + "/" + version_ + ".txt";
}

void UpgradeDataHelper::writeChangeLogToFile(const QStringList &lines) {
    QFile file(changeLogPath());
    // The name is tested first and || stops there, so a version text with path parts such as
    // "../x" neither creates nor truncates a file.
    if (!isValidVersionName(version_) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        LOG_INFO(LogModule::Global) << "UpgradeDataHelper::writeChangeLogToFile, open file failed";
        return;
    }
    QTextStream out(&file);
    for (const QString &line : lines) {
        // The file's lines end with CR LF whatever the host writes.
        out << line << "\r\n";
    }
    out.flush();
    file.close();
    LOG_INFO(LogModule::Global) << "UpgradeDataHelper::writeChangeLogToFile, write change log to file success";
}

// Appends to the caller's list without clearing it. When the name is invalid or the file cannot be
// opened, the list stays unchanged.
void UpgradeDataHelper::readChangeLogFromFile(QStringList &lines) const {
    QFile file(changeLogPath());
    if (!isValidVersionName(version_) || !file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        LOG_INFO(LogModule::Global) << "UpgradeDataHelper::readChangeLogFromFile, open file failed";
        return;
    }
    QTextStream in(&file);
    while (!in.atEnd()) {
        QString line = in.readLine();
        // Drops a carriage return still left at the end of the line, so callers get the text
        // without the line ending that the writer added.
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        lines << line;
    }
    file.close();
    LOG_INFO(LogModule::Global) << "UpgradeDataHelper::readChangeLogFromFile, read change log from file success";
}

// An empty function brings back the system time, as nowMs falls back to it.
void UpgradeDataHelper::setClockForTesting(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(moduleState().mutex);
    moduleState().clock = std::move(clock);
}

// ---------------------------------------------------------------------------
// Manager

void UpgradeDataManager::init(const QString &version) {
    // Run this before the first getInstance: the manager takes its ini path from upgradeDir once,
    // in its constructor, and a later change of the folder does not move it. The upgrade folder is
    // created here so that the ini and change-log files have a place to go.
    const QString appConfig = Common::getAppConfigDir();
    Common::setCachePath(appConfig);
    QDir(appConfig).mkpath("upgrade");
    std::lock_guard<std::mutex> lock(moduleState().mutex);
    moduleState().currentVersion = version;
    moduleState().upgradeDir = appConfig + "/upgrade";
}

// Points the upgrade folder at the one under a sibling of this program's configuration folder:
// from /a/b the steps lead up to /a and down into the named folder there. Unlike init, it neither
// sets the cache path nor creates the folder.
void UpgradeDataManager::initFromFullClientFolder(const QString &version) {
    QDir dir(Common::getAppConfigDir());
    dir.cdUp();
    dir.cd("Quillon");
    std::lock_guard<std::mutex> lock(moduleState().mutex);
    moduleState().currentVersion = version;
    moduleState().upgradeDir = dir.absolutePath() + "/upgrade";
}

// Creates the manager on first use and returns a pointer that the module state goes on owning. It
// stays valid until resetForTesting.
UpgradeDataManager *UpgradeDataManager::getInstance() {
    ModuleState &s = moduleState();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.manager) {
        // The constructor calls getUpgradeDir, which takes the same mutex, so building the manager
        // with the lock held would deadlock.
        lock.unlock();
        std::unique_ptr<UpgradeDataManager> made(new UpgradeDataManager());
        lock.lock();
        // Another thread may have stored its manager while the lock was open. The first one stored
        // is kept and this one is discarded, so all callers get the same object.
        if (!s.manager) {
            s.manager = std::move(made);
        }
    }
    return s.manager.get();
}

QString UpgradeDataManager::getCurrentVersion() {
    return currentVersion();
}

// Empty until one of the two init methods has run.
QString UpgradeDataManager::getUpgradeDir() {
    std::lock_guard<std::mutex> lock(moduleState().mutex);
    return moduleState().upgradeDir;
}

void UpgradeDataManager::resetForTesting() {
    // Declared before the lock guard, so it is destroyed after the mutex is released: the old
    // manager's destruction, including what QSettings still has to write, happens outside the
    // lock.
    std::unique_ptr<UpgradeDataManager> old;
    std::lock_guard<std::mutex> lock(moduleState().mutex);
    old = std::move(moduleState().manager);
    moduleState().currentVersion.clear();
    moduleState().upgradeDir.clear();
    moduleState().applicationDir.clear();
    moduleState().sink = nullptr;
    moduleState().clock = nullptr;
}

void UpgradeDataManager::setApplicationDirForTesting(const QString &dir) {
    std::lock_guard<std::mutex> lock(moduleState().mutex);
    moduleState().applicationDir = dir;
}

// Replaces the previous sink; an empty function turns reporting off.
void UpgradeDataManager::setEventSink(EventSink sink) {
    std::lock_guard<std::mutex> lock(moduleState().mutex);
    moduleState().sink = std::move(sink);
}

// Content, running version and state are present in every event. The four remaining texts are
// added only when they are not empty, so a receiver must allow for their keys to be missing.
UpgradeEventProperties UpgradeDataManager::buildUpgradeEventProperties(const std::string &content, bool state,
                                                                       const std::string &stateText,
                                                                       const std::string &typeText,
                                                                       const std::string &updateType,
                                                                       const std::string &autoType) {
    UpgradeEventProperties props;
    props.emplace_back("content_string", content);
    props.emplace_back("content2_string", currentVersion().toStdString());
    props.emplace_back("state_bool", state);
    const std::pair<const char *, const std::string *> optional[] = {{"state_string", &stateText},
                                                                     {"type_string", &typeText},
                                                                     {"update_type", &updateType},
                                                                     {"auto_type", &autoType}};
    for (const auto &[key, text] : optional) {
        if (!text->empty()) {
            props.emplace_back(key, *text);
        }
    }
    return props;
}

// Copies the sink under the lock and calls it without the lock. Building the properties calls
// currentVersion(), which locks the same mutex and would otherwise deadlock. With no sink
// installed the event is dropped.
void UpgradeDataManager::reportUpgradeEvent(const std::string &content, const std::string &event, bool state,
                                            const std::string &stateText, const std::string &typeText,
                                            const std::string &updateType, const std::string &autoType) {
    EventSink sink;
    {
        std::lock_guard<std::mutex> lock(moduleState().mutex);
        sink = moduleState().sink;
    }
    if (sink) {
        sink(event, buildUpgradeEventProperties(content, state, stateText, typeText, updateType, autoType));
    }
}

UpgradeDataManager::UpgradeDataManager() {
    const QString path = getUpgradeDir() + "/upgrade.ini";
    LOG_INFO(LogModule::Global) << "UpgradeDataManager iniPath: " << path;
    settings_ = std::make_unique<QSettings>(path, QSettings::IniFormat);
    // Has to be read before beginGroup, because childGroups lists the groups below the current
    // one; inside the public group the versions would not appear.
    const QStringList groups = settings_->childGroups();
    settings_->beginGroup(kPublic);
    startTimestamp_ = static_cast<int64_t>(settings_->value("starttimestamp", 0).toULongLong());
    lastTargetChangeVersion_ = settings_->value("lasttargetchangeversion").toString();
    lastControlledDeviceId_ = settings_->value("lastcontrolleddeviceid").toString();
    lastControlledPlatform_ = settings_->value("lastcontrolledplatform", 0).toInt();
    settings_->endGroup();
    for (const QString &group : groups) {
        if (group == kPublic) {
            continue;
        }
        const QString name = group.trimmed();
        LOG_INFO(LogModule::Global) << "GetUpgradeDataManager versionName: " << name;
        // A group whose name is not a version gets no record, but it is left in the file.
        if (isValidVersionName(name)) {
            records_.push_back(std::make_unique<UpgradeDataHelper>(*settings_, name));
        } else {
            LOG_INFO(LogModule::Global) << "VersionName not valid: " << name;
        }
    }
}

UpgradeDataManager::~UpgradeDataManager() = default;

// Matches the name as text, character for character, and returns null when there is none. The
// pointer belongs to records_; it survives additions, as the vector holds unique_ptrs, but not
// removeUpgradeData for that version.
UpgradeDataHelper *UpgradeDataManager::getUpgradeDataHelper(const QString &version) {
    for (auto &record : records_) {
        if (record->getVersion() == version) {
            return record.get();
        }
    }
    return nullptr;
}

// The common path of the setters below: finds the record, applies the change, then syncs so that
// the file is up to date before the call returns. For an unknown version it logs, changes nothing
// and returns false.
bool UpgradeDataManager::withRecord(const QString &version, const std::function<void(UpgradeDataHelper &)> &change) {
    UpgradeDataHelper *record = getUpgradeDataHelper(version);
    if (!record) {
        LOG_INFO(LogModule::Global) << "Error, upgradeDataHelper not find: " << version;
        return false;
    }
    change(*record);
    settings_->sync();
    return true;
}

void UpgradeDataManager::addUpgradeDataHelper(const QString &version, const QString &subtitle) {
    // An existing record is kept with its status, retry count and discovery time; adding it afresh
    // would reset the limits that depend on them.
    if (getUpgradeDataHelper(version)) {
        LOG_INFO(LogModule::Global) << "canStartFirstStep find, ignore: " << version;
        return;
    }
    // Only a version name may become a group and a change-log file name.
    if (!isValidVersionName(version)) {
        LOG_WARN(LogModule::Global) << "VersionName not valid: " << version;
        return;
    }
    auto record = std::make_unique<UpgradeDataHelper>(version, subtitle);
    record->addNewVersion(*settings_);
    records_.push_back(std::move(record));
}

// A version without a record may start, as nothing speaks against it yet. With a record, it must
// be untouched or have failed with retries left; a first step that already succeeded is not
// repeated.
bool UpgradeDataManager::canStartFirstStep(const QString &version) {
    UpgradeDataHelper *r = getUpgradeDataHelper(version);
    if (!r) {
        LOG_INFO(LogModule::Global) << "canStartFirstStep version not find: " << version;
        return true;
    }
    const int status = r->getUpgradeStatus();
    if (status == NotStarted) {
        LOG_INFO(LogModule::Global) << "canStartFirstStep: " << version << ", upgradeStatus: " << 0;
        return true;
    }
    // The count already includes the latest failure: with a limit of 3, say, counts 1 and 2 allow
    // another attempt and 3 blocks it.
    if (status == FirstStepFailed && r->getRetryCount() < UpgradeDataHelper::kMaxFirstStepRetries) {
        LOG_INFO(LogModule::Global) << "canStartFirstStep: " << version << ", upgradeStatus: " << status
                                    << ", retryCnt: " << r->getRetryCount();
        return true;
    }
    LOG_INFO(LogModule::Global) << "BlockStartFirstStep: " << version << ", upgradeStatus: " << status
                                << ", retryCnt: " << r->getRetryCount();
    return false;
}

// Accepts a finished first step and nothing else. A failed second step is refused here, whereas
// canAutoUpgradeSecondStep may still allow it, and an unknown version is refused too, unlike in
// canStartFirstStep.
bool UpgradeDataManager::canStartSecondStep(const QString &version) {
    UpgradeDataHelper *r = getUpgradeDataHelper(version);
    if (!r) {
        LOG_INFO(LogModule::Global) << "canStartSecondStep version not find: " << version;
        return false;
    }
    if (r->getUpgradeStatus() == FirstStepSuccess) {
        LOG_INFO(LogModule::Global) << "canStartSecondStep: " << version << ", upgradeStatus: " << 2;
        return true;
    }
    LOG_INFO(LogModule::Global) << "canStartSecondStep: " << version << ", upgradeStatus: " << r->getUpgradeStatus()
                                << ", retryCnt: " << r->getRetryCount();
    return false;
}

// Decides for automatic upgrades: a finished first step passes, a failed second step passes while
// its quota lasts, and any other status or an unknown version is blocked.
bool UpgradeDataManager::canAutoUpgradeSecondStep(const QString &version) {
    UpgradeDataHelper *r = getUpgradeDataHelper(version);
    if (!r) {
        LOG_WARN(LogModule::Global)
            << "canAutoUpgradeSecondStep: version data not found, blocking auto upgrade. version:" << version;
        return false;
    }
    switch (r->getUpgradeStatus()) {
    case SecondStepFailed: {
        const int count = r->getAutoUpgradeSecondStepFailedCount();
        // Counts failures added by setAutoUpgradeSecondStepFailed. With a limit of 2, say, one
        // failure still allows a retry and the second ends them.
        const bool can = count < UpgradeDataHelper::kMaxAutoSecondStepFailures;
        LOG_INFO(LogModule::Global) << "canAutoUpgradeSecondStep: " << version << ", status: SecondStepFailed"
                                    << ", auto failed count:" << count << ", canUpgrade:" << (can ? 1 : 0);
        return can;
    }
    case FirstStepSuccess:
        LOG_INFO(LogModule::Global) << "canAutoUpgradeSecondStep: " << version
                                    << ", status: FirstStepSuccess, allow upgrade";
        return true;
    default:
        LOG_INFO(LogModule::Global) << "canAutoUpgradeSecondStep: " << version << ", status:" << r->getUpgradeStatus()
                                    << ", blocked";
        return false;
    }
}

// This and the setters after it delegate to the record of that version through withRecord, so a
// call for an unknown version is logged and has no other effect.
void UpgradeDataManager::setFirstStepFailed(const QString &version) {
    withRecord(version, [this](UpgradeDataHelper &r) { r.setFirstStepFailed(*settings_); });
}

void UpgradeDataManager::setFirstStepSuccess(const QString &version, const QString &installFilePath) {
    withRecord(version, [&](UpgradeDataHelper &r) { r.setFirstStepSuccess(*settings_, installFilePath); });
}

void UpgradeDataManager::setSecondStepFailed(const QString &version, const QString &errorMsg) {
    withRecord(version, [&](UpgradeDataHelper &r) { r.setSecondStepFailed(*settings_, errorMsg); });
}

// Use this rather than setSecondStepFailed when the attempt was automatic, since it alone advances
// the quota.
void UpgradeDataManager::setAutoUpgradeSecondStepFailed(const QString &version, const QString &errorMsg) {
    withRecord(version, [&](UpgradeDataHelper &r) { r.incAutoUpgradeSecondStepFailed(*settings_, errorMsg); });
}

void UpgradeDataManager::setSecondStepSuccess(const QString &version) {
    withRecord(version, [this](UpgradeDataHelper &r) { r.setSecondStepSuccess(*settings_); });
}

void UpgradeDataManager::setBalloonShown(const QString &version, bool shown) {
    withRecord(version, [&](UpgradeDataHelper &r) { r.setBalloonShown(*settings_, shown); });
}

// Notes the target, the start time and the device in the public group, then the source in the
// target's own record. The public values are kept even when the target has no record.
void UpgradeDataManager::startChangeVersion(const QString &version, const QString &changeSource,
                                            const QString &deviceId, int platform) {
    lastTargetChangeVersion_ = version;
    startTimestamp_ = nowMs();
    lastControlledDeviceId_ = deviceId;
    lastControlledPlatform_ = platform;
    settings_->beginGroup(kPublic);
    settings_->setValue("starttimestamp", static_cast<quint64>(startTimestamp_));
    settings_->setValue("lasttargetchangeversion", version);
    // Without a device id, the device keys already in the file are left as they are.
    if (!deviceId.isEmpty()) {
        settings_->setValue("lastcontrolleddeviceid", deviceId);
        settings_->setValue("lastcontrolledplatform", platform);
    }
    // The public group must be closed first: the record opens its own group, which would otherwise
    // end up nested below "public".
    settings_->endGroup();
    withRecord(version, [&](UpgradeDataHelper &r) { r.startChangeVersion(*settings_, changeSource); });
}

// Forgets the pending target in memory and in the file. The device is removed from the file only;
// its fields in memory still answer getLastControlledDevice until clearLastControlledDevice is
// called.
void UpgradeDataManager::clearChangeVersion() {
    lastTargetChangeVersion_.clear();
    settings_->beginGroup(kPublic);
    settings_->setValue("lasttargetchangeversion", QString());
    settings_->remove("lastcontrolleddeviceid");
    settings_->remove("lastcontrolledplatform");
    settings_->endGroup();
    settings_->sync();
}

// Deletes the record and its settings group. Pointers to that record obtained from
// getUpgradeDataHelper are invalid afterwards. The group is removed even when no record was loaded
// for it.
void UpgradeDataManager::removeUpgradeData(const QString &version) {
    if (version.isEmpty()) {
        return;
    }
    auto it = std::find_if(records_.begin(), records_.end(), [&](const auto &r) { return r->getVersion() == version; });
    if (it != records_.end()) {
        LOG_INFO(LogModule::Global) << "Remove UpgradeDataHelper: " << version;
        records_.erase(it);
    }
    // "public" and other names that are not versions are never groups of a record.
    if (isValidVersionName(version)) {
        settings_->remove(version);
    }
    settings_->sync();
}

QString UpgradeDataManager::getFirstStepReadyVersion() {
    QString best = currentVersion();
    if (best.isEmpty()) {
        return QString();
    }
    LOG_INFO(LogModule::Global) << "CurrentVersion: " << best;
    QString result;
    for (const auto &r : records_) {
        if (r->getUpgradeStatus() != FirstStepSuccess) {
            continue;
        }
        if (r->getVersion().isEmpty()) {
            return QString();
        }
        if (versionLessThan(best, r->getVersion())) {
            result = best = r->getVersion();
            LOG_INFO(LogModule::Global) << "FirstStepReadyVersion: " << result;
        }
    }
    return result;
}

// Works like getFirstStepReadyVersion, but on automatic candidates, which include versions whose
// second step failed before.
QString UpgradeDataManager::getAutoUpgradeSecondStepCandidateVersion() {
    QString best = currentVersion();
    if (best.isEmpty()) {
        return QString();
    }
    LOG_INFO(LogModule::Global) << "CurrentVersion: " << best;
    QString result;
    for (const auto &r : records_) {
        const QString version = r->getVersion();
        if (!r->isAutoUpgradeSecondStepCandidate() || version.isEmpty() || !versionLessThan(best, version)) {
            continue;
        }
        if (canAutoUpgradeSecondStep(version)) {
            result = best = version;
            LOG_INFO(LogModule::Global) << "AutoUpgradeSecondStepCandidateVersion: " << version;
        } else {
            LOG_INFO(LogModule::Global) << "Version blocked by failure quota: " << version;
        }
    }
    return result;
}

bool UpgradeDataManager::isOlderThanReadyVersion(const QString &version) {
    if (version.isEmpty()) {
        LOG_INFO(LogModule::Global) << "Error, version is empty";
        return true;
    }
    if (versionLessThan(version, currentVersion())) {
        LOG_INFO(LogModule::Global) << "Version is older than current version. Version: " << version;
        return true;
    }
    const QString ready = getFirstStepReadyVersion();
    if (ready.isEmpty()) {
        LOG_INFO(LogModule::Global) << "No version ready version";
        return false;
    }
    LOG_INFO(LogModule::Global) << "Ready version: " << ready << ", toVersion: " << version;
    if (versionLessThan(version, ready)) {
        LOG_INFO(LogModule::Global) << "Version is older than ready version";
        return true;
    }
    return false;
}

// The id is written in every case; the two pointers may be null when the caller does not need
// those values.
void UpgradeDataManager::getLastControlledDevice(QString &deviceId, int *platform, int *deviceKind) const {
    deviceId = lastControlledDeviceId_;
    if (platform) {
        *platform = lastControlledPlatform_;
    }
    if (deviceKind) {
        *deviceKind = lastControlledDeviceKind_;
    }
}

// Code 4 maps to kind 2 and every other code to kind 1. Kind 0 remains for the cleared state. The
// kind is held in memory and not stored in the settings.
int UpgradeDataManager::setLastControlledDeviceKind(int platformCode) {
    lastControlledDeviceKind_ = platformCode == 4 ? 2 : 1;
    return lastControlledDeviceKind_;
}

// Resets the fields in memory only; the stored device keys are removed by clearChangeVersion.
void UpgradeDataManager::clearLastControlledDevice() {
    lastControlledDeviceId_.clear();
    lastControlledPlatform_ = 0;
    lastControlledDeviceKind_ = 0;
}

// ---------------------------------------------------------------------------
// Old-installation clean-up

void UpgradeDataManager::removeOldVersionsFolder() {
    // Deletes sibling folders of older versions. A folder goes only if its name is a full version
    // below the running one, it holds the product's program file and it is not a symbolic link.
    const QString current = currentVersion();
    if (current == kDevelopmentVersion) {
        LOG_INFO(LogModule::Global) << "For debug, no remove";
        return;
    }
    const QDir appDir(applicationDir());
    // Only an installed program removes its siblings: a development tree or a
    // copy elsewhere has no versioned folders to tidy.
    if (!holdsProductExecutable(appDir)) {
        LOG_INFO(LogModule::Global) << "Not an installed version folder, no remove: " << appDir.absolutePath();
        return;
    }
    // The versions lie side by side, so the parent of the running program's folder is the one to
    // search.
    QDir root(appDir.absolutePath());
    root.cdUp();
    for (const QString &name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        if (name == current) {
            continue;
        }
        if (!isValidVersionName(name)) {
            LOG_INFO(LogModule::Global) << "VersionName not valid: " << name;
            continue;
        }
        // Equal and newer versions stay, for instance one that is installed but not yet running.
        if (!versionLessThan(name, current)) {
            continue;
        }
        QDir folder(root.filePath(name));
        // A link is kept because removing its contents would delete files in the folder it points
        // to.
        if (!holdsProductExecutable(folder) || QFileInfo(root.filePath(name)).isSymLink()) {
            LOG_INFO(LogModule::Global) << "Not a version folder of this product, kept: " << name;
            continue;
        }
        LOG_INFO(LogModule::Global) << "Remove folderName: " << name;
        const bool removed = folder.removeRecursively();
        LOG_INFO(LogModule::Global) << "Remove folderName: " << name << ", result: " << (removed ? 1 : 0);
    }
}

// Deletes setup files left beside the version folders. One name prefix is removed whatever its
// version; for the other two the version is cut out of the name and must be older than the running
// one.
void UpgradeDataManager::removeOldSetupFile() {
    const QString current = currentVersion();
    if (current == kDevelopmentVersion) {
        return;
    }
    QDir dir(applicationDir());
    dir.cdUp();
    // Without a setup subfolder, the files directly in the parent folder are examined instead.
    if (dir.exists("setup")) {
        dir.cd("setup");
    }
    const QString path = dir.absolutePath();
    LOG_INFO(LogModule::Global) << "setup_path:" << path;
    // The list of names is complete before the loop starts, so deleting files does not disturb it.
    for (const QString &name : dir.entryList(QDir::Files, QDir::Unsorted)) {
        const QString full = path + "/" + name;
        if (name.startsWith("Quillon_Setup_")) {
            LOG_INFO(LogModule::Global) << "Remove zq setup file: " << name;
            const bool removed = QFile::remove(full);
            LOG_INFO(LogModule::Global) << "Remove remove_path: " << full << " result:" << (removed ? 1 : 0);
            continue;
        }
        QString rest;
        if (name.startsWith("OrvoRemote_Setup_V")) {
            rest = name.mid(QString("OrvoRemote_Setup_V").size());
        } else if (name.startsWith("OrvoRemote_Setup_")) {
            rest = name.mid(QString("OrvoRemote_Setup_").size());
        }
        LOG_INFO(LogModule::Global) << "setup_file_name:" << name << " setup_file_name_temp:" << rest;
        if (rest.isEmpty()) {
            LOG_WARN(LogModule::Global) << "setup_file_name_temp is empty";
            continue;
        }
        const int underscore = rest.indexOf('_');
        if (underscore < 0) {
            LOG_WARN(LogModule::Global) << "setup_file_name_temp indexOf failed";
            continue;
        }
        const QString version = rest.left(underscore);
        LOG_INFO(LogModule::Global) << "version:" << version;
        if (isValidVersionName(version) && versionLessThan(version, current)) {
            const bool removed = QFile::remove(full);
            LOG_INFO(LogModule::Global) << "Remove remove_path: " << full << " result:" << (removed ? 1 : 0);
        }
    }
}

} // namespace Upgrade
