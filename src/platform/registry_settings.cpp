/*
 * Offers QSettings-style access to one registry subtree. The constructor splits a native path into
 * a hive and a root path; each later call joins that root, the open groups and the given key into
 * a registry path and opens its own Key there. No Key is kept between calls, so changes by other
 * processes are seen at the next one. Reads fall back to a default or an empty list, while failed
 * writes through setValue are recorded in status_.
 */
#include "platform/registry_settings.h"

namespace platform {

using namespace registry;

namespace {

// Both kinds of slash separate, and empty parts vanish: "\A//B/" becomes "A/B". Neither slash can
// therefore be part of a name here.
QString normalized(QString key) {
    key.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

std::u16string joinPath(const std::u16string &a, const std::u16string &b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    return a + u"\\" + b;
}

} // namespace

// "HKCU\Software\X" gives the current user's hive and the root path "Software\X"; a bare "HKCU"
// leaves the root path empty, meaning the hive itself. With an unknown root no key can be located
// afterwards.
RegistrySettings::RegistrySettings(const QString &nativePath) {
    const QString path = normalized(nativePath);
    const int slash = path.indexOf(QLatin1Char('/'));
    const QString root = slash < 0 ? path : path.left(slash);
    validRoot_ = hiveFromName(root.toStdU16String(), hive_);
    if (!validRoot_) {
        status_ = QSettings::AccessError;
        return;
    }
    if (slash >= 0) {
        QString rest = path.mid(slash + 1);
        rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
        rootPath_ = rest.toStdU16String();
    }
}

// An empty group leaves a doubled or leading backslash in the result, which splitKeyPath drops.
std::u16string RegistrySettings::groupPath() const {
    QString g = groups_.join(QLatin1Char('/'));
    g.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return joinPath(rootPath_, g.toStdU16String());
}

// The last component names the value and those before it are subkeys: with root "Software\X" and
// group "Main", "Window/Size" gives path "Software\X\Main\Window" and name "Size". Both outputs
// stay unchanged on false.
bool RegistrySettings::locate(const QString &key, std::u16string &keyPath, std::u16string &valueName) const {
    if (!validRoot_) {
        return false;
    }
    const QString k = normalized(key);
    if (k.isEmpty()) {
        return false;
    }
    const int slash = k.lastIndexOf(QLatin1Char('/'));
    QString sub = slash < 0 ? QString() : k.left(slash);
    sub.replace(QLatin1Char('/'), QLatin1Char('\\'));
    keyPath = joinPath(groupPath(), sub.toStdU16String());
    valueName = (slash < 0 ? k : k.mid(slash + 1)).toStdU16String();
    return true;
}

QVariant RegistrySettings::value(const QString &key, const QVariant &defaultValue) const {
    std::u16string path, name;
    if (!locate(key, path, name)) {
        return defaultValue;
    }
    Key k;
    if (Key::open(hive_, path, Access::Read, k) != kSuccess) {
        return defaultValue;
    }
    uint32_t type = REG_NONE;
    // Asks for the type alone, to choose the getter. The getter reads the hive again and checks
    // the type itself, so a value that changed type in between usually ends as the default.
    if (k.queryValue(name, &type, nullptr, nullptr) != kSuccess) {
        return defaultValue;
    }
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        std::u16string text;
        return k.getString(name, text) == kSuccess ? QVariant(QString::fromStdU16String(text)) : defaultValue;
    }
    case REG_DWORD: {
        uint32_t v = 0;
        // The bits are taken as signed, so 4294967295 comes back as -1.
        return k.getDword(name, v) == kSuccess ? QVariant(static_cast<int>(v)) : defaultValue;
    }
    case REG_QWORD: {
        uint64_t v = 0;
        return k.getQword(name, v) == kSuccess ? QVariant(static_cast<qint64>(v)) : defaultValue;
    }
    case REG_MULTI_SZ: {
        std::vector<std::u16string> items;
        if (k.getMultiString(name, items) != kSuccess) {
            return defaultValue;
        }
        QStringList list;
        for (const auto &item : items) {
            list << QString::fromStdU16String(item);
        }
        return list;
    }
    // Binary data and types without a case above come back as raw bytes.
    default: {
        std::vector<uint8_t> data;
        if (k.getBinary(name, data) != kSuccess) {
            return defaultValue;
        }
        return QByteArray(reinterpret_cast<const char *>(data.data()), static_cast<int>(data.size()));
    }
    }
}

