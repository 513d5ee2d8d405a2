/*
 * Recognises the virtual device's modules by their argument text and handles the folder that holds
 * the microphone's FIFO. The module tests require both the module type and the device's own name.
 * Removal goes through the same path check as recognition, so a path of another shape is never
 * deleted from.
 */
#include "halcydsdk/sound_server/virtual_modules.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace halcyd::soundserver {

bool hasArgument(const char *arguments, const std::string &pair) {
    std::string text = arguments ? arguments : "";
    auto at = text.find(pair);
    return at != std::string::npos && (at == 0 || text[at - 1] == ' ') &&
           (at + pair.size() == text.size() || text[at + pair.size()] == ' ');
}

std::string argumentValue(const char *arguments, const std::string &key) {
    std::string text = arguments ? arguments : "";
    auto at = text.find(key + "=");
    if (at == std::string::npos || (at != 0 && text[at - 1] != ' ')) {
        return {};
    }
    // In "sink_name=a rate=48000" the key "rate" is found at 12, so the value begins at 17. A last
    // value has no space after it; the oversized count then makes substr run to the end.
    auto begin = at + key.size() + 1;
    return text.substr(begin, text.find(' ', begin) - begin);
}

bool isVirtualSinkModule(const char *name, const char *arguments) {
    return name && std::strcmp(name, "module-null-sink") == 0 &&
           hasArgument(arguments, std::string("sink_name=") + kSinkName);
}

bool isVirtualSourceModule(const char *name, const char *arguments) {
    return name && std::strcmp(name, "module-pipe-source") == 0 &&
           hasArgument(arguments, std::string("source_name=") + kSourceName);
}

std::string fifoFolderOf(const std::string &fifo) {
    std::filesystem::path file(fifo);
    std::string folder = file.parent_path().filename().string();
    // 13 is the 7 characters of "halcyd-" plus 6 more, whatever those are.
    if (!file.is_absolute() || folder.size() != 13 || folder.rfind("halcyd-", 0) != 0 ||
        file.filename() != "microphone.fifo") {
        return {};
    }
    return file.parent_path().string();
}

bool fifoPresent(const std::string &fifo) {
    std::error_code ec;
    // A symbolic link is not followed, so a link to a FIFO does not count; a failed query gives
    // false.
    return !fifo.empty() && std::filesystem::symlink_status(fifo, ec).type() == std::filesystem::file_type::fifo;
}

void removeFifoFolder(const std::string &fifo) {
    std::string folder = fifoFolderOf(fifo);
    if (folder.empty()) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove(fifo, ec);
    // Unlinked while a claim may still hold it: a lock on a file that is no
    // longer there claims nothing (see DeviceClaim::take).
    std::filesystem::remove(std::filesystem::path(folder) / kClaimFileName, ec);
    // Comes last because remove() takes only an empty folder: one that holds anything else stays.
    std::filesystem::remove(folder, ec);
}

} // namespace halcyd::soundserver
