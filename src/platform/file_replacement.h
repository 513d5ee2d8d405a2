#pragma once

// A file that appears under its name only when it is complete: it is written
// under a temporary name of its own (mode 0600) in the same open folder and
// renamed over the name by commit(). Readers of the name see the previous file
// or the complete new one, never a part; a replacement dropped without a
// commit removes its temporary file and leaves the name as it was.
//
//   platform::FileReplacement file(folder, "log.zip");
//   if (!file.valid()) { ... file.error() ... }
//   file.stream() << ...;
//   if (const int error = file.commit()) { ... }
//
// For one thread.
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
    // Flushes the stream, syncs the file and renames it over the name: 0, or
    // errno (EIO when the stream had failed), the temporary file then removed.
    int commit();

private:
    struct Buffer;
    void discard();

    const OpenFolder &folder_;
    std::string name_;
    std::string temporary_;
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
    int error_ = 0;
};

} // namespace platform
