#include "platform/user_folders.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <QByteArray>
#include <QCryptographicHash>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sysroot.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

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
    return "/tmp";
}

// A relative value is not a valid base folder and is ignored, as the
// convention asks.
fs::path baseFolder(const char *variable, const fs::path &fallback) {
    if (const char *value = std::getenv(variable); value && *value == '/') {
        return value;
    }
    return homeFolder() / fallback;
}

// Private to the person: the folders hold logs and staged usage records.
fs::path privateFolder(const fs::path &path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        return path;
    }
    fs::create_directories(path.parent_path(), ec);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    return fs::is_directory(path, ec) ? path : fs::path();
}

} // namespace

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
    return privateFolder(xdgStateHome() / kProgramDataName);
}

fs::path userCacheFolder() {
    return privateFolder(xdgCacheHome() / kProgramDataName);
}

fs::path sysrootStateFolder() {
    const fs::path state = userStateFolder();
    if (state.empty()) {
        return {};
    }
    std::error_code ec;
    fs::path root = fs::absolute(sysrootPath(), ec).lexically_normal();
    if (!root.empty() && !root.has_filename()) {
        root = root.parent_path();
    }
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(root.string()), QCryptographicHash::Sha256).toHex();
    std::string name = root.filename().string();
    if (name.empty()) {
        name = "sysroot";
    }
    return privateFolder(state / (name + "-" + digest.left(12).toStdString()));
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
    std::vector<fs::path> folders{xdgConfigHome() / kProgramDataName};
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
