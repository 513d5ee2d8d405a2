/*
 * Builds the requests that list, describe, rename, unbind and register devices or deal with
 * routers, LAN data and wake-on-LAN, and turns the JSON replies into typed records. An operation
 * pairs its request with a Rule and, where the reply has fields of its own, a reader lambda;
 * dispatch then receives the code that applies both to the response, either from makeHandler or as
 * a lambda that leads to handle. The readers catch nothing, so bad data leaves them as an
 * exception. Both device list queries share one parsing chain, from parseDeviceList through
 * parseDeviceEntry down to the participants.
 */
#include "biz_common/vrel-business/src/vreldevice.h"

#include <Poco/JSON/Array.h>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrel_reply.h"
#include "biz_common/vrel-business/src/vrelbusiness_request.h"

using namespace VrelReply;
using VrelJsonRead::optional;
using VrelJsonRead::required;

namespace {

// No key is mandatory for a participant, in contrast to the device entry around it, whose
// device_id is read with required.
ParticipantInfo parseParticipant(const DataPtr &item) {
    ParticipantInfo p;
    optional(item, "alias", p.alias);
    optional(item, "client_id", p.clientId);
    optional(item, "device_id", p.deviceId);
    // The control mode sits one level deeper, inside app_flag. getObject gives null when the key
    // is missing or holds something else, so this test keeps a null object from being passed to
    // optional.
    if (item->isObject("app_flag")) {
        optional(item->getObject("app_flag"), "control_mode", p.controlMode);
    }
    optional(item, "platform", p.platform);
    optional(item, "user_join_type", p.userJoinType);
    optional(item, "controlled_time", p.controlledTime);
    return p;
}

} // namespace

Poco::JSON::Object::Ptr VrelDevice::parseCommonResponse(const VrelHttpResponse &response, CommonResponse &record) {
    return checkEnvelope(response, record);
}

// The answer is permissive: an entry blocks control only by carrying an explicit false. For
// platform 1 a false gives false, while a missing or null key gives true; for platform 51 even a
// false gives true. The null test on entry has to stay ahead of the calls made through it.
bool VrelDevice::isControllable(const Poco::JSON::Object::Ptr &entry, int32_t platform) {
    // Platform 51 devices are always controllable, whatever the entry says.
    if (platform == 51 || !entry || !entry->has("controllable") || entry->isNull("controllable")) {
        return true;
    }
    // getValue converts the value, so one that cannot be read as a bool throws and fails the entry
    // being parsed.
    return entry->getValue<bool>("controllable");
}

// An entry needs a device_id and a participants_info array, which may be empty. An exception from
// either, or from a participant, also passes through parseDeviceList, so one bad device costs the
// whole reply and not just its own row.
DeviceInfo VrelDevice::parseDeviceEntry(const Poco::JSON::Object::Ptr &entry) {
    DeviceInfo d;
    d.deviceId = required<std::string>(entry, "device_id");
    optional(entry, "alias", d.alias);
    optional(entry, "status", d.status);
    optional(entry, "platform", d.platform);
    optional(entry, "wallpaper_url", d.wallpaperUrl);
    optional(entry, "version_name", d.versionName);
    optional(entry, "support_wol", d.supportWol);
    // Has to come after platform is read above: isControllable decides on d.platform, and without
    // it the exception for platform 51 would be lost.
    d.controllable = isControllable(entry, d.platform);
    optional(entry, "controlled_support", d.controlledSupport);
    // A missing or non-array list dereferences null: the whole reply is malformed.
    Poco::JSON::Array::Ptr participants = requireArray(entry, "participants_info");
    for (size_t i = 0; i < participants->size(); ++i) {
        d.participants.push_back(parseParticipant(requireObjectAt(participants, i, "participants_info")));
    }
    return d;
}

