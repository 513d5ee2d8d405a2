#include "platform/sysroot.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include <QStandardPaths>
#include <QString>

#include <openssl/sha.h>
#include <pwd.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host_desktop.h"
#include "platform/local_names.h"
#include "platform/private_profile.h"
#include "platform/text.h"
#include "platform/user_folders.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

const char *namedSysroot() {
    const char *env = std::getenv("QUILLON_SYSROOT");
    return env && *env ? env : nullptr;
}

// The platform layer sits below the log library; its few decisions go to the
// same default logger in the log's line shape.
void logLine(spdlog::level::level_enum level, const char *function, const std::string &text) {
    if (auto logger = spdlog::default_logger()) {
        logger->log(level, "[Global] [sysroot.cpp] [{}] {}", function, text);
    }
}

// Said once per outcome, not on every lookup.
void logOnce(spdlog::level::level_enum level, const char *function, const std::string &text) {
    static std::mutex mutex;
    static std::string last;
    std::lock_guard<std::mutex> lock(mutex);
    if (text != last) {
        last = text;
        logLine(level, function, text);
    }
}

} // namespace

fs::path sysrootPath() {
    if (const char *named = namedSysroot()) {
        return fs::path(named);
    }
    const fs::path home = homeFolder();
    if (home.empty()) {
        logOnce(spdlog::level::err, "sysrootPath",
                "no QUILLON_SYSROOT and no home folder: the simulated host has no folder, and nothing of it is kept");
        return {};
    }
    return home / ".local" / "share" / "quillon-sysroot";
}

fs::path sysrootFile(const fs::path &relative) {
    const fs::path root = sysrootPath();
    return root.empty() ? root : root / relative;
}

std::string currentUserName() {
    struct passwd pwd {};
    struct passwd *result = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pwd, buf, sizeof buf, &result) == 0 && result && result->pw_name && *result->pw_name) {
        return result->pw_name;
    }
    if (const char *user = std::getenv("USER"); user && *user) {
        return user;
    }
    return "user";
}

namespace {

fs::path userFolder() {
    return sysrootFile(fs::path("Users") / currentUserName());
}

// Where received files a person keeps are written. The one decision: the
// folder the host configuration names ("downloads" in section "host", relative
// to the sysroot when not absolute; tests name theirs), else on a person's
// desktop the download folder of the XDG user dirs, else the simulated user's.
fs::path downloadsFolder() {
    std::u16string named;
    getPrivateProfileString(u"host", u"downloads", u"", named, 4096, hostConfigPath());
    named.resize(std::min(named.size(), named.find(u'\0')));
    fs::path chosen;
    std::string why;
    if (!named.empty()) {
        const fs::path path = localPath(named);
        chosen = path.is_absolute() ? path : sysrootFile(path);
        why = "the folder the host configuration names";
    } else if (decideHostDesktop().personsDesktop) {
        const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (!desktop.isEmpty()) {
            chosen = fs::u8path(desktop.toStdString());
            why = "the desktop's download folder (XDG user dirs)";
        } else {
            why = "the simulated user's folder, as the desktop names no download folder";
        }
    } else {
        why = "the simulated user's folder (no desktop session)";
    }
    if (chosen.empty()) {
        const fs::path user = userFolder();
        chosen = user.empty() ? user : user / "Downloads";
    }
    logOnce(spdlog::level::info, "knownFolder", "Downloads: " + why + ": " + chosen.u8string());
    return chosen;
}

fs::path folderPath(KnownFolder folder) {
    switch (folder) {
    case KnownFolder::ProgramData:
        return sysrootFile("ProgramData");
    case KnownFolder::RoamingAppData:
        return userFolder().empty() ? fs::path() : userFolder() / "AppData" / "Roaming";
    case KnownFolder::LocalAppData:
        return userFolder().empty() ? fs::path() : userFolder() / "AppData" / "Local";
    case KnownFolder::Downloads:
        return downloadsFolder();
    case KnownFolder::Temp:
        return sysrootFile("Temp");
    case KnownFolder::Windows:
        return sysrootFile("Windows");
    case KnownFolder::System:
        return sysrootFile(fs::path("Windows") / "System32");
    case KnownFolder::ProgramFolder:
        return executableFolder();
    }
    return {};
}

// Whether someone other than this user (and root) could put another folder in
// place of `root`: a folder above it that is theirs, or that others may write
// into without the sticky bit that keeps them from renaming what is not theirs.
// Links on the way count as theirs too (whoever owns one can point it
// elsewhere), and the folders they lead to are checked as well.
bool ancestorsSafe(const fs::path &root, std::string *why) {
    std::error_code ec;
    const fs::path real = fs::canonical(root.parent_path(), ec);
    if (ec) {
        *why = "cannot resolve " + root.parent_path().string() + ": " + ec.message();
        return false;
    }
    const auto check = [why](const fs::path &first, bool follow) {
        for (fs::path up = first; !up.empty(); up = up.parent_path()) {
            struct stat st {};
            if ((follow ? ::stat(up.c_str(), &st) : ::lstat(up.c_str(), &st)) != 0) {
                *why = "cannot read the status of " + up.string() + ": " + std::strerror(errno);
                return false;
            }
            if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
                *why = "user " + std::to_string(st.st_uid) + " owns " + up.string() + " above it";
                return false;
            }
            if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
                *why = "other users can write to " + up.string() + " above it";
                return false;
            }
            if (up == up.root_path()) {
                break;
            }
        }
        return true;
    };
    return check(root.parent_path(), false) && check(real, true);
}

