#include "halcydsdk/sim/private_folder.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halcyd::sim {

namespace {

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string systemError(int code) {
    return std::strerror(code);
}

void setReason(std::string *reason, std::string text) {
    if (reason) {
        *reason = std::move(text);
    }
}

// Only plain names: a component that climbs or is empty is refused.
bool plainComponents(const std::filesystem::path &relative) {
    for (const auto &part : relative) {
        if (part.empty() || part == "." || part == ".." || part == "/") {
            return false;
        }
    }
    return !relative.empty();
}

// How a step is taken.
struct Step {
    bool make = true;         // a missing folder is made 0700
    bool followLinks = false; // a link is followed when no one else can have planted it
};

// Links followed on the way to one folder before it is refused, as the kernel
// limits them.
constexpr int kMaxLinks = 40;

int openOrMake(int parent, const std::string &name, Step step, bool &made, const std::filesystem::path &shown,
               std::string *reason, int &linksLeft);

// Whether a link that a step meets in `holder` can only have been planted by
// this user or root: it is theirs and nobody else may write into the folder
// that holds it; or, in a sticky folder, where only a link's owner (or the
// folder's) may remove or rename it, it is this user's own.
bool plantedByNoOneElse(const struct stat &holder, const struct stat &link) {
    const uid_t self = ::geteuid();
    const bool trustedOwner = link.st_uid == self || link.st_uid == 0;
    const bool closedHolder = (holder.st_uid == self || holder.st_uid == 0) && (holder.st_mode & 022) == 0;
    if (trustedOwner && closedHolder) {
        return true;
    }
    return (holder.st_mode & S_ISVTX) != 0 && link.st_uid == self;
}

// Opens the folder that the link `name` in `parent` leads to, when no one
// else can have planted it. Owner and target are read from the link itself
// (an O_PATH descriptor), so a link swapped in meanwhile is not the one
// followed; its target is then taken step by step by the same rules, nothing
// made in it.
int openThroughLink(int parent, const std::string &name, const std::filesystem::path &shown, std::string *reason,
                    int &linksLeft) {
    if (linksLeft-- <= 0) {
        setReason(reason, shown.string() + " leads through too many links; refused");
        return -1;
    }
    int link = ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat linkSt {};
    struct stat holderSt {};
    if (link < 0 || ::fstatat(link, "", &linkSt, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(parent, &holderSt) != 0) {
        setReason(reason, shown.string() + " cannot be examined: " + systemError(errno));
        if (link >= 0) {
            ::close(link);
        }
        return -1;
    }
    if (!S_ISLNK(linkSt.st_mode)) {
        ::close(link);
        setReason(reason, shown.string() + " is no folder; refused");
        return -1;
    }
    if (!plantedByNoOneElse(holderSt, linkSt)) {
        ::close(link);
        setReason(reason, shown.string() + " is a link that another user may have planted (a link of user " +
                              std::to_string(linkSt.st_uid) + " in a folder of user " +
                              std::to_string(holderSt.st_uid) + " with mode " + octal(holderSt.st_mode) + "); refused");
        return -1;
    }
    char text[PATH_MAX];
    const ssize_t length = ::readlinkat(link, "", text, sizeof text);
    const int readError = errno;
    ::close(link);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
        setReason(reason, shown.string() +
                              " is a link that cannot be read: " + systemError(length < 0 ? readError : ENAMETOOLONG));
        return -1;
    }
    const std::filesystem::path target(std::string(text, static_cast<std::size_t>(length)));
    int fd = target.is_absolute() ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        setReason(reason, shown.string() + " cannot be followed: " + systemError(errno));
        return -1;
    }
    const std::filesystem::path through = shown.string() + " -> " + target.string();
    for (const auto &part : target.relative_path()) {
        if (part.empty() || part == ".") {
            continue;
        }
        bool made = false;
        int next = part == ".." ? ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                : openOrMake(fd, part.string(), Step{false, true}, made, through, reason, linksLeft);
        if (next < 0 && part == "..") {
            setReason(reason, through.string() + " cannot be followed: " + systemError(errno));
        }
        ::close(fd);
        if (next < 0) {
            return -1;
        }
        fd = next;
    }
    return fd;
}

