// Cloud PC session settings (persistence, scheduled shutdown), streaming
// configuration and features.

#include "base/log/log.h"
#include "biz_common/vrel-business/src/jsonutil.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrel_reply.h"
#include "biz_common/vrel-business/src/vrelbusiness_request.h"
#include "biz_common/vrel-business/src/vrelclouddevice.h"

using namespace VrelReply;

namespace {

// Reads and changes a cloud PC's session persistence and scheduled shutdown, and fetches its
// streaming configuration and the feature list. Persistence and schedule calls go through
// sessionRequest and the common handler with the rule made here; their lambdas copy what the
// caller needs from the request, because the reply arrives in a separate callback. Streaming and
// features use handlers of their own, which catch Poco exceptions and still deliver a record. That
// record can be partly filled, so callers check parsed for streaming and code for features before
// using the rest.
Rule sessionRule(const char *operation) {
    return Rule{operation, Guard::After, Check::Checker, Expiry::None, Policy::Keep};
}

// The body pointer also selects the flags: with a body the request uses kStandard, with null the
// device headers and user authentication alone. Callers pass the address of a local string that
// lives until dispatch has returned.
VrelHttpRequest sessionRequest(const std::string &method, const std::string &pattern, const std::string &deviceId,
                               const std::string *body) {
    return makeRequest(method, VrelBusinessRequest::formatPath(pattern, deviceId), body,
                       body ? kStandard : (kDeviceHeaders | kUserAuth), VrelCloudDevice::kSessionTimeoutMicros);
}

// The omit flags, not the values, decide what is sent, so a zero delay can be sent on purpose:
// delay 0 with omitRepeat set gives {"delay":0}. With both flags set the object has no members.
std::string scheduleBody(const ScheduleShutdownRequest &request) {
    Poco::JSON::Object object;
    if (!request.omitDelay) {
        object.set("delay", request.delay);
    }
    if (!request.omitRepeat) {
        object.set("repeat", request.repeat);
    }
    return vrelJsonText(object);
}

// A template because the query and start records share the config and deviceId fields; the update
// record has no config and cannot use it. The caller's tag is not copied, so it stays 0 in both
// results.
template <typename R> void readSchedule(const ScheduleShutdownRequest &request, const DataPtr &data, R &r) {
    r.config = JsonUtil::JsonParser::parseScheduleShutdownConfig(data);
    r.deviceId = request.deviceId;
}

} // namespace

// The device id is captured by value, so the handler does not depend on the caller's request still
// existing when the reply is read.
void VrelCloudDevice::queryCloudDevicePersistenceConfig(
    const PersistenceConfig &request, const CloudCallback<QueryCloudDevicePersistenceConfigResponse> &callback) {
    VrelHttpRequest http =
        sessionRequest("GET", VrelApiPath::kCloudPcSessionPersistenceQuery, request.deviceId, nullptr);
    dispatch(http,
             makeHandler<QueryCloudDevicePersistenceConfigResponse>(
                 sessionRule("queryCloudDevicePersistenceConfig"), callback,
                 [deviceId = request.deviceId](const DataPtr &data, QueryCloudDevicePersistenceConfigResponse &r) {
                     // Without "mode" the whole config stays empty, the device id included, so an
                     // empty config.deviceId tells the caller that no mode was given.
                     if (data->has("mode")) {
                         r.config.deviceId = deviceId;
                         r.config.mode = getJsonStringValue(data, "mode");
                     }
                 }));
}

// The result returns the request itself, not the server's view. The full copy matters: it brings
// back callerFlag, which is not in the body.
void VrelCloudDevice::updateCloudDevicePersistenceConfig(
    const PersistenceConfig &request, const CloudCallback<UpdateCloudDevicePersistenceConfigResponse> &callback) {
    const std::string body = vrelJsonText({{"mode", request.mode}});
    VrelHttpRequest http =
        sessionRequest("PUT", VrelApiPath::kCloudPcSessionPersistenceUpdate, request.deviceId, &body);
    dispatch(http,
             makeHandler<UpdateCloudDevicePersistenceConfigResponse>(
                 sessionRule("updateCloudDevicePersistenceConfig"), callback, nullptr,
                 [request](const DataPtr &, UpdateCloudDevicePersistenceConfigResponse &r) { r.config = request; }));
}

