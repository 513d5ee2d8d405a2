/*
 * Answers whether a peer's platform and version support a feature, from a table of platforms that
 * each hold version ranges by feature. The table comes from a JSON file below the application path
 * or from text passed to updateFlagConfig(); both go through parseConfigJson(), which replaces the
 * table as a whole. Queries go through findPlatform(), which loads the default file when nothing
 * has been loaded yet, and then ask the FeatureAbility found. initConfig() has to come first, as
 * it supplies the path and the thread id. The table has no lock, so loads and queries belong on
 * one thread.
 */
#include "modules/pubmodule/versiontool/featureflagconfig.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QThread>

#include "base/log/log.h"

namespace PublicModule {

namespace {

quint64 currentThreadId() {
    // Qt returns the id as an opaque handle, a pointer on some platforms; as a number it can be
    // compared and logged.
    return static_cast<quint64>(reinterpret_cast<quintptr>(QThread::currentThreadId()));
}

} // namespace

FeatureAbility::FeatureAbility(const QJsonObject &platformObject) {
    // A missing key, a text or a fraction reads as 0.
    m_platform = platformObject.value("platform").toInt(0);
    if (m_platform <= 0) {
        LOG_INFO(LogModule::Global) << "platform is invalid: " << m_platform;
        return;
    }
    // Wrong types need no tests of their own: a value that is not an array gives an empty one, and
    // an entry that is not an object gives an empty object, which the check for empty names skips.
    const QJsonArray abilities = platformObject.value("abilitys").toArray();
    for (const QJsonValue &value : abilities) {
        const QJsonObject ability = value.toObject();
        const QString feature = ability.value("feature").toString();
        const QString original = ability.value("original_version").toString();
        // Only the name and the first version are required; a missing final_version reaches
        // VersionData as an empty text.
        if (feature.isEmpty() || original.isEmpty()) {
            continue;
        }
        // A later entry of the same feature replaces the earlier one.
        m_abilities.insert(feature, AbilityItem{feature, VersionData(original),
                                                VersionData(ability.value("final_version").toString())});
    }
}

bool FeatureAbility::isFeaturePublished(const QString &feature) const {
    return m_abilities.contains(feature);
}

bool FeatureAbility::isFeatureSupported(const QString &version, const QString &feature) const {
    auto it = m_abilities.constFind(feature);
    if (it == m_abilities.constEnd()) {
        return false;
    }
    const VersionData peer(version);
    // Both ends belong to the range: with 2.0 as original and 3.0 as final version, peers at
    // exactly 2.0 and 3.0 are supported.
    return peer >= it->originalVersion && peer <= it->finalVersion;
}

// An empty list gives true, as no feature is unsupported.
bool FeatureAbility::isFeatureSupportedAnd(const QString &version, const QStringList &features) const {
    for (const QString &feature : features) {
        if (!isFeatureSupported(version, feature)) {
            return false;
        }
    }
    return true;
}

// An empty list gives false, the opposite of isFeatureSupportedAnd().
bool FeatureAbility::isFeatureSupportedOr(const QString &version, const QStringList &features) const {
    for (const QString &feature : features) {
        if (isFeatureSupported(version, feature)) {
            return true;
        }
    }
    return false;
}

// Each object has its own once_flag, so creating one does not block the creation of the other.
// After getInstance(1), a call with 2 returns the object of kind 1, which reads the file for kind
// 1. The flags cover creation only, not later use of the object.
FeatureFlagConfig *FeatureFlagConfig::getInstance(int kind) {
    static std::once_flag zeroOnce;
    static std::once_flag otherOnce;
    static std::unique_ptr<FeatureFlagConfig> zero;
    static std::unique_ptr<FeatureFlagConfig> other;
    if (kind == 0) {
        std::call_once(zeroOnce, [] { zero = std::make_unique<FeatureFlagConfig>(0); });
        return zero.get();
    }
    // Every non-zero kind shares one object, which keeps the first kind asked for.
    std::call_once(otherOnce, [kind] { other = std::make_unique<FeatureFlagConfig>(kind); });
    return other.get();
}

FeatureFlagConfig::FeatureFlagConfig(int kind)
    : m_kind(kind), m_now([] { return QDateTime::currentSecsSinceEpoch(); }) {}

// The calling thread is recorded as the main thread, whichever it is, and later calls are compared
// with it.
void FeatureFlagConfig::initConfig(const QString &appPath) {
    m_appPath = appPath;
    m_mainThreadId = currentThreadId();
    LOG_INFO(LogModule::Global) << "main thread id: " << m_mainThreadId << ", app path: " << appPath.toStdString();
}

// Only logs a call from another thread; the caller carries on all the same.
void FeatureFlagConfig::checkRunInMainThread() const {
    const quint64 current = currentThreadId();
    if (current != m_mainThreadId) {
        LOG_INFO(LogModule::Global) << "current thread is not main thread, current thread id: " << current
                                    << ", main thread id: " << m_mainThreadId;
    }
}

bool FeatureFlagConfig::loadDefaultConfig() {
    checkRunInMainThread();
    LOG_INFO(LogModule::Global) << "Start load default config, init state: " << m_state;
    // Only the DefaultLoaded state returns early. From Updated the file is read again, and on
    // success its content replaces the updated table and the state goes back to DefaultLoaded.
    if (m_state == DefaultLoaded) {
        LOG_INFO(LogModule::Global) << "default config has been default initialized";
        return true;
    }
    const QString path = m_appPath + (m_kind != 0 ? "/txt/server.json" : "/txt/client.json");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_INFO(LogModule::Global) << "Init feature config failed, file not found, path: " << path.toStdString();
        return false;
    }
    const QByteArray content = file.readAll();
    file.close();
    if (content.isEmpty()) {
        LOG_INFO(LogModule::Global) << "Init feature config failed, content is empty, path: " << path.toStdString();
        return false;
    }
    const bool result = parseConfigJson(content);
    LOG_INFO(LogModule::Global) << "Init default config result: " << (result ? 1 : 0);
    // Time and state change only on success. After a failed first load the state stays
    // NotInitialized, so the next query tries the file again.
    if (result) {
        m_lastLoadTime = m_now();
        m_state = DefaultLoaded;
    }
    return result;
}

