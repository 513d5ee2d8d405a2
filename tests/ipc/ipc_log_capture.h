/*
 * Swaps the default spdlog logger for one that writes to a string, counts matching lines in that
 * string, and puts the earlier logger back on destruction.
 */
#pragma once

// Captures what the IPC library writes to the default logger while the object lives.
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

class IpcLogCapture {
public:
    IpcLogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Each record becomes level|message, such as info|text, so a needle can match on the level
        // as well as the text.
        sink->set_pattern("%l|%v");
        auto logger = std::make_shared<spdlog::logger>("ipc-capture", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~IpcLogCapture() { spdlog::set_default_logger(previous_); }
    IpcLogCapture(const IpcLogCapture &) = delete;
    IpcLogCapture &operator=(const IpcLogCapture &) = delete;

    // Captured lines that contain needle.
    int count(const std::string &needle) {
        spdlog::default_logger()->flush();
        std::istringstream in(out_.str());
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            // A line counts once, however often the needle occurs in it.
            n += line.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};
