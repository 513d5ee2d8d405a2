/*
 * Keeps each registry hive as one JSON file and treats every operation as a short transaction on
 * it. A HiveSession takes the hive's file lock, reads and parses the whole file into a tree of
 * Nodes, and writes the tree back through save() if it was changed. A Key holds no data and no
 * lock, only its hive, path and access, so onKeyNode looks the path up again on each call and can
 * find the key gone. The typed getters and setters are built on queryValue and setValue, so they
 * share the same locking and error codes.
 */
#include "platform/registry.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/last_error.h"
#include "platform/sysroot.h"
#include "platform/text.h"

namespace platform::registry {

namespace fs = std::filesystem;

namespace {

using Value = ValueEntry;

// Counts attempts to read a hive file, including those that find no file. Relaxed order is enough
// because the number guards no other data.
std::atomic<uint64_t> hiveReadCount{0};

// One registry key in memory. Subkeys sit behind unique_ptr so that a Node pointer stays good when
// the vector holding it grows; values are stored in place, so a pointer from value() lasts only
// until the values vector changes.
struct Node {
    std::u16string name;
    std::vector<Value> values;
    std::vector<std::unique_ptr<Node>> subkeys;

    // Takes a single path component and returns a borrowed pointer. The first match in creation
    // order wins.
    Node *child(std::u16string_view n) const {
        for (const auto &k : subkeys) {
            if (equalsIgnoreAsciiCase(k->name, n)) {
                return k.get();
            }
        }
        return nullptr;
    }
    Value *value(std::u16string_view n) {
        for (auto &v : values) {
            if (equalsIgnoreAsciiCase(v.name, n)) {
                return &v;
            }
        }
        return nullptr;
    }
};

// Both the data file and the lock file take their name from this stem, so every process sharing a
// sysroot has to agree on it.
const char *hiveFileStem(Hive hive) {
    return hive == Hive::LocalMachine ? "HKLM" : "HKCU";
}

fs::path hiveFile(Hive hive) {
    return sysrootFile(fs::path("registry") / (std::string(hiveFileStem(hive)) + ".json"));
}

// The lock has a file of its own because saving replaces the data file: a lock on the data file
// would stay with the replaced one, and the next process would lock the new file without waiting.
fs::path hiveLock(Hive hive) {
    return sysrootFile(fs::path("registry") / (std::string(hiveFileStem(hive)) + ".lock"));
}

// Unit for unit: a leading U+FEFF or U+FFFE is part of a name, not a byte-order mark.
QString toQ(std::u16string_view s) {
    // The explicit length also keeps a null unit inside a name, where a null-terminated conversion
    // would cut the name short.
    return QString(reinterpret_cast<const QChar *>(s.data()), static_cast<int>(s.size()));
}

// Walks the tree depth first. Values and subkeys go into arrays, not objects keyed by name,
// because arrays keep the creation order that enumeration promises. The field names have to match
// those fromJson reads.
QJsonObject toJson(const Node &node) {
    QJsonArray values;
    for (const Value &v : node.values) {
        QJsonObject o;
        o["n"] = toQ(v.name);
        o["t"] = static_cast<qint64>(v.type);
        // Value data is arbitrary bytes, which a JSON string can't carry, hence Base64. The bytes
        // 01 00 00 00 become "AQAAAA==".
        o["d"] = QString::fromLatin1(QByteArray(v.data.data(), static_cast<int>(v.data.size())).toBase64());
        values.append(o);
    }
    QJsonArray subkeys;
    for (const auto &k : node.subkeys) {
        subkeys.append(toJson(*k));
    }
    QJsonObject o;
    o["n"] = toQ(node.name);
    o["v"] = values;
    o["k"] = subkeys;
    return o;
}

// The value types the host defines (REG_NONE .. REG_QWORD).
constexpr double kLastValueType = 11;

// False when the file holds something this store never writes (a value type
// outside the host's range or not a whole number): the hive is damaged.
bool fromJson(const QJsonObject &o, Node &node, int depth) {
    node.name = o["n"].toString().toStdU16String();
    for (const auto &item : o["v"].toArray()) {
        const QJsonObject v = item.toObject();
        // The default of -1 makes a missing or non-numeric type fail the range test below.
        const double type = v["t"].toDouble(-1);
        // The range is tested first so that the cast to uint32_t is defined. A type of 4.5 casts
        // to 4, differs from it and is refused; 12 already fails the range.
        if (!(type >= 0 && type <= kLastValueType) || type != static_cast<double>(static_cast<uint32_t>(type))) {
            return false;
        }
        const QByteArray data = QByteArray::fromBase64(v["d"].toString().toLatin1());
        node.values.push_back({v["n"].toString().toStdU16String(), static_cast<uint32_t>(type),
                               std::string(data.constData(), static_cast<size_t>(data.size()))});
    }
    // The host limits key nesting to 512 levels; a deeper file is damaged.
    if (depth > 512) {
        return true;
    }
    for (const auto &item : o["k"].toArray()) {
        auto child = std::make_unique<Node>();
        // A failure deep down ends the whole load. The nodes read so far stay in the tree, so the
        // caller has to drop it.
        if (!fromJson(item.toObject(), *child, depth + 1)) {
            return false;
        }
        node.subkeys.push_back(std::move(child));
    }
    return true;
}

// Expects an empty root, since it appends the keys without looking for existing ones. Without a
// usable machine id the root stays empty.
void seedMachineHive(Node &root) {
    const std::string guid = machineGuidFromMachineId();
    if (guid.empty()) {
        return;
    }
    Node *node = &root;
    for (const char16_t *part : {u"SOFTWARE", u"Microsoft", u"Cryptography"}) {
        auto child = std::make_unique<Node>();
        child->name = part;
        node->subkeys.push_back(std::move(child));
        // The new child lives on the heap, so this pointer holds while the next level is added
        // below it.
        node = node->subkeys.back().get();
    }
    node->values.push_back({u"MachineGuid", REG_SZ, utf16Bytes(utf8ToUtf16(guid), true)});
}

// One hive loaded under its lock for one operation.
class HiveSession {
public:
    // Loads the hive, or leaves the reason in status(); callers have to check that before they
    // touch the root. Anyone who means to save must ask for write, because under a shared lock two
    // sessions could read the same state and the later save would undo the earlier one.
    HiveSession(Hive hive, bool write)
        : hive_(hive), lock_(hiveLock(hive), write ? FileLock::Mode::Exclusive : FileLock::Mode::Shared) {
        if (!lock_.locked()) {
            status_ = kAccessDenied;
            return;
        }
        std::string content;
        int err = 0;
        hiveReadCount.fetch_add(1, std::memory_order_relaxed);
        if (!readWholeFile(hiveFile(hive), content, &err)) {
            // A missing file is an empty hive, not an error: opening the root then succeeds and
            // opening any key absent from the tree gives kNotFound.
            if (err != ENOENT) {
                status_ = static_cast<long>(win32ErrorFromErrno(err));
                return;
            }
            // A new host: HKLM starts with the machine's identity in it.
            if (hive == Hive::LocalMachine) {
                seedMachineHive(root_);
                // A read session never saves, so until the first write the seed is rebuilt in
                // memory on each load. The mark makes the first save() of a write session store
                // it, even if that call changed nothing itself.
                dirty_ = true;
            }
            return;
        }
        // An empty file does not parse as an object, so it counts as damaged, unlike a missing
        // one.
        QJsonParseError parseError{};
        const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray(content.data(), static_cast<int>(content.size())), &parseError);
        if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
            // Refuse to work on (and overwrite) a damaged hive.
            status_ = kAccessDenied;
            return;
        }
        if (!fromJson(doc.object(), root_, 0)) {
            // Drops whatever was read before the damage was met, so that half a hive can be
            // neither used nor saved.
            root_ = Node{};
            status_ = kAccessDenied;
        }
    }

