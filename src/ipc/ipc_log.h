#pragma once

#include <string>

#include "base/log/log_statement.h"

// The library's own printf-style lines go straight to the default logger at a
// fixed level, without module or source position. Warning is the one level
// the log statement has no shortcut for.
void ipcLogWarn(const char *format, ...) __attribute__((format(printf, 1, 2)));
