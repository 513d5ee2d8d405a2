/*
 * Turns usage events into the forms of two clients, one for analytics and one for counting, and
 * sends them to those named in the channel mask. The report calls run on the caller's thread: they
 * take the time, copy the arguments into a lambda and post it, so an analytics record carries the
 * moment of the call and not of its delivery. On the task thread the properties are written into
 * both forms, and each client's path asks the limit before it tracks and flushes. Raw text skips
 * the property step and is handed over as given.
 */
#include "modules/coreapp/utils/data_report/data_report.h"

#include <chrono>

#include "base/log/log.h"
#include "biz_common/zentrik-config/zentrikconfig.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/utils/data_report/report_env.h"
#include "tallyx/sdk.h"
#include "zentrik_analytics/sdk.h"

namespace {

// One property into both clients' forms. An empty list is written to neither.
struct PropertyWriter {
    // These are references, so a writer must not outlive the single visit call it is built for.
    const std::string &key;
    zentrik_analytics::PropertiesNode &node;
    tallyx::Json &params;

    // std::visit needs a match for each alternative of DataReportProperty::Value. A new
    // alternative without its own overload either fails to compile or converts to one of these, so
    // add one here with it.
    void operator()(const std::string &v) const {
        node.SetString(key, v);
        tallyx::SetParam(params, key, v);
    }
    void operator()(bool v) const {
        node.SetBool(key, v);
        tallyx::SetParam(params, key, v);
    }
    void operator()(int32_t v) const {
        node.SetNumber(key, v);
        tallyx::SetParam(params, key, v);
    }
    void operator()(int64_t v) const {
        node.SetNumber(key, v);
        tallyx::SetParam(params, key, v);
    }
    void operator()(double v) const {
        node.SetNumber(key, v);
        tallyx::SetParam(params, key, v);
    }
    void operator()(const std::vector<std::string> &v) const {
        if (v.empty()) {
            return;
        }
        node.SetList(key, v);
        tallyx::SetParam(params, key, v);
    }
};

void deliver(int64_t time, const std::string &event, const zentrik_analytics::PropertiesNode &node,
             const tallyx::Json &params, bool ignoreLimit, int32_t channels) {
    // The bits are tested separately: 3 reaches both clients, 1 only analytics, 2 only counting
    // and 0 neither. Each path asks the limit for itself, so one client can receive an event that
    // is refused for the other.
    if (channels & DataReport::kAnalytics) {
        DataReport::realReportEvent(time, event, node, ignoreLimit);
    }
    if (channels & DataReport::kCounting) {
        DataReport::realReportTallyxEvent(event, params, ignoreLimit);
    }
}

} // namespace

int64_t DataReport::currentTimeMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void DataReport::reportEvent(const std::string &event, const std::vector<DataReportProperty> &properties,
                             bool ignoreLimit, int32_t channels) {
    const int64_t time = currentTimeMillis();
    postReportTask(
        [time, event, properties, ignoreLimit, channels] {
            zentrik_analytics::PropertiesNode node;
            tallyx::Json params;
            for (const DataReportProperty &p : properties) {
                std::visit(PropertyWriter{p.key, node, params}, p.value);
            }
            deliver(time, event, node, params, ignoreLimit, channels);
        },
        0, false);
}

void DataReport::reportBareEvent(const std::string &event, bool ignoreLimit, int32_t channels) {
    const int64_t time = currentTimeMillis();
    postReportTask(
        [time, event, ignoreLimit, channels] {
            deliver(time, event, zentrik_analytics::PropertiesNode(), tallyx::Json(), ignoreLimit, channels);
        },
        0, false);
}