    long status() const { return status_; }
    Node &root() { return root_; }

    // An empty path gives the root. The node belongs to the session and must not be used after it
    // ends.
    Node *find(const std::vector<std::u16string> &path) {
        Node *node = &root_;
        for (const auto &part : path) {
            node = node->child(part);
            if (!node) {
                return nullptr;
            }
        }
        return node;
    }

    void markDirty() { dirty_ = true; }

    // Writes the whole hive, not just the changed key. The destructor doesn't save, so a change
    // that isn't followed by markDirty() and save() is lost.
    long save() {
        if (!dirty_) {
            return kSuccess;
        }
        const QByteArray json = QJsonDocument(toJson(root_)).toJson(QJsonDocument::Compact);
        const int err = writeFileAtomically(hiveFile(hive_), std::string_view(json.constData(), json.size()));
        return err == 0 ? kSuccess : static_cast<long>(win32ErrorFromErrno(err));
    }

private:
    Hive hive_;
    // Held from before the read until the session ends, so no other writer's change can fall
    // between the read and the replace.
    FileLock lock_;
    Node root_;
    long status_ = kSuccess;
    // True when the tree holds something the file doesn't have yet.
    bool dirty_ = false;
};

bool isStringType(uint32_t type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The size protocol shared by the wide and narrow queries. For a 4-byte value and *size 2 it sets
// *size to 4, copies nothing and returns kMoreData; with *size 10 it copies 4 bytes and sets *size
// to 4.
long copyOut(const std::string &bytes, void *data, uint32_t *size) {
    if (!size) {
        // A buffer of unknown length can't be filled. With neither buffer nor size the caller only
        // asks whether the value exists.
        return data ? kInvalidParameter : kSuccess;
    }
    const uint32_t needed = static_cast<uint32_t>(bytes.size());
    if (!data) {
        *size = needed;
        return kSuccess;
    }
    if (*size < needed) {
        *size = needed;
        return kMoreData;
    }
    if (needed) {
        std::memcpy(data, bytes.data(), needed);
    }
    *size = needed;
    return kSuccess;
}

// Reads a value's type and all its bytes (the size query, then the data).
long readRaw(const Key &key, std::u16string_view name, uint32_t &type, std::string &raw) {
    uint32_t size = 0;
    long rc = key.queryValue(name, &type, nullptr, &size);
    if (rc != kSuccess) {
        return rc;
    }
    raw.assign(size, '\0');
    // The lock is released between the two queries, so the value may change. If it grew, the
    // caller gets kMoreData; if it shrank, size comes back smaller and the resize cuts raw to it.
    rc = key.queryValue(name, &type, raw.data(), &size);
    raw.resize(size);
    return rc;
}

// Reads a fixed-size value of the given type.
template <typename T> long readFixed(const Key &key, std::u16string_view name, uint32_t wanted, T &out) {
    uint32_t t = REG_NONE;
    T value{};
    uint32_t size = sizeof value;
    // A value larger than T fails here with kMoreData, before its type is looked at; a smaller one
    // passes and is caught by the size test below. out changes only on success.
    const long rc = key.queryValue(name, &t, &value, &size);
    if (rc != kSuccess) {
        return rc;
    }
    if (t != wanted || size != sizeof value) {
        return kInvalidParameter;
    }
    out = value;
    return kSuccess;
}

} // namespace

