/*
 * Reads the report deployment from a JSON file and keeps one copy of it for the whole process.
 * current() loads the file on its first call, unless set() has already supplied a deployment, and
 * hands out copies. load() does the checking: size and nesting before the parse, then the type of
 * each member, and it writes its result only at the end. One mutex covers the stored deployment
 * and its loaded flag.
 */
#include "modules/coreapp/utils/data_report/report_deployment.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "platform/user_folders.h"

namespace {

// A deployment file is a few hundred bytes; anything this large is not one.
constexpr std::streamsize kMaxFileBytes = 64 * 1024;

std::mutex g_mutex;
bool g_loaded = false;
ReportDeployment g_deployment;

std::string defaultPath() {
    if (const char *env = std::getenv("QUILLON_REPORT_CONFIG")) {
        return env;
    }
    return platform::deploymentFile("txt/data_report.json").string();
}

// A missing or mistyped member leaves the field as it is.
void readText(const nlohmann::json &root, const char *key, std::string &field) {
    auto it = root.find(key);
    if (it != root.end() && it->is_string()) {
        field = it->get<std::string>();
    }
}

} // namespace

bool ReportDeployment::load(const std::string &path, ReportDeployment &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        LOG_ERROR(LogModule::Global) << "report deployment file missing: " << path;
        return false;
    }
    std::string text;
    // Room for one byte over the limit shows an oversized file without asking for its size: 65536
    // bytes read are accepted, 65537 mean the file is too large.
    text.resize(static_cast<size_t>(kMaxFileBytes) + 1);
    in.read(text.data(), kMaxFileBytes + 1);
    text.resize(static_cast<size_t>(in.gcount()));
    if (static_cast<std::streamsize>(text.size()) > kMaxFileBytes) {
        LOG_ERROR(LogModule::Global) << "report deployment file too large: " << path;
        return false;
    }
    // The file is flat; refusing deep nesting keeps the parser's recursion bounded.
    int depth = 0;
    for (char c : text) {
        depth += (c == '{' || c == '[') ? 1 : (c == '}' || c == ']') ? -1 : 0;
        if (depth > 8) {
            LOG_ERROR(LogModule::Global) << "report deployment file nests too deeply: " << path;
            return false;
        }
    }
    // With exceptions turned off, a syntax error yields a discarded value, which is not an object,
    // so the one test below catches broken text and wrong top-level types alike.
    nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (!root.is_object()) {
        LOG_ERROR(LogModule::Global) << "report deployment file invalid: " << path;
        return false;
    }
    // Starts from the defaults, so a file without a port keeps 443.
    ReportDeployment d;
    readText(root, "analytics_collector", d.analyticsCollector);
    auto keys = root.find("tallyx_app_keys");
    if (keys != root.end() && keys->is_array()) {
        // The position decides the slot: an entry that is not a string leaves its own slot empty
        // and does not shift the next one, and entries past the second are ignored.
        for (size_t i = 0; i < keys->size() && i < d.tallyxAppKeys.size(); ++i) {
            if ((*keys)[i].is_string()) {
                d.tallyxAppKeys[i] = (*keys)[i].get<std::string>();
            }
        }
    }
    readText(root, "online_logger_host", d.onlineLoggerHost);
    auto port = root.find("online_logger_port");
    // A port given as text or as a fraction is ignored like a missing one, but an integer out of
    // range, such as 0 or 70000, rejects the whole file.
    if (port != root.end() && port->is_number_integer()) {
        const int64_t value = port->get<int64_t>();
        if (value <= 0 || value > 65535) {
            LOG_ERROR(LogModule::Global) << "report deployment file has an invalid port: " << path;
            return false;
        }
        d.onlineLoggerPort = static_cast<uint16_t>(value);
    }
    readText(root, "crash_collector_host", d.crashCollectorHost);
    out = d;
    return true;
}

ReportDeployment ReportDeployment::current() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_loaded) {
        load(defaultPath(), g_deployment);
        // Set even when load() failed, so a missing or invalid file is tried and logged once and
        // the defaults stay in force until set() is called.
        g_loaded = true;
    }
    return g_deployment;
}

void ReportDeployment::set(const ReportDeployment &deployment) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_deployment = deployment;
    g_loaded = true;
}
