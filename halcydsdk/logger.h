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
// Logging never waits for the host's sink: a line goes into a bounded queue,
// and one thread of the logger's own hands the queue to the sink, line by
// line in the order the writers queued them, so the host gets one line at a
// time and no caller ever delivers other threads' lines, whatever it holds.
// At the queue's bound the lowest levels go first (the oldest of them), and
// a later line counts what went by level. A sink that logs back from its
// callback has its nested line dropped. Without a sink, and with nothing
// queued before it, a line is written to its place on the writer's thread.
//
// At unload the queue is handed over within a bound: when the sink is too
// slow for all of it, the oldest lines of the lowest levels give way, and a
// last line counts what was not delivered.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    // Hands over what is queued (see shutdown) and joins the logger's thread.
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
    // When the process ends or the library goes, before the unload logs its
    // own lines: from now on only the calling thread's lines join the queue
    // (the other threads' are counted), and what is queued is handed over
    // within kBeforeTheEndBudget.
    void handOverBeforeTheUnload();
    // When the library alone goes, after the unload's lines: those are
    // handed over within kEndBudget, a last line counts what was not
    // delivered, the logger's thread is joined (for as long as a call of the
    // sink takes: the code it returns to goes next) and the file closed.
    // Later lines go to the console or debug output, or start the thread
    // again for a sink.
    void shutdown();
    // The same when the process ends, but a thread still inside the sink
    // after the bound is left to the process's end, and lines logged
    // afterwards no longer reach a sink.
    void finishAtProcessEnd();
    // Frees the process's logger; the unload hook calls it last.
    static void destroyInstance();
    // Waits until every queued line has been handed over, at most `bound`;
    // false when the bound passed first, or on the logger's own thread.
    bool flush(std::chrono::milliseconds bound);

    template <class... A> void log(std::int32_t level, const LogSite &site, const char *format, const A &...args) {
        if (level < level_.load(std::memory_order_relaxed) || format == nullptr || t_inSink) {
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
        if (level < level_.load(std::memory_order_relaxed) || format == nullptr || t_inSink) {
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
    // Sets the host's sink and returns the one it replaces. When it returns,
    // no new call of the replaced sink begins and, unless one call of it ran
    // for kSinkChangeBudget, none runs: the lines queued for it are handed to
    // it first, within the bound; those it did not take by then are counted
    // as dropped. A call in flight at the bound is waited for until that call
    // itself has run for the bound; only one stuck that long (a sink that
    // waits for a lock the caller holds) is not waited for any more: it may
    // run on after the return (which comes within twice the bound at most),
    // and a warning line says so, to the new sink or, without one, where
    // lines go without a sink. Called from inside
    // the sink itself it cannot wait for its own call, and returns at once:
    // the lines still queued for the replaced sink then go to the new one.
    // The same on one of the library's threads (a pump in the host's
    // callback) while the call in flight starts or stops the device, which
    // waits for that thread: that call runs on, and is the last one.
    LogSink exchangeSink(LogSink sink);
    // Around a start or stop that the host's sink calls: it may join the
    // library's threads, and those must not wait for the sink's call then.
    class TurnInsideSink {
    public:
        TurnInsideSink();
        ~TurnInsideSink();
        TurnInsideSink(const TurnInsideSink &) = delete;
        TurnInsideSink &operator=(const TurnInsideSink &) = delete;

    private:
        SdkLogger *logger_; // null when not called from inside the sink
    };
    // Marks the calling thread as one of the library's own that its unload
    // stops and joins (the pumps): their lines join the queue at the end as
    // the ending thread's do, since that thread waits for them.
    static void markLibraryThread() { t_libraryThread = true; }

    bool fileEnabled() const;
    bool fileOpen() const;
    std::u16string filePath() const;

    static constexpr const char *kFormatError = "[Format Error] Invalid format string or arguments.";
    // Lines waiting for the sink; beyond, the lowest levels give way.
    static constexpr std::size_t kMaxQueuedLines = 1000;
    // How long the hand-overs at the unload take at most before the rest is
    // counted (the host's lines, then the unload's and the last line); when
    // the sink is too slow for all of it, lines give way.
    static constexpr std::chrono::milliseconds kBeforeTheEndBudget{800};
    static constexpr std::chrono::milliseconds kEndBudget{500};
    // And how much longer each waits for a call of the sink that is running.
    static constexpr std::chrono::milliseconds kEndGrace{300};
    // How long a change of the sink hands the lines queued for the replaced
    // one to it, and how long one call of it may run before the change no
    // longer waits for it.
    static constexpr std::chrono::milliseconds kSinkChangeBudget{2000};
    // A shorter bound for a change of the sink, for tests.
    void setSinkChangeBound(std::chrono::milliseconds bound) {
        std::lock_guard<std::mutex> lock(mutex_);
        sinkChangeBound_ = bound;
    }

    // True on the logger's thread inside a call of the host's sink: while
    // it waits, no other line reaches the host.
    static bool insideSink() { return t_inSink; }

private:
    using Clock = std::chrono::steady_clock;
    struct QueuedLine {
        std::int32_t level;
        std::string text;
        std::thread::id writer;
        bool ofTheEnd; // logged once the end began
        LogSink sink;  // set when it was logged: the one it goes to
    };
    using LevelCounts = std::map<std::int32_t, std::uint64_t>;

    std::string prefix(std::int32_t level, const LogSite &site) const;
    void write(std::int32_t level, std::string line);
    void writeElsewhere(const std::string &line);

    // The queue; mutex_ held.
    void enqueue(std::int32_t level, std::string line, LogSink sink);
    void dropOldest(std::int32_t level, LevelCounts &into);
    QueuedLine takeFront();
    void countQueued(LevelCounts &into);

    // The logger's thread; mutex_ held on entry and on return.
    bool startThread();
    void run();
    // Released around the call of the sink; false (and not held again) on a
    // forked child's copy of the thread, which ends there.
    bool deliver(std::unique_lock<std::mutex> &lock, std::int32_t level, const std::string &text, LogSink sink);
    // Mutex held: lines queued for `sink`.
    bool queuedFor(LogSink sink) const;
    bool dropReportDue(Clock::time_point now) const;
    bool reportDrops(std::unique_lock<std::mutex> &lock);
    void makeRoomBefore(Clock::time_point deadline);
    bool sendLastLine(std::unique_lock<std::mutex> &lock);
    // Counts what went undelivered, or nothing; the counts are reset.
    std::string lastLine();

    // The end: mutex_ held (released while waiting).
    void endFrom(std::thread::id thread);
    bool handOverWithin(std::unique_lock<std::mutex> &lock, bool last);
    void finish(bool processEnding);
    void joinThread(std::unique_lock<std::mutex> &lock);

    // Mutex held.
    void openIn(const sim::Folder &folder, const std::u16string &shown, const std::string &refusal);
    void removeOldFiles(const sim::Folder &folder);
    void closeFile();
    void writeAll(const char *data, std::size_t size);

    friend struct ForkGuard;
    void prepareFork();
    void afterForkInParent();
    void afterForkInChild();

    static thread_local bool t_inSink;
    static thread_local bool t_libraryThread;
    static thread_local SdkLogger *t_loggerOf; // the logger whose thread this is

    std::atomic<std::int32_t> level_{Info};
    int file_ = -1;
    std::u16string filePath_;
    mutable std::mutex mutex_;
    bool fileEnabled_ = false;
    bool hasConsole_ = false;
    std::atomic<LogSink> sink_{nullptr};

    // Guarded by mutex_.
    std::deque<QueuedLine> queue_;
    std::map<std::int32_t, std::size_t> queuedByLevel_;
    LevelCounts dropped_;       // given way at the bound, not yet reported
    LevelCounts notDelivered_;  // given way at the unload, for the last line
    LevelCounts lateForTheEnd_; // other threads' lines logged once the end began, for the last line
    Clock::time_point lastDropReport_{};
    Clock::duration sinkCost_{};        // how long a call of the sink takes, a running average
    bool delivering_ = false;           // the thread hands a line over outside the mutex
    LogSink inFlight_ = nullptr;        // the sink it calls meanwhile
    Clock::time_point inFlightSince_{}; // when that call began
    // The logger's thread: running from its start to its join.
    std::unique_ptr<std::thread> thread_;
    bool threadEnded_ = false;
    bool stop_ = false; // the thread ends at once, delivering nothing more
    // A hand-over with a deadline runs: lines give way to meet it.
    std::optional<Clock::time_point> handOverBy_;
    bool finishing_ = false;     // and the thread ends after it, with the last line
    bool lastLineTaken_ = false; // the last line is composed: nothing more is counted
    bool ending_ = false;        // only endingThread_'s lines join the queue
    std::thread::id endingThread_;
    // The last line while the thread hands it to the sink: an end that stops
    // waiting before that call returned does not know whether the sink has it.
    std::string lastLineInFlight_;
    bool turnInSink_ = false;                            // the sink's call in flight starts or stops the device
    bool stuck_ = false;                                 // the thread stayed in the sink past a hand-over's bound
    bool closed_ = false;                                // the process ends: no sink gets a line any more
    Clock::duration sinkChangeBound_{kSinkChangeBudget}; // guarded by mutex_
    // Replaced in a forked child, whose copies may name waiters that do not exist there.
    std::unique_ptr<std::condition_variable> wake_; // for the thread: lines, or stop
    std::unique_ptr<std::condition_variable> idle_; // for flush and finish
};

} // namespace halcyd

#define HLOG(level, ...)                                                                                               \
    ::halcyd::SdkLogger::instance().log((level), ::halcyd::LogSite{__FILE__, __LINE__}, __VA_ARGS__)
