#include "platform/user_folders.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QCryptographicHash>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "base/thread_annotations.h"
#include "platform/sysroot.h"

namespace platform {

namespace fs = std::filesystem;

fs::path homeFolder() {
    if (const char *home = std::getenv("HOME"); home && *home == '/') {
        return home;
    }
    struct passwd pwd {};
    struct passwd *result = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pwd, buf, sizeof buf, &result) == 0 && result && result->pw_dir &&
        *result->pw_dir == '/') {
        return result->pw_dir;
    }
    return {};
}

namespace {

// The user database's entry for a user, with the buffer it points into.
struct UserEntry {
    struct passwd pwd {};
    std::vector<char> buffer;
};

bool findUser(uid_t uid, const char *name, UserEntry &out) {
    for (size_t size = 4096; size <= (1u << 20); size *= 4) {
        out.buffer.assign(size, '\0');
        struct passwd *result = nullptr;
        const int rc = name ? getpwnam_r(name, &out.pwd, out.buffer.data(), size, &result)
                            : getpwuid_r(uid, &out.pwd, out.buffer.data(), size, &result);
        if (rc != ERANGE) {
            return rc == 0 && result != nullptr;
        }
    }
    return false;
}

} // namespace

namespace {

// Read afresh from whatever source the system takes accounts from (files, a
// directory service): no file's change time tells when a directory's answer
// changes.
bool accountsSayGroupIsUsersOwn(gid_t gid) {
    const uid_t self = ::geteuid();
    UserEntry user;
    if (!findUser(self, nullptr, user)) {
        return false;
    }
    bool member = user.pwd.pw_gid == gid;
    std::vector<char> buffer;
    struct group grp {};
    struct group *found = nullptr;
    for (size_t size = 4096; size <= (1u << 22); size *= 4) {
        buffer.assign(size, '\0');
        const int rc = getgrgid_r(gid, &grp, buffer.data(), size, &found);
        if (rc != ERANGE) {
            break;
        }
        found = nullptr;
    }
    if (!found) {
        return false; // members unknown: not known to be the user's alone
    }
    for (char **name = found->gr_mem; name && *name; ++name) {
        UserEntry listed;
        if (!findUser(0, *name, listed) || listed.pwd.pw_uid != self) {
            return false;
        }
        member = true;
    }
    if (!member) {
        return false; // a group the user is not in, such as a program's set-group-id one
    }
    // Nobody else has it as primary group. The enumeration is one process-wide cursor.
    static base::Mutex cursor;
    base::MutexLock lock(cursor);
    bool alone = true;
    ::setpwent();
    std::vector<char> entryBuffer(16384);
    struct passwd entry {};
    struct passwd *next = nullptr;
    for (;;) {
        const int rc = getpwent_r(&entry, entryBuffer.data(), entryBuffer.size(), &next);
        if (rc == ERANGE) {
            alone = false; // an entry past any real size: not known to be the user's alone
            break;
        }
        if (rc != 0 || !next) {
            break;
        }
        if (next->pw_gid == gid && next->pw_uid != self) {
            alone = false;
            break;
        }
    }
    ::endpwent();
    return alone;
}

class SystemAccounts final : public AccountLookup {
public:
    bool groupIsUsersOwn(gid_t group) override { return accountsSayGroupIsUsersOwn(group); }
};

// The answers kept, by user and group. The lock is held while the accounts
// are asked: one walk at a time, and callers that ask at once share its answer.
struct KeptAnswers {
    using Clock = std::chrono::steady_clock;
    struct Answer {
        bool own = false;
        Clock::time_point at;
    };
    base::Mutex mutex;
    AccountLookup *lookup GUARDED_BY(mutex) = nullptr;
    std::chrono::milliseconds lifetime GUARDED_BY(mutex) = kOwnGroupAnswerLifetime;
    std::map<std::pair<uid_t, gid_t>, Answer> answers GUARDED_BY(mutex);
};

KeptAnswers &keptAnswers() {
    static KeptAnswers kept;
    return kept;
}

} // namespace

