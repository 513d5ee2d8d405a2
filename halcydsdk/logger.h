#pragma once

// The library's one logger. Every statement is one HLOG call:
//
//   HLOG(LogLevel::Info, "endpoints found after {} ms", elapsed);
//   HLOG(LogLevel::Error, u"cannot open {}: {}", path, code);
//
// Lines go to exactly one place: the host's sink when set, else the log file,
// else the console, else the debugger output. Formatting happens on the
// calling thread without a lock.
//
// Logging never waits for the host's sink: a line is queued, and one thread
// at a time hands the queue over, line by line in the order the writers
// queued them, so the host still gets one line at a time. A thread that
// finds another one handing over leaves its line to it and returns at once;
// the mutex guards the queue and the file only, never a call of the sink.
// Otherwise a sink that calls back into the library would wait for whatever
// lock a logging thread holds while that thread waits to log. At the queue's
// bound lines are dropped, and a later line says how many.
//
// A thread that holds a lock of the library or of the system (see Hold) does
// not call the sink either: its lines wait for a thread that holds none. A
// sink that logs back from its callback has its nested line dropped (a
// thread-local guard).
#include <atomic>
#include <cstdint>
#include <deque>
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
    // Hands over the lines still queued and closes the file at unload; later
    // lines go to the console or debug output.
    void shutdown();
    // Frees the process's logger; the unload hook calls it last.
    static void destroyInstance();

    template <class... A> void log(std::int32_t level, const LogSite &site, const char *format, const A &...args) {
        if (level < level_.load(std::memory_order_relaxed) || format == nullptr || t_inWrite) {
            if (waiting_.load(std::memory_order_relaxed)) {
                handOverHere();
            }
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
    // Lines queued while another thread hands over; more are dropped.
    static constexpr std::size_t kMaxQueuedLines = 1000;

    // True on a thread inside a call of the host's sink: whatever that call
    // waits for may be held by a thread whose line the sink now has.
    static bool insideSink() { return t_inWrite; }

    // While one lives on a thread, that thread does not call the host's sink:
    // its lines wait in the queue. A thread holds one with every lock that a
    // sink calling back into the library could wait for. When the outermost
    // one ends (the lock released by then), the thread hands over what
    // waits; one whose lock outlives it (taken by a caller it cannot see)
    // leaves that to the next thread that logs without a hold.
    //
    //   SdkLogger::Hold hold; // before the lock: it ends after the unlock
    //   std::lock_guard<std::mutex> lock(mutex_);
    class Hold {
    public:
        enum class AtEnd { HandOver, Leave };
        explicit Hold(AtEnd atEnd = AtEnd::HandOver) : atEnd_(atEnd) { ++t_holds; }
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

    private:
        AtEnd atEnd_;
    };
    // For a thread that always runs with a lock held (a sound server loop's):
    // it never calls the sink.
    static void holdForThisThread() { ++t_holds; }
    // Hands over the lines queued by threads that could not, when this
    // thread may call the sink and no other thread hands over.
    static void handOverWaiting();

private:
    struct QueuedLine {
        std::int32_t level;
        std::string text;
        std::uint32_t droppedAfter; // lines dropped at the bound right after this one
    };
    std::string prefix(std::int32_t level, const LogSite &site) const;
    void write(std::int32_t level, std::string line);
    void handOverHere();
    // Mutex held on entry and on return; released around each call of the sink.
    bool mayHandOverHere() const;
    void handOver(std::unique_lock<std::mutex> &lock);
    void writeElsewhere(const std::string &line);
    // Mutex held.
    void openIn(const sim::Folder &folder, const std::u16string &shown, const std::string &refusal);
    void removeOldFiles(const sim::Folder &folder);
    void closeFile();
    void writeAll(const char *data, std::size_t size);

    static thread_local bool t_inWrite;
    static thread_local int t_holds;

    std::atomic<std::int32_t> level_{Info};
    int file_ = -1;
    std::u16string filePath_;
    mutable std::mutex mutex_;
    bool fileEnabled_ = false;
    bool hasConsole_ = false;
    std::atomic<LogSink> sink_{nullptr};
    std::deque<QueuedLine> queue_; // guarded by mutex_
    bool handingOver_ = false;     // a thread hands the queue over; guarded by mutex_
    // Lines wait in the queue that no thread hands over; read by every log call without the mutex.
    std::atomic<bool> waiting_{false};
};

} // namespace halcyd

#define HLOG(level, ...)                                                                                               \
    ::halcyd::SdkLogger::instance().log((level), ::halcyd::LogSite{__FILE__, __LINE__}, __VA_ARGS__)
