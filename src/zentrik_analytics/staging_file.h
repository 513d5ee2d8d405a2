#pragma once

// The staging file of the analytics client: one JSON object text per line,
// oldest first, each line ended by '\n'.
//
// Every write leaves whole lines: a write that fails (a full disk, above all)
// leaves the file as it was, so a reader never meets a record cut in the
// middle that it would have to drop. The writers return 0 or the errno of the
// failure. The caller serialises access to one file.
#include <cstddef>
#include <string>
#include <vector>

namespace zentrik_analytics {

// True for lines that may be queued: a JSON object text.
bool IsRecordLine(const std::string &line);

struct StagedLines {
    // The newest record lines that were asked for, in file order.
    std::vector<std::string> records;
    // Older record lines that did not fit.
    size_t dropped = 0;
    // The file ended in a line without its line end that is no record: what a
    // write cut short (a crash, an older program) left behind.
    bool cutLastLine = false;
};

// Reads the newest `keep` record lines; nothing when the file cannot be read.
StagedLines ReadStagedLines(const std::string &path, size_t keep);

// Replaces the whole file with `lines`: the previous file stays until the new
// one is complete.
int ReplaceStagedLines(const std::string &path, const std::vector<std::string> &lines);

// Appends `lines`, starting on a line of their own when the file ends in a cut
// line. A failed append is taken back, so the file keeps its previous bytes.
int AppendStagedLines(const std::string &path, const std::vector<std::string> &lines);

// Empties the file (creating it when missing). Truncation needs no free space.
int EmptyStagedLines(const std::string &path);

} // namespace zentrik_analytics
