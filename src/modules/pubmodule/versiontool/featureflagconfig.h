#pragma once

#include <functional>

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include "modules/pubmodule/versiontool/versionhelper.h"

namespace PublicModule {

// One feature of one platform: the first and the last program version that has it.
struct AbilityItem {
    QString feature;
    VersionData originalVersion;
    VersionData finalVersion;
};

// One platform's part of the ability table, read from a platform object
// {"platform": N, "abilitys": [{"feature", "original_version", "final_version"}...]}.
class FeatureAbility {
public:
    FeatureAbility() = default;
    explicit FeatureAbility(const QJsonObject &platformObject);

    int platform() const { return m_platform; }
    bool isValid() const { return !m_abilities.isEmpty(); }

    // The table names the feature, whatever its versions.
    bool isFeaturePublished(const QString &feature) const;
    // The feature is named and the version lies within its inclusive range.
    bool isFeatureSupported(const QString &version, const QString &feature) const;
    bool isFeatureSupportedAnd(const QString &version, const QStringList &features) const;
    bool isFeatureSupportedOr(const QString &version, const QStringList &features) const;

private:
    int m_platform = 0;
    QMap<QString, AbilityItem> m_abilities;
};

// Answers whether a peer on a given platform at a given version supports a
// named feature. Kind 0 starts from "txt/client.json", any other kind from
// "txt/server.json"; a text delivered by the business service replaces the table.
// Meant for the main thread: calls from elsewhere are logged and still served.
class FeatureFlagConfig {
public:
    enum InitState { NotInitialized = 0, DefaultLoaded = 2, Updated = 3 };

    // The process-wide object of kind 0, or the one shared by every non-zero kind.
    static FeatureFlagConfig *getInstance(int kind);

    // The program uses getInstance; separate objects serve tests.
    explicit FeatureFlagConfig(int kind);

    void initConfig(const QString &appPath);
    bool loadDefaultConfig();
    // Replaces the table with the document. A document that is not a non-empty
    // array of platform objects with at least one usable platform is refused
    // and the current table stays.
    bool parseConfigJson(const QByteArray &json);
    bool updateFlagConfig(const QString &json);
    bool needReloadConfig();
    bool isUpdated() const { return m_state == Updated; }

    bool isFeaturePublished(int targetPlatform, const QString &feature);
    bool isFeatureSupported(int targetPlatform, const QString &version, const QString &feature);
    bool isFeatureSupportedAnd(int targetPlatform, const QString &version, const QStringList &features);
    bool isFeatureSupportedOr(int targetPlatform, const QString &version, const QStringList &features);

    void checkRunInMainThread() const;

    int kind() const { return m_kind; }
    int initState() const { return m_state; }
    qint64 lastLoadTime() const { return m_lastLoadTime; }
    // Seconds since the epoch; replaceable so that the six-hour reload rule can
    // be checked without waiting.
    void setClock(std::function<qint64()> nowSeconds) { m_now = std::move(nowSeconds); }

private:
    // The common frame of the four queries: the platform's abilities, or null
    // when the query must answer false.
    const FeatureAbility *findPlatform(int targetPlatform, bool warnWhenMissing);

    int m_kind;
    QString m_appPath;
    quint64 m_mainThreadId = 0;
    qint64 m_lastLoadTime = 0;
    int m_state = NotInitialized;
    QHash<int, FeatureAbility> m_abilities;
    std::function<qint64()> m_now;
};

} // namespace PublicModule