// Opens the folder `name` in `parent`, making it 0700 when missing if `step`
// says so; `made` tells whether it was made here. A link is refused unless
// `step` follows links and no one else can have planted it.
int openOrMake(int parent, const std::string &name, Step step, bool &made, const std::filesystem::path &shown,
               std::string *reason, int &linksLeft) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    made = false;
    int fd = ::openat(parent, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && step.make) {
        if (::mkdirat(parent, name.c_str(), 0700) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            setReason(reason, shown.string() + " cannot be made: " + systemError(errno));
            return -1;
        }
        fd = ::openat(parent, name.c_str(), flags);
    }
    if (fd < 0) {
        int error = errno;
        if ((error == ELOOP || error == ENOTDIR) && step.followLinks && !made) {
            return openThroughLink(parent, name, shown, reason, linksLeft);
        }
        if (error == ELOOP || error == ENOTDIR) {
            setReason(reason, shown.string() + " is a link or no folder; refused");
        } else {
            setReason(reason, shown.string() + " cannot be opened: " + systemError(error));
        }
        return -1;
    }
    if (made) {
        // What was made here is this user's own and private, or it was swapped.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
            setReason(reason, shown.string() + " changed hands while it was made; refused");
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

} // namespace

Folder::~Folder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Folder::Folder(Folder &&other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

Folder &Folder::operator=(Folder &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

namespace {

// The checks of an opened folder: this user's, and closed to the others'
// writes. `closeReads` narrows a mode that lets them read; otherwise such a
// mode is refused too.
bool ownAndClosed(int fd, const std::filesystem::path &path, bool closeReads, std::string *reason) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        setReason(reason, path.string() + " cannot be examined: " + systemError(errno));
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        setReason(reason, path.string() + " belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
                              std::to_string(::geteuid()) + "); refused");
        return false;
    }
    if ((st.st_mode & 022) != 0) {
        setReason(reason, path.string() + " is open to other users' writes (mode " + octal(st.st_mode) + "); refused");
        return false;
    }
    if ((st.st_mode & 077) != 0 && !closeReads) {
        setReason(reason, path.string() + " is open to other users (mode " + octal(st.st_mode) + "); refused");
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
        setReason(reason, path.string() + " cannot be closed to other users: " + systemError(errno));
        return false;
    }
    return true;
}

// A plain absolute name, without a trailing separator; empty (with the
// reason) otherwise.
std::filesystem::path plainAbsolute(const std::filesystem::path &named, std::string *reason) {
    std::filesystem::path path = named.lexically_normal();
    if (!path.has_filename() && path.has_parent_path()) {
        path = path.parent_path(); // a trailing separator
    }
    if (!path.is_absolute() || !plainComponents(path.relative_path())) {
        setReason(reason, "\"" + path.string() + "\" is no plain absolute folder name; refused");
        return {};
    }
    return path;
}

} // namespace

Folder Folder::openOwn(const std::filesystem::path &named, std::string *reason) {
    const std::filesystem::path path = plainAbsolute(named, reason);
    if (path.empty()) {
        return {};
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        int error = errno;
        setReason(reason, error == ELOOP || error == ENOTDIR
                              ? path.string() + " is a link or no folder; refused"
                              : path.string() + " cannot be opened: " + systemError(error));
        return {};
    }
    if (!ownAndClosed(fd, path, false, reason)) {
        ::close(fd);
        return {};
    }
    return Folder(fd, path);
}

namespace {

// Opens the absolute, plain `path` one step at a time, making each missing
// folder 0700. A link is followed only in the first `followed` steps, only
// when no one else can have planted it, and never below a folder made here.
// -1 with the reason otherwise.
int openSteps(const std::filesystem::path &path, std::size_t followed, std::string *reason) {
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        setReason(reason, "/ cannot be opened: " + systemError(errno));
        return -1;
    }
    std::filesystem::path shown = "/";
    std::size_t index = 0;
    bool madeAbove = false;
    int links = kMaxLinks;
    for (const auto &part : path.relative_path()) {
        shown /= part;
        bool made = false;
        int next =
            openOrMake(fd, part.string(), Step{true, index++ < followed && !madeAbove}, made, shown, reason, links);
        ::close(fd);
        if (next < 0) {
            return -1;
        }
        madeAbove = madeAbove || made;
        fd = next;
    }
    return fd;
}

std::size_t stepsOf(const std::filesystem::path &path) {
    const std::filesystem::path relative = path.relative_path();
    return static_cast<std::size_t>(std::distance(relative.begin(), relative.end()));
}

} // namespace

Folder Folder::openPrivate(const std::filesystem::path &named, std::string *reason) {
    const std::filesystem::path path = plainAbsolute(named, reason);
    if (path.empty()) {
        return {};
    }
    // Folders above the last step are the system's and the user's own layout
    // (a home reached through a link stays usable); the private folder
    // itself is no link.
    int fd = openSteps(path, stepsOf(path) - 1, reason);
    if (fd < 0) {
        return {};
    }
    if (!ownAndClosed(fd, path, true, reason)) {
        ::close(fd);
        return {};
    }
    return Folder(fd, path);
}

