/*
 * Works out where the program's data and helpers lie from the executable's folder alone, by
 * testing whether the data folder exists relative to it. installLayout() runs that test once per
 * process and programHelperFolder() reads the kept answer, so a folder created or removed later
 * changes nothing.
 */
#include "platform/install_layout.h"

#include <system_error>

#include <spdlog/spdlog.h>

#include "platform/sysroot.h"

// The install rules give the folders relative to the executable's folder (see
// cmake/QuillonInstall.cmake), so they and this lookup cannot drift apart.
#if !defined(QUILLON_DATA_FROM_BIN) || !defined(QUILLON_HELPERS_FROM_BIN)
#error "the install rules define QUILLON_DATA_FROM_BIN and QUILLON_HELPERS_FROM_BIN"
#endif

namespace fs = std::filesystem;

namespace platform {

InstallLayout installLayoutFor(const fs::path &executableFolder) {
    InstallLayout layout;
    const fs::path data = (executableFolder / QUILLON_DATA_FROM_BIN).lexically_normal();
    std::error_code ec;
    // An empty folder would leave a relative path, looked up from the working directory, so it
    // counts as a build tree. The error_code overload makes a failed lookup read as false instead
    // of throwing.
    if (!executableFolder.empty() && fs::is_directory(data, ec)) {
        layout.installed = true;
        layout.data = data;
        layout.helpers = (executableFolder / QUILLON_HELPERS_FROM_BIN).lexically_normal();
        return layout;
    }
    layout.data = executableFolder;
    layout.helpers = executableFolder;
    return layout;
}

const InstallLayout &installLayout() {
    static const InstallLayout layout = [] {
        InstallLayout found = installLayoutFor(executableFolder());
        // Without a default logger the layout is still kept; only the log line is lost, for good.
        if (auto logger = spdlog::default_logger()) {
            logger->info("[Global] [install_layout.cpp] [installLayout] {}: data {}, helpers {}",
                         found.installed ? "installed" : "build tree", found.data.string(), found.helpers.string());
        }
        return found;
    }();
    return layout;
}

fs::path programHelperFolder() {
    return installLayout().helpers;
}

} // namespace platform