// An empty path gives an empty list, which stands for the hive's root. Only backslashes separate;
// a forward slash is part of a name.
std::vector<std::u16string> splitKeyPath(std::u16string_view path) {
    std::vector<std::u16string> parts;
    size_t pos = 0;
    // pos may equal the size after a trailing backslash: "A\B\" gives A, then B, then pos 4 of 4,
    // where the empty rest is dropped and the loop ends.
    while (pos <= path.size()) {
        const size_t sep = path.find(u'\\', pos);
        const std::u16string_view part = path.substr(pos, sep == std::u16string_view::npos ? sep : sep - pos);
        if (!part.empty()) {
            parts.emplace_back(part);
        }
        if (sep == std::u16string_view::npos) {
            break;
        }
        pos = sep + 1;
    }
    return parts;
}

// Compares the whole name, so a path that merely begins with a hive name is not accepted. out is
// left alone on false.
bool hiveFromName(std::u16string_view name, Hive &out) {
    if (equalsIgnoreAsciiCase(name, u"HKEY_CURRENT_USER") || equalsIgnoreAsciiCase(name, u"HKCU")) {
        out = Hive::CurrentUser;
        return true;
    }
    if (equalsIgnoreAsciiCase(name, u"HKEY_LOCAL_MACHINE") || equalsIgnoreAsciiCase(name, u"HKLM")) {
        out = Hive::LocalMachine;
        return true;
    }
    return false;
}

std::string machineGuidFromMachineId() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    // The extraction stops at white space, so the file's line end doesn't count towards the 32
    // digits.
    if (!(in >> id) || id.size() != 32 || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return {};
    }
    id = toLowerAscii(id);
    // The cuts give 8, 4, 4, 4 and the last 12 digits: 0123456789abcdef0123456789abcdef becomes
    // 01234567-89ab-cdef-0123-456789abcdef.
    return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
           id.substr(20);
}

