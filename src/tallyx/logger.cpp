#include "tallyx/logger.h"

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

bool Logger::clearMessageSinkOf(const void *owner) {
    std::lock_guard<std::mutex> lock(sinkWriteMutex_);
    auto current = loadSink(messageSink_);
    if (!current || current->owner != owner) {
        return false;
    }
    std::atomic_store(&messageSink_, SinkPtr());
    return true;
}

} // namespace tallyx
