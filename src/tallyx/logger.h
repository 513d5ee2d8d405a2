#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "tallyx/platform_utils.h"

namespace tallyx {

// The counting client's own diagnostic logger: one process-wide instance, a
// minimum level, and an output that is the console or one of two callbacks.
// Settings are atomics / shared snapshots so that a second Init can replace
// them while the client's threads keep logging.
class Logger {
public:
    enum LogLevel : int32_t { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3 };

    enum Output : int32_t { Off = 0, Console = 1, FormattedCallback = 2, MessageCallback = 3 };

    using Sink = std::function<void(LogLevel, const std::string &)>;

    Logger(int32_t minLevel, int32_t output) : minLevel_(minLevel), output_(output) {}

    static Logger &instance();

    static std::string levelName(int32_t level);

    void setMinLevel(int32_t level) { minLevel_.store(level, std::memory_order_relaxed); }
    int32_t minLevel() const { return minLevel_.load(std::memory_order_relaxed); }
    void setOutput(int32_t output) { output_.store(output, std::memory_order_relaxed); }
    int32_t output() const { return output_.load(std::memory_order_relaxed); }

    void setFormattedSink(Sink sink) { storeSink(formattedSink_, std::move(sink), nullptr); }
    // `owner` tags the sink so that its installer can withdraw it when it goes away.
    void setMessageSink(Sink sink, const void *owner = nullptr) { storeSink(messageSink_, std::move(sink), owner); }
    // Clears the message sink when `owner` installed it; returns whether it did.
    // Returns once no other thread is inside the cleared sink: its owner may
    // be destroyed right after.
    bool clearMessageSinkOf(const void *owner);

    template <typename... Args> void log(int32_t level, const Args &...args) {
        if (level < minLevel()) {
            return;
        }
        switch (output()) {
        case Console: {
            std::ostringstream line;
            line << "[" << localTimeText() << "] [Tallyx] " << levelName(level) << ": ";
            join(line, args...);
            line << '\n';
            // One write per line, so concurrent lines never interleave.
            std::cout << line.str() << std::flush;
            return;
        }
        case FormattedCallback: {
            auto sink = loadSink(formattedSink_);
            if (!sink || !sink->fn) {
                return;
            }
            std::ostringstream text;
            text << "[" << localTimeText() << "] [Tallyx] " << levelName(level) << ": ";
            join(text, args...);
            sink->fn(static_cast<LogLevel>(level), text.str());
            return;
        }
        case MessageCallback: {
            if (level == DEBUG) {
                return;
            }
            auto sink = loadSink(messageSink_);
            if (!sink || !sink->fn) {
                return;
            }
            std::ostringstream text;
            join(text, args...);
            const RunningSink running(sink.get());
            sink->fn(static_cast<LogLevel>(level), text.str());
            return;
        }
        default:
            return;
        }
    }

    template <typename... Args> void debug(const Args &...args) { log(DEBUG, args...); }
    template <typename... Args> void warning(const Args &...args) { log(WARNING, args...); }
    template <typename... Args> void error(const Args &...args) { log(ERROR, args...); }

private:
    struct SinkHolder {
        Sink fn;
        const void *owner = nullptr;
    };
    using SinkPtr = std::shared_ptr<const SinkHolder>;

    // The message sink this thread is inside, so that its owner clearing it
    // from within a call does not wait for itself.
    struct RunningSink {
        explicit RunningSink(const SinkHolder *sink) : previous(current) { current = sink; }
        ~RunningSink() { current = previous; }
        const SinkHolder *previous;
        static thread_local const SinkHolder *current;
    };

    static void join(std::ostream &) {}
    template <typename First> static void join(std::ostream &out, const First &first) { out << first; }
    template <typename First, typename... Rest>
    static void join(std::ostream &out, const First &first, const Rest &...rest) {
        out << first << ' ';
        join(out, rest...);
    }

    static SinkPtr loadSink(const SinkPtr &slot) { return std::atomic_load(&slot); }
    void storeSink(SinkPtr &slot, Sink sink, const void *owner);

    std::atomic<int32_t> minLevel_;
    std::atomic<int32_t> output_;
    SinkPtr formattedSink_;
    SinkPtr messageSink_;
    std::mutex sinkWriteMutex_; // serialises sink replacement with compare-and-clear
};

} // namespace tallyx
