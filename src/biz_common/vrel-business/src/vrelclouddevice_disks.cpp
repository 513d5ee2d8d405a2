// Cloud disks and their bindings. The bind maps are read tolerantly: odd
// shapes are logged and replaced by empty values, never raised.

#include "base/log/log.h"
#include "biz_common/vrel-business/src/jsonutil.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrel_reply.h"
#include "biz_common/vrel-business/src/vrelbusiness_request.h"
#include "biz_common/vrel-business/src/vrelclouddevice.h"

using namespace VrelReply;

namespace {

// Lists cloud disks with their device bindings, renames a disk and binds a disk to a device. The
// three operations share one path: each builds a request with the three-second limit below and
// dispatches it with a handler made from diskRule. The query fills its record from the reply
// through three parsers, which find their sections with member() and append to containers owned by
// the record. Rename and bind read no reply data; their records start from a prototype holding the
// caller's arguments.
constexpr int64_t kDiskTimeoutMicros = 3 * VrelBusinessRequest::kMicrosPerSecond;

// The disk operations differ only in the name put into the rule, so a change to the guard, check
// or policy here changes them all.
Rule diskRule(const char *operation) {
    return Rule{operation, Guard::After, Check::Checker, Expiry::None, Policy::FailKeepMsg};
}

// The object member `key` of `data`, or null after the matching log line.
Poco::JSON::Object::Ptr member(const Poco::JSON::Object::Ptr &data, const char *parser, const std::string &key,
                               const char *missingSuffix, const char *notObjectSuffix, const char *nullName) {
    // This test must come first, because Poco's shared pointer throws when a null one is
    // dereferenced, and has() below would do that.
    if (!data) {
        LOG_INFO(LogModule::Global) << parser << ": dataObj is null";
        return nullptr;
    }
    if (!data->has(key)) {
        LOG_INFO(LogModule::Global) << parser << ": '" << key << "' field not found" << missingSuffix;
        return nullptr;
    }
    // A JSON null gets past has(), since the key exists, and is turned away here along with
    // numbers, strings and arrays.
    if (!data->isObject(key)) {
        LOG_INFO(LogModule::Global) << parser << ": '" << key << "' is not an object" << notObjectSuffix;
        return nullptr;
    }
    Poco::JSON::Object::Ptr object = data->getObject(key);
    if (!object) {
        LOG_INFO(LogModule::Global) << parser << ": " << nullName << " is null";
    }
    return object;
}

} // namespace

// Reads the "disks" object, whose members are one disk each. Without such an object the vector
// stays as it was. Unlike the bind maps below, this parser can throw on an odd member.
void VrelCloudDevice::parseCloudDiskItems(const Poco::JSON::Object::Ptr &data, std::vector<CloudDiskItem> &disks) {
    Poco::JSON::Object::Ptr all = member(data, "parseCloudDiskItems", "disks", "", "", "disksObj");
    if (!all) {
        return;
    }
    for (const auto &[name, value] : *all) { // members sorted by name
        // extract() needs the exact stored type: a member that is JSON null, a number or a string
        // throws and ends the parse, with the disks read so far left in the vector. The check
        // below covers only a pointer that is itself null.
        Poco::JSON::Object::Ptr disk = value.extract<Poco::JSON::Object::Ptr>();
        if (!disk) {
            LOG_INFO(LogModule::Global) << "parseCloudDiskItems: extract failed, key=" << name;
            continue;
        }
        CloudDiskItem item;
        // The id comes from inside the disk's object; the member name it is filed under goes only
        // into the log.
        item.diskId = getJsonStringValue(disk, "disk_id");
        item.name = getJsonStringValue(disk, "name");
        item.capacity = optionalOr<int64_t>(disk, "capacity");
        item.state = optionalOr<int32_t>(disk, "state");
        item.deviceId = getJsonStringValue(disk, "device_id");
        item.driveLetter = getJsonStringValue(disk, "drive_letter");
        item.isAboutToExpire = optionalOr<bool>(disk, "is_about_to_expire");
        item.isExpired = optionalOr<bool>(disk, "is_expired");
        item.expiredAt = optionalOr<int64_t>(disk, "expired_at");
        item.autoRenewal = optionalOr<bool>(disk, "auto_renewal");
        disks.push_back(std::move(item));
    }
    LOG_INFO(LogModule::Global) << "parseCloudDiskItems: parsed " << disks.size() << " disks";
}

// Keeps an entry for each device named, whatever its value: {"a":"d1","b":null,"c":5} gives a =
// "d1", b = "" and c = "". A key in the map is therefore no proof of a bound disk; test the value
// for being empty.
void VrelCloudDevice::parseBindMap(const Poco::JSON::Object::Ptr &data, std::map<std::string, std::string> &bindMap) {
    Poco::JSON::Object::Ptr map = member(data, "parseBindMap", "bind_map", "", "", "bindMapObj");
    if (!map) {
        return;
    }
    for (const auto &[deviceId, value] : *map) {
        if (value.isString()) {
            bindMap[deviceId] = value.extract<std::string>();
        } else {
            LOG_INFO(LogModule::Global) << "parseBindMap: non-string value for key=" << deviceId
                                        << ", default to empty";
            bindMap[deviceId] = std::string();
        }
    }
    LOG_INFO(LogModule::Global) << "parseBindMap: parsed " << bindMap.size() << " entries";
}