// Only the device id of the request is used. The plain CommonResponse does not name the device, so
// a caller with several cancels under way has to keep track itself.
void VrelCloudDevice::cancelCloudDevicePersistenceConfig(const PersistenceConfig &request,
                                                         const CommonCallback &callback) {
    VrelHttpRequest http =
        sessionRequest("DELETE", VrelApiPath::kCloudPcSessionPersistenceCancel, request.deviceId, nullptr);
    dispatch(http, makeHandler<CommonResponse>(sessionRule("cancelCloudDevicePersistenceConfig"), callback, nullptr));
}

// Uses only the device id of the request; delay, repeat and the omit flags have no effect on a
// query.
void VrelCloudDevice::queryCloudDeviceScheduleShutdownConfig(
    const ScheduleShutdownRequest &request, const CloudCallback<QueryScheduleShutdownConfigResponse> &callback) {
    VrelHttpRequest http = sessionRequest("GET", VrelApiPath::kCloudPcSessionScheduleQuery, request.deviceId, nullptr);
    dispatch(http, makeHandler<QueryScheduleShutdownConfigResponse>(
                       sessionRule("queryCloudDeviceScheduleShutdownConfig"), callback, nullptr,
                       [request](const DataPtr &data, QueryScheduleShutdownConfigResponse &r) {
                           readSchedule(request, data, r);
                       }));
}

// The config in the result is parsed from the reply, so it may differ from the values sent.
void VrelCloudDevice::startCloudDeviceScheduleShutdownConfig(
    const ScheduleShutdownRequest &request, const CloudCallback<StartScheduleShutdownConfigResponse> &callback) {
    const std::string body = scheduleBody(request);
    VrelHttpRequest http = sessionRequest("POST", VrelApiPath::kCloudPcSessionScheduleStart, request.deviceId, &body);
    dispatch(http, makeHandler<StartScheduleShutdownConfigResponse>(
                       sessionRule("startCloudDeviceScheduleShutdownConfig"), callback, nullptr,
                       [request](const DataPtr &data, StartScheduleShutdownConfigResponse &r) {
                           readSchedule(request, data, r);
                       }));
}

// Builds the same body as the start call, so a field left out through its omit flag is absent here
// too.
void VrelCloudDevice::updateCloudDeviceScheduleShutdownConfig(
    const ScheduleShutdownRequest &request, const CloudCallback<UpdateScheduleShutdownConfigResponse> &callback) {
    const std::string body = scheduleBody(request);
    VrelHttpRequest http = sessionRequest("PUT", VrelApiPath::kCloudPcSessionScheduleUpdate, request.deviceId, &body);
    dispatch(http, makeHandler<UpdateScheduleShutdownConfigResponse>(
                       sessionRule("updateCloudDeviceScheduleShutdownConfig"), callback, nullptr,
                       [request](const DataPtr &, UpdateScheduleShutdownConfigResponse &r) {
                           // The reply's data is not read: the record gets the device id and the
                           // caller's tag, which no other schedule call in this file returns.
                           r.deviceId = request.deviceId;
                           r.callerTag = request.callerTag;
                       }));
}

// Captures just the device id, the one request field that this call uses.
void VrelCloudDevice::cancelCloudDeviceScheduleShutdownConfig(
    const ScheduleShutdownRequest &request, const CloudCallback<CancelScheduleShutdownConfigResponse> &callback) {
    VrelHttpRequest http =
        sessionRequest("DELETE", VrelApiPath::kCloudPcSessionScheduleCancel, request.deviceId, nullptr);
    dispatch(http, makeHandler<CancelScheduleShutdownConfigResponse>(
                       sessionRule("cancelCloudDeviceScheduleShutdownConfig"), callback, nullptr,
                       [deviceId = request.deviceId](const DataPtr &, CancelScheduleShutdownConfigResponse &r) {
                           r.deviceId = deviceId;
                       }));
}

// ---- Streaming configuration ----