// A key that is absent or not an array gives an empty list, whereas the same defect in
// participants_info is an error. A bad element throws, so the caller gets the complete list or
// none. data must not be null.
std::vector<DeviceInfo> VrelDevice::parseDeviceList(const std::string &key, const Poco::JSON::Object::Ptr &data) {
    std::vector<DeviceInfo> out;
    Poco::JSON::Array::Ptr list = data->getArray(key);
    if (!list) {
        return out;
    }
    for (size_t i = 0; i < list->size(); ++i) {
        out.push_back(parseDeviceEntry(requireObjectAt(list, i, key)));
    }
    return out;
}

// ---- Device lists, details and management ----

void VrelDevice::queryAllDeviceList(QueryDeviceListCallback callback) {
    VrelHttpRequest request = makeRequest("GET", VrelApiPath::kDeviceGroupsOfMy, nullptr, kDeviceHeaders | kUserAuth);
    // Static because the reply handler runs after this method has returned and uses the rule
    // without capturing it.
    static const Rule rule{"queryAllDeviceList", Guard::Log, Check::Inline, Expiry::Yes, Policy::Reset};
    // The three lists are independent: a reply without tv_devices simply leaves tvDevices empty,
    // while one without current_device_id counts as malformed.
    auto read = [](const DataPtr &data, QueryDeviceListResponse &r) {
        r.currentDeviceId = required<std::string>(data, "current_device_id");
        r.mobileDevices = parseDeviceList("mobile_devices", data);
        r.desktopDevices = parseDeviceList("desktop_devices", data);
        r.tvDevices = parseDeviceList("tv_devices", data);
    };
    // Written out instead of using makeHandler so that the excerpt is logged before handle parses
    // the reply; a reply that turns out to be malformed is then in the log as well.
    dispatch(request, [callback, read](const VrelHttpResponse &response) {
        if (callback) {
            // A long list would fill the log: its first KiB says enough.
            LOG_INFO(LogModule::Global) << "content:" << logExcerpt(response.content);
        }
        handle<QueryDeviceListResponse>(rule, response, callback, read);
    });
}

void VrelDevice::queryControlledDeviceList(QueryDeviceListCallback callback) {
    VrelHttpRequest request = makeRequest("GET", VrelApiPath::kDeviceList, nullptr, kDeviceHeaders | kUserAuth);
    static const Rule rule{"queryControlledDeviceList", Guard::Log, Check::Inline, Expiry::Yes, Policy::Reset};
    // Everything goes into desktopDevices, whatever the platform of the entry. The current device
    // comes first and the bound ones follow in reply order: current A with bound B and C gives A,
    // B, C. mobileDevices and tvDevices are not filled here.
    auto read = [](const DataPtr &data, QueryDeviceListResponse &r) {
        DataPtr current = data->getObject("current_device");
        if (!current) {
            return; // the bound devices are not read without the current one
        }
        DeviceInfo self = parseDeviceEntry(current);
        // The id is copied before the next line moves self away, after which its strings can no
        // longer be relied on.
        r.currentDeviceId = self.deviceId;
        r.desktopDevices.push_back(std::move(self));
        // The temporary vector lives until the loop ends, so its elements can be moved out instead
        // of copied.
        for (DeviceInfo &bound : parseDeviceList("my_binded_devices", data)) {
            r.desktopDevices.push_back(std::move(bound));
        }
    };
    dispatch(request, makeHandler<QueryDeviceListResponse>(rule, std::move(callback), read));
}

