#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tallyx/logger.h"

namespace tallyx {

// What the caller fills and hands to Sdk::Init.
struct SdkConfig {
    SdkConfig(std::string appKey, std::string appVersion)
        : app_key(std::move(appKey)), app_version(std::move(appVersion)) {}

    int32_t log_level = Logger::WARNING;
    int32_t log_output = Logger::Console;
    std::function<void(Logger::LogLevel, const std::string &)> log_callback;
    std::function<void(const std::string &)> online_log_callback;
    std::string app_key;
    std::string user_id;
    std::string device_id;      // empty: from the data file, else the machine id
    std::string system_type;    // empty: systemType()
    std::string system_version; // empty: osVersionText()
    std::string app_version;
    std::string data_file_path; // empty: no data file
    bool async_enqueue = false;
    int16_t send_now = -1;
    uint64_t max_send_queue = 1000;
    bool enable_timer = true;
    int32_t timer_interval_ms = 2000;
    bool log_launch_event = false;
    bool gzip = true;
    int64_t retry_interval_ms = 30000;
    bool async_init = true;
    uint64_t max_pending = 1000;
};

} // namespace tallyx
