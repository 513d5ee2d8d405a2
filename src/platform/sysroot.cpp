#include "platform/sysroot.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

namespace {

// The sysroot as named (QUILLON_SYSROOT, else the default below the home
// folder), made absolute against the working folder; empty when there is none.
fs::path givenSysroot() {
    fs::path given;
    if (const char *named = namedSysroot()) {
        given = named;
    } else if (const fs::path home = homeFolder(); !home.empty()) {
        given = home / ".local" / "share" / "quillon-sysroot";
    } else {
        logOnce(spdlog::level::err, "sysrootPath",
                "no QUILLON_SYSROOT and no home folder: the simulated host has no folder, and nothing of it is kept");
        return {};
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(given, ec);
    return ec ? given : absolute;
}

// Why a sysroot is refused, and what the person can do about it: every
// folder that stops it, so that one round of changes is enough.
struct Refusal {
    std::string reason;
    std::string advice;
    // When that is others' write access: every folder it is open to them
    // (on the way, then the sysroot itself), so that one change is enough.
    std::vector<fs::path> openToOthers;
    // Each thing that stops the sysroot, in the order met on the way; the
    // folders open to others count as one, where the first of them was met,
    // and have their text written from openToOthers.
    struct Blocker {
        std::string reason;
        std::string advice;
        bool openFolders = false;
    };
    std::vector<Blocker> blockers;
};

void compose(Refusal *refusal, const fs::path &root);

bool refuse(Refusal *refusal, std::string reason, std::string advice) {
    for (const Refusal::Blocker &known : refusal->blockers) {
        if (!known.openFolders && known.reason == reason) {
            return false;
        }
    }
    refusal->blockers.push_back({std::move(reason), std::move(advice), false});
    compose(refusal, fs::path());
    return false;
}

// Others can write to the folder: it joins the folders named in one reason.
bool refuseOpenFolder(Refusal *refusal, const fs::path &folder) {
    refusal->openToOthers.push_back(folder);
    const bool counted = std::any_of(refusal->blockers.begin(), refusal->blockers.end(),
                                     [](const Refusal::Blocker &blocker) { return blocker.openFolders; });
    if (!counted) {
        refusal->blockers.push_back({"", "", true});
    }
    compose(refusal, fs::path());
    return false;
}

// A folder on the way to the sysroot: nobody but this user (and root) may be
// able to put another folder in place of what follows it. The sticky bit
// keeps others from renaming what is not theirs.
bool wayFolderSafe(const fs::path &folder, const struct stat &st, Refusal *refusal) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return refuse(refusal, "user " + std::to_string(st.st_uid) + " owns " + folder.string() + " above it",
                      "Name a folder below your home folder, or leave QUILLON_SYSROOT unset.");
    }
    if ((st.st_mode & S_ISVTX) == 0 && othersCanWrite(st)) {
        return refuseOpenFolder(refusal, folder);
    }
    return true;
}

// A path as one word of a shell command, quoted only when it needs to be.
std::string shellWord(const fs::path &path) {
    const std::string text = path.string();
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,:@%=", c) != nullptr;
    });
    if (plain) {
        return text;
    }
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<fs::path> &paths) {
    std::string text;
    for (size_t i = 0; i < paths.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ") + paths[i].string();
    }
    return text;
}

// The words for others' write access to folders on the way, naming every
// folder that has it (the sysroot `root` too when it has) in one reason and
// one command.
Refusal::Blocker openFoldersBlocker(const fs::path &root, const std::vector<fs::path> &openToOthers) {
    std::vector<fs::path> above;
    bool itself = false;
    std::string command = "chmod go-w";
    for (const fs::path &folder : openToOthers) {
        if (!root.empty() && folder == root) {
            itself = true;
        } else {
            above.push_back(folder);
        }
        command += " " + shellWord(folder);
    }
    Refusal::Blocker blocker;
    blocker.reason = above.empty()
                         ? std::string("other users can write to it")
                         : "other users can write to " + listed(above) + " above it" + (itself ? ", and to it" : "");
    blocker.advice = "Take their write access away (" + command + ") or name a folder elsewhere.";
    return blocker;
}