void VrelDevice::queryDeviceDetail(const std::string &deviceId, QueryDeviceDetailCallback callback) {
    VrelHttpRequest request = makeRequest("GET", VrelBusinessRequest::formatPath(VrelApiPath::kDeviceDetail, deviceId),
                                          nullptr, kDeviceHeaders | kUserAuth);
    static const Rule rule{"queryDeviceDetail", Guard::Log, Check::Checker, Expiry::Yes, Policy::Reset};
    // details is an array of two-element arrays: [["a","1"],["b","2"]] becomes the pairs (a, 1)
    // and (b, 2), in that order. getElement converts to text, so a number 8 arrives as "8".
    auto read = [](const DataPtr &data, QueryDeviceDetailResponse &r) {
        Poco::JSON::Array::Ptr details = requireArray(data, "details");
        for (size_t i = 0; i < details->size(); ++i) {
            Poco::JSON::Array::Ptr pair = requireArrayAt(details, i, "details");
            r.details.emplace_back(pair->getElement<std::string>(0), pair->getElement<std::string>(1));
        }
    };
    dispatch(request, makeHandler<QueryDeviceDetailResponse>(rule, std::move(callback), read));
}

void VrelDevice::deleteDevice(const std::string &deviceId, bool ownDevice, CommonCallback callback) {
    // ownDevice does nothing but choose the path; the id is filled in the same way for both, and
    // they share the rule below.
    const std::string &pattern = ownDevice ? VrelApiPath::kDeviceUnbind : VrelApiPath::kDeviceShareUnbind;
    VrelHttpRequest request =
        makeRequest("POST", VrelBusinessRequest::formatPath(pattern, deviceId), nullptr, kStandard);
    static const Rule rule{"deleteDevice", Guard::Skip, Check::Checker, Expiry::Yes, Policy::Keep};
    // The nullptr takes the place of a reader: nothing is read from "data", and the caller learns
    // the outcome from the common status, code and message.
    dispatch(request, makeHandler<CommonResponse>(rule, std::move(callback), nullptr));
}

void VrelDevice::renameDevice(const std::string &deviceId, const std::string &alias, RenameDeviceCallback callback) {
    const std::string body = vrelJsonText({{"alias", alias}});
    VrelHttpRequest request =
        makeRequest("PUT", VrelApiPath::kDevice + "/" + vrelEncodePathArg(deviceId), &body, kStandard);
    static const Rule rule{"renameDevice", Guard::Skip, Check::Checker, Expiry::Yes, Policy::Keep};
    // The record carries the id and alias found in the reply, not the arguments of the call, and
    // both keys must be present.
    auto read = [](const DataPtr &data, RenameDeviceResponse &r) {
        r.deviceId = required<std::string>(data, "device_id");
        r.alias = required<std::string>(data, "alias");
    };
    dispatch(request, makeHandler<RenameDeviceResponse>(rule, std::move(callback), read));
}

void VrelDevice::uploadWallpaper(const std::string &wallpaperUrl, CommonCallback callback) {
    const std::string body = vrelJsonText({{"wallpaper_url", wallpaperUrl}});
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kDeviceWallpaper, &body, kStandard);
    // Malformed replies reach the caller with code -1 rather than being dropped.
    static const Rule rule{"uploadWallpaper", Guard::Skip, Check::Checker, Expiry::Yes, Policy::Fresh};
    dispatch(request, makeHandler<CommonResponse>(rule, std::move(callback), nullptr));
}

// ---- Router, LAN and wake-on-LAN ----

namespace {

// Used in two ways: getRouterInfo sends this object as its whole body, while reportLanInfo nests
// it under a key. A key changed here changes both requests.
Poco::JSON::Object::Ptr routerObject(const RouterInfo &router) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("type", router.type);
    object->set("sn", router.sn);
    object->set("model", router.model);
    return object;
}

} // namespace

void VrelDevice::getRouterInfo(const RouterInfo &router, GetRouterInfoCallback callback) {
    // The answer is the sole purpose of this query, so without a callback the request is not even
    // built.
    if (!callback) {
        return;
    }
    const std::string body = vrelJsonText(*routerObject(router));
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kDeviceRouterInfo, &body, kStandard);
    static const Rule rule{"getRouterInfo", Guard::Always, Check::Checker, Expiry::Yes, Policy::ErrorKeep};
    auto read = [](const DataPtr &data, GetRouterInfoResponse &r) {
        optional(data, "router_name", r.routerName);
        optional(data, "version", r.version);
        optional(data, "support_wol", r.supportWol);
    };
    dispatch(request, makeHandler<GetRouterInfoResponse>(rule, std::move(callback), read));
}

