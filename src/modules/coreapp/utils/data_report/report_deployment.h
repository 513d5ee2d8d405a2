#pragma once

#include <array>
#include <cstdint>
#include <string>

// Where usage reports and crash reports go. The hosts and the counting
// client's app keys belong to the deployment, not to the code: they are read
// from "txt/data_report.json" of the deployment folders (or the file named by
// QUILLON_REPORT_CONFIG). Empty values send nothing anywhere.
struct ReportDeployment {
    // Scheme and host of the analytics collector, no trailing "/"; the client
    // adds "/sa?project=...".
    std::string analyticsCollector;
    // The counting client's app key for release builds and for test builds.
    std::array<std::string, 2> tallyxAppKeys;
    std::string onlineLoggerHost;
    uint16_t onlineLoggerPort = 443;
    // Host of the crash-report collector (the DSN's host part).
    std::string crashCollectorHost;

    // The deployment in force (loaded once on first use).
    static ReportDeployment current();
    // Replaces the deployment in force, for tools and tests.
    static void set(const ReportDeployment &deployment);
    // Parses a deployment file; false with an unchanged `out` when it is not valid.
    static bool load(const std::string &path, ReportDeployment &out);
};
