#pragma once

// Reading a folder tree that someone else may change while it is read,
// without ever leaving it: each folder and file is opened by its name from the
// open folder above it, never through a path, and a name that is a link is
// refused instead of followed. A folder swapped for a link after it was listed
// is refused the same way; a file that is opened stays readable whole even when
// it is removed or grows afterwards.
//
//   platform::OpenFolder logs = platform::OpenFolder::open(root, "log/server/log");
//   if (!logs.valid()) { ... logs.error(): ENOENT missing, ELOOP a link on the way ... }
//   for (const platform::FolderEntry &entry : logs.list(nullptr)) {
//       int error = 0;
//       if (auto file = logs.openFile(entry.name, &error)) { copy(file->stream()); }
//   }
//
// An object is for one thread at a time; separate objects are independent.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct FolderEntry {
    enum class Kind { Folder, File, Link, Other };
    std::string name; // the bytes the file system holds, whatever they are
    Kind kind;        // of the entry itself: a link is a Link whatever it names
};

// A regular file open for reading. Its stream gives the bytes the file held
// when it was opened, never more: a log that keeps growing still ends.
class OpenFile {
public:
    virtual ~OpenFile() = default;
    virtual std::istream &stream() = 0;
    // The file's size when it was opened.
    virtual uint64_t size() const = 0;
    // Where in the file the stream starts: 0, or where the tail asked of
    // OpenFolder::openFile() begins.
    virtual uint64_t start() const = 0;
    virtual std::time_t modified() const = 0;
    // The errno of a read that failed (the stream then ended early); 0 otherwise.
    virtual int readError() const = 0;
};

class OpenFolder {
public:
    OpenFolder() = default;
    ~OpenFolder();
    OpenFolder(OpenFolder &&other) noexcept;
    OpenFolder &operator=(OpenFolder &&other) noexcept;
    OpenFolder(const OpenFolder &) = delete;
    OpenFolder &operator=(const OpenFolder &) = delete;

    // `base` as the caller names it (links in it are followed), then each
    // component of `relative`, matched without regard to ASCII case (an exact
    // match wins, then the first match in name order), none of them followed
    // when it is a link. Invalid when one is missing (ENOENT), a link (ELOOP),
    // not a folder (ENOTDIR) or cannot be opened.
    static OpenFolder open(const std::filesystem::path &base, const std::filesystem::path &relative);
    // A folder of the simulated host and `relative` below it, opened from the
    // sysroot down: the sysroot may be a folder other users can write to, so
    // nothing below it on the way may be a link. A folder outside the sysroot
    // is taken as named, and `relative` below it as above.
    static OpenFolder openHostFolder(const std::filesystem::path &folder, const std::filesystem::path &relative);

    bool valid() const { return fd_ >= 0; }
    int error() const { return error_; }
    // The path as found (each name as the file system spells it); for messages.
    const std::filesystem::path &path() const { return path_; }
    std::time_t modified() const;

    // The entries in byte order of their names, "." and ".." left out. On a
    // failure the entries read so far, with errno in *error. A folder that may
    // be read but not searched (0444) is listed, though nothing in it opens.
    std::vector<FolderEntry> list(int *error) const;
    // The folder `name`, never through a link.
    OpenFolder folder(const std::string &name) const;
    // The folder this one lies in now, through "..", which is never a link;
    // its path is this path's parent. A walk that closed a folder to save
    // descriptors gets it back this way and checks sameFolder() against what
    // it recorded, since the folder may have been moved meanwhile.
    OpenFolder parent() const;
    // Which folder this is (device and inode), comparable across openings.
    struct Identity {
        uint64_t device = 0;
        uint64_t inode = 0;
        bool operator==(const Identity &other) const { return device == other.device && inode == other.inode; }
    };
    Identity identity() const;
    // The regular file `name`, never through a link and never waiting on a
    // FIFO or device; null with errno in *error otherwise (ENOENT when it is
    // gone, EACCES when it may not be read, ELOOP for a link, EINVAL when it
    // is no regular file). Its stream gives only the last `tail` bytes of a
    // larger file.
    std::unique_ptr<OpenFile> openFile(const std::string &name, int *error, uint64_t tail = UINT64_MAX) const;
    // Removes the entry `name` (a link itself, never what it names; not a
    // folder). 0, or errno (ENOENT when there was none).
    int removeFile(const std::string &name) const;

    // The descriptor, for the layer's own file writers.
    int descriptor() const { return fd_; }

private:
    OpenFolder(int fd, std::filesystem::path path);
    static OpenFolder failed(int error, std::filesystem::path path);

    int fd_ = -1;
    int error_ = 0;
    std::filesystem::path path_;
};

} // namespace platform
