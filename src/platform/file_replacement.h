#pragma once

// A file that appears under its name only when it is complete. It is written
// as an unnamed file of the open folder (mode 0600) and linked in by commit(),
// so a writer killed half way leaves nothing behind. Where the file system has
// no unnamed files it is written under a temporary name of its own, held
// locked while in use, and renamed over the name by commit(); removeLeftovers()
// clears those of writers that died. Readers of the name see the previous file
// or the complete new one, never a part; a replacement dropped without a commit
// leaves the name as it was.
//
//   platform::FileReplacement file(folder, "log.zip");
//   if (!file.valid()) { ... file.error() ... }
//   file.stream() << ...;
//   if (const int error = file.commit()) { ... }
//
// For one thread.
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "platform/open_folder.h"

namespace platform {

class FileReplacement {
public:
    FileReplacement(const OpenFolder &folder, const std::string &name);
    ~FileReplacement();
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;

    bool valid() const { return stream_ != nullptr; }
    // errno of the failed creation; 0 when valid.
    int error() const { return error_; }
    // A seekable binary stream; a write that fails sets its bad bit.
    std::ostream &stream();
    // Flushes the stream, syncs the file and puts it in place under the name:
    // 0, or errno (EIO when the stream had failed), nothing then left behind.
    int commit();

    // Removes from `folder` the temporary files of replacements whose writers
    // are gone (killed, or of an earlier run), for the names `ours` accepts; one
    // still being written is left alone. The number removed.
    static int removeLeftovers(const OpenFolder &folder, const std::function<bool(const std::string &name)> &ours);

private:
    struct Buffer;
    void discard();
    int putInPlace();

    const OpenFolder &folder_;
    std::string name_;
    std::string temporary_; // the name written under; empty while unnamed
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
    int error_ = 0;
};

} // namespace platform
