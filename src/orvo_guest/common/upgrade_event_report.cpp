/*
 * Registers a sink with UpgradeDataManager that turns an upgrade event's keys and variant values
 * into report properties and passes them on to DataReport.
 */
#include "orvo_guest/common/upgrade_event_report.h"

#include <variant>
#include <vector>

#include "modules/coreapp/utils/data_report/data_report.h"
#include "orvo_guest/common/upgradedatahelper.h"

namespace Upgrade {

void installUpgradeEventReporting() {
    UpgradeDataManager::setEventSink([](const std::string &event, const UpgradeEventProperties &properties) {
        std::vector<DataReportProperty> converted;
        converted.reserve(properties.size());
        for (const auto &[key, value] : properties) {
            // The visitor receives the held alternative, so Value is built from a bool or string,
            // not the variant.
            std::visit(
                [&converted, &key = key](const auto &v) { converted.emplace_back(key, DataReportProperty::Value(v)); },
                value);
        }
        DataReport::reportEvent(event, converted, false, DataReport::kAnalytics | DataReport::kCounting);
    });
}

} // namespace Upgrade