// The sysroot itself, made when missing. The default one below the home
// folder is this user's private folder. One that QUILLON_SYSROOT names holds
// the registry, the service registrations the program starts, and the user's
// keys just as well: it must be this user's, writable by nobody else, and
// out of reach of others' renames; its mode is otherwise the person's choice.
bool makeRoot(const fs::path &root, std::string *why) {
    if (root.empty()) {
        *why = "there is no sysroot (no QUILLON_SYSROOT and no home folder)";
        return false; // sysrootPath has said so
    }
    bool ok = false;
    if (namedSysroot()) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(root, ec).lexically_normal();
        const fs::path folder = absolute.has_filename() ? absolute : absolute.parent_path();
        ok = !ec && ownFolder(folder, why) && ancestorsSafe(folder, why);
        if (ec) {
            *why = "cannot make the path absolute: " + ec.message();
        }
    } else {
        ok = privateFolder(root, why);
    }
    if (!ok) {
        logOnce(spdlog::level::err, "sysrootPath", root.string() + " refused: " + *why);
    }
    return ok;
}

bool makeRoot(const fs::path &root) {
    std::string why;
    return makeRoot(root, &why);
}

// A folder in the sysroot (or one the host configuration names), with the
// sysroot made first as makeRoot does.
bool makeFolder(const fs::path &path) {
    if (path.empty()) {
        return false;
    }
    const fs::path root = sysrootPath();
    if (!root.empty() && path.lexically_relative(root).native().rfind("..", 0) != 0 && !makeRoot(root)) {
        return false;
    }
    std::error_code ec;
    fs::create_directories(path, ec);
    return fs::is_directory(path, ec);
}

} // namespace

bool checkSysroot(std::string *reason) {
    return makeRoot(sysrootPath(), reason);
}

bool ensureSysrootFolders() {
    const fs::path root = sysrootPath();
    if (!makeRoot(root)) {
        return false;
    }
    bool ok = true;
    for (const char *sub : {"registry", "services", "run"}) {
        ok = makeFolder(root / sub) && ok;
    }
    for (KnownFolder f : {KnownFolder::ProgramData, KnownFolder::RoamingAppData, KnownFolder::LocalAppData,
                          KnownFolder::Temp, KnownFolder::System}) {
        ok = makeFolder(folderPath(f)) && ok;
    }
    // The simulated user's, whichever folder downloads go to.
    ok = makeFolder(userFolder() / "Downloads") && ok;
    return ok;
}

fs::path knownFolder(KnownFolder folder) {
    fs::path path = folderPath(folder);
    if (folder == KnownFolder::ProgramFolder) {
        return path;
    }
    return makeFolder(path) ? path : fs::path();
}

std::string tempPathWithSeparator() {
    fs::path temp = knownFolder(KnownFolder::Temp);
    if (temp.empty()) {
        temp = folderPath(KnownFolder::Temp);
    }
    std::string text = temp.string();
    if (text.empty()) {
        return text; // no sysroot: no temporary folder either, never a shared one
    }
    if (text.back() != '/') {
        text.push_back('/');
    }
    return text;
}

fs::path executablePath() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

fs::path executableFolder() {
    return executablePath().parent_path();
}

fs::path runFolder() {
    fs::path run = sysrootFile("run");
    // Sockets and locks never go into a sysroot that was refused.
    return makeFolder(run) ? run : fs::path();
}

fs::path runObjectPath(std::string_view name, std::string_view suffix, size_t maxLength) {
    const fs::path folder = runFolder();
    if (folder.empty()) {
        return folder;
    }
    std::string safe;
    safe.reserve(name.size());
    for (unsigned char c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        safe.push_back(keep ? static_cast<char>(c) : '_');
    }
    // "." and ".." would name folders; a name of dots alone is hashed.
    if (safe.empty() || safe.find_first_not_of('.') == std::string::npos ||
        (folder / (safe + std::string(suffix))).string().size() > maxLength) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char *>(name.data()), name.size(), digest);
        static const char hex[] = "0123456789abcdef";
        safe.clear();
        for (unsigned char b : digest) {
            safe.push_back(hex[b >> 4]);
            safe.push_back(hex[b & 15]);
        }
        // Even a hashed name must fit: shorten the digest when the folder is deep.
        const size_t fixed = (folder / std::string(suffix)).string().size() + 1;
        if (fixed < maxLength && fixed + safe.size() > maxLength) {
            safe.resize(std::max<size_t>(16, maxLength - fixed));
        }
    }
    return folder / (safe + std::string(suffix));
}

fs::path hostConfigPath() {
    return sysrootFile("host.ini");
}

} // namespace platform