namespace {

// Replaces a default list with the reply's. An empty array counts as an answer and leaves the list
// empty; a JSON null is not an array and keeps the default.
void readIntList(const DataPtr &data, const std::string &key, std::vector<int32_t> &out) {
    if (!data->isArray(key)) {
        return; // absent or of another type: the default list stays
    }
    Poco::JSON::Array::Ptr list = data->getArray(key);
    // Without this the values would be appended to the defaults already in the list.
    out.clear();
    for (size_t i = 0; i < list->size(); ++i) {
        // getElement converts, so the text "60" is taken as 60, while null throws. For [60, null]
        // the list is left as {60} and the exception goes to the caller.
        out.push_back(list->getElement<int32_t>(static_cast<unsigned>(i)));
    }
}

// An absent key keeps the default already in out. The assignment happens only after the conversion
// succeeds, so a throw leaves out unchanged as well.
void readInt(const DataPtr &data, const std::string &key, int32_t &out) {
    if (data->has(key)) {
        out = data->getValue<int32_t>(key); // a null value throws
    }
}

} // namespace

// Does not use the common handler. The record starts with usable defaults, and any failure to read
// the reply still hands them to the callback; its status code, code and msg are not set here.
void VrelCloudDevice::getStreamingConfiguration(const std::string &deviceId,
                                                const CloudCallback<GetStreamingConfigurationResponse> &callback) {
    VrelHttpRequest request =
        makeRequest("GET", VrelBusinessRequest::formatPath(VrelApiPath::kCloudPcStreamingConfigure, deviceId), nullptr,
                    kDeviceHeaders | kUserAuth, kSessionTimeoutMicros);
    dispatch(request, [callback](const VrelHttpResponse &response) {
        GetStreamingConfigurationResponse record;
        if (response.code == 200) {
            try {
                // getObject gives null when "data" is missing or not an object, so that case skips
                // the block without an exception and parsed stays false.
                DataPtr data = VrelJsonRead::parseObject(response.content)->getObject("data");
                if (data) {
                    // The fields are written one by one, so a throw leaves a mixture: an area of
                    // 3686400 followed by a null default_fps gives that area with defaultFps still
                    // 60 and parsed false.
                    readInt(data, "max_resolution_area", record.maxResolutionArea);
                    readIntList(data, "available_video_quality_list", record.availableVideoQualityList);
                    readIntList(data, "available_fps_list", record.availableFpsList);
                    readInt(data, "auto_video_quality_upper_limit", record.autoVideoQualityUpperLimit);
                    readInt(data, "default_fps", record.defaultFps);
                    readInt(data, "default_video_quality", record.defaultVideoQuality);
                    // Must stay last: true then means that no field read above has thrown.
                    record.parsed = true;
                }
            } catch (const Poco::Exception &e) {
                LOG_INFO(LogModule::Global) << "unexpected json data: " << e.displayText();
            }
        }
        // Outside the try block, so a Poco exception thrown by the callback itself is not logged
        // as bad JSON. The test is needed because calling an empty std::function throws.
        if (callback) {
            callback(record);
        }
    });
}

// ---- Features ----

std::vector<int32_t> VrelCloudDevice::parseIntArray(const Poco::JSON::Object::Ptr &object, const std::string &key) {
    // More lenient than readIntList: it starts from an empty list, and a missing key, a wrong type
    // or an odd element is logged, not raised.
    std::vector<int32_t> out;
    if (!object) {
        LOG_INFO(LogModule::Global) << "parseIntArray: obj is null, key=" << key;
        return out;
    }
    if (!object->has(key)) {
        LOG_INFO(LogModule::Global) << "parseIntArray: field not found, key=" << key;
        return out;
    }
    if (!object->isArray(key)) {
        LOG_INFO(LogModule::Global) << "parseIntArray: field is not array, key=" << key;
        return out;
    }
    Poco::JSON::Array::Ptr list = object->getArray(key);
    if (!list) {
        LOG_INFO(LogModule::Global) << "parseIntArray: getArray returned null, key=" << key;
        return out;
    }
    for (size_t i = 0; i < list->size(); ++i) {
        const Poco::Dynamic::Var value = list->get(static_cast<unsigned>(i));
        // Booleans count as 1 and 0, while fractions and numeric text do not count: [2, true, "3",
        // null] gives {2, 1}.
        if (!value.isEmpty() && (value.isInteger() || value.isBoolean())) {
            // A value such as 3000000000 does not fit int32_t; the exception passes through the
            // feature parsers and ends the whole query with code -1.
            out.push_back(value.convert<int32_t>()); // out of range throws
        } else {
            LOG_INFO(LogModule::Global) << "parseIntArray: skip non-integer element at index " << i
                                        << " for key=" << key;
        }
    }
    return out;
}

