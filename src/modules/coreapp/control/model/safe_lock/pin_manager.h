#pragma once

// The safe-lock PIN of the logged-in user: one record file per user,
// <local app data>/QuillonLite/pin/<user id>.dat, holding a salted
// PBKDF2-HMAC-SHA256 hash of the PIN, itself keyed so that only this user can
// test a guess, and an HMAC-SHA256 over the record whose key is stored in the
// record, protected for the current user. The folder is the user's alone and
// the record 0600. The record is opened afresh for every check, so a change or
// removal by another process counts at once, and for reading only: a record
// on a read-only home still holds its PIN (setting another then fails).
//
// Every public operation takes one recursive mutex, so calls from several
// threads are serialised (load re-enters it through hasPin).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class LockedFile;
}
class LoginModel;

class PinManager {
public:
    static constexpr uint32_t kIterations = 100000;
    static constexpr size_t kSaltSize = 16;
    static constexpr size_t kHashSize = 32;
    static constexpr size_t kMacKeySize = 32;
    static constexpr size_t kMacSize = 32;
    // Magic, version, iterations, salt, hash and blob length precede the key blob.
    static constexpr size_t kFixedHeaderSize = 66;
    // The record is 98 + n bytes for a key blob of n bytes.
    static constexpr uint64_t kMinRecordSize = 98;
    // A real key blob is about a hundred bytes; a longer one is refused unread.
    static constexpr uint32_t kMaxKeyBlobSize = 64 * 1024;

    // Unloads on the login model's logoutEvent while both live (none: no subscription).
    explicit PinManager(LoginModel *loginModel = nullptr);
    ~PinManager();
    PinManager(const PinManager &) = delete;
    PinManager &operator=(const PinManager &) = delete;

    // After every login result: loads the record of that user, or unloads.
    void on_login_result(const std::string &userId, bool hasLogined);
    void on_logout();

    // Replaces the loaded user's record; the old record stays whole if anything fails.
    void set_pin(const std::u16string &pin);
    bool verify_pin(const std::u16string &pin);

    bool hasPin();
    bool isLoaded();
    void load(const std::filesystem::path &path);
    void unload();

    // The record path of a user; empty for a user id that is not a safe file name.
    static std::filesystem::path recordPath(const std::string &userId);

private:
    void onLogoutEvent();
    // Opens the record at path_ as it is now (none when it is missing).
    void openRecord();
    // Under the writers' lock; with `expected`, only when the file still holds exactly those bytes.
    bool writeRecord(const std::string &record, const std::string *expected = nullptr);
    void upgradeRecord(const std::u16string &pin, const std::string &verified);

    std::recursive_mutex mutex_;
    std::shared_ptr<platform::LockedFile> file_;
    std::filesystem::path path_;
    LoginModel *loginModel_ = nullptr;
};
