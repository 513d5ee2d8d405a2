#pragma once

// The logging macros. Every component names its module; code without one uses
// LogModule::Global.
//
//   LOG_INFO(LogModule::ClientIpc) << "connected, pid " << pid;
//   LOG_TIMED(scope, LOG_LEVEL_INFO, LogModule::Global) << "load";   // logs elapsed ms at scope end

#include "base/log/log_statement.h"

#define LOG_LEVEL_TRACE 0
#define LOG_LEVEL_DEBUG 1
#define LOG_LEVEL_INFO 2
#define LOG_LEVEL_WARN 3
#define LOG_LEVEL_ERROR 4
#define LOG_LEVEL_CRITICAL 5

namespace LogModule {
inline constexpr const char *Global = "Global";
inline constexpr const char *Clipboard = "CLIPBOARD";
inline constexpr const char *DragDrop = "DRAG_DROP";
inline constexpr const char *ClientIpc = "Client.IPC";
inline constexpr const char *ClientControlled = "Client.Controlled";
inline constexpr const char *ClientFileTransfer = "Client.FileTransfer";
inline constexpr const char *IpcCore = "IPC_Core";
} // namespace LogModule

#define QUILLON_LOG(level, module) LogStatement(false, (level), __FILE__, __func__, __LINE__, (module))
#define LOG_DEBUG(module) QUILLON_LOG(LOG_LEVEL_DEBUG, module)
#define LOG_INFO(module) QUILLON_LOG(LOG_LEVEL_INFO, module)
#define LOG_WARN(module) QUILLON_LOG(LOG_LEVEL_WARN, module)
#define LOG_ERROR(module) QUILLON_LOG(LOG_LEVEL_ERROR, module)

// A named statement that reports the milliseconds until the end of its scope.
#define LOG_TIMED(name, level, module)                                                                                 \
    LogStatement name(true, (level), __FILE__, __func__, __LINE__, (module));                                          \
    name

#define QUILLON_WIDEN2(x) u##x
#define QUILLON_WIDEN(x) QUILLON_WIDEN2(x)
#define QUILLON_WLOG(level, module)                                                                                    \
    WLogRecord(false, (level), QUILLON_WIDEN(__FILE__), logdetail::widenFunction(__func__), __LINE__, (module))
#define WLOG_INFO(module) QUILLON_WLOG(LOG_LEVEL_INFO, module)
#define WLOG_WARN(module) QUILLON_WLOG(LOG_LEVEL_WARN, module)
#define WLOG_ERROR(module) QUILLON_WLOG(LOG_LEVEL_ERROR, module)

namespace logdetail {
// __func__ is narrow ASCII; the wide record needs a view that outlives the
// statement, so the widened names are interned for the process.
std::u16string_view widenFunction(const char *function);
} // namespace logdetail
