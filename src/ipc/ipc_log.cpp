/*
 * Formats a line of any length, then passes it to spdlog's default logger if one is set.
 */
#include "ipc/ipc_log.h"

#include <cstdarg>
#include <vector>

#include <spdlog/spdlog.h>

void ipcLogWarn(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vector<char> buffer(512);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buffer.data(), buffer.size(), format, args);
    // n excludes the terminator, so 512 characters need 513 bytes; the second pass needs arguments
    // not yet consumed.
    if (n >= 0 && static_cast<size_t>(n) >= buffer.size()) {
        buffer.resize(static_cast<size_t>(n) + 1);
        vsnprintf(buffer.data(), buffer.size(), format, copy);
    }
    va_end(copy);
    va_end(args);
    if (auto logger = spdlog::default_logger()) {
        logger->warn(buffer.data());
    }
}
