#include "platform/sysroot.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <openssl/sha.h>
#include <pwd.h>
#include <unistd.h>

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

fs::path folderPath(KnownFolder folder) {
    switch (folder) {
    case KnownFolder::ProgramData:
        return sysrootPath() / "ProgramData";
    case KnownFolder::RoamingAppData:
        return userFolder() / "AppData" / "Roaming";
    case KnownFolder::LocalAppData:
        return userFolder() / "AppData" / "Local";
    case KnownFolder::Downloads:
        return userFolder() / "Downloads";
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
                          KnownFolder::Downloads, KnownFolder::Temp, KnownFolder::System}) {
        ok = makeFolder(folderPath(f)) && ok;
    }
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