void RegistrySettings::setValue(const QString &key, const QVariant &value) {
    std::u16string path, name;
    if (!locate(key, path, name)) {
        status_ = QSettings::AccessError;
        return;
    }
    Key k;
    // Creates the missing keys in a step of its own, so they stay even if storing the value then
    // fails.
    if (Key::create(hive_, path, k) != kSuccess) {
        status_ = QSettings::AccessError;
        return;
    }
    long rc;
    // The variant's type picks the registry type. Types without a case, such as bool and double,
    // are stored as text, so true reads back as the string "true".
    switch (static_cast<QMetaType::Type>(value.type())) {
    case QMetaType::Int:
    case QMetaType::UInt:
        // A negative int keeps its bits: -1 is stored as 4294967295, and value() turns it back
        // into -1.
        rc = k.setDword(name, value.toUInt());
        break;
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        rc = k.setQword(name, value.toULongLong());
        break;
    case QMetaType::QStringList: {
        std::vector<std::u16string> items;
        for (const QString &s : value.toStringList()) {
            items.push_back(s.toStdU16String());
        }
        // A list with an empty string in it is refused, which ends as an access error with the old
        // value left in place.
        rc = k.setMultiString(name, items);
        break;
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        rc = k.setBinary(name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        break;
    }
    default:
        rc = k.setString(name, value.toString().toStdU16String());
        break;
    }
    if (rc != kSuccess) {
        status_ = QSettings::AccessError;
    }
}

// Looks for a value only; a group of that name doesn't count.
bool RegistrySettings::contains(const QString &key) const {
    std::u16string path, name;
    if (!locate(key, path, name)) {
        return false;
    }
    Key k;
    return Key::open(hive_, path, Access::Read, k) == kSuccess &&
           k.queryValue(name, nullptr, nullptr, nullptr) == kSuccess;
}

void RegistrySettings::remove(const QString &key) {
    if (!validRoot_) {
        status_ = QSettings::AccessError;
        return;
    }
    Key k;
    // Handled first because locate refuses an empty key. Clears the current group but keeps its
    // key; with no group and no root path, that is the whole hive.
    if (normalized(key).isEmpty()) {
        if (Key::open(hive_, groupPath(), Access::ReadWrite, k) == kSuccess) {
            k.deleteTree(u"");
        }
        return;
    }
    std::u16string path, name;
    // Can't fail here: the root is valid and the key isn't empty.
    locate(key, path, name);
    if (Key::open(hive_, path, Access::ReadWrite, k) == kSuccess) {
        // A value and a subkey may share the name, so both are removed; either may be missing, so
        // the results are ignored. The name is never empty here, which matters because deleteTree
        // would then clear the whole parent key.
        k.deleteValue(name);
        k.deleteTree(name);
    }
}

QStringList RegistrySettings::childKeys() const {
    QStringList out;
    Key k;
    if (!validRoot_ || Key::open(hive_, groupPath(), Access::Read, k) != kSuccess) {
        return out;
    }
    std::vector<ValueEntry> values;
    // One read fetches all names; on failure the list is empty.
    k.readValues(values);
    for (const ValueEntry &value : values) {
        out << QString::fromStdU16String(value.name);
    }
    return out;
}

QStringList RegistrySettings::childGroups() const {
    QStringList out;
    Key k;
    if (!validRoot_ || Key::open(hive_, groupPath(), Access::Read, k) != kSuccess) {
        return out;
    }
    std::vector<std::u16string> names;
    k.readSubkeyNames(names);
    for (const std::u16string &name : names) {
        out << QString::fromStdU16String(name);
    }
    return out;
}

void RegistrySettings::beginGroup(const QString &prefix) {
    const QString g = normalized(prefix);
    if (!g.isEmpty()) {
        // One entry per call, even for "A/B", so that a single endGroup undoes it.
        groups_ << g;
    } else {
        // The placeholder keeps the calls paired; without it, the matching endGroup would close
        // the outer group.
        groups_ << QString();
    }
}

// An endGroup without an open group does nothing.
void RegistrySettings::endGroup() {
    if (!groups_.isEmpty()) {
        groups_.removeLast();
    }
}

// Skips placeholders, so "A", "" and "B" give "A/B". The root path isn't included.
QString RegistrySettings::group() const {
    QStringList parts;
    for (const QString &g : groups_) {
        if (!g.isEmpty()) {
            parts << g;
        }
    }
    return parts.join(QLatin1Char('/'));
}

} // namespace platform
