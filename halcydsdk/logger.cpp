#include "halcydsdk/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "halcydsdk/sim/private_folder.h"
#include "halcydsdk/sim/sim.h"

namespace halcyd {

namespace fs = std::filesystem;

thread_local bool SdkLogger::t_inWrite = false;
thread_local int SdkLogger::t_holds = 0;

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

SdkLogger::Hold::~Hold() {
    if (--t_holds == 0 && atEnd_ == AtEnd::HandOver) {
        handOverWaiting();
    }
}

void SdkLogger::handOverWaiting() {
    // Not instance(): after the unload freed the logger, no new one is made here.
    SdkLogger *logger = g_logger.load(std::memory_order_acquire);
    if (logger != nullptr && logger->waiting_.load(std::memory_order_relaxed)) {
        try {
            logger->handOverHere();
        } catch (...) {
            // The lines wait for the next thread that logs.
        }
    }
}

void SdkLogger::shutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    // What threads that held a lock left queued still reaches its place; a
    // thread that hands over now (the host's, inside a library call while it
    // unloads the library) is not waited for.
    if (mayHandOverHere()) {
        handOver(lock);
    }
    closeFile();
    fileEnabled_ = false;
}

void SdkLogger::closeFile() {
    if (file_ >= 0) {
        ::close(file_);
        file_ = -1;
    }
}

SdkLogger::SdkLogger() : hasConsole_(sim::GetConsoleWindow() != nullptr) {}

SdkLogger::~SdkLogger() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeFile();
}

bool SdkLogger::fileEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileEnabled_;
}

bool SdkLogger::fileOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ >= 0;
}

std::u16string SdkLogger::filePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filePath_;
}

void SdkLogger::open(const char16_t *folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::u16string dir;
    if (folder) {
        dir = folder;
    } else {
        char16_t buffer[260] = {};
        DWORD n = sim::GetModuleFileNameW(nullptr, buffer, 260);
        dir = fromUtf8((fs::path(toUtf8(std::u16string(buffer, n))).parent_path() / "logs").string());
    }
    std::error_code ec;
    fs::path dirPath = fs::absolute(fs::path(toUtf8(dir)), ec);
    std::string reason;
    sim::Folder folderHandle = sim::Folder::openPrivate(dirPath, &reason);
    openIn(folderHandle, dir, reason);
}

void SdkLogger::open(sim::Folder folder, const fs::path &shown, const std::string &refusal) {
    std::lock_guard<std::mutex> lock(mutex_);
    openIn(folder, fromUtf8(shown.string()), refusal);
}

void SdkLogger::openIn(const sim::Folder &folder, const std::u16string &shown, const std::string &refusal) {
    fileEnabled_ = true;
    if (!folder) {
        sim::OutputDebugStringW(
            (u"Failed to create log directory: " + shown + u". Error: " + fromUtf8(refusal) + u"\n").c_str());
        fileEnabled_ = false;
        return;
    }
    removeOldFiles(folder);

    SYSTEMTIME t{};
    sim::GetLocalTime(&t);
    std::string name = fmt::format("{}{:04}{:02}{:02}{:02}{:02}{:02}{}", "Halcydsdk_", t.wYear, t.wMonth, t.wDay,
                                   t.wHour, t.wMinute, t.wSecond, ".txt");
    fs::path path = folder.path() / name;
    closeFile();
    // Appended to: the line ends are written as CR LF by write() itself.
    std::string reason;
    file_ = folder.openFile(name, O_WRONLY | O_CREAT | O_APPEND, &reason);
    if (file_ >= 0) {
        if (::lseek(file_, 0, SEEK_END) == 0) {
            writeAll("\xEF\xBB\xBF", 3);
        }
        filePath_ = fromUtf8(path.string());
    } else {
        sim::OutputDebugStringW(
            (u"Failed to open log file: " + fromUtf8(path.string()) + u". Error: " + fromUtf8(reason)).c_str());
        fileEnabled_ = false;
    }
}