// Clears out first, so a failed open leaves an invalid key. The key is only known to exist at this
// moment: the lock ends with the call, and later calls may answer kKeyDeleted. The access is just
// recorded here and enforced by the methods that write.
long Key::open(Hive hive, std::u16string_view path, Access access, Key &out, View) {
    out = Key();
    HiveSession session(hive, false);
    if (session.status() != kSuccess) {
        return session.status();
    }
    auto parts = splitKeyPath(path);
    if (!session.find(parts)) {
        return kNotFound;
    }
    out.hive_ = hive;
    out.components_ = std::move(parts);
    out.access_ = access;
    out.valid_ = true;
    return kSuccess;
}

// Walks down the path and adds each missing component; existing keys keep their spelling. With an
// empty path it opens the hive's root and reports nothing new.
long Key::create(Hive hive, std::u16string_view path, Key &out, bool *created, View) {
    out = Key();
    if (created) {
        *created = false;
    }
    HiveSession session(hive, true);
    if (session.status() != kSuccess) {
        return session.status();
    }
    auto parts = splitKeyPath(path);
    Node *node = &session.root();
    bool isNew = false;
    for (const auto &part : parts) {
        Node *next = node->child(part);
        if (!next) {
            auto child = std::make_unique<Node>();
            child->name = part;
            // Taken before the move below, which leaves child empty; the node itself does not
            // move.
            next = child.get();
            node->subkeys.push_back(std::move(child));
            isNew = true;
        }
        node = next;
    }
    if (isNew) {
        session.markDirty();
    }
    // Called even when no key was added, since a freshly seeded machine hive still has to be
    // stored. out becomes valid only after this, so a failed write never yields a usable key.
    const long saved = session.save();
    if (saved != kSuccess) {
        return saved;
    }
    if (created) {
        *created = isNew;
    }
    out.hive_ = hive;
    out.components_ = std::move(parts);
    out.access_ = Access::ReadWrite;
    out.valid_ = true;
    return kSuccess;
}

namespace {
// One call's session on the key's hive: use gets the key's node, or the call
// answers why there is none.
template <typename Use> long onKeyNode(const Key &key, bool write, Use use) {
    if (!key.valid()) {
        return kInvalidParameter;
    }
    // The session lives until use returns, so the whole read, change and save inside use runs
    // under one lock.
    HiveSession session(key.hive(), write);
    if (session.status() != kSuccess) {
        return session.status();
    }
    Node *node = session.find(key.components());
    if (!node) {
        // The key existed when it was opened. If another caller creates it again at the same path,
        // the Key works again, as it is found by path alone.
        return kKeyDeleted;
    }
    return use(*node, session);
}
} // namespace

long Key::queryValue(std::u16string_view name, uint32_t *type, void *data, uint32_t *size) const {
    return onKeyNode(*this, false, [&](Node &node, HiveSession &) {
        const Value *v = node.value(name);
        if (!v) {
            return kNotFound;
        }
        if (type) {
            *type = v->type;
        }
        return copyOut(v->data, data, size);
    });
}

// Fetches the whole value even for a size query, because the UTF-8 length isn't known until the
// text is converted: "A" shrinks from 2 bytes to 1, while a euro sign grows from 2 to 3.
long Key::queryValueNarrow(std::u16string_view name, uint32_t *type, void *data, uint32_t *size) const {
    uint32_t t = REG_NONE;
    std::string raw;
    const long rc = readRaw(*this, name, t, raw);
    if (rc != kSuccess) {
        return rc;
    }
    if (type) {
        *type = t;
    }
    if (isStringType(t)) {
        raw = utf16ToUtf8(fromUtf16Bytes(raw));
    }
    return copyOut(raw, data, size);
}

// Refuses bad calls before the hive is locked and read. Overwriting replaces type and data
// together but keeps the name's first spelling and its place in the enumeration.
long Key::setValue(std::u16string_view name, uint32_t type, const void *data, uint32_t size) {
    if (!valid_) {
        return kInvalidParameter;
    }
    if (access_ != Access::ReadWrite) {
        return kAccessDenied;
    }
    if (size && !data) {
        return kInvalidParameter;
    }
    return onKeyNode(*this, true, [&](Node &node, HiveSession &session) {
        // Size 0 is allowed with null data and stores an empty value.
        std::string bytes = size ? std::string(static_cast<const char *>(data), size) : std::string();
        if (Value *v = node.value(name)) {
            v->type = type;
            v->data = std::move(bytes);
        } else {
            node.values.push_back({std::u16string(name), type, std::move(bytes)});
        }
        session.markDirty();
        return session.save();
    });
}

