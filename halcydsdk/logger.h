#pragma once

// The library's one logger. Every statement is one HLOG call:
//
//   HLOG(LogLevel::Info, "endpoints found after {} ms", elapsed);
//   HLOG(LogLevel::Error, u"cannot open {}: {}", path, code);
//
// Lines go to exactly one place: the host's sink when set, else the log file,
// else the console, else the debugger output. Formatting happens on the
// calling thread without a lock; only the write takes the mutex, and the sink
// is called under it. A sink that logs back from its callback has its nested
// line dropped (a thread-local guard), so it cannot deadlock on the mutex.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "halcydsdk/interfaces.h"
#include "halcydsdk/sim/private_folder.h"
#include "halcydsdk/sim/win_types.h"

namespace halcyd {

struct LogSite {
    const char *file;
    std::int32_t line;
};

const char *logLevelName(std::int32_t level);
std::string toUtf8(const std::u16string &text);
std::u16string fromUtf8(const std::string &text);
std::string formatGuid(const GUID &guid);

namespace logdetail {
// Arguments are brought to what fmt formats: wide text becomes UTF-8, a GUID
// its braced upper-case form, a thread id its decimal number.
inline std::string adapt(const std::u16string &s) {
    return toUtf8(s);
}
inline std::string adapt(const char16_t *s) {
    return s ? toUtf8(s) : std::string();
}
inline std::string adapt(char16_t *s) {
    return s ? toUtf8(s) : std::string();
}
inline std::string adapt(const GUID &g) {
    return formatGuid(g);
}
inline std::string adapt(const std::thread::id &id) {
    std::ostringstream out;
    out << id;
    return out.str();
}
inline const char *adapt(const char *s) {
    return s ? s : "";
}
inline const char *adapt(char *s) {
    return s ? s : "";
}
inline const void *adapt(void *p) {
    return p;
}
template <class T> const void *adapt(T *p) {
    return static_cast<const void *>(p);
}
template <class T> const T &adapt(const T &v) {
    return v;
}
} // namespace logdetail

class SdkLogger {
public:
    // Created on first use; closed at process exit or library unload.
    static SdkLogger &instance();

    SdkLogger();
    ~SdkLogger();
    SdkLogger(const SdkLogger &) = delete;
    SdkLogger &operator=(const SdkLogger &) = delete;

    // Creates the folder, keeps the six newest old files and opens a new one.
    // A null folder means "logs" beside the host program. The lines name the
    // host and its devices: the folder is private to the user (0700, made so
    // or refused, see sim::Folder) and the file is created 0600.
    void open(const char16_t *folder);
    // The same in a folder already opened (and checked) by the caller, shown
    // as `shown`; an empty `folder` was refused for `refusal`, which is
    // reported as a folder that could not be made is.
    void open(sim::Folder folder, const std::filesystem::path &shown, const std::string &refusal);
    // Closes the file at unload; later lines go to the console or debug output.
    void shutdown();
    // Frees the process's logger; the unload hook calls it last.
    static void destroyInstance();

    template <class... A> void log(std::int32_t level, const LogSite &site, const char *format, const A &...args) {
        if (level < level_.load(std::memory_order_relaxed) || format == nullptr || t_inWrite) {
            return;
        }
        try {
            std::string message;
            try {
                message = fmt::vformat(fmt::string_view(format), fmt::make_format_args(logdetail::adapt(args)...));
            } catch (const fmt::format_error &) {
                write(level, kFormatError);
                return;
            }
            write(level, prefix(level, site) + message);
        } catch (...) {
            // Out of memory or a failing stream: the line is dropped, the caller goes on.
        }
    }

    template <class... A> void log(std::int32_t level, const LogSite &site, const char16_t *format, const A &...args) {
        if (level < level_.load(std::memory_order_relaxed) || format == nullptr || t_inWrite) {
            return;
        }
        try {
            std::string narrow = toUtf8(format);
            log(level, site, narrow.c_str(), args...);
        } catch (...) {
        }
    }

    void setLevel(std::int32_t level) { level_.store(level, std::memory_order_relaxed); }
    std::int32_t level() const { return level_.load(std::memory_order_relaxed); }
    LogSink exchangeSink(LogSink sink) { return sink_.exchange(sink); }

    bool fileEnabled() const;
    bool fileOpen() const;
    std::u16string filePath() const;

    static constexpr const char *kFormatError = "[Format Error] Invalid format string or arguments.";

private:
    std::string prefix(std::int32_t level, const LogSite &site) const;
    void write(std::int32_t level, const std::string &line);
    // Mutex held.
    void openIn(const sim::Folder &folder, const std::u16string &shown, const std::string &refusal);
    void removeOldFiles(const sim::Folder &folder);
    void closeFile();
    void writeAll(const char *data, std::size_t size);

    static thread_local bool t_inWrite;

    std::atomic<std::int32_t> level_{Info};
    int file_ = -1;
    std::u16string filePath_;
    mutable std::mutex mutex_;
    bool fileEnabled_ = false;
    bool hasConsole_ = false;
    std::atomic<LogSink> sink_{nullptr};
};

} // namespace halcyd

#define HLOG(level, ...)                                                                                               \
    ::halcyd::SdkLogger::instance().log((level), ::halcyd::LogSite{__FILE__, __LINE__}, __VA_ARGS__)
