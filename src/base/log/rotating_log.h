#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// The process's one rotating log file: "log_<stem>.txt" in the given folder,
// rotated at 10 MiB into ".1" .. ".10", pattern "[%Y%m%d %H:%M:%S.%e] [%L] [%t] %v"
// with CRLF line ends, info and above, flushed at every line.

inline constexpr uint64_t kLogFileMaxBytes = 10485760;
inline constexpr size_t kLogRotatedFiles = 10;
inline constexpr uint64_t kLogFolderByteLimit = 52428800;
inline constexpr int kLogFolderDayLimit = 7;

void initLog(const std::u16string &folder);
void uninitLog();

std::u16string getLogFileName();
std::u16string getLogFileStem();
std::u16string getStartupTimestamp();

// Deletes candidate log files older than dayLimit whole days, then the oldest
// until the rest fit in byteLimit. Throws on directory errors.
void removeOldLogFiles(const std::filesystem::path &folder, uint64_t byteLimit, int dayLimit);
// removeOldLogFiles with 50 MiB and 7 days; never throws.
void purgeOldLogs(const std::filesystem::path &folder);

bool checkLogFile(const std::filesystem::path &file);
bool isLogFileReady();

// There is no console to attach to on this platform.
bool attachDebugConsole();
bool detachDebugConsole();
