/*
 * Publishes each callback as an immutable shared holder, so a logging thread keeps using the one
 * it loaded while another thread replaces it. Withdrawing a message sink first unpublishes its
 * holder, then waits for the calls still using it.
 */
#include "tallyx/logger.h"

#include <chrono>
#include <thread>

namespace tallyx {

Logger &Logger::instance() {
    static Logger logger(DEBUG, Console);
    return logger;
}

std::string Logger::levelName(int32_t level) {
    switch (level) {
    case DEBUG:
        return "DEBUG";
    case INFO:
        return "INFO";
    case WARNING:
        return "WARNING";
    case ERROR:
        return "ERROR";
    default:
        return "UNKNOWN";
    }
}

void Logger::storeSink(SinkPtr &slot, Sink sink, const void *owner) {
    std::lock_guard<std::mutex> lock(sinkWriteMutex_);
    auto holder = std::make_shared<const SinkHolder>(SinkHolder{std::move(sink), owner});
    std::atomic_store(&slot, SinkPtr(std::move(holder)));
}

thread_local const Logger::SinkHolder *Logger::RunningSink::current = nullptr;

bool Logger::clearMessageSinkOf(const void *owner) {
    SinkPtr current;
    {
        std::lock_guard<std::mutex> lock(sinkWriteMutex_);
        current = loadSink(messageSink_);
        if (!current || current->owner != owner) {
            return false;
        }
        // From here no new call can pick the holder up, so its count only falls. The lock ends
        // before the wait, leaving other sink changes free to proceed.
        std::atomic_store(&messageSink_, SinkPtr());
    }
    // Every call in progress holds its own reference to the sink; the owner's
    // members stay in use until the last of them returns.
    const long own = RunningSink::current == current.get() ? 2 : 1;
    // One reference is current itself; a caller inside the sink has a second in its own log()
    // frame.
    while (current.use_count() > own) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace tallyx