// The reason and advice of every blocker, one after the other (an advice
// that several share once).
void compose(Refusal *refusal, const fs::path &root) {
    std::string reason;
    std::vector<std::string> advice;
    for (const Refusal::Blocker &known : refusal->blockers) {
        const Refusal::Blocker blocker = known.openFolders ? openFoldersBlocker(root, refusal->openToOthers) : known;
        reason += (reason.empty() ? "" : "; ") + blocker.reason;
        if (!blocker.advice.empty() && std::find(advice.begin(), advice.end(), blocker.advice) == advice.end()) {
            advice.push_back(blocker.advice);
        }
    }
    refusal->reason = reason;
    refusal->advice.clear();
    for (const std::string &one : advice) {
        refusal->advice += (refusal->advice.empty() ? "" : " ") + one;
    }
}

struct Way {
    fs::path path; // absolute, without links, "." or ".."
    Refusal refusal;
};

// `absolute` resolved as the kernel resolves it, one name at a time, so that
// the folder checked is the folder every later use reaches: a ".." after a
// link leads out of the folder the link points to, not out of the link's own.
// A link met on the way must be root's or this user's (whoever owns one can
// point it elsewhere); with `checkFolders`, so must every folder on the way,
// and none may be open to others' writes (wayFolderSafe). Names past the first
// missing one are kept as they are, to be made; a ".." among them is refused,
// as nothing can say where it leads. Nothing is created or changed here; the
// path is resolved to its end whatever is refused on the way.
Way resolveWay(const fs::path &absolute, bool checkFolders) {
    Way way;
    std::deque<std::string> pending;
    for (const fs::path &part : absolute.relative_path()) {
        pending.push_back(part.string());
    }
    const auto morePending = [&pending] {
        return std::any_of(pending.begin(), pending.end(), [](const std::string &n) { return !n.empty() && n != "."; });
    };
    fs::path current = "/";
    struct stat st {};
    if (checkFolders && ::lstat("/", &st) == 0) {
        wayFolderSafe(current, st, &way.refusal);
    }
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            current = current.parent_path();
            continue;
        }
        const fs::path next = current / name;
        if (::lstat(next.c_str(), &st) != 0) {
            const int error = errno;
            if (error != ENOENT) {
                refuse(&way.refusal, "cannot read the status of " + next.string() + ": " + std::strerror(error),
                       "Make sure you can reach " + current.string() + ", or name another folder.");
            }
            // Missing: the rest is made as it is named.
            current = next;
            for (const std::string &rest : pending) {
                if (rest == "..") {
                    refuse(&way.refusal, next.string() + " does not exist, so the \"..\" after it leads nowhere",
                           "Name the folder by its path without \"..\".");
                } else if (!rest.empty() && rest != ".") {
                    current /= rest;
                }
            }
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
                refuse(&way.refusal,
                       "user " + std::to_string(st.st_uid) + " owns the link " + next.string() + " on the way to it",
                       "Name the folder itself rather than a path through that link.");
            }
            std::error_code ec;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec || ++links > 40) {
                refuse(&way.refusal, "cannot follow the link " + next.string(),
                       "Name the folder by its real path (realpath shows it).");
                current = next;
                break;
            }
            if (target.is_absolute()) {
                current = "/";
            }
            const fs::path relative = target.relative_path();
            const std::vector<fs::path> parts(relative.begin(), relative.end());
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
                pending.push_front(it->string());
            }
            continue;
        }
        current = next;
        if (!morePending()) {
            break; // the sysroot itself, checked as such by the caller
        }
        if (!S_ISDIR(st.st_mode)) {
            refuse(&way.refusal, next.string() + " on the way to it is not a folder", "Name another folder.");
        } else if (checkFolders) {
            wayFolderSafe(next, st, &way.refusal);
        }
    }
    way.path = current;
    return way;
}

