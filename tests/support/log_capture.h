#pragma once

// Captures the lines that log statements hand to the default logger while the
// object lives, so a test can check what was logged and at which level.
// Header-only: a test that uses it links base_log (and with it spdlog).
// Lines may arrive from any thread; reading takes the sink's own lock.

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace quillon::test {

class LogCapture {
public:
    LogCapture()
        : previous_(spdlog::default_logger()), sink_(std::make_shared<TextSink>()),
          logger_(std::make_shared<spdlog::logger>("capture", sink_)) {
        // One line per statement: "<level>|<text>".
        sink_->set_pattern("%l|%v");
        logger_->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger_);
    }
    ~LogCapture() {
        spdlog::set_default_logger(previous_);
        // The sink before the logger: a thread that still logs through the
        // logger drops the last reference to it in our code, after ours, and
        // whichever thread ends the logger ends the sink after every line
        // written through it, in an order ThreadSanitizer sees (the sink's
        // own count is kept inside spdlog, where it does not).
        sink_.reset();
        logger_.reset();
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything captured so far, one "<level>|<line>" per line.
    std::string text() const { return sink_->text(); }

    // How many captured lines contain `needle`.
    int count(const std::string &needle) const {
        std::istringstream in(text());
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.find(needle) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }

    // Whether a line at `level` ("info", "warning", "error" ...) contains `needle`.
    bool has(const std::string &level, const std::string &needle) const {
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(level + "|", 0) == 0 && line.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    void clear() { sink_->clear(); }

private:
    class TextSink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        // The base class's lock is taken inside spdlog, which the sanitizers
        // do not see: the text has a lock of its own, taken in our code, so
        // that a line written on another thread is ordered before the sink's
        // end, which takes it too.
        ~TextSink() override {
            std::lock_guard<std::mutex> lock(textMutex_);
            text_.clear();
        }
        std::string text() {
            std::lock_guard<std::mutex> lock(textMutex_);
            return text_;
        }
        void clear() {
            std::lock_guard<std::mutex> lock(textMutex_);
            text_.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg &msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            std::lock_guard<std::mutex> lock(textMutex_);
            text_.append(formatted.data(), formatted.size());
        }
        void flush_() override {}

    private:
        std::mutex textMutex_;
        std::string text_;
    };

    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<TextSink> sink_;
    // Held here so that the registry, which is not built with the sanitizers,
    // never drops the last reference: the logger and its sink are then
    // destroyed by our code, after the last statement that used them, on
    // whichever thread that was, and ThreadSanitizer sees that order.
    std::shared_ptr<spdlog::logger> logger_;
};

} // namespace quillon::test
