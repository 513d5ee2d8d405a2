#include "halcydsdk/logger.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "halcydsdk/sim/sim.h"

namespace halcyd {

namespace fs = std::filesystem;

thread_local bool SdkLogger::t_inWrite = false;

const char *logLevelName(std::int32_t level) {
    switch (level) {
    case Verbose:
        return "VERBOSE";
    case Debug:
        return "DEBUG";
    case Info:
        return "INFO";
    case Warning:
        return "WARNING";
    case Error:
        return "ERROR";
    case Fatal:
        return "FATAL";
    default:
        return "UNKNOWN";
    }
}

std::string toUtf8(const std::u16string &text) {
    return text.empty() ? std::string() : sim::utf16ToUtf8(text);
}

std::u16string fromUtf8(const std::string &text) {
    return text.empty() ? std::u16string() : sim::utf8ToUtf16(text);
}

std::string formatGuid(const GUID &g) {
    return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.Data1, g.Data2,
                       g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                       g.Data4[7]);
}

namespace {
std::atomic<SdkLogger *> g_logger{nullptr};
std::mutex &creationMutex() {
    static std::mutex m;
    return m;
}
} // namespace

SdkLogger &SdkLogger::instance() {
    // A heap object, not a static one: the unload hook decides when it goes,
    // after the last library thread has ended.
    if (SdkLogger *logger = g_logger.load(std::memory_order_acquire)) {
        return *logger;
    }
    std::lock_guard<std::mutex> lock(creationMutex());
    SdkLogger *logger = g_logger.load();
    if (logger == nullptr) {
        logger = new SdkLogger;
        g_logger.store(logger, std::memory_order_release);
    }
    return *logger;
}

void SdkLogger::destroyInstance() {
    delete g_logger.exchange(nullptr);
}

void SdkLogger::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_.is_open()) {
        file_.close();
    }
    fileEnabled_ = false;
}

SdkLogger::SdkLogger() : hasConsole_(sim::GetConsoleWindow() != nullptr) {}

SdkLogger::~SdkLogger() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_.is_open()) {
        file_.close();
    }
}

bool SdkLogger::fileEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileEnabled_;
}

bool SdkLogger::fileOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_.is_open();
}

std::u16string SdkLogger::filePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filePath_;
}

namespace {

std::u16string systemMessage(const std::error_code &ec) {
    return fromUtf8(ec.message());
}

std::u16string number(long long v) {
    return fromUtf8(std::to_string(v));
}

} // namespace

void SdkLogger::open(const char16_t *folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    fileEnabled_ = true;
    std::u16string dir;
    if (folder) {
        dir = folder;
    } else {
        char16_t buffer[260] = {};
        DWORD n = sim::GetModuleFileNameW(nullptr, buffer, 260);
        dir = fromUtf8((fs::path(toUtf8(std::u16string(buffer, n))).parent_path() / "logs").string());
    }
    fs::path dirPath(toUtf8(dir));
    std::error_code ec;
    fs::create_directories(dirPath, ec);
    if (ec) {
        sim::OutputDebugStringW((u"Failed to create log directory: " + dir + u". Error: " + number(ec.value()) +
                                 u" - " + systemMessage(ec) + u"\n")
                                    .c_str());
        fileEnabled_ = false;
        return;
    }
    removeOldFiles(dir);

    SYSTEMTIME t{};
    sim::GetLocalTime(&t);
    std::string name = fmt::format("{}{:04}{:02}{:02}{:02}{:02}{:02}{}", "Halcydsdk_", t.wYear, t.wMonth, t.wDay,
                                   t.wHour, t.wMinute, t.wSecond, ".txt");
    fs::path path = dirPath / name;
    if (file_.is_open()) {
        file_.close();
    }
    // Binary append: the line ends are written as CR LF by write() itself.
    file_.clear();
    file_.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (file_.is_open()) {
        file_.seekp(0, std::ios::end);
        if (file_.tellp() == std::streampos(0)) {
            file_.write("\xEF\xBB\xBF", 3);
            file_.flush();
        }
        filePath_ = fromUtf8(path.string());
    } else {
        sim::OutputDebugStringW((u"Failed to open log file: " + fromUtf8(path.string())).c_str());
        fileEnabled_ = false;
    }
}

void SdkLogger::removeOldFiles(const std::u16string &folder) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(toUtf8(folder)), ec);
    if (ec) {
        return;
    }
    std::vector<std::pair<fs::path, fs::file_time_type>> found;
    for (fs::directory_iterator end; it != end;) {
        fs::file_status st = it->status(ec);
        if (ec) {
            break;
        }
        std::string name = it->path().filename().string();
        const std::string prefix = "Halcydsdk_", suffix = ".txt";
        if (fs::is_regular_file(st) && name.size() >= prefix.size() + suffix.size() - 0 &&
            name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            auto when = it->last_write_time(ec);
            if (ec) {
                break;
            }
            found.emplace_back(it->path(), when);
        }
        it.increment(ec);
        if (ec) {
            break; // an error while listing ends the clean-up; loading goes on
        }
    }
    if (found.size() <= 6) {
        return;
    }
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
    for (std::size_t i = 0; i + 6 < found.size(); ++i) {
        std::error_code rc;
        if (!fs::remove(found[i].first, rc) || rc) {
            std::string text = fmt::format("Failed to delete old log file: {}. Error: {} - {}\n",
                                           found[i].first.string(), rc.value(), rc.message());
            sim::OutputDebugStringW(fromUtf8(text).c_str());
        }
    }
}

std::string SdkLogger::prefix(std::int32_t level, const LogSite &site) const {
    SYSTEMTIME t{};
    sim::GetLocalTime(&t);
    const char *file = site.file ? site.file : "";
    const char *base = file;
    for (const char *p = file; *p; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}][{:05}][{}][{}:{}] ", t.wYear, t.wMonth, t.wDay,
                       t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, sim::GetCurrentThreadId(), logLevelName(level),
                       base, site.line);
}

void SdkLogger::write(std::int32_t level, const std::string &line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (LogSink sink = sink_.load()) {
        // The host may log back from its callback; its nested lines are dropped.
        std::string copy = line;
        t_inWrite = true;
        try {
            sink(level, copy.c_str(), static_cast<std::uint32_t>(copy.size()));
        } catch (...) {
        }
        t_inWrite = false;
        return;
    }
    if (fileEnabled_ && file_.is_open()) {
        file_.write(line.data(), static_cast<std::streamsize>(line.size()));
        file_.write("\r\n", 2);
        file_.flush();
        return;
    }
    if (hasConsole_) {
        std::cout << line << '\n';
        std::cout.flush();
        return;
    }
    sim::OutputDebugStringW((fromUtf8(line) + u"\n").c_str());
}

} // namespace halcyd