// A missing type list and an empty one both come out as an empty vector; only the log tells them
// apart.
CloudPcFeatureConfig VrelCloudDevice::parseOneFeatureConfig(const Poco::JSON::Object::Ptr &feature) {
    CloudPcFeatureConfig config;
    if (!feature) {
        LOG_INFO(LogModule::Global) << "parseOneFeatureConfig: featureObj is null";
        return config;
    }
    config.disabledTitle = getJsonStringValue(feature, "disabled_title");
    config.disabledMsg = getJsonStringValue(feature, "disabled_msg");
    config.disabledLabel = getJsonStringValue(feature, "disabled_label");
    config.label = getJsonStringValue(feature, "label");
    config.disabledPcTypes = parseIntArray(feature, "disabled_pc_types");
    config.enabledPcTypes = parseIntArray(feature, "enabled_pc_types");
    return config;
}

// Makes the same checks in the same order as member() in the disks file, which its unnamed
// namespace keeps out of reach here. Each failed check leaves the map untouched.
void VrelCloudDevice::parseCloudPcFeatures(const Poco::JSON::Object::Ptr &data,
                                           std::map<std::string, CloudPcFeatureConfig> &features) {
    if (!data) {
        LOG_INFO(LogModule::Global) << "parseCloudPcFeatures: dataObj is null";
        return;
    }
    if (!data->has("features")) {
        LOG_INFO(LogModule::Global) << "parseCloudPcFeatures: 'features' field not found";
        return;
    }
    if (!data->isObject("features")) {
        LOG_INFO(LogModule::Global) << "parseCloudPcFeatures: 'features' is not an object";
        return;
    }
    Poco::JSON::Object::Ptr all = data->getObject("features");
    if (!all) {
        LOG_INFO(LogModule::Global) << "parseCloudPcFeatures: featuresObj is null";
        return;
    }
    // The object keeps its members sorted by name.
    for (const auto &[name, value] : *all) {
        // Throws when a member is not an object, JSON null included. Features with names sorting
        // earlier are in the map by then and stay there.
        Poco::JSON::Object::Ptr feature = value.extract<Poco::JSON::Object::Ptr>();
        if (!feature) {
            LOG_INFO(LogModule::Global) << "parseCloudPcFeatures: extract failed, key=" << name;
            continue;
        }
        features[name] = parseOneFeatureConfig(feature);
    }
    LOG_INFO(LogModule::Global) << "parseCloudPcFeatures: parsed " << features.size() << " features";
}

// Sent with kBare instead of the header and authentication flags of the other queries here, and
// without a timeout argument, so makeRequest's default applies.
void VrelCloudDevice::queryCloudPcFeatures(const CloudCallback<QueryCloudPcFeaturesResponse> &callback) {
    VrelHttpRequest request = makeRequest("GET", VrelApiPath::kCloudPcFeatures, nullptr, kBare);
    dispatch(request, [callback](const VrelHttpResponse &response) {
        QueryCloudPcFeaturesResponse record;
        // Set before the envelope is checked, so the field has a defined value even if the check
        // throws early.
        record.httpStatusCode = 0;
        try {
            DataPtr data = checkEnvelope(response, record);
            if (data) {
                parseCloudPcFeatures(data, record.features);
            }
        } catch (const Poco::Exception &e) {
            // Overrides any code taken from the envelope, so a reply that began well cannot pass
            // as a success. With features {"a":{},"b":5}, a is already stored when b throws;
            // callers must look at code before the map.
            record.code = -1;
            LOG_INFO(LogModule::Global) << "queryCloudPcFeatures: unexpected json data: " << e.displayText();
        }
        // Reached after success and after a caught exception alike, so a caller waiting for an
        // answer gets one even for unreadable JSON.
        if (callback) {
            callback(record);
        }
    });
}
