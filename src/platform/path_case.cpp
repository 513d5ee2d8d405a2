/*
 * Walks the relative path one component at a time, each match becoming the folder the next one is
 * looked up in, and scans a folder only when the exact name is not there.
 */
#include "platform/path_case.h"

#include <string>
#include <system_error>

#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

fs::path findPathIgnoringCase(const fs::path &base, const fs::path &relative) {
    fs::path current = base;
    std::error_code ec;
    for (const fs::path &component : relative) {
        if (component.empty() || component == "/") {
            continue;
        }
        fs::path exact = current / component;
        // symlink_status does not follow links, so a dangling link still counts as an exact match.
        if (fs::exists(fs::symlink_status(exact, ec))) {
            current = exact;
            continue;
        }
        fs::path found;
        for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Directory order is unspecified, so the smallest name is kept: of README and Readme,
            // README wins.
            if (equalsIgnoreAsciiCase(name, component.string()) &&
                (found.empty() || name < found.filename().string())) {
                found = it->path();
            }
        }
        if (ec) {
            return {};
        }
        if (found.empty()) {
            return {};
        }
        current = found;
    }
    return current;
}

} // namespace platform