Folder Folder::openOwnBelow(const std::filesystem::path &named, const std::string &name, std::string *reason) {
    const std::filesystem::path base = plainAbsolute(named, reason);
    if (base.empty()) {
        return {};
    }
    // `base` may be a link the user made (dotfile managers do), but none that
    // another user who may write beside it could have planted, and so reach
    // what is made below.
    int fd = openSteps(base, stepsOf(base), reason);
    if (fd < 0) {
        return {};
    }
    return Folder(fd, base).privateSubfolder(name, reason);
}

Folder Folder::openNamed(const std::filesystem::path &path, std::string *reason) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        setReason(reason, path.string() + " cannot be made: " + ec.message());
        return {};
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        setReason(reason, path.string() + " cannot be opened: " + systemError(errno));
        return {};
    }
    return Folder(fd, path);
}

Folder Folder::subfolder(const std::filesystem::path &relative, std::string *reason) const {
    if (fd_ < 0 || !plainComponents(relative)) {
        setReason(reason, "\"" + relative.string() + "\" is no plain folder name below " + path_.string());
        return {};
    }
    int fd = ::dup(fd_);
    if (fd < 0) {
        setReason(reason, path_.string() + ": " + systemError(errno));
        return {};
    }
    std::filesystem::path shown = path_;
    int links = kMaxLinks;
    for (const auto &part : relative) {
        shown /= part;
        bool made = false;
        int next = openOrMake(fd, part.string(), Step{}, made, shown, reason, links);
        ::close(fd);
        if (next < 0) {
            return {};
        }
        fd = next;
    }
    return Folder(fd, path_ / relative);
}

Folder Folder::privateSubfolder(const std::string &name, std::string *reason) const {
    const std::filesystem::path shown = path_ / name;
    if (fd_ < 0 || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        setReason(reason, "\"" + name + "\" is no plain folder name below " + path_.string());
        return {};
    }
    bool made = false;
    int links = kMaxLinks;
    int fd = openOrMake(fd_, name, Step{}, made, shown, reason, links);
    if (fd < 0) {
        return {};
    }
    // Checked through the descriptor: a folder swapped in after the check
    // is not the one used.
    if (!ownAndClosed(fd, shown, true, reason)) {
        ::close(fd);
        return {};
    }
    return Folder(fd, shown);
}

Folder Folder::uniqueSubfolder(const std::string &prefix, std::string *reason) const {
    if (fd_ < 0 || prefix.empty() || prefix.find('/') != std::string::npos) {
        setReason(reason, "\"" + prefix + "\" is no plain folder name below " + path_.string());
        return {};
    }
    // Made through the open folder itself, whatever its path leads to now.
    std::string pattern = "/proc/self/fd/" + std::to_string(fd_) + "/" + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        setReason(reason, "no new folder can be made in " + path_.string() + ": " + systemError(errno));
        return {};
    }
    const std::string name = pattern.substr(pattern.rfind('/') + 1);
    bool made = false;
    int links = kMaxLinks;
    int fd = openOrMake(fd_, name, Step{}, made, path_ / name, reason, links);
    if (fd < 0) {
        return {};
    }
    return Folder(fd, path_ / name);
}

int Folder::openFile(const std::string &name, int flags, std::string *reason) const {
    const std::filesystem::path shown = path_ / name;
    if (fd_ < 0 || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        setReason(reason, "\"" + name + "\" is no plain file name below " + path_.string());
        return -1;
    }
    int fd = ::openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        int error = errno;
        setReason(reason, error == ELOOP ? shown.string() + " is a link; refused"
                                         : shown.string() + " cannot be opened: " + systemError(error));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        setReason(reason, shown.string() + " is no file of this user; refused");
        ::close(fd);
        return -1;
    }
    if ((st.st_mode & 077) != 0) {
        ::fchmod(fd, st.st_mode & 0600);
    }
    return fd;
}

bool Folder::writeFile(const std::filesystem::path &relative, const void *data, std::size_t size,
                       std::string *reason) const {
    if (!plainComponents(relative)) {
        setReason(reason, "\"" + relative.string() + "\" is no plain file name below " + path_.string());
        return false;
    }
    Folder parent;
    const Folder *in = this;
    if (relative.has_parent_path()) {
        parent = subfolder(relative.parent_path(), reason);
        if (!parent) {
            return false;
        }
        in = &parent;
    }
    // Truncated only once it is known to be this user's own file.
    int fd = in->openFile(relative.filename().string(), O_WRONLY | O_CREAT, reason);
    if (fd < 0) {
        return false;
    }
    bool ok = ::ftruncate(fd, 0) == 0;
    const auto *bytes = static_cast<const char *>(data);
    for (std::size_t done = 0; ok && done < size;) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    if (!ok) {
        setReason(reason, (path_ / relative).string() + " cannot be written: " + systemError(errno));
    }
    ok = ::close(fd) == 0 && ok;
    return ok;
}

} // namespace halcyd::sim
