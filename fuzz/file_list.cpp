// The desktop's file lists as another program offers them, read into the host's
// file list and written back for the desktop: whatever is read, written back
// and read again must name the same files, byte for byte, in both forms. The
// first byte picks the form; the rest is the list.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/clipboard/desktop_clipboard.h"
#include "platform/clipboard/peer_files/file_uri_lists.h"
#include "platform/clipboard/x11/x11_format_map.h"
#include "platform/shell_formats.h"

namespace {

void check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

const platform::x11::FormatMapping &fileListRow() {
    for (const auto &row : platform::x11::formatMappings()) {
        if (row.format == platform::kCfHdrop) {
            return row;
        }
    }
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string target = (data[0] & 1) ? platform::kGnomeCopiedFilesTarget : platform::kUriListTarget;
    const std::string list(quillon::fuzz::asText(data + 1, size - 1));
    const platform::x11::FormatMapping &row = fileListRow();

    const std::optional<std::string> hdrop = row.fromTarget(list, target);
    if (!hdrop) {
        return 0;
    }
    const auto paths = platform::decodeDropFiles(*hdrop);
    check(paths && !paths->empty());

    const std::optional<std::string> written = row.toTarget(*hdrop, target);
    check(written.has_value());
    const platform::FileUriParse again = target == platform::kUriListTarget ? platform::parseUriList(*written)
                                                                            : platform::parseGnomeCopiedFiles(*written);
    check(again.refused.empty());
    check(again.paths == *paths);
    return 0;
}
