/*
 * Turns a file list in either desktop form into one drop block: the target picks the parser,
 * refusals are logged and copied out, and the accepted paths are encoded.
 */
#include "platform/clipboard/peer_files/file_uri_lists.h"

#include "base/log/log.h"
#include "platform/shell_formats.h"

namespace platform {

std::optional<std::string> dropFilesFromFileList(const std::string &target, const std::string &text,
                                                 std::vector<std::string> *refused) {
    FileUriParse parse;
    if (target == kUriListTarget) {
        parse = parseUriList(text);
    } else if (target == kGnomeCopiedFilesTarget) {
        parse = parseGnomeCopiedFiles(text);
    } else {
        parse.refused.push_back("\"" + target + "\" is not a file list");
    }
    for (const std::string &reason : parse.refused) {
        LOG_WARN(LogModule::Clipboard) << "file list: refused " << reason;
    }
    if (refused) {
        *refused = parse.refused;
    }
    // Refused entries do not sink the list: three URIs with one refused still give a block of two
    // paths.
    if (parse.paths.empty()) {
        return std::nullopt;
    }
    return encodeDropFiles(parse.paths, true);
}

} // namespace platform
