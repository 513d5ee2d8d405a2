#include "modules/pubmodule/versiontool/versionhelper.h"

#include <QStringList>
#include <tuple>

#include "base/log/log.h"

namespace PublicModule {

VersionData::VersionData(const QString &version) {
    if (version.isEmpty()) {
        m_major = m_minor = m_patch = m_build = 255;
        m_valid = true;
        return;
    }
    // Empty parts are kept, so "1..3" has three parts and reads as 1.0.3 instead of being refused.
    const QStringList parts = version.split('.', Qt::KeepEmptyParts);
    if (parts.size() != 3 && parts.size() != 4) {
        LOG_INFO(LogModule::Global) << "version name is invalid: " << version.toStdString();
        return;
    }
    // A part that does not read as a number counts as 0.
    m_version = version;
    m_major = parts[0].toInt();
    m_minor = parts[1].toInt();
    m_patch = parts[2].toInt();
    m_build = parts.size() == 4 ? parts[3].toInt() : 0;
    m_valid = true;
}

bool VersionData::operator==(const VersionData &other) const {
    return std::tie(m_major, m_minor, m_patch, m_build) ==
           std::tie(other.m_major, other.m_minor, other.m_patch, other.m_build);
}

bool VersionData::operator<(const VersionData &other) const {
    // std::tie compares from left to right and the first difference decides: 1.10.0 is above 1.9.9
    // because 10 > 9.
    return std::tie(m_major, m_minor, m_patch, m_build) <
           std::tie(other.m_major, other.m_minor, other.m_patch, other.m_build);
}

bool VersionData::operator<=(const VersionData &other) const {
    return *this < other || *this == other;
}

bool VersionData::operator>=(const VersionData &other) const {
    return !(*this < other);
}

namespace VersionHelper {

bool isValid(const QString &version) {
    return VersionData(version).isValid();
}

bool isLess(const QString &a, const QString &b) {
    return VersionData(a) < VersionData(b);
}

bool isLessOrEqual(const QString &a, const QString &b) {
    return VersionData(a) <= VersionData(b);
}

bool isGreaterOrEqual(const QString &a, const QString &b) {
    return VersionData(a) >= VersionData(b);
}

} // namespace VersionHelper

} // namespace PublicModule