void VrelCloudDevice::parseBindableMap(const Poco::JSON::Object::Ptr &data,
                                       std::map<std::string, std::vector<std::string>> &bindableMap) {
    Poco::JSON::Object::Ptr map =
        member(data, "parseBindableMap", "bindable_map", ", skip", ", skip", "bindableMapObj");
    if (!map) {
        return;
    }
    // Odd elements are dropped without a gap, so positions can shift: {"a":["x",3,"y"],"b":null}
    // gives a = [x, y] and b = an empty list.
    for (const auto &[deviceId, value] : *map) {
        std::vector<std::string> list;
        if (map->isArray(deviceId)) {
            Poco::JSON::Array::Ptr array = map->getArray(deviceId);
            if (!array) {
                LOG_INFO(LogModule::Global) << "parseBindableMap: extract array failed for device=" << deviceId;
            } else {
                for (size_t i = 0; i < array->size(); ++i) {
                    // get() hands back a Var without converting it, so the type can be tested
                    // first; extract() on a non-string would throw.
                    const Poco::Dynamic::Var element = array->get(static_cast<unsigned>(i));
                    if (element.isString()) {
                        list.push_back(element.extract<std::string>());
                    } else {
                        LOG_INFO(LogModule::Global)
                            << "parseBindableMap: skip non-string element at index " << i << " for device=" << deviceId;
                    }
                }
            }
        } else {
            LOG_INFO(LogModule::Global) << "parseBindableMap: value is not array for device=" << deviceId;
        }
        // Placed after both branches so that a device with an unusable value still appears, with
        // an empty list.
        bindableMap[deviceId] = std::move(list);
    }
    LOG_INFO(LogModule::Global) << "parseBindableMap: parsed " << bindableMap.size() << " devices";
}

// withBindMap only changes the text at the end of the path. The same three parsers run either way,
// and a map absent from the reply is logged and left empty.
void VrelCloudDevice::queryCloudDisks(bool withBindMap, const CloudCallback<QueryCloudDisksResponse> &callback) {
    VrelHttpRequest request = makeRequest("GET", VrelApiPath::kCloudPcDisks + (withBindMap ? "true" : "false"), nullptr,
                                          kDeviceHeaders | kUserAuth, kDiskTimeoutMicros);
    dispatch(request, makeHandler<QueryCloudDisksResponse>(diskRule("queryCloudDisks"), callback,
                                                           [](const DataPtr &data, QueryCloudDisksResponse &r) {
                                                               // The disks go first and may throw; the two map
                                                               // parsers are then not reached, and both maps stay
                                                               // empty.
                                                               parseCloudDiskItems(data, r.disks);
                                                               parseBindMap(data, r.bindMap);
                                                               parseBindableMap(data, r.bindableMap);
                                                           }));
}

// The disk id travels in the path and the body carries only the new name.
void VrelCloudDevice::renameCloudDisk(const std::string &diskId, const std::string &name,
                                      const CloudCallback<RenameCloudDiskResponse> &callback) {
    const std::string body = vrelJsonText({{"name", name}});
    VrelHttpRequest request = makeRequest("PATCH", VrelBusinessRequest::formatPath(VrelApiPath::kCloudPcDisk, diskId),
                                          &body, kStandard, kDiskTimeoutMicros);
    // With no reader passed to the handler, the id and name in the result are the ones asked for
    // here, not values read back from the server.
    RenameCloudDiskResponse prototype;
    prototype.diskId = diskId;
    prototype.name = name;
    dispatch(request,
             makeHandler<RenameCloudDiskResponse>(diskRule("renameCloudDisk"), callback, nullptr, nullptr, prototype));
}

// Here the device id goes into the path and the disk id into the body. Both are plain strings, so
// swapped arguments would compile and address the wrong resource.
void VrelCloudDevice::bindDiskToDevice(const std::string &deviceId, const std::string &diskId,
                                       const CloudCallback<BindDiskToDeviceResponse> &callback) {
    const std::string body = vrelJsonText({{"disk_id", diskId}});
    VrelHttpRequest request =
        makeRequest("POST", VrelBusinessRequest::formatPath(VrelApiPath::kCloudPcDeviceBind, deviceId), &body,
                    kStandard, kDiskTimeoutMicros);
    BindDiskToDeviceResponse prototype;
    prototype.deviceId = deviceId;
    prototype.diskId = diskId;
    dispatch(request, makeHandler<BindDiskToDeviceResponse>(diskRule("bindDiskToDevice"), callback, nullptr, nullptr,
                                                            prototype));
}
