#pragma once

// Folders and files of this user that no other user can reach or redirect:
// the library's log, the simulated system's files and the microphone FIFO's
// folder. A private folder is reached without following a link in its last
// step (the library's own folder, below the state folder: openOwnBelow),
// must belong to this user and be closed to everyone else; when missing it is
// made 0700, with any missing parents. A link on the way there is followed
// only when no one else can have planted it: it is this user's or root's in a
// folder nobody else may write into, or this user's in a sticky folder (as
// the kernel's rule for links in sticky folders judges). Everything below it
// is opened relative to the open folder (openat), links never followed, files
// created 0600. A refusal comes with a reason for the caller to log.
//
//   std::string why;
//   halcyd::sim::Folder logs = halcyd::sim::Folder::openOwnBelow(stateHome, "halcydsdk", &why);
//   if (logs) logs = logs.privateSubfolder("log", &why);
//   int fd = logs ? logs.openFile("a.txt", O_WRONLY | O_CREAT | O_APPEND, &why) : -1;
//
// A folder may be used from any thread; the object itself is not shared.
#include <cstddef>
#include <filesystem>
#include <string>

namespace halcyd::sim {

class Folder {
public:
    Folder() = default;
    ~Folder();
    Folder(Folder &&other) noexcept;
    Folder &operator=(Folder &&other) noexcept;
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    // The private folder at the absolute `path`. An existing one that other
    // users may only read (what earlier versions made) is closed to them;
    // one they may write into, another user's, or a link is refused.
    static Folder openPrivate(const std::filesystem::path &path, std::string *reason);
    // An existing folder that the system made for this user alone, such as
    // the runtime folder: reached without following a link in its last step,
    // this user's and closed to everyone else (mode 0700). Nothing is made or
    // changed; anything else is refused.
    static Folder openOwn(const std::filesystem::path &path, std::string *reason);
    // The folder `name` in `base`, a folder that other users may share (such
    // as the user's state folder in a shared one): the steps to `base`, its
    // own included, follow links as openPrivate's do, but `name` is reached
    // without following one. `name` is made 0700 when missing and kept only
    // as privateSubfolder keeps it.
    static Folder openOwnBelow(const std::filesystem::path &base, const std::string &name, std::string *reason);
    // A folder the user named (its links followed), made when missing.
    static Folder openNamed(const std::filesystem::path &path, std::string *reason);

    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::filesystem::path &path() const { return path_; }

    // The folder `relative` below this one; missing folders are made 0700.
    Folder subfolder(const std::filesystem::path &relative, std::string *reason) const;
    // The folder `name` in this one, made 0700 when missing, not a link, and
    // kept only when it is this user's and closed to the others' writes (one
    // they may only read is closed to them), as openOwn checks it.
    Folder privateSubfolder(const std::string &name, std::string *reason) const;
    // A new folder (0700) in this one, named `prefix` and six random characters.
    Folder uniqueSubfolder(const std::string &prefix, std::string *reason) const;
    // Opens `name` in this folder with `flags` (O_NOFOLLOW and O_CLOEXEC
    // added, 0600 when created); only a regular file of this user is kept.
    // -1 with the reason otherwise.
    int openFile(const std::string &name, int flags, std::string *reason) const;
    // Writes `relative` below this folder whole, replacing what was there.
    bool writeFile(const std::filesystem::path &relative, const void *data, std::size_t size,
                   std::string *reason) const;

private:
    Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

} // namespace halcyd::sim
