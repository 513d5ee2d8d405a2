/*
 * Builds a complete reporting setup for each test and reads back what was sent. SetUp installs the
 * process-wide parts first (log root, limits, deployment, counting client) and creates the
 * application last, so that it starts with them in place. Tests then report through the
 * application, and the helpers parse the collectors' uploads into JSON records that can be picked
 * by event name. TearDown runs the queued reports first, then takes the process-wide pointers away
 * before their owners are freed.
 */
#pragma once

// A core application whose report tasks run on a real task thread, with both
// collector clients pointed at loopback collectors, the limits, the log
// folder and the counting client fresh for each test.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "biz_common/tls_client/tls_client.h"
#include "biz_common/zentrik-config/zentrikconfig.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/data/business_data.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "modules/coreapp/utils/data_report/online_logger.h"
#include "modules/coreapp/utils/data_report/report_deployment.h"
#include "modules/coreapp/utils/data_report/report_env.h"
#include "support/analytics_collector.h"
#include "support/fake_power_status.h"
#include "support/report_task_sink.h"
#include "support/temp_sysroot.h"
#include "tallyx/sdk.h"
#include "tallyx/tallyx_test_support.h"
#include "zentrik_analytics/sdk.h"

namespace report_test {

using nlohmann::json;

// Polls every 10 ms until the condition holds or the time is up. The condition is tested before
// the deadline, so it runs at least once even with a timeout of 0.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Makes the process's TLS client trust the test CA, as the business entry does
// with the deployment's bundle.
inline void trustTestCa(const std::string &caFile) {
    TlsClient::install(caFile);
}

class ReportTest : public ::testing::Test {
protected:
    static constexpr uint8_t kReleaseRegion = 16;
    static constexpr uint8_t kTestRegion = 0;

    void SetUp() override {
        ReportEnv::setLogRootForTest(quillon::test::currentSysroot() / "log");
        // The fixture owns the limits and ReportEnv is handed a plain pointer, so TearDown must
        // set that pointer to null before this object goes.
        limits = std::make_unique<BizCommon::ZentrikConfig>(BizCommon::ZentrikConfig::kClientKind);
        ReportEnv::setLimitsForTest(limits.get());
        DataReport::resetModuleStateForTest();
        OnlineLogger::instance().reset();

        ReportDeployment d;
        const std::string sa = collector.url();
        // Drops the last three characters of the collector's URL: a URL of 30 characters leaves
        // the first 27.
        d.analyticsCollector = sa.substr(0, sa.size() - 3);
        // One key for each of the two regions, the release region first. Both regions, 16 and 0,
        // also have an upload prefix in the hooks below.
        d.tallyxAppKeys = {tallyx::test::makeAppKey(kReleaseRegion), tallyx::test::makeAppKey(kTestRegion)};
        ReportDeployment::set(d);

        tallyx::SdkHooks hooks;
        const std::string base = counting.baseUrl();
        // Each region gets its own path under the same fake service, so uploads for different
        // regions go to different addresses.
        hooks.apiPrefixes = {{0, base + "/r0"}, {1, base + "/r1"}, {16, base + "/r16"}};
        hooks.machineId = [] { return std::string("machine-1"); };
        countingSdk = std::make_unique<tallyx::Sdk>(hooks);
        // The SDK is given a plain pointer while countingSdk keeps ownership. TearDown clears the
        // instance before it resets the owner.
        tallyx::Sdk::SetInstanceForTest(countingSdk.get());

        app = std::make_unique<CoreApplication>();
        app->setApplicationEvent(&sink);
        data = app->getBusinessData();
    }

    void TearDown() override {
        // Pending report tasks must finish while the application and both clients still exist;
        // everything below takes away something they may use.
        sink.drainReports();
        DataReport::uninit();
        sink.stop();
        tallyx::Sdk::SetInstanceForTest(nullptr);
        countingSdk.reset();
        tallyx::Logger::instance().setOutput(tallyx::Logger::Off);
        // The logger outlives the test, so output and message sink are put back here, or a test's
        // sink would stay installed for the next one.
        tallyx::Logger::instance().setMessageSink({});
        app->uninit();
        app.reset();
        ReportEnv::setLimitsForTest(nullptr);
        ReportEnv::setLogRootForTest({});
        OnlineLogger::instance().reset();
    }

    // Every analytics record the collector received so far.
    std::vector<json> analyticsRecords() const {
        std::vector<json> out;
        for (const std::string &batch : collector.batches()) {
            // A batch is one JSON array of records, flattened here in the order of arrival.
            // Malformed JSON makes parse throw, which fails the test.
            for (const json &record : json::parse(batch)) {
                out.push_back(record);
            }
        }
        return out;
    }
    std::vector<json> analyticsEvents(const std::string &name) const {
        std::vector<json> out;
        for (const json &r : analyticsRecords()) {
            // A record without an event field counts as having an empty name, so it is passed over
            // when a real name is asked for.
            if (r.value("event", "") == name) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Every counting event uploaded so far.
    std::vector<json> countingRecords() {
        std::vector<json> out;
        for (const auto &upload : counting.uploads()) {
            // Counting uploads arrive gzipped, unlike the analytics batches, and each unpacks to a
            // JSON array of events.
            for (const json &e : json::parse(tallyx::test::gunzip(upload.body))) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::vector<json> countingEvents(const std::string &name) {
        std::vector<json> out;
        for (const json &e : countingRecords()) {
            if (e.value("event", "") == name) {
                out.push_back(e);
            }
        }
        return out;
    }
    // Waits until the counting collector has `name` (the client uploads on its own timer).
    std::vector<json> waitCounting(const std::string &name) {
        std::vector<json> found;
        waitFor([&] {
            found = countingEvents(name);
            return !found.empty();
        });
        return found;
    }

    quillon::test::AnalyticsCollector collector;
    tallyx::test::FakeCountingService counting;
    quillon::test::FakePowerStatus power;
    std::unique_ptr<BizCommon::ZentrikConfig> limits;
    std::unique_ptr<tallyx::Sdk> countingSdk;
    quillon::test::ReportTaskSink sink;
    std::unique_ptr<CoreApplication> app;
    // Obtained from app in SetUp and not freed here; use it only before TearDown resets app.
    BusinessData *data = nullptr;
};

} // namespace report_test
