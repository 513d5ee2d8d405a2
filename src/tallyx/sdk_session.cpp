/*
 * Keeps the session, user and device identity of an Sdk object, plus the profile file that stores
 * the device id. SuspendSession gives the session a deadline, and ResumeSession first lets
 * UpdateSession drop an expired id or create a missing one, then lifts the deadline. Login and
 * Logout change the user and log an event when the user really changed. The shared fields are read
 * and written under data_mutex_, which is released before file access and event logging.
 * ReadDataFile and WriteDataFile turn exceptions into a default value or false.
 */
#include "tallyx/sdk.h"

#include <cerrno>
#include <cstdlib>

#include "platform/private_profile.h"

namespace tallyx {

namespace {

constexpr const char *kSection = "runtime_data";
constexpr uint32_t kValueBufferUnits = 256;

} // namespace

// With create false this only expires an old session; with true it also guarantees a non-empty id,
// provided randomUuid returns one.
void Sdk::UpdateSession(bool create) {
    const int64_t t = now();
    // Generated before locking, so the mutex is not held meanwhile; the value is dropped if the
    // current session is still valid.
    std::string fresh = create ? randomUuid() : std::string();
    std::lock_guard<std::mutex> lock(data_mutex_);
    // A deadline of 0 means the session is not suspended. Suspended at 1000 with
    // session_continue_ms_ at 30000, the deadline is 31000: an update at 31000 keeps the id, one
    // at 31001 clears it.
    if (session_deadline_ != 0 && session_deadline_ < t) {
        session_id_.clear();
        session_deadline_ = 0;
    }
    if (create && session_id_.empty()) {
        session_id_ = std::move(fresh);
    }
}

void Sdk::SuspendSession() {
    Logger::instance().debug("Sdk::SuspendSession()");
    const int64_t t = now();
    std::lock_guard<std::mutex> lock(data_mutex_);
    // The id stays in place; whether it survives is decided at the next UpdateSession.
    session_deadline_ = t + session_continue_ms_;
}

void Sdk::ResumeSession() {
    Logger::instance().debug("Sdk::ResumeSession()");
    // Must come before the deadline is zeroed, or an expired id would live on. It also locks
    // data_mutex_ itself, so it has to return before the lock below is taken.
    UpdateSession(true);
    std::lock_guard<std::mutex> lock(data_mutex_);
    session_deadline_ = 0;
}

bool Sdk::Login(const std::string &userId) {
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        // Logging in the current user again succeeds without a second event.
        if (userId == user_id_) {
            return true;
        }
    }
    Logger::instance().debug("login user:", userId);
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        user_id_ = userId;
    }
    // Sent after user_id_ holds the new user and with the mutex released.
    LogEvent("QUORBEL_change_user", std::string(), 0);
    return true;
}

bool Sdk::Logout() {
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        if (user_id_.empty()) {
            return true;
        }
        user_id_.clear();
    }
    LogEvent("QUORBEL_change_user", std::string(), 0);
    return true;
}

// A stored id wins over the machine id, which serves when there is no path or no stored value.
std::string Sdk::ReadDeviceId() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        path = data_file_path_;
    }
    if (!path.empty()) {
        const std::string stored = ReadDataFile(path, kSection, "device_id", "");
        Logger::instance().debug("read device_id from data file:", stored);
        if (!stored.empty()) {
            return stored;
        }
    }
    return hooks_.machineId();
}

void Sdk::SetDeviceId(const std::string &deviceId) {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        path = data_file_path_;
    }
    if (!path.empty()) {
        const std::string stored = ReadDataFile(path, kSection, "device_id", "");
        // Both keys are written only when the id changes, so a repeated call with the same id
        // keeps its first init_timestamp.
        if (stored != deviceId) {
            Logger::instance().debug("write device_id and init_timestamp to data file");
            WriteDataFile(path, kSection, "device_id", deviceId);
            WriteDataFile(path, kSection, "init_timestamp", std::to_string(now()));
        }
        // Read back from the file so that an unchanged id yields its original time. The default
        // "unknown" has no digits, so strtoll leaves end at the start and init_timestamp_ keeps
        // its value.
        const std::string text = ReadDataFile(path, kSection, "init_timestamp", "unknown");
        errno = 0;
        char *end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        if (end != text.c_str() && errno != ERANGE) {
            std::lock_guard<std::mutex> lock(data_mutex_);
            init_timestamp_ = value;
        }
    }
    std::lock_guard<std::mutex> lock(data_mutex_);
    device_id_ = deviceId;
}

void Sdk::SetAsideOversizedDataFile(const std::string &path) {
    if (path.empty()) {
        return;
    }
    std::error_code ec;
    const std::filesystem::path file(path);
    const uintmax_t size = std::filesystem::file_size(file, ec);
    // A missing or unreadable file also ends here through ec; a file of exactly the limit stays.
    if (ec || size <= kMaxDataFileBytes) {
        return;
    }
    std::filesystem::path aside = file;
    aside += ".bad";
    std::filesystem::rename(file, aside, ec);
    Logger::instance().error("Sdk::Init()", "data file over 1 MiB refused:", path, ", size:", size,
                             ec ? ", cannot rename it: " + ec.message() : ", renamed to " + aside.string());
    // ec now holds the rename result: if the file could not be moved, it is deleted so that it
    // does not stay under the data path.
    if (ec) {
        std::filesystem::remove(file, ec);
    }
}

std::string Sdk::ReadDataFile(const std::string &path, const std::string &section, const std::string &key,
                              const std::string &defaultValue) {
    if (path.empty()) {
        return defaultValue;
    }
    try {
        const std::u16string wideSection = utf8ToWide(section);
        const std::u16string wideKey = utf8ToWide(key);
        const std::u16string wideDefault = utf8ToWide(defaultValue);
        std::u16string buffer;
        const uint32_t copied = platform::getPrivateProfileString(wideSection, wideKey, wideDefault, buffer,
                                                                  kValueBufferUnits, std::filesystem::path(path));
        // The reported count is capped by the buffer's real length, so the conversion never reads
        // past it.
        return wideToUtf8(buffer.data(), static_cast<int>(std::min<size_t>(copied, buffer.size())));
    } catch (const std::exception &e) {
        Logger::instance().error("Sdk::ReadDataFile()", "read file error:", e.what());
    } catch (...) {
        Logger::instance().error("Sdk::ReadDataFile()", "read file error");
    }
    return defaultValue;
}

bool Sdk::WriteDataFile(const std::string &path, const std::string &section, const std::string &key,
                        const std::string &value) {
    try {
        Logger::instance().debug("Sdk::WriteDataFile()", "write file:", path, ", section:", section, ", key:", key,
                                 ", value:", value);
        const bool ok =
            platform::writePrivateProfileString(utf8ToWide(section), std::u16string_view(utf8ToWide(key)),
                                                std::u16string_view(utf8ToWide(value)), std::filesystem::path(path));
        Logger::instance().debug("Sdk::WriteDataFile()", "write file result:", ok);
        return ok;
    } catch (const std::exception &e) {
        Logger::instance().error("Sdk::WriteDataFile()", "write file error:", e.what());
    } catch (...) {
        Logger::instance().error("Sdk::WriteDataFile()", "write file error");
    }
    return false;
}

} // namespace tallyx
