#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "platform/registry.h"

namespace platform {

// The registry side of QSettings' native format: a settings object on a path
// such as "HKEY_CURRENT_USER\Software\Maker\Product". Keys use "/" (or "\") to
// name subkeys: "Common/flag" is the value "flag" of the subkey "Common".
// Every call reads or writes the store directly; there is nothing to sync.
//
// Types written: int and uint as REG_DWORD, 64-bit integers as REG_QWORD,
// string lists as REG_MULTI_SZ, byte arrays as REG_BINARY, everything else
// (bool included: "true"/"false") as REG_SZ text. Read back: REG_SZ and
// REG_EXPAND_SZ as QString, REG_DWORD as int, REG_QWORD as qint64,
// REG_MULTI_SZ as QStringList, REG_BINARY as QByteArray.
class RegistrySettings {
public:
    explicit RegistrySettings(const QString &nativePath);

    QVariant value(const QString &key, const QVariant &defaultValue = QVariant()) const;
    void setValue(const QString &key, const QVariant &value);
    bool contains(const QString &key) const;
    // Removes the value and the subkey of that name (with everything below
    // it); an empty key removes everything in the current group.
    void remove(const QString &key);

    QStringList childKeys() const;
    QStringList childGroups() const;

    void beginGroup(const QString &prefix);
    void endGroup();
    QString group() const;

    // AccessError for a path outside the two hives or after a failed write.
    QSettings::Status status() const { return status_; }
    void sync() {}

private:
    // Splits the group and key into the key path below the hive and a value name.
    bool locate(const QString &key, std::u16string &keyPath, std::u16string &valueName) const;
    std::u16string groupPath() const;

    registry::Hive hive_ = registry::Hive::CurrentUser;
    bool validRoot_ = false;
    std::u16string rootPath_;
    QStringList groups_;
    mutable QSettings::Status status_ = QSettings::NoError;
};

} // namespace platform
