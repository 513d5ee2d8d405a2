#include "modules/coreapp/control/model/safe_lock/pin_manager.h"

#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <Poco/Delegate.h>
#include <openssl/crypto.h>

#include "base/log/log.h"
#include "biz_common/utils/app_data_dir.h"
#include "biz_common/utils/path_utils.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/login/model/login_model.h"
#include "platform/atomic_file.h"
#include "platform/cng.h"
#include "platform/dpapi.h"
#include "platform/file_lock.h"
#include "platform/locked_file.h"
#include "platform/user_folders.h"
#include "xbase/string_conv.h"

namespace {

constexpr uint8_t kMagic[8] = {0x50, 0x49, 0x4E, 0x4C, 0x4F, 0x43, 0x4B, 0x00}; // "PINLOCK\0"
// Version 1 (older builds) stores the PBKDF2 output itself, which anyone who
// copies the record can test guesses against. Version 2 stores it keyed with a
// key derived from the protected MAC key, so a guess can only be tested by
// whoever can unprotect the key blob: the user.
constexpr uint16_t kVersionPlainHash = 1;
constexpr uint16_t kVersion = 2;
constexpr char16_t kBlobDescription[] = u"PINLOCK-MAC";
constexpr char kHashKeyLabel[] = "PINLOCK-HASH";

using Bytes = std::vector<uint8_t>;

void appendLe(Bytes &out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

uint16_t readLe16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t readLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The PIN's UTF-16LE code units, without a terminator.
Bytes pinBytes(const std::u16string &pin) {
    Bytes out;
    out.reserve(pin.size() * 2);
    for (char16_t c : pin) {
        appendLe(out, c, 2);
    }
    return out;
}

Bytes randomBytes(size_t n) {
    Bytes out(n);
    if (!platform::ntSuccess(platform::cngProvider().genRandom(out.data(), out.size()))) {
        throw std::runtime_error("BCryptGenRandom failed");
    }
    return out;
}

Bytes pinHash(const Bytes &pin, const uint8_t *salt, uint32_t iterations) {
    Bytes out(PinManager::kHashSize);
    if (!platform::ntSuccess(platform::cngProvider().deriveKeyPbkdf2(
            pin.data(), pin.size(), salt, PinManager::kSaltSize, iterations, out.data(), out.size()))) {
        throw std::runtime_error("BCryptDeriveKeyPBKDF2 failed");
    }
    return out;
}

Bytes mac(const Bytes &key, const uint8_t *data, size_t size) {
    Bytes out(PinManager::kMacSize);
    if (!platform::ntSuccess(platform::cngProvider().hmacSha256(key.data(), key.size(), data, size, out.data()))) {
        throw std::runtime_error("BCryptFinishHash failed");
    }
    return out;
}

// Wipes a key when it goes out of scope, however the scope is left.
struct KeyWipe {
    Bytes &key;
    ~KeyWipe() { OPENSSL_cleanse(key.data(), key.size()); }
};

// The PIN hash as a version 2 record stores it. The hash key is derived from
// the MAC key rather than being the MAC key itself, so the two uses never
// share one key.
Bytes keyedPinHash(const Bytes &macKey, const Bytes &derived) {
    Bytes hashKey = mac(macKey, reinterpret_cast<const uint8_t *>(kHashKeyLabel), sizeof(kHashKeyLabel) - 1);
    KeyWipe wipe{hashKey};
    return mac(hashKey, derived.data(), derived.size());
}

// Every process of this user that writes the record takes this lock around its
// write, so that a write which depends on what was read (the upgrade of an
// older record) can check that nothing came in between.
std::filesystem::path writersLockPath(const std::filesystem::path &record) {
    std::filesystem::path lock = record;
    lock += ".lock";
    return lock;
}

// A whole record for `pin`: every secret is made before the file is touched.
std::string buildRecord(const std::u16string &pin) {
    const Bytes salt = randomBytes(PinManager::kSaltSize);
    Bytes macKey = randomBytes(PinManager::kMacKeySize);
    KeyWipe wipeMacKey{macKey};
    const Bytes hash = keyedPinHash(macKey, pinHash(pinBytes(pin), salt.data(), PinManager::kIterations));
    Bytes blob;
    if (!platform::cryptProtectData(macKey, kBlobDescription, blob)) {
        throw std::runtime_error("CryptProtectData failed");
    }
    Bytes record(kMagic, kMagic + sizeof(kMagic));
    appendLe(record, kVersion, 2);
    appendLe(record, PinManager::kIterations, 4);
    record.insert(record.end(), salt.begin(), salt.end());
    record.insert(record.end(), hash.begin(), hash.end());
    appendLe(record, blob.size(), 4);
    record.insert(record.end(), blob.begin(), blob.end());
    const Bytes tag = mac(macKey, record.data(), record.size());
    record.insert(record.end(), tag.begin(), tag.end());
    return std::string(record.begin(), record.end());
}

} // namespace

PinManager::PinManager(LoginModel *loginModel) : loginModel_(loginModel) {
    if (loginModel_) {
        loginModel_->logoutEvent += Poco::delegate(this, &PinManager::onLogoutEvent);
    }
}

PinManager::~PinManager() {
    if (loginModel_) {
        loginModel_->logoutEvent -= Poco::delegate(this, &PinManager::onLogoutEvent);
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    file_.reset();
}

void PinManager::onLogoutEvent() {
    on_logout();
}

std::filesystem::path PinManager::recordPath(const std::string &userId) {
    const std::u16string name = xbase::utf8ToUtf16(userId);
    if (!isSafeFileName(name)) {
        return {};
    }
    std::filesystem::path folder = std::filesystem::path(BizCommon::getLocalAppDataDir()) / "pin";
    return folder / std::filesystem::path(name + u".dat");
}

void PinManager::on_login_result(const std::string &userId, bool hasLogined) {
    LOG_INFO(LogModule::Global) << "has_logined:" << hasLogined;
    if (!hasLogined) {
        unload();
        return;
    }
    if (userId.empty()) {
        return;
    }
    const std::filesystem::path path = recordPath(userId);
    if (path.empty()) {
        // A user id from the service never becomes a path outside the pin folder.
        LOG_ERROR(LogModule::Global) << "user id is not a safe file name, no pin loaded";
        unload();
        return;
    }
    // The folder is the user's alone: nobody else may list, add or swap records in it.
    std::string why;
    if (!platform::privateFolder(path.parent_path(), &why)) {
        LOG_ERROR(LogModule::Global) << "pin folder refused: " << why;
        unload();
        return;
    }
    load(path);
}

void PinManager::on_logout() {
    LOG_INFO(LogModule::Global) << "";
    unload();
}

void PinManager::openRecord() {
    file_.reset();
    std::error_code ec;
    if (!path_.empty() && std::filesystem::exists(path_, ec)) {
        // Only ever read through this descriptor (a new record replaces the
        // file whole), so a record on a read-only home still opens.
        file_ = std::make_shared<platform::LockedFile>(path_, false, platform::LockedFile::Access::Read);
        if (!file_->valid()) {
            LOG_ERROR(LogModule::Global) << "cannot open the pin file: " << std::strerror(file_->error());
        }
    }
}

void PinManager::load(const std::filesystem::path &path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    path_ = path;
    openRecord();
    // A user who has set a PIN keeps the auto-lock choice of the previous version.
    Common::LocalConfig::instance()->syncAutoLockOnRemoteAssist(hasPin());
}

void PinManager::unload() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    file_.reset();
    path_.clear();
}

bool PinManager::isLoaded() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return file_ != nullptr;
}

