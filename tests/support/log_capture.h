#pragma once

// Captures the lines that log statements hand to the default logger while the
// object lives, so a test can check what was logged and at which level.
// Header-only: a test that uses it links base_log (and with it spdlog).

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace quillon::test {

class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // One line per statement: "<level>|<text>".
        sink->set_pattern("%l|%v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything captured so far, one "<level>|<line>" per line.
    std::string text() const { return out_.str(); }

    // How many captured lines contain `needle`.
    int count(const std::string &needle) const {
        std::istringstream in(out_.str());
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
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(level + "|", 0) == 0 && line.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    void clear() { out_.str({}); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

} // namespace quillon::test
