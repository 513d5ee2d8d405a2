/*
 * Reads JSON members into typed records, with a missing or null member giving zero, false or empty
 * text. The public getters and the record parsers go through getOr, which rejects a null object
 * and lets conversion errors reach the caller as exceptions. The cost and schedule parsers also
 * stamp their record with wallClockSeconds, whose source setWallClock can replace under a mutex.
 */
#include "biz_common/vrel-business/src/jsonutil.h"

#include <chrono>
#include <mutex>

#include "base/log/log.h"

namespace {

void requireObject(const Poco::JSON::Object::Ptr &object) {
    if (!object) {
        throw Poco::NullPointerException();
    }
}

// isNull is true for a missing key as well as for a JSON null, so both give T(). Other values must
// fit T: convert throws for a -1 read as uint32_t instead of wrapping it.
template <typename T> T getOr(const Poco::JSON::Object::Ptr &object, const std::string &key) {
    requireObject(object);
    if (object->isNull(key)) {
        return T();
    }
    return object->get(key).convert<T>();
}

std::mutex &clockMutex() {
    static std::mutex m;
    return m;
}

// An empty function means the system clock. The static is built on first use; access it only with
// clockMutex held.
std::function<int64_t()> &wallClockSource() {
    static std::function<int64_t()> c;
    return c;
}

} // namespace

std::string getJsonStringValue(const Poco::JSON::Object::Ptr &object, const std::string &key) {
    return getOr<std::string>(object, key);
}

int32_t getJsonIntValue(const Poco::JSON::Object::Ptr &object, const std::string &key) {
    return getOr<int32_t>(object, key);
}

int64_t getJsonInt64Value(const Poco::JSON::Object::Ptr &object, const std::string &key) {
    return getOr<int64_t>(object, key);
}

namespace JsonUtil {

void setWallClock(std::function<int64_t()> secondsSinceEpoch) {
    std::lock_guard<std::mutex> lock(clockMutex());
    wallClockSource() = std::move(secondsSinceEpoch);
}

int64_t wallClockSeconds() {
    {
        std::lock_guard<std::mutex> lock(clockMutex());
        if (wallClockSource()) {
            // The installed function runs with the mutex held, so it must not call setWallClock or
            // wallClockSeconds, which would lock the same non-recursive mutex again.
            return wallClockSource()();
        }
    }
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000000;
}

CloudDeviceCostInfo JsonParser::parseCloudDeviceCostInfo(const Poco::JSON::Object::Ptr &cost) {
    requireObject(cost);
    CloudDeviceCostInfo info;
    info.pricePerHour = getOr<uint32_t>(cost, "price_per_hour");
    info.usedPrice = getOr<uint32_t>(cost, "used_price");
    info.nowTimestamp = getOr<uint64_t>(cost, "now_timestamp");
    info.localTimestamp = wallClockSeconds();
    info.costStartTime = getOr<uint64_t>(cost, "cost_start_time");
    return info;
}

CloudDevicePlatformDeviceInfo JsonParser::parseCloudDevicePlatformDeviceInfo(const Poco::JSON::Object::Ptr &entry) {
    CloudDevicePlatformDeviceInfo info;
    requireObject(entry);
    Poco::JSON::Object::Ptr block = entry->getObject("cpc_platform_device_info");
    requireObject(block);
    info.cpcStatus = getJsonStringValue(block, "cpc_status");
    info.pcType = getOr<uint32_t>(block, "pc_type");
    // Read as signed because getOr<uint32_t> would throw on a negative value and lose the whole
    // record. The division below drops the remainder: 150 gives 2 minutes, 59 gives 0.
    const int32_t queuing = getOr<int32_t>(block, "estimated_queuing_duration");
    LOG_INFO(LogModule::Global) << "[cpc] "
                                << "estimated_queuing_duration: " << queuing;
    // A negative estimate is no queue at all, not four billion minutes of one.
    info.estimatedQueuingMinutes = queuing > 0 ? static_cast<uint32_t>(queuing) / 60 : 0;
    info.bootingStatusStartTime = getOr<uint64_t>(block, "booting_status_start_time");
    info.isRecentQueueMissed = getOr<bool>(block, "is_recent_queue_missed");
    info.hasBootFailuresUnprocessed = getOr<bool>(block, "has_boot_failures_unprocessed");
    info.bootTriggerDeviceId = getJsonStringValue(block, "boot_trigger_device_id");
    // Without the key, costInfo keeps its default. A key whose value is not an object makes
    // getObject return null, and parseCloudDeviceCostInfo then throws.
    if (block->has("cpc_device_cost_info")) {
        info.costInfo = parseCloudDeviceCostInfo(block->getObject("cpc_device_cost_info"));
    }
    return info;
}

ScheduleShutdownConfig JsonParser::parseScheduleShutdownConfig(const Poco::JSON::Object::Ptr &object) {
    ScheduleShutdownConfig config;
    if (!object) {
        LOG_ERROR(LogModule::Global) << "dataObj empty";
        return config;
    }
    config.delay = getOr<uint32_t>(object, "delay");
    config.repeat = getOr<bool>(object, "repeat");
    config.nextSchedule = getOr<uint64_t>(object, "next_schedule");
    config.ts = getOr<uint64_t>(object, "ts");
    config.localTimestamp = wallClockSeconds();
    return config;
}

} // namespace JsonUtil