void VrelDevice::getRouterWolSupport(const std::string &routerModels, GetRouterWolSupportCallback callback) {
    if (!callback) {
        return;
    }
    // Only the value is encoded; encoding the joined text would also alter the "?" and "=" that
    // mark the query. routerModels travels as one argument, however many models it names.
    const std::string url = VrelApiPath::kDeviceRouterWolSupport + "?router_models=" + vrelEncodePathArg(routerModels);
    VrelHttpRequest request = makeRequest("GET", url, nullptr, kStandard);
    static const Rule rule{"getRouterWolSupport", Guard::Always, Check::Checker, Expiry::Yes, Policy::ErrorKeep};
    auto read = [](const DataPtr &data, GetRouterWolSupportResponse &r) {
        optional(data, "support_wol", r.supportWol);
        optional(data, "router_model", r.routerModel);
        optional(data, "router_type", r.routerType);
    };
    dispatch(request, makeHandler<GetRouterWolSupportResponse>(rule, std::move(callback), read));
}

void VrelDevice::reportLanInfo(const std::string &mac, const std::string &innerIp, const std::string &subnetMask,
                               const RouterInfo *router, ReportLanInfoCallback callback) {
    Poco::JSON::Object object;
    object.set("mac", mac);
    object.set("inner_ip", innerIp);
    object.set("subnet_mask", subnetMask);
    // Without a router the key is left out rather than sent as null. The pointer is needed only
    // during this call, because the body text is finished before the request is dispatched.
    if (router) {
        object.set("orvo_router", routerObject(*router));
    }
    const std::string body = vrelJsonText(object);
    // The endpoint is put in front of the path here, where the other operations pass a bare path.
    // It is looked up on each call, not kept.
    const std::string url = VrelDeployment::current().ipv4Endpoint + VrelApiPath::kDeviceWakeOnLanInfo;
    VrelHttpRequest request = makeRequest("POST", url, &body, kStandard);
    static const Rule rule{"reportLanInfo", Guard::Skip, Check::Checker, Expiry::Yes, Policy::ErrorKeep};
    auto read = [](const DataPtr &data, ReportLanInfoResponse &r) { optional(data, "support_wol", r.supportWol); };
    dispatch(request, makeHandler<ReportLanInfoResponse>(rule, std::move(callback), read));
}

void VrelDevice::setSupportRemoteBoot(bool support, CommonCallback callback) {
    // An empty callback stops the change itself and not just the news of it: support is never
    // sent. reportLanInfo, by contrast, sends its report without this test.
    if (!callback) {
        return;
    }
    Poco::JSON::Object object;
    object.set("support_wol", support);
    const std::string body = vrelJsonText(object);
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kDeviceSetSupportWol, &body, kDeviceHeaders | kUserAuth);
    static const Rule rule{"setSupportRemoteBoot", Guard::Always, Check::Checker, Expiry::None, Policy::Reset};
    dispatch(request, makeHandler<CommonResponse>(rule, std::move(callback), nullptr));
}

void VrelDevice::queryIpInfo(QueryIpInfoCallback callback) {
    // Asks with the device headers alone, without the kUserAuth flag that the device list queries
    // add.
    VrelHttpRequest request = makeRequest("GET", VrelApiPath::kEventIpInfo, nullptr, kDeviceHeaders);
    static const Rule rule{"queryIpInfo", Guard::Skip, Check::InlineStatusFirst, Expiry::Yes, Policy::Keep};
    auto read = [](const DataPtr &data, QueryIpInfoResponse &r) { r.ip = required<std::string>(data, "ip"); };
    dispatch(request, makeHandler<QueryIpInfoResponse>(rule, std::move(callback), read));
}

// ---- Registration ----