long Key::deleteValue(std::u16string_view name) {
    if (!valid_) {
        return kInvalidParameter;
    }
    if (access_ != Access::ReadWrite) {
        return kAccessDenied;
    }
    return onKeyNode(*this, true, [&](Node &node, HiveSession &session) {
        for (auto it = node.values.begin(); it != node.values.end(); ++it) {
            if (equalsIgnoreAsciiCase(it->name, name)) {
                // The erase invalidates the iterator, so the loop has to be left here.
                node.values.erase(it);
                session.markDirty();
                return session.save();
            }
        }
        return kNotFound;
    });
}

// An index is a position, not an identity: with subkeys a, b and c, deleting a makes index 1 mean
// c. Delete from the end, or keep asking for index 0, to avoid skipping keys.
long Key::enumKey(uint32_t index, std::u16string &name) const {
    return onKeyNode(*this, false, [&](Node &node, HiveSession &) {
        if (index >= node.subkeys.size()) {
            return kNoMoreItems;
        }
        name = node.subkeys[index]->name;
        return kSuccess;
    });
}

long Key::enumValue(uint32_t index, std::u16string &name, uint32_t *type) const {
    return onKeyNode(*this, false, [&](Node &node, HiveSession &) {
        if (index >= node.values.size()) {
            return kNoMoreItems;
        }
        name = node.values[index].name;
        if (type) {
            *type = node.values[index].type;
        }
        return kSuccess;
    });
}

long Key::readValues(std::vector<ValueEntry> &out) const {
    out.clear();
    return onKeyNode(*this, false, [&](Node &node, HiveSession &) {
        // Moving out of the tree is fine only because this session never saves and its tree is
        // about to be discarded.
        out = std::move(node.values);
        return kSuccess;
    });
}

long Key::readSubkeyNames(std::vector<std::u16string> &out) const {
    // Cleared before the key is checked, so a failure also gives an empty list; only the result
    // tells it from a key without subkeys.
    out.clear();
    return onKeyNode(*this, false, [&](Node &node, HiveSession &) {
        out.reserve(node.subkeys.size());
        for (const auto &k : node.subkeys) {
            out.push_back(k->name);
        }
        return kSuccess;
    });
}

uint64_t hiveReads() {
    return hiveReadCount.load(std::memory_order_relaxed);
}

namespace {
// Does the work of deleteTree and deleteKey; tree says whether a subkey may go with its own
// subkeys. The access comes as a parameter because Key has no public getter for it.
long removeSubkey(const Key &key, Access access, std::u16string_view subkey, bool tree) {
    if (!key.valid()) {
        return kInvalidParameter;
    }
    if (access != Access::ReadWrite) {
        return kAccessDenied;
    }
    HiveSession session(key.hive(), true);
    if (session.status() != kSuccess) {
        return session.status();
    }
    Node *node = session.find(key.components());
    if (!node) {
        return kKeyDeleted;
    }
    const auto parts = splitKeyPath(subkey);
    // A subkey made only of backslashes also ends up here, so for deleteTree it clears this key's
    // whole content.
    if (parts.empty()) {
        if (!tree) {
            return kInvalidParameter;
        }
        node->values.clear();
        node->subkeys.clear();
        session.markDirty();
        return session.save();
    }
    Node *parent = node;
    // Stops one short of the end, because the last component has to be erased from its parent: for
    // "A\B\C" this reaches B and C is removed from it. A single component leaves parent at the key
    // itself.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        parent = parent->child(parts[i]);
        if (!parent) {
            return kNotFound;
        }
    }
    for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
        if (equalsIgnoreAsciiCase((*it)->name, parts.back())) {
            // Only subkeys block a plain delete; values are removed along with their key.
            if (!tree && !(*it)->subkeys.empty()) {
                return kAccessDenied;
            }
            parent->subkeys.erase(it);
            session.markDirty();
            return session.save();
        }
    }
    return kNotFound;
}
} // namespace

