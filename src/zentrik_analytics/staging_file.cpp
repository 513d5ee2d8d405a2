/*
 * Moves record lines between memory and the staging file. Reading streams through the file, holds
 * a bounded tail and parses only that; replacing relies on an atomic write; appending writes in
 * place, syncs, and cuts the file back to its former size on failure.
 */
#include "zentrik_analytics/staging_file.h"

#include <cerrno>
#include <deque>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/json_depth.h"

namespace zentrik_analytics {

namespace {

// The last line gets its '\n' too, so the next append starts on a fresh line. The lines themselves
// must not contain one.
std::string joinedLines(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

// write() may take only part of the bytes, so the loop goes on from `done`, and a signal merely
// repeats the call. A failed fsync counts as a failed write.
int writeAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

} // namespace

bool IsRecordLine(const std::string &line) {
    // The size test keeps a lone "{" or "}" from indexing trouble-free into a match, and nesting
    // is bounded before the parser runs. The parser's `false` turns exceptions off, so bad text
    // comes back as discarded.
    if (line.size() < 2 || line.front() != '{' || line.back() != '}' || !platform::jsonNestingWithin(line)) {
        return false;
    }
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    return !parsed.is_discarded() && parsed.is_object();
}

StagedLines ReadStagedLines(const std::string &path, size_t keep) {
    // Only the newest `keep` lines are held while the file streams past, so a
    // large file costs one pass and no more memory than the queue itself.
    StagedLines staged;
    std::deque<std::string> newest;
    bool newestUnterminated = false;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (keep != 0 && std::getline(in, line)) {
        // getline reaches the end of the file only when the line has no '\n': in "{}\n{" this is
        // true for the second line alone.
        const bool unterminated = in.eof();
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Only the outer shape is tested here, which is cheap; full parsing waits until the tail
        // is known. `dropped` can therefore include lines that would not have parsed.
        if (line.size() < 2 || line.front() != '{' || line.back() != '}') {
            staged.cutLastLine = unterminated && !line.empty();
            continue;
        }
        newestUnterminated = unterminated;
        newest.push_back(std::move(line));
        if (newest.size() > keep) {
            newest.pop_front();
            ++staged.dropped;
        }
    }
    staged.records.reserve(newest.size());
    for (size_t i = 0; i < newest.size(); ++i) {
        if (IsRecordLine(newest[i])) {
            staged.records.push_back(std::move(newest[i]));
        } else if (newestUnterminated && i + 1 == newest.size()) {
            staged.cutLastLine = true;
        }
    }
    return staged;
}

int ReplaceStagedLines(const std::string &path, const std::vector<std::string> &lines) {
    return platform::writeFileAtomically(path, joinedLines(lines));
}

int AppendStagedLines(const std::string &path, const std::vector<std::string> &lines) {
    if (lines.empty()) {
        return 0;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    // A line cut short before would swallow the first record appended to it.
    char last = '\n';
    // Reads the final byte without moving the file offset. An empty file skips this and keeps the
    // '\n' set above, so no blank line is put in front.
    if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    const std::string text = (last == '\n' ? "" : "\n") + joinedLines(lines);
    const int err = writeAll(fd, text);
    if (err != 0) {
        // Whatever part of the text made it in is cut off again; shortening a
        // file needs no room, so this holds on a full disk too.
        [[maybe_unused]] const int ignored = ::ftruncate(fd, st.st_size);
        ::close(fd);
        return err;
    }
    return ::close(fd) == 0 ? 0 : errno;
}

int EmptyStagedLines(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    return ::close(fd) == 0 ? 0 : errno;
}

} // namespace zentrik_analytics