namespace {

// These two stand outside any method because the reply handlers are separate from the methods that
// send the requests. They differ only in the operation name.
const Rule kInitDeviceRule{"onInitDeviceResponse", Guard::Skip, Check::Checker, Expiry::None, Policy::FailWithBody};
const Rule kInitCloudPcRule{"onInitCloudPcResponse", Guard::Skip, Check::Checker, Expiry::None, Policy::FailWithBody};

// A 200 answer is judged by its code; any other status is an error even with code 0.
bool registrationSucceeded(const CommonResponse &r) {
    // Status 200 with code 0 gives 0, a success. Status 500 with code 0 gives 500, and status 500
    // with code 7 gives 7, both failures, so an error status cannot hide behind a zero code.
    const int32_t result = r.httpStatusCode == 200 ? r.code : (r.code != 0 ? r.code : r.httpStatusCode);
    return result == 0;
}

} // namespace

void VrelDevice::initDevice(const DeviceInitInfo &info, InitDeviceCallback callback) {
    if (!callback) {
        return;
    }
    Poco::JSON::Object object;
    object.set("name", info.name);
    object.set("client_id", info.clientId);
    object.set("system_id", info.systemId);
    object.set("machine_guid", info.machineGuid);
    object.set("os", info.os);
    object.set("base_board", info.baseBoard);
    object.set("cpu", info.cpu);
    // The key is sent even when there are no adapters; the value is then an empty array.
    Poco::JSON::Array::Ptr video = new Poco::JSON::Array;
    for (const std::string &adapter : info.video) {
        video->add(adapter);
    }
    object.set("video", video);
    object.set("mac", info.mac);
    object.set("screen", info.screen);
    object.set("memory", info.memory);
    object.set("platform", info.platform);
    object.set("controllable", info.controllable);
    const std::string body = vrelJsonText(object);
    // Neither device nor user headers are requested: the device id is something this call obtains,
    // in the reply.
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kDeviceWindowsInit, &body, kJsonType);
    dispatch(
        request, [callback](const VrelHttpResponse &response) { onInitDeviceResponse(response, callback); },
        Send{false, false, false});
}

void VrelDevice::initCloudPc(const std::string &token, InitCloudPcCallback callback) {
    if (!callback) {
        return;
    }
    // The token sent here and the one in the reply are separate values; the reply's token ends up
    // in the record.
    const std::string body = vrelJsonText({{"token", token}});
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kCloudPcInit, &body, kJsonType);
    dispatch(
        request, [callback](const VrelHttpResponse &response) { onInitCloudPcResponse(response, callback); },
        Send{false, false, false});
}

void VrelDevice::onInitDeviceResponse(const VrelHttpResponse &response, InitDeviceCallback callback) {
    handle<InitDeviceResponse>(kInitDeviceRule, response, callback, [](const DataPtr &data, InitDeviceResponse &r) {
        // Relies on status and code being in r before the reader runs. Leaving early keeps a
        // refusal, which may carry no device_id, from being taken for a malformed reply by the
        // required reads below.
        if (!registrationSucceeded(r)) {
            return;
        }
        r.deviceId = required<std::string>(data, "device_id");
        r.alias = required<std::string>(data, "alias");
    });
}

void VrelDevice::onInitCloudPcResponse(const VrelHttpResponse &response, InitCloudPcCallback callback) {
    handle<InitCloudPcResponse>(kInitCloudPcRule, response, callback, [](const DataPtr &data, InitCloudPcResponse &r) {
        // The same early exit as for initDevice. After a success all the keys below are mandatory,
        // so a reply lacking one of them does not pass as a registration.
        if (!registrationSucceeded(r)) {
            return;
        }
        r.deviceId = required<std::string>(data, "device_id");
        r.userId = required<std::string>(data, "user_id");
        r.metaId = required<std::string>(data, "meta_id");
        r.token = required<std::string>(data, "token");
        r.clientId = required<std::string>(data, "client_id");
    });
}
