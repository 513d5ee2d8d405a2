#pragma once

#include <QString>

namespace PublicModule {

// A dotted program version of three or four integer parts ("1.2.3", "1.2.3.4")
// that compares numerically; a missing fourth part counts as 0. An empty text
// stands for the highest version, 255.255.255.255.
class VersionData {
public:
    explicit VersionData(const QString &version = QString());

    const QString &versionText() const { return m_version; }
    int majorPart() const { return m_major; }
    int minorPart() const { return m_minor; }
    int patchPart() const { return m_patch; }
    int buildPart() const { return m_build; }
    bool isValid() const { return m_valid; }

    // Only the four numbers take part; the text and the valid flag do not.
    bool operator==(const VersionData &other) const;
    bool operator<(const VersionData &other) const;
    bool operator<=(const VersionData &other) const;
    bool operator>=(const VersionData &other) const;

private:
    QString m_version;
    int m_major = 0;
    int m_minor = 0;
    int m_patch = 0;
    int m_build = 0;
    bool m_valid = false;
};

namespace VersionHelper {
bool isValid(const QString &version);
bool isLess(const QString &a, const QString &b);
bool isLessOrEqual(const QString &a, const QString &b);
bool isGreaterOrEqual(const QString &a, const QString &b);
} // namespace VersionHelper

} // namespace PublicModule
