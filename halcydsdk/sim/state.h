#pragma once

// Internal record of the simulated system. Every facility keeps its part here,
// under the one mutex, so a reload replaces the whole system at once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "halcydsdk/sim/win_types.h"

namespace halcyd::sim::detail {

struct State {
    std::mutex mutex;
    nlohmann::json config;
    std::filesystem::path root;
    std::string configError;

    // host
    bool exeKnown = true;
    std::filesystem::path exePath;
    bool console = false;

    // clock
    bool virtualClock = false;
    std::int64_t localBaseMs = 0; // local wall time at tick 0, ms since 1970 (as if UTC)
    std::atomic<std::uint64_t> ticks{0};

    // version query and system folder
    bool ntdllLoaded = true;
    bool rtlGetVersion = true;
    std::int32_t rtlStatus = 0;
    DWORD major = 10, minor = 0, build = 19045;
    std::u16string systemDirectory = u"C:\\Windows\\System32";

    std::atomic<HRESULT> coInitResult{S_OK};
    std::vector<std::u16string> debugOutput;
};

State &state();

// Reads a typed member; throws std::runtime_error naming the key on a wrong type.
template <class T> T get(const nlohmann::json &obj, const char *key, T fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        return fallback;
    }
    try {
        return it->get<T>();
    } catch (const nlohmann::json::exception &) {
        throw std::runtime_error(std::string("\"") + key + "\" has the wrong type");
    }
}

} // namespace halcyd::sim::detail
