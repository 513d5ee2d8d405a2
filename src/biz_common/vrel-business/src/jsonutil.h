#pragma once

// JSON readers shared by the cloud PC client and the main model's push
// decoders. All of them throw the JSON library's exceptions on malformed data.

#include <cstdint>
#include <functional>
#include <string>

#include <Poco/JSON/Object.h>

#include "biz_common/vrel-business/src/vrelclouddevice_types.h"

// A member as text: empty when missing or null; numbers give their decimal
// text. Throws Poco::NullPointerException for a null object.
std::string getJsonStringValue(const Poco::JSON::Object::Ptr &object, const std::string &key);
// The same rule for 32-bit and 64-bit integers (0 when missing or null).
int32_t getJsonIntValue(const Poco::JSON::Object::Ptr &object, const std::string &key);
int64_t getJsonInt64Value(const Poco::JSON::Object::Ptr &object, const std::string &key);

namespace JsonUtil {

// Seconds since 1970 stamped on parsed cost and schedule records; replaceable
// so that tests compare exact values. Set it while nothing parses.
void setWallClock(std::function<int64_t()> secondsSinceEpoch);
int64_t wallClockSeconds();

class JsonParser {
public:
    // `entry` holds the member "cpc_platform_device_info" (which must be an object).
    static CloudDevicePlatformDeviceInfo parseCloudDevicePlatformDeviceInfo(const Poco::JSON::Object::Ptr &entry);
    static CloudDeviceCostInfo parseCloudDeviceCostInfo(const Poco::JSON::Object::Ptr &cost);
    // A null object gives zeros (and an error line); bad values throw.
    static ScheduleShutdownConfig parseScheduleShutdownConfig(const Poco::JSON::Object::Ptr &object);
};

} // namespace JsonUtil