void setAccountLookup(AccountLookup *lookup, std::chrono::milliseconds lifetime) {
    KeptAnswers &kept = keptAnswers();
    base::MutexLock lock(kept.mutex);
    kept.lookup = lookup;
    kept.lifetime = lifetime;
    kept.answers.clear();
}

bool groupIsUsersOwn(gid_t gid) {
    static SystemAccounts system;
    KeptAnswers &kept = keptAnswers();
    base::MutexLock lock(kept.mutex);
    const auto key = std::make_pair(::geteuid(), gid);
    const auto now = KeptAnswers::Clock::now();
    if (const auto it = kept.answers.find(key); it != kept.answers.end()) {
        if (now - it->second.at < kept.lifetime) {
            return it->second.own;
        }
        kept.answers.erase(it);
    }
    const bool own = (kept.lookup ? kept.lookup : &system)->groupIsUsersOwn(gid);
    if (kept.lifetime.count() > 0) {
        kept.answers[key] = {own, now};
    }
    return own;
}

bool othersCanWrite(const struct stat &st) {
    return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !groupIsUsersOwn(st.st_gid));
}

namespace {

// A relative value is not a valid base folder and is ignored, as the
// convention asks.
fs::path baseFolder(const char *variable, const fs::path &fallback) {
    if (const char *value = std::getenv(variable); value && *value == '/') {
        return value;
    }
    const fs::path home = homeFolder();
    return home.empty() ? fs::path() : home / fallback;
}

// The platform layer sits below the log library; its refusals go to the same
// default logger in the log's line shape (before the log file exists, that is
// the console).
void logRefusal(const fs::path &path, const std::string &reason) {
    if (auto logger = spdlog::default_logger()) {
        logger->warn("[Global] [user_folders.cpp] [privateFolder] {} refused: {}", path.string(), reason);
    }
}

// Makes the missing folders above path (mode 0700, as the base folder
// convention asks); those already there are the person's own business.
bool makeParents(const fs::path &path, std::string *reason) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path up = path.parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path()) {
        if (fs::exists(fs::symlink_status(up, ec))) {
            break;
        }
        missing.push_back(up);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            *reason = "cannot create " + it->string() + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// The program's folder below a base folder, private; empty and logged when it
// cannot be.
fs::path programFolderBelow(const fs::path &base, const char *variable) {
    if (base.empty()) {
        logRefusal(kProgramDataName, std::string("no home folder and no ") + variable);
        return {};
    }
    const fs::path path = base / kProgramDataName;
    std::string reason;
    if (!privateFolder(path, &reason)) {
        logRefusal(path, reason);
        return {};
    }
    return path;
}

} // namespace

namespace {

enum class WiderMode { Narrow, Refuse };

bool userFolder(const fs::path &path, std::string *reason, WiderMode wider) {
    if (!path.is_absolute()) {
        *reason = "not an absolute path";
        return false;
    }
    if (!makeParents(path, reason)) {
        return false;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *reason = std::string("cannot create it: ") + std::strerror(errno);
        return false;
    }
    // Opened without following a link, and checked and narrowed through that
    // descriptor: a link in the folder's place is refused wherever it points,
    // and nothing swapped in after the check is changed instead.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            *reason = "it is a symbolic link";
        } else if (error == ENOTDIR) {
            *reason = "it is not a folder";
        } else {
            *reason = std::string("cannot open it: ") + std::strerror(error);
        }
        return false;
    }
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        *reason = std::string("cannot read its status: ") + std::strerror(errno);
    } else if (st.st_uid != ::geteuid()) {
        *reason = "user " + std::to_string(st.st_uid) + " owns it";
    } else if (wider == WiderMode::Refuse && othersCanWrite(st)) {
        *reason = "other users can write to it";
    } else if (wider == WiderMode::Narrow && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        *reason = std::string("cannot make it private: ") + std::strerror(errno);
    } else {
        ok = true;
    }
    ::close(fd);
    return ok;
}

} // namespace