long Key::deleteTree(std::u16string_view subkey) {
    return removeSubkey(*this, access_, subkey, true);
}

long Key::deleteKey(std::u16string_view subkey) {
    return removeSubkey(*this, access_, subkey, false);
}

// out is untouched unless the read succeeds and the type is one of the two text types.
long Key::getString(std::u16string_view name, std::u16string &out, uint32_t *type) const {
    uint32_t t = REG_NONE;
    std::string raw;
    const long rc = readRaw(*this, name, t, raw);
    if (rc != kSuccess) {
        return rc;
    }
    if (t != REG_SZ && t != REG_EXPAND_SZ) {
        return kInvalidParameter;
    }
    out = fromUtf16Bytes(raw);
    // The stored terminator (and anything after it) is not part of the text.
    if (const size_t nul = out.find(u'\0'); nul != std::u16string::npos) {
        out.resize(nul);
    }
    if (type) {
        *type = t;
    }
    return kSuccess;
}

// Doesn't narrow: a REG_QWORD holding 1 still has 8 bytes and gives kMoreData.
long Key::getDword(std::u16string_view name, uint32_t &out) const {
    return readFixed(*this, name, REG_DWORD, out);
}

// Doesn't widen either: a REG_DWORD fits the buffer but fails the type test with
// kInvalidParameter.
long Key::getQword(std::u16string_view name, uint64_t &out) const {
    return readFixed(*this, name, REG_QWORD, out);
}

// Accepts every type and returns the stored bytes as they are, which RegistrySettings::value uses
// for types it has no conversion for.
long Key::getBinary(std::u16string_view name, std::vector<uint8_t> &out) const {
    uint32_t t = REG_NONE;
    std::string raw;
    const long rc = readRaw(*this, name, t, raw);
    if (rc == kSuccess) {
        out.assign(raw.begin(), raw.end());
    }
    return rc;
}

long Key::getMultiString(std::u16string_view name, std::vector<std::u16string> &out) const {
    uint32_t t = REG_NONE;
    std::string raw;
    const long rc = readRaw(*this, name, t, raw);
    if (rc != kSuccess) {
        return rc;
    }
    if (t != REG_MULTI_SZ) {
        return kInvalidParameter;
    }
    const std::u16string all = fromUtf16Bytes(raw);
    std::vector<std::u16string> items;
    size_t pos = 0;
    // For the units a, 0, b, c, 0, 0 this takes "a" at 0 and "bc" at 2, then finds the empty
    // string at 5 and stops. If the last terminator is missing, the rest of the data is the last
    // item.
    while (pos < all.size()) {
        const size_t nul = all.find(u'\0', pos);
        const size_t end = nul == std::u16string::npos ? all.size() : nul;
        if (end == pos) {
            break; // the list ends at its empty string
        }
        items.push_back(all.substr(pos, end - pos));
        pos = end + 1;
    }
    out = std::move(items);
    return kSuccess;
}

long Key::setString(std::u16string_view name, std::u16string_view value, uint32_t type) {
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return kInvalidParameter;
    }
    const std::string bytes = utf16Bytes(value, true);
    return setValue(name, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

long Key::setDword(std::u16string_view name, uint32_t value) {
    return setValue(name, REG_DWORD, &value, sizeof value);
}

long Key::setQword(std::u16string_view name, uint64_t value) {
    return setValue(name, REG_QWORD, &value, sizeof value);
}

// An empty vector may give a null pointer, which setValue accepts with size 0.
long Key::setBinary(std::u16string_view name, const std::vector<uint8_t> &value) {
    return setValue(name, REG_BINARY, value.data(), static_cast<uint32_t>(value.size()));
}

long Key::setMultiString(std::u16string_view name, const std::vector<std::u16string> &value) {
    std::string bytes;
    for (const auto &item : value) {
        if (item.empty() || item.find(u'\0') != std::u16string::npos) {
            return kInvalidParameter; // an empty item would end the list early
        }
        bytes += utf16Bytes(item, true);
    }
    // The closing empty string: {"a", "bc"} takes 2 + 3 + 1 units, 12 bytes. An empty list is
    // stored as this terminator alone and reads back as empty.
    bytes += utf16Bytes(u"", true);
    return setValue(name, REG_MULTI_SZ, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

} // namespace platform::registry