bool PinManager::hasPin() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // What the record holds now, not what it held when it was opened.
    openRecord();
    uint64_t size = 0;
    if (file_ && file_->valid()) {
        return file_->size(size) && size > kMinRecordSize - 1;
    }
    // A record that is there but cannot be opened is a PIN all the same: one
    // that exists is never taken for none (it then fails every check).
    std::error_code ec;
    const uintmax_t onDisk = path_.empty() ? 0 : std::filesystem::file_size(path_, ec);
    return !ec && onDisk > kMinRecordSize - 1;
}

bool PinManager::writeRecord(const std::string &record, const std::string *expected) {
    const platform::FileLock writers(writersLockPath(path_), platform::FileLock::Mode::Exclusive);
    if (!writers.locked()) {
        // A read-only home ends here: nothing can be written next to the record.
        LOG_ERROR(LogModule::Global) << "failed to create pin file: cannot lock it for writing: "
                                     << std::strerror(writers.error());
        return false;
    }
    if (expected) {
        std::error_code ec;
        std::string current;
        if (std::filesystem::file_size(path_, ec) != expected->size() || ec ||
            !platform::readWholeFile(path_, current) || current != *expected) {
            LOG_INFO(LogModule::Global) << "pin file changed since it was read, left as it is";
            return false;
        }
    }
    // The new record replaces the old one in one step: a failure leaves the old one whole.
    if (const int err = platform::writeFileAtomically(path_, record, platform::FileAccess::Secret); err != 0) {
        LOG_ERROR(LogModule::Global) << "failed to create pin file: " << std::strerror(err);
        return false;
    }
    file_ = std::make_shared<platform::LockedFile>(path_, false, platform::LockedFile::Access::Read);
    if (!file_->valid()) {
        LOG_ERROR(LogModule::Global) << "failed to create pin file";
        return false;
    }
    return true;
}

