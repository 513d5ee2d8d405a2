#include "platform/sysroot.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

#include <QStandardPaths>
#include <QString>

#include <openssl/sha.h>
#include <pwd.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "platform/host_desktop.h"
#include "platform/private_profile.h"
#include "platform/text.h"

namespace platform {

namespace fs = std::filesystem;

fs::path sysrootPath() {
    if (const char *env = std::getenv("QUILLON_SYSROOT"); env && *env) {
        return fs::path(env);
    }
    const char *home = std::getenv("HOME");
    fs::path base = (home && *home) ? fs::path(home) : fs::path("/tmp");
    return base / ".local" / "share" / "quillon-sysroot";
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
    return sysrootPath() / "Users" / currentUserName();
}

// The platform layer sits below the log library; its few decisions go to the
// same default logger in the log's line shape.
void logDecision(const std::string &text) {
    if (auto logger = spdlog::default_logger()) {
        logger->info("[Global] [sysroot.cpp] [knownFolder] {}", text);
    }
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
        const fs::path path = fs::u8path(utf16ToUtf8(named));
        chosen = path.is_absolute() ? path : sysrootPath() / path;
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
        chosen = userFolder() / "Downloads";
    }
    // Said once per outcome, not on every lookup.
    static std::mutex mutex;
    static std::string last;
    const std::string line = "Downloads: " + why + ": " + chosen.u8string();
    std::lock_guard<std::mutex> lock(mutex);
    if (line != last) {
        last = line;
        logDecision(line);
    }
    return chosen;
}

fs::path folderPath(KnownFolder folder) {
    switch (folder) {
    case KnownFolder::ProgramData:
        return sysrootPath() / "ProgramData";
    case KnownFolder::RoamingAppData:
        return userFolder() / "AppData" / "Roaming";
    case KnownFolder::LocalAppData:
        return userFolder() / "AppData" / "Local";
    case KnownFolder::Downloads:
        return downloadsFolder();
    case KnownFolder::Temp:
        return sysrootPath() / "Temp";
    case KnownFolder::Windows:
        return sysrootPath() / "Windows";
    case KnownFolder::System:
        return sysrootPath() / "Windows" / "System32";
    case KnownFolder::ProgramFolder:
        return executableFolder();
    }
    return {};
}

bool makeFolder(const fs::path &path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    return fs::is_directory(path, ec);
}

} // namespace

bool ensureSysrootFolders() {
    const fs::path root = sysrootPath();
    bool ok = makeFolder(root);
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
    if (text.empty() || text.back() != '/') {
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
    fs::path run = sysrootPath() / "run";
    makeFolder(run);
    return run;
}

fs::path runObjectPath(std::string_view name, std::string_view suffix, size_t maxLength) {
    const fs::path folder = runFolder();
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
    return sysrootPath() / "host.ini";
}

} // namespace platform
