/*
 * Sets up the program's log file and keeps its folder within an age and a size limit. initLog
 * checks the folder, purges old files, opens a rotating file and makes it spdlog's default logger,
 * in that order. It then writes a test line, and the ready flag is set only if the file has bytes
 * in it. A refused folder or an exception leaves the flag false and the program running. uninitLog
 * writes a last line and shuts spdlog down.
 */
#include "base/log/rotating_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "base/log/log.h"
#include "platform/local_names.h"
#include "platform/text.h"
#include "platform/user_folders.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_logFileReady{false};

std::u16string widen(const std::string &ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

fs::path toPath(const std::u16string &wide) {
    return platform::localPath(wide);
}

// Any ".txt" file counts, whatever its name, which takes in rotated files since spdlog puts their
// number before the extension. A ".gz" file counts only when its name starts with "log.txt.", so
// "log.txt.1.gz" does and "other.gz" does not.
bool isCandidate(const fs::path &file) {
    std::string ext = file.extension().string();
    if (ext == ".txt") {
        return true;
    }
    std::string name = file.filename().string();
    return ext == ".gz" && name.rfind("log.txt.", 0) == 0;
}

} // namespace

std::u16string getStartupTimestamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same `now` as the seconds, so both parts belong to one instant; 42 ms is
    // written as "042".
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[32];
    size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &local);
    std::snprintf(buffer + n, sizeof buffer - n, "%03d", static_cast<int>(millis));
    return widen(buffer);
}

std::u16string getLogFileStem() {
    // Fixed on the first call, so each later call names the same file. The process id keeps apart
    // two processes started in the same millisecond.
    static const std::u16string stem = getStartupTimestamp() + u"_" + widen(std::to_string(getpid()));
    return stem;
}

std::u16string getLogFileName() {
    return u"log_" + getLogFileStem() + u".txt";
}

// Works in two passes over the files directly in the folder: the first removes by age, the second
// removes the oldest of the rest until the total fits.
void removeOldLogFiles(const fs::path &folder, uint64_t byteLimit, int dayLimit) {
    struct Candidate {
        fs::path path;
        fs::file_time_type time;
        bool timeKnown;
    };
    std::vector<Candidate> candidates;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
        std::error_code ec;
        fs::file_status status = fs::status(entry.path(), ec);
        if (ec) {
            // A file that vanished since it was listed is skipped; any other error ends the purge.
            if (ec == std::errc::no_such_file_or_directory) {
                continue;
            }
            throw fs::filesystem_error("log purge: status", entry.path(), ec);
        }
        if (!fs::is_regular_file(status) || !isCandidate(entry.path())) {
            continue;
        }
        fs::file_time_type time = fs::last_write_time(entry.path(), ec);
        // A file of unknown time sorts as the oldest: the age pass spares it, but the size pass
        // takes it first.
        candidates.push_back({entry.path(), ec ? fs::file_time_type::min() : time, !ec});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.time < b.time; });

    const auto now = fs::file_time_type::clock::now();
    uint64_t total = 0;
    std::vector<Candidate> kept;
    for (const Candidate &c : candidates) {
        std::error_code ec;
        uint64_t size = fs::file_size(c.path, ec);
        if (ec) {
            size = 0; // an unreadable size counts as nothing towards the total
        }
        if (c.timeKnown) {
            // Whole days, rounded down: with a limit of 7, a file aged 7 days and 23 hours stays
            // and one aged 8 days goes.
            auto ageDays = std::chrono::duration_cast<std::chrono::seconds>(now - c.time).count() / 86400;
            if (ageDays > dayLimit) {
                fs::remove(c.path, ec);
                continue;
            }
        }
        total += size;
        kept.push_back(c);
    }
    // With a limit of 100 and sizes 30, 50 and 40 from the oldest, removing the first brings 120
    // to 90 and the loop stops.
    for (auto it = kept.begin(); total > byteLimit && it != kept.end(); ++it) {
        std::error_code ec;
        uint64_t size = fs::file_size(it->path, ec);
        if (ec) {
            size = 0;
        }
        fs::remove(it->path, ec);
        // The size is read afresh and may have grown; the min keeps the unsigned total from
        // wrapping below 0.
        total -= std::min(total, size);
    }
}

// A purge that fails must not keep the log from opening.
void purgeOldLogs(const fs::path &folder) {
    try {
        removeOldLogFiles(folder, kLogFolderByteLimit, kLogFolderDayLimit);
    } catch (...) {
    }
}

// Needs the file logger to be the default already and to flush at info; otherwise the line could
// still be buffered and the size read as 0.
bool checkLogFile(const fs::path &file) {
    spdlog::info("init log");
    std::error_code ec;
    uint64_t size = fs::file_size(file, ec);
    return !ec && size > 0;
}

bool isLogFileReady() {
    return g_logFileReady.load();
}

void initLog(const std::u16string &folder) {
    g_logFileReady = false;
    try {
        fs::path dir = toPath(folder);
        // What the program logs is the person's business: the folder is theirs
        // alone, or there is no log file (the default logger, the console,
        // keeps the lines and says why).
        std::string why;
        if (!platform::privateFolder(dir, &why)) {
            spdlog::warn("[Global] [rotating_log.cpp] [initLog] no log file: the folder {} is refused: {}",
                         dir.string(), why);
            return;
        }
        // Runs before the new file is opened, so that file is not among the candidates.
        purgeOldLogs(dir);
        fs::path full = dir / toPath(getLogFileName());
        // Each file, the first and every one after a rotation, is readable by
        // its owner only.
        spdlog::file_event_handlers handlers;
        handlers.after_open = [](const spdlog::filename_t &, std::FILE *file) { ::fchmod(::fileno(file), 0600); };
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(full.string(), kLogFileMaxBytes,
                                                                           kLogRotatedFiles, false, handlers);
        auto logger = std::make_shared<spdlog::logger>("logger", sink);
        // Registering a name already taken throws, so the logger of an earlier initLog is dropped
        // first.
        spdlog::drop("logger");
        spdlog::register_logger(logger);
        spdlog::set_default_logger(logger);
        // These settings reach the loggers registered by now, so they follow the registration.
        // Debug lines are filtered out from here on.
        spdlog::set_level(spdlog::level::info);
        spdlog::flush_on(spdlog::level::info);
        spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "[%Y%m%d %H:%M:%S.%e] [%L] [%t] %v", spdlog::pattern_time_type::local, std::string("\r\n")));
        g_logFileReady = checkLogFile(full);
    } catch (...) {
    }
}

void uninitLog() {
    // The unnamed statement is destroyed at the semicolon, so its line is written before the
    // shutdown.
    LogStatement(false, LOG_LEVEL_INFO, __FILE__, "uninitLog", __LINE__, LogModule::Global);
    spdlog::shutdown();
}

bool attachDebugConsole() {
    return false;
}
bool detachDebugConsole() {
    return false;
}