void SdkLogger::writeAll(const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(file_, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // a full disk loses the line, not the host
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Listed and removed through the open folder: whatever its path leads to
// now, nothing elsewhere is touched, and only this user's plain files go.
void SdkLogger::removeOldFiles(const sim::Folder &folder) {
    int listFd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *list = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (list == nullptr) {
        if (listFd >= 0) {
            ::close(listFd);
        }
        return;
    }
    struct Old {
        std::string name;
        struct timespec written;
    };
    std::vector<Old> found;
    const std::string prefix = "Halcydsdk_", suffix = ".txt";
    while (const dirent *entry = ::readdir(list)) {
        std::string name = entry->d_name;
        if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        struct stat st {};
        if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid()) {
            found.push_back({name, st.st_mtim});
        }
    }
    ::closedir(list);
    if (found.size() <= 6) {
        return;
    }
    std::stable_sort(found.begin(), found.end(), [](const Old &a, const Old &b) {
        return a.written.tv_sec != b.written.tv_sec ? a.written.tv_sec < b.written.tv_sec
                                                    : a.written.tv_nsec < b.written.tv_nsec;
    });
    for (std::size_t i = 0; i + 6 < found.size(); ++i) {
        if (::unlinkat(folder.fd(), found[i].name.c_str(), 0) != 0) {
            std::error_code rc(errno, std::generic_category());
            std::string text = fmt::format("Failed to delete old log file: {}. Error: {} - {}\n",
                                           (folder.path() / found[i].name).string(), rc.value(), rc.message());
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

void SdkLogger::write(std::int32_t level, std::string line) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.size() < kMaxQueuedLines) {
        queue_.push_back({level, std::move(line), 0});
    } else {
        // The sink has not kept up with the other threads' lines: the newest
        // go, and the host learns how many after the last one it gets.
        ++queue_.back().droppedAfter;
    }
    waiting_.store(true, std::memory_order_relaxed);
    if (mayHandOverHere()) {
        handOver(lock);
    }
}

void SdkLogger::handOverHere() {
    if (t_inWrite || (t_holds > 0 && sink_.load() != nullptr)) {
        return; // without taking the mutex: this thread may not call the sink now anyway
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (mayHandOverHere()) {
        handOver(lock);
    }
}

bool SdkLogger::mayHandOverHere() const {
    if (handingOver_ || t_inWrite || queue_.empty()) {
        return false;
    }
    // Without a sink nothing calls the host: the file takes lines under any lock.
    return t_holds == 0 || sink_.load() == nullptr;
}

void SdkLogger::handOver(std::unique_lock<std::mutex> &lock) {
    handingOver_ = true;
    try {
        while (!queue_.empty()) {
            LogSink sink = sink_.load();
            if (sink != nullptr && t_holds > 0) {
                break; // a sink came meanwhile, and this thread holds a lock
            }
            QueuedLine line = std::move(queue_.front());
            queue_.pop_front();
            if (line.droppedAfter > 0 && Warning >= level_.load(std::memory_order_relaxed)) {
                queue_.push_front(
                    {Warning,
                     prefix(Warning, LogSite{__FILE__, __LINE__}) +
                         fmt::format("{} log lines dropped: the log sink did not keep up with them", line.droppedAfter),
                     0});
            }
            if (sink == nullptr) {
                writeElsewhere(line.text);
                continue;
            }
            // The host may log back from its callback; its nested lines are dropped.
            lock.unlock();
            t_inWrite = true;
            try {
                sink(line.level, line.text.c_str(), static_cast<std::uint32_t>(line.text.size()));
            } catch (...) {
            }
            t_inWrite = false;
            lock.lock();
        }
    } catch (...) {
        // Out of memory: what is queued waits for the next line.
        if (!lock.owns_lock()) {
            lock.lock();
        }
    }
    handingOver_ = false;
    waiting_.store(!queue_.empty(), std::memory_order_relaxed);
}

void SdkLogger::writeElsewhere(const std::string &line) {
    if (fileEnabled_ && file_ >= 0) {
        std::string whole = line + "\r\n";
        writeAll(whole.data(), whole.size());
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