bool FeatureFlagConfig::parseConfigJson(const QByteArray &json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) {
        LOG_INFO(LogModule::Global) << "json parse error: " << error.errorString().toStdString();
        return false;
    }
    // Built aside and swapped in only when usable, so that a malformed document
    // never leaves the program without the abilities it had.
    if (!document.isArray() || document.array().isEmpty()) {
        LOG_INFO(LogModule::Global) << "feature config rejected: not a non-empty array of platform objects";
        return false;
    }
    QHash<int, FeatureAbility> table;
    for (const QJsonValue &element : document.array()) {
        if (!element.isObject()) {
            LOG_INFO(LogModule::Global) << "feature config rejected: an element is not a platform object";
            return false;
        }
        FeatureAbility ability(element.toObject());
        // An object that fails this test costs only its own platform, while an element that is no
        // object at all rejects the document: [{valid}, {"platform": 0}] keeps one platform,
        // [{valid}, 5] changes nothing.
        if (!ability.isValid()) {
            LOG_INFO(LogModule::Global) << "There is featureAbility is invalid";
            continue;
        }
        // A later object of the same platform replaces the earlier one.
        table.insert(ability.platform(), ability);
    }
    if (table.isEmpty()) {
        LOG_INFO(LogModule::Global) << "feature config rejected: no platform with abilities";
        return false;
    }
    // The old table is destroyed on return, so pointers handed out earlier by findPlatform() no
    // longer point to anything.
    m_abilities.swap(table);
    return true;
}

bool FeatureFlagConfig::updateFlagConfig(const QString &json) {
    checkRunInMainThread();
    if (json.isEmpty()) {
        LOG_INFO(LogModule::Global) << "jsonString is empty";
        return false;
    }
    LOG_INFO(LogModule::Global) << "Current init state: " << m_state;
    const bool result = parseConfigJson(json.toUtf8());
    LOG_INFO(LogModule::Global) << "Update config result: " << (result ? 1 : 0);
    // A rejected text leaves the table, the load time and the state as they were, so queries go on
    // with the former abilities.
    if (result) {
        m_lastLoadTime = m_now();
        m_state = Updated;
    }
    return result;
}

bool FeatureFlagConfig::needReloadConfig() {
    // After one successful update the answer stays false, however old the table gets, until a
    // default load changes the state.
    if (m_state == Updated) {
        LOG_INFO(LogModule::Global) << "feature flag config has been initialized";
        return false;
    }
    // The absolute value also catches a clock that was set back: seven hours back gives 25200,
    // over the limit of 21600 seconds. A difference of 21599 gives false, 21600 gives true.
    const qint64 diff = std::llabs(m_now() - m_lastLoadTime);
    if (diff >= 6 * 60 * 60) {
        LOG_INFO(LogModule::Global) << "diff: " << diff;
        return true;
    }
    return false;
}

// Null stands for an invalid number, an unknown platform and a failed load alike, and the public
// queries turn it into false. Even isFeatureSupportedAnd() with an empty list is therefore false
// for an unknown platform.
const FeatureAbility *FeatureFlagConfig::findPlatform(int targetPlatform, bool warnWhenMissing) {
    checkRunInMainThread();
    if (targetPlatform <= 0) {
        LOG_INFO(LogModule::Global) << "targetPlatform is invalid: " << targetPlatform;
        return nullptr;
    }
    if (m_state == NotInitialized) {
        LOG_INFO(LogModule::Global) << "feature flag config is not initialized, load default init";
        // The result is not needed: after a failed load the table is still empty and the lookup
        // below returns null.
        loadDefaultConfig();
    }
    auto it = m_abilities.constFind(targetPlatform);
    if (it == m_abilities.constEnd()) {
        if (warnWhenMissing) {
            LOG_WARN(LogModule::Global) << "cannot find targetPlatform:" << targetPlatform << " m_state:" << m_state;
        }
        return nullptr;
    }
    if (!it->isValid()) {
        LOG_INFO(LogModule::Global) << "featureAbility is invalid";
        return nullptr;
    }
    // Points into m_abilities and holds only until the next successful load or update, so use it
    // at once and do not store it.
    return &*it;
}

bool FeatureFlagConfig::isFeaturePublished(int targetPlatform, const QString &feature) {
    const FeatureAbility *ability = findPlatform(targetPlatform, false);
    return ability && ability->isFeaturePublished(feature);
}

bool FeatureFlagConfig::isFeatureSupported(int targetPlatform, const QString &version, const QString &feature) {
    // The only query that asks for a warning when the platform is missing; the others stay silent
    // about it.
    const FeatureAbility *ability = findPlatform(targetPlatform, true);
    return ability && ability->isFeatureSupported(version, feature);
}

bool FeatureFlagConfig::isFeatureSupportedAnd(int targetPlatform, const QString &version, const QStringList &features) {
    const FeatureAbility *ability = findPlatform(targetPlatform, false);
    return ability && ability->isFeatureSupportedAnd(version, features);
}

bool FeatureFlagConfig::isFeatureSupportedOr(int targetPlatform, const QString &version, const QStringList &features) {
    const FeatureAbility *ability = findPlatform(targetPlatform, false);
    return ability && ability->isFeatureSupportedOr(version, features);
}

} // namespace PublicModule