void DataReport::reportPageView(const std::string &title, const std::string &event, bool ignoreLimit,
                                int32_t channels) {
    const int64_t time = currentTimeMillis();
    postReportTask(
        [time, title, event, ignoreLimit, channels] {
            zentrik_analytics::PropertiesNode node;
            node.SetString(kPageTitleKey, title);
            tallyx::Json params;
            tallyx::SetParam(params, kPageTitleKey, title);
            deliver(time, event, node, params, ignoreLimit, channels);
        },
        0, false);
}

void DataReport::reportRawString(const std::string &event, const std::string &raw, bool ignoreLimit, int32_t channels) {
    const int64_t time = currentTimeMillis();
    // A refused event is dropped before a task is posted. The analytics branch below relies on
    // this answer, while the counting branch asks again with true as the last argument, as
    // realReportTallyxEvent does.
    if (!ignoreLimit && !ReportEnv::limits().checkReportedData(event, std::string(), false)) {
        return;
    }
    postReportTask(
        [time, event, raw, ignoreLimit, channels] {
            if (channels & kAnalytics) {
                zentrik_analytics::Sdk::TrackRawAt(time, event, raw);
                flushAnalytics(event);
            }
            if (channels & kCounting) {
                // Counted like every other counting delivery, so the event's
                // daily limit can be reached by raw reports too.
                if (!ignoreLimit && !ReportEnv::limits().checkReportedData(event, std::string(), true)) {
                    LOG_INFO(LogModule::Global) << "report event: " << event << ", no allow report";
                    return;
                }
                tallyx::Sdk &sdk = tallyx::Sdk::GetInstance();
                const bool ok = sdk.LogEvent(event, raw, 0);
                LOG_INFO(LogModule::Global) << "report event: " << event << ", suc: " << ok;
                sdk.Flush();
            }
        },
        0, false);
}

void DataReport::realReportEvent(int64_t time, const std::string &event, const zentrik_analytics::PropertiesNode &node,
                                 bool ignoreLimit) {
    // Only page views hand their title to the limit check. Other events pass an empty one, even if
    // they carry a $title property.
    const std::string title = event == kPageViewEvent ? node.GetString(kPageTitleKey) : std::string();
    if (!ignoreLimit && !ReportEnv::limits().checkReportedData(event, title, false)) {
        LOG_INFO(LogModule::Global) << "report event: " << event << ", no allow report";
        return;
    }
    zentrik_analytics::Sdk::TrackAt(time, event, node);
    flushAnalytics(event);
}

void DataReport::realReportTallyxEvent(const std::string &event, const tallyx::Json &params, bool ignoreLimit) {
    const bool pageView = event == kPageViewEvent;
    std::string title;
    // The title is read only from an object and only when it is text. Otherwise it stays empty,
    // and the page view is checked and sent with an empty title.
    if (pageView && params.is_object()) {
        auto it = params.find(kPageTitleKey);
        if (it != params.end() && it->is_string()) {
            title = it->get<std::string>();
        }
    }
    if (!ignoreLimit && !ReportEnv::limits().checkReportedData(event, title, true)) {
        LOG_INFO(LogModule::Global) << "report event: " << event << ", no allow report";
        return;
    }
    tallyx::Sdk &sdk = tallyx::Sdk::GetInstance();
    if (pageView) {
        // Page views go to the counting client under other names: $AppViewScreen becomes
        // QUORBEL_page_view and $title becomes page_name. The change is made on a copy because
        // params is const, and the limit above was asked under the original event name.
        tallyx::Json copy = params;
        tallyx::RemoveParam(copy, kPageTitleKey);
        tallyx::SetParam(copy, kCountingPageNameKey, title);
        const bool ok = sdk.LogEvent(kCountingPageViewEvent, tallyx::ParamsToText(copy), 0);
        LOG_INFO(LogModule::Global) << "report event: " << title << ", suc: " << ok;
    } else {
        const bool ok = sdk.LogEvent(event, tallyx::ParamsToText(params), 0);
        LOG_INFO(LogModule::Global) << "report event: " << event << ", suc: " << ok;
    }
    sdk.Flush();
}