void PinManager::set_pin(const std::u16string &pin) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (path_.empty()) {
        LOG_ERROR(LogModule::Global) << "path is empty";
        return;
    }
    std::string record;
    try {
        record = buildRecord(pin);
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << "Exception: " << e.what();
        return;
    }
    writeRecord(record);
}

bool PinManager::verify_pin(const std::u16string &pin) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Another process of this user may have changed or removed the record
    // since it was loaded (nothing here can stop it, as a Windows share mode
    // would): the check is always against the record as it is now.
    openRecord();
    if (!file_) {
        LOG_ERROR(LogModule::Global) << "not loaded";
        return false;
    }
    bool plainHash = false;
    std::string verified;
    try {
        uint64_t size = 0;
        if (!file_->size(size) || !file_->seek(0)) {
            throw std::runtime_error("ReadFile failed");
        }
        Bytes head(kFixedHeaderSize);
        file_->read(head.data(), head.size());
        const uint32_t blobSize = readLe32(head.data() + 62);
        // The length comes from the file: it must fit in what the file holds before anything is allocated.
        if (size < kMinRecordSize || blobSize > size - kMinRecordSize) {
            throw std::runtime_error("key blob length exceeds the file");
        }
        // A real blob is about a hundred bytes; a sparse file could claim gigabytes at no cost on disk.
        if (blobSize > kMaxKeyBlobSize) {
            throw std::runtime_error("key blob length exceeds " + std::to_string(kMaxKeyBlobSize) + " bytes");
        }
        Bytes covered = head;
        covered.resize(kFixedHeaderSize + blobSize);
        file_->read(covered.data() + kFixedHeaderSize, blobSize);
        Bytes stored(kMacSize);
        file_->read(stored.data(), stored.size());

        Bytes macKey;
        KeyWipe wipe{macKey};
        if (!platform::cryptUnprotectData(Bytes(covered.begin() + kFixedHeaderSize, covered.end()), macKey)) {
            throw std::runtime_error("CryptUnprotectData failed");
        }
        const Bytes computed = mac(macKey, covered.data(), covered.size());
        if (CRYPTO_memcmp(computed.data(), stored.data(), kMacSize) != 0) {
            return false;
        }
        const uint16_t version = readLe16(head.data() + 8);
        if (version != kVersion && version != kVersionPlainHash) {
            throw std::runtime_error("unknown record version " + std::to_string(version));
        }
        plainHash = version == kVersionPlainHash;
        const uint32_t iterations = readLe32(head.data() + 10);
        const Bytes derived = pinHash(pinBytes(pin), head.data() + 14, iterations);
        const Bytes hash = plainHash ? derived : keyedPinHash(macKey, derived);
        if (CRYPTO_memcmp(hash.data(), head.data() + 30, kHashSize) != 0) {
            return false;
        }
        verified.assign(covered.begin(), covered.end());
        verified.append(stored.begin(), stored.end());
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << "Exception: " << e.what();
        return false;
    }
    if (plainHash) {
        upgradeRecord(pin, verified);
    }
    return true;
}

void PinManager::upgradeRecord(const std::u16string &pin, const std::string &verified) {
    // A record of an older build still opens, and is then written again with
    // its hash under the user's key, so the copy others could test guesses
    // against does not outlive its first use. Only the record that was
    // verified is replaced: a PIN another process set meanwhile stays.
    try {
        if (writeRecord(buildRecord(pin), &verified)) {
            LOG_INFO(LogModule::Global) << "pin record rewritten with its hash under the user's key";
        }
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << "Exception: " << e.what();
    }
}