// What the person can do about a refusal of the sysroot folder itself.
std::string adviceForFolder(const fs::path &root, const std::string &reason) {
    const auto has = [&reason](const char *part) { return reason.find(part) != std::string::npos; };
    if (has("owns it")) {
        return "Name a folder of your own, or leave QUILLON_SYSROOT unset.";
    }
    if (has("can write to it")) {
        return "Take the others' write access away (chmod go-w " + shellWord(root) + ") or name another folder.";
    }
    if (has("symbolic link") || has("not a folder")) {
        return "Move " + root.string() + " aside, or name another folder.";
    }
    if (has("cannot create")) {
        return "Make sure you can write to the folder above it, or name another folder.";
    }
    return "QUILLON_SYSROOT must name a folder of your own that no other user can write to.";
}

} // namespace

fs::path sysrootPath() {
    const fs::path given = givenSysroot();
    return given.empty() ? given : resolveWay(given, false).path;
}

void fixSysrootPath() {
    const char *named = namedSysroot();
    if (!named) {
        return;
    }
    // Only a name the check takes is replaced: one through another user's
    // link stays as it is, for checkSysroot to refuse.
    const Way way = resolveWay(givenSysroot(), true);
    if (way.refusal.reason.empty() && way.path.string() != named) {
        ::setenv("QUILLON_SYSROOT", way.path.c_str(), 1);
    }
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

// The sysroot, checked and then made when missing: nothing is created where
// the check refuses. The default one below the home folder is this user's
// private folder. One that QUILLON_SYSROOT names holds the registry, the
// service registrations the program starts, and the user's keys just as well:
// it must be this user's, writable by nobody else, and out of reach of others'
// renames; its mode is otherwise the person's choice. Either may be reached
// through the user's own links; what is checked and made is the folder they
// lead to, the one sysrootPath gives.
bool makeRoot(const fs::path &root, Refusal *refusal) {
    if (root.empty()) {
        return refuse(refusal, "there is no sysroot (no QUILLON_SYSROOT and no home folder)",
                      "Name a folder in QUILLON_SYSROOT, or set HOME."); // sysrootPath has said so
    }
    const bool named = namedSysroot() != nullptr;
    const Way way = resolveWay(givenSysroot(), named);
    bool ok = way.refusal.reason.empty();
    if (!ok) {
        *refusal = way.refusal;
        // The sysroot itself is named too when it is open to others as well.
        struct stat st {};
        if (::lstat(way.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            othersCanWrite(st)) {
            refuseOpenFolder(refusal, way.path);
        }
    } else if (std::string why; !(named ? ownFolder(way.path, &why) : privateFolder(way.path, &why))) {
        ok = refuse(refusal, why, adviceForFolder(way.path, why));
    }
    compose(refusal, way.path);
    if (!ok) {
        const fs::path given = givenSysroot();
        const std::string leads = given == way.path ? std::string() : " (the name leads to " + way.path.string() + ")";
        logOnce(spdlog::level::err, "sysrootPath", given.string() + " refused: " + refusal->reason + leads);
    }
    return ok;
}

bool makeRoot(const fs::path &root) {
    Refusal refusal;
    return makeRoot(root, &refusal);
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
    // Made as the sysroot's own, never writable by group or others whatever
    // the umask; those already there are left as they are.
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path up = path; !up.empty() && up != up.root_path(); up = up.parent_path()) {
        if (fs::exists(fs::symlink_status(up, ec))) {
            break;
        }
        missing.push_back(up);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        ::mkdir(it->c_str(), 0755);
    }
    return fs::is_directory(path, ec);
}

} // namespace

bool checkSysroot(std::string *reason, std::string *advice) {
    Refusal refusal;
    const bool ok = makeRoot(sysrootPath(), &refusal);
    if (reason) {
        *reason = refusal.reason;
    }
    if (advice) {
        *advice = refusal.advice;
    }
    return ok;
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

fs::path sysrootFolder(const fs::path &relative) {
    const fs::path folder = sysrootFile(relative);
    return makeFolder(folder) ? folder : fs::path();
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
    // Sockets and locks never go into a sysroot that was refused.
    return sysrootFolder("run");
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