bool privateFolder(const fs::path &path, std::string *reason) {
    return userFolder(path, reason, WiderMode::Narrow);
}

bool ownFolder(const fs::path &path, std::string *reason) {
    return userFolder(path, reason, WiderMode::Refuse);
}

fs::path privateFolderBelow(const fs::path &base, const fs::path &relative) {
    if (base.empty()) {
        return {};
    }
    std::string reason;
    if (!privateFolder(base, &reason)) {
        logRefusal(base, reason);
        return {};
    }
    fs::path path = base;
    for (const fs::path &part : relative) {
        if (part.empty() || part == "." || part == ".." || part == "/") {
            logRefusal(base / relative, "it leaves " + base.string());
            return {};
        }
        path /= part;
        if (!privateFolder(path, &reason)) {
            logRefusal(path, reason);
            return {};
        }
    }
    return path;
}

fs::path xdgStateHome() {
    return baseFolder("XDG_STATE_HOME", fs::path(".local") / "state");
}

fs::path xdgCacheHome() {
    return baseFolder("XDG_CACHE_HOME", ".cache");
}

fs::path xdgConfigHome() {
    return baseFolder("XDG_CONFIG_HOME", ".config");
}

std::vector<fs::path> xdgConfigDirs() {
    std::vector<fs::path> dirs;
    const char *value = std::getenv("XDG_CONFIG_DIRS");
    const std::string list = (value && *value) ? value : "/etc/xdg";
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(':', start), list.size());
        const std::string entry = list.substr(start, end - start);
        if (!entry.empty() && entry.front() == '/') {
            dirs.emplace_back(entry);
        }
        start = end + 1;
    }
    return dirs;
}

fs::path userStateFolder() {
    return programFolderBelow(xdgStateHome(), "XDG_STATE_HOME");
}

fs::path userCacheFolder() {
    return programFolderBelow(xdgCacheHome(), "XDG_CACHE_HOME");
}

fs::path sysrootStateFolder() {
    const fs::path sysroot = sysrootPath();
    const fs::path state = sysroot.empty() ? fs::path() : userStateFolder();
    if (state.empty()) {
        return {};
    }
    std::error_code ec;
    fs::path root = fs::absolute(sysroot, ec).lexically_normal();
    if (!root.empty() && !root.has_filename()) {
        root = root.parent_path();
    }
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(root.string()), QCryptographicHash::Sha256).toHex();
    std::string name = root.filename().string();
    if (name.empty()) {
        name = "sysroot";
    }
    return privateFolderBelow(state, name + "-" + digest.left(12).toStdString());
}

bool isPlainFileName(std::string_view name, size_t maxLength) {
    if (name.empty() || name.size() > maxLength || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::vector<fs::path> deploymentFolders() {
    std::vector<fs::path> folders;
    if (const fs::path config = xdgConfigHome(); !config.empty()) {
        folders.push_back(config / kProgramDataName);
    }
    for (const fs::path &dir : xdgConfigDirs()) {
        folders.push_back(dir / kProgramDataName);
    }
    // Installed: <prefix>/bin/<program> reads <prefix>/share/quillon.
    const fs::path programFolder = executableFolder();
    folders.push_back(programFolder.parent_path() / "share" / kProgramDataName);
    // The build tree keeps the files beside the program.
    folders.push_back(programFolder);
    return folders;
}

std::optional<fs::path> deploymentFolderFor(std::string_view relative) {
    for (const fs::path &folder : deploymentFolders()) {
        std::error_code ec;
        if (fs::is_regular_file(folder / relative, ec)) {
            return folder;
        }
    }
    return std::nullopt;
}

fs::path deploymentFile(std::string_view relative) {
    const auto folder = deploymentFolderFor(relative);
    return (folder ? *folder : executableFolder()) / relative;
}

} // namespace platform
