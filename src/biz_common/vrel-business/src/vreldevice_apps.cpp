// Device applications, pins, status reports, actions, whitelists and cloud PC
// launch data.

#include <sstream>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrel_reply.h"
#include "biz_common/vrel-business/src/vrelbusiness_request.h"
#include "biz_common/vrel-business/src/vreldevice.h"

using namespace VrelReply;

namespace {

// The limit is written even when it is 0: base "/x", id "abc" and limit 0 give "/x/abc?limit=0".
// Only the id is encoded, so base has to be a ready path without a query.
std::string appListPath(const std::string &base, const std::string &deviceId, int limit) {
    return base + "/" + vrelEncodePathArg(deviceId) + "?limit=" + std::to_string(limit);
}

// The keys of one application in an application list (pin lists add the
// control configuration and the Steam id).
void readListedApp(const DataPtr &item, DeviceAppInfo &app, bool pinList, std::string &lastItemId) {
    app.dappId = optionalOr<std::string>(item, "dapp_id");
    // Recorded before the remaining keys are read, so that if one of them throws, the error
    // message can name this application.
    lastItemId = app.dappId;
    app.cpcAppId = optionalOr<std::string>(item, "cpc_app_id");
    app.appId = optionalOr<std::string>(item, "app_id");
    app.appType = optionalOr<uint32_t>(item, "app_type");
    app.name = optionalOr<std::string>(item, "name");
    app.iconUrl = optionalOr<std::string>(item, "icon_url");
    app.targetPath = optionalOr<std::string>(item, "target_path");
    app.lastLaunchedAt = optionalOr<uint64_t>(item, "last_launched_at");
    app.appStatus = optionalOr<uint32_t>(item, "app_status");
    app.pinedAt = optionalOr<uint64_t>(item, "pined_at");
    app.coverUrl = optionalOr<std::string>(item, "cover_url");
    // The configuration is stored here as plain text; readAppListReply hands it to
    // parseControlConfig once the whole item has been read.
    if (pinList) {
        app.controlConfig = optionalOr<std::string>(item, "control_config");
    }
    app.desktopIconDelegate = optionalOr<bool>(item, "desktop_icon_delegate");
    app.bootParams = optionalOr<std::string>(item, "boot_params");
    // The id arrives as a number and is kept as text, so 570 becomes "570". The tests are needed
    // because getValue throws for a missing or null value, which would fail the whole list over an
    // application that has no such id.
    if (pinList && item->has("steam_app_id") && !item->isNull("steam_app_id")) {
        app.steamAppId = std::to_string(item->getValue<uint32_t>("steam_app_id"));
    }
}

// The app-list and pin-list readers: envelope inline (status once "code" was
// read, no token expiry), then "device_app_list"; a failure names the last
// application read in `msg`.
void readAppListReply(const char *operation, const VrelHttpResponse &response,
                      const QueryDeviceAppListCallback &callback, bool pinList) {
    // The callback must not be empty, which the callers check first. Whatever happens to the
    // reply, it gets one record: the parsed list, the server's own error, or code -1.
    QueryDeviceAppListResponse record;
    record.httpStatusCode = 0;
    std::string lastItemId;
    try {
        Poco::JSON::Object::Ptr root = VrelJsonRead::parseObject(response.content);
        record.code = root->getValue<int32_t>("code");
        // The position of this line decides which status a bad reply reports. A 502 with an HTML
        // body fails in the parser and gives code -1 with status 0. A 200 with {"code":0} but no
        // "msg" fails one line later and gives code -1 with status 200. A 500 with code 7 and a
        // message is passed on as it stands.
        record.httpStatusCode = response.code;
        record.msg = root->getValue<std::string>("msg");
        DataPtr data = root->getObject("data");
        // A reply without a "data" object is not an error here: the record goes out with the
        // server's code and message and no applications, which is how a refusal reaches the
        // caller.
        if (data) {
            if (pinList) {
                // Taken before the list is examined, so the raw text is available even when an
                // item below cannot be read.
                record.rawData = vrelCompactJsonText(*data);
            }
            Poco::JSON::Array::Ptr list = data->getArray("device_app_list");
            // Once there is "data", the list must be there too. An empty array is fine and gives
            // no applications, but a missing or non-array value takes the error path below.
            if (!list) {
                throw Poco::NullPointerException();
            }
            for (size_t i = 0; i < list->size(); ++i) {
                // extract() gives the library's own messages for a null or non-object element.
                DataPtr item = list->get(static_cast<unsigned>(i)).extract<Poco::JSON::Object::Ptr>();
                DeviceAppInfo app;
                readListedApp(item, app, pinList, lastItemId);
                if (pinList) {
                    // A bad configuration does not cost the list, since parseControlConfig catches
                    // its own parse errors. The text passed in is a member of the same app that
                    // gets modified, which works because only asAdmin is written.
                    VrelDevice::parseControlConfig(app.controlConfig, app);
                }
                record.apps.push_back(std::move(app));
            }
        }
    } catch (const Poco::Exception &e) {
        // Built directly so that the entry carries the operation passed in; both users of this
        // reader can then be told apart in the log.
        LogStatement(false, LOG_LEVEL_INFO, __FILE__, operation, __LINE__, LogModule::Global)
            << "unexpected json data: " << e.displayText();
        // Applications read before the failure stay in the record, so code -1 can come with a
        // partial list.
        record.code = -1;
        // The id is the last one read, not necessarily the culprit. After a and b, a bad name in b
        // gives "itemDappId:b", and so does a third element that is not an object. It is empty
        // when the first element fails before its id is read.
        record.msg = e.message() + ", itemDappId:" + lastItemId;
    }
    // Kept outside the try block, so an exception thrown by the callback is not mistaken for bad
    // data and cannot lead to a second call.
    callback(std::move(record));
}

// The separator carries the label of the flag as well as the comma, because the callers differ in
// the space between them. The flag is printed as 1 or 0.
void logListCall(const std::string &deviceId, bool isCloudDevice, const char *separator) {
    LOG_INFO(LogModule::Global) << "deviceId:" << deviceId << separator << (isCloudDevice ? 1 : 0);
}

} // namespace

void VrelDevice::parseControlConfig(const std::string &text, DeviceAppInfo &info) {
    // Empty means that the application has no configuration, which is normal, so it is neither
    // parsed nor logged as an error.
    if (text.empty()) {
        return;
    }
    try {
        Poco::JSON::Object::Ptr root = VrelJsonRead::parseObject(text);
        VrelJsonRead::optional(root, "asAdmin", info.asAdmin);
    } catch (const Poco::Exception &e) {
        LOG_INFO(LogModule::Global) << "unexpected json data: " << e.displayText();
    }
}

void VrelDevice::queryDeviceAppList(const std::string &deviceId, int limit, QueryDeviceAppListCallback callback,
                                    bool isCloudDevice) {
    logListCall(deviceId, isCloudDevice, ", isCloudDevice:");
    const std::string &base = isCloudDevice ? VrelApiPath::kAppListOfCpcDevice : VrelApiPath::kAppListOfDevice;
    VrelHttpRequest request =
        makeRequest("GET", appListPath(base, deviceId, limit), nullptr, kDeviceHeaders | kUserAuth);
    // The request goes out even without a callback; the test is made when the reply arrives, and
    // the missing callback is logged then. The pin list query differs in that it gives up before
    // sending.
    dispatch(
        request,
        [callback](const VrelHttpResponse &response) {
            if (!callback) {
                logCallbackIsNull("queryDeviceAppList");
                return;
            }
            // false leaves out what belongs to pin lists: the raw text, the control configuration
            // and the Steam id.
            readAppListReply("queryDeviceAppList", response, callback, false);
        },
        Send{false, false, false});
}

void VrelDevice::queryDevicePinAppList(const std::string &deviceId, int limit, QueryDeviceAppListCallback callback,
                                       bool isCloudDevice) {
    if (!callback) {
        return;
    }
    logListCall(deviceId, isCloudDevice, ",isCloudDevice:");
    const std::string &base = isCloudDevice ? VrelApiPath::kAppPinOfCpcDevice : VrelApiPath::kAppPinOfDevice;
    VrelHttpRequest request =
        makeRequest("GET", appListPath(base, deviceId, limit), nullptr, kDeviceHeaders | kUserAuth);
    dispatch(request,
             [callback](const VrelHttpResponse &response) { onQueryDevicePinAppListCallback(response, callback); });
}

void VrelDevice::updateDevicePinAppList(const std::string &deviceId, const std::vector<DevicePinAppItem> &items,
                                        QueryDeviceAppListCallback callback, bool isCloudDevice) {
    // Without a callback the pins are not updated at all, since this returns before a request is
    // built.
    if (!callback) {
        return;
    }
    logListCall(deviceId, isCloudDevice, ", isCloudDevice:");
    Poco::JSON::Object object;
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    // The flag changes the shape of the body as well as the path. A cloud device gets
    // {"cpc_app_list":[{"cpc_app_id":"c1","dapp_id":null}]}, any other gets
    // {"dapp_ids":["d1","d2"]} and its cpcAppId values are ignored. The order of items is kept,
    // and an empty vector is still sent, as an empty array.
    for (const DevicePinAppItem &item : items) {
        if (isCloudDevice) {
            // An empty id goes out as null, not as an empty string.
            Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
            entry->set("cpc_app_id", item.cpcAppId.empty() ? Poco::Dynamic::Var() : Poco::Dynamic::Var(item.cpcAppId));
            entry->set("dapp_id", item.dappId.empty() ? Poco::Dynamic::Var() : Poco::Dynamic::Var(item.dappId));
            list->add(entry);
        } else {
            list->add(item.dappId);
        }
    }
    object.set(isCloudDevice ? "cpc_app_list" : "dapp_ids", list);
    const std::string body = vrelCompactJsonText(object);
    const std::string &base = isCloudDevice ? VrelApiPath::kAppPinOfCpcDevice : VrelApiPath::kAppPinOfDevice;
    VrelHttpRequest request =
        makeRequest("POST", base + "/" + vrelEncodePathArg(deviceId), &body, kDeviceHeaders | kUserAuth);
    // The reply is read by the same handler as a pin list query, so the caller receives the list
    // as the server reports it and not an echo of items.
    dispatch(
        request, [callback](const VrelHttpResponse &response) { onQueryDevicePinAppListCallback(response, callback); },
        Send{false, false, false});
}

void VrelDevice::onQueryDevicePinAppListCallback(const VrelHttpResponse &response,
                                                 QueryDeviceAppListCallback callback) {
    // Both senders have already made this test, but the method is public and static and can be
    // called directly, and readAppListReply needs a callback it can invoke.
    if (!callback) {
        return;
    }
    LOG_INFO(LogModule::Global) << "onQueryDevicePinAppListCallback:" << response.content;
    readAppListReply("onQueryDevicePinAppListCallback", response, callback, true);
}

namespace {

// Shared by pinning and unpinning, so both go by the name pinDeviceApp.
const Rule kPinRule{"pinDeviceApp", Guard::Log, Check::Inline, Expiry::None, Policy::Reset};

// Stricter than readListedApp about one key: dapp_id is mandatory here, as the record would
// otherwise not say which application it is about. The rest fall back through optionalOr.
void readPinnedApp(const DataPtr &data, PinApplicationResponse &r) {
    r.dappId = VrelJsonRead::required<std::string>(data, "dapp_id");
    r.appId = optionalOr<std::string>(data, "app_id");
    r.appType = optionalOr<uint32_t>(data, "app_type");
    r.name = optionalOr<std::string>(data, "name");
    r.iconUrl = optionalOr<std::string>(data, "icon_url");
    r.targetPath = optionalOr<std::string>(data, "target_path");
    r.lastLaunchedAt = optionalOr<uint64_t>(data, "last_launched_at");
    r.appStatus = optionalOr<uint32_t>(data, "app_status");
    r.pinedAt = optionalOr<uint64_t>(data, "pined_at");
    r.coverUrl = optionalOr<std::string>(data, "cover_url");
}

} // namespace

void VrelDevice::doPinDeviceApp(const std::string &dappId, const std::string &deviceId,
                                const std::string &replaceDappId, PinApplicationCallback callback) {
    // Without a replacement the request has no body at all, rather than one with an empty id: the
    // string stays empty and the null pointer below keeps it from being passed. With "d9" the body
    // holds replace_dapp_id set to "d9".
    const std::string body = replaceDappId.empty() ? std::string() : vrelJsonText({{"replace_dapp_id", replaceDappId}});
    VrelHttpRequest request =
        makeRequest("PUT", VrelBusinessRequest::formatPath(VrelApiPath::kAppPinDeviceApp, {dappId, deviceId}),
                    replaceDappId.empty() ? nullptr : &body, kStandard);
    dispatch(request, makeHandler<PinApplicationResponse>(kPinRule, std::move(callback), readPinnedApp));
}

void VrelDevice::cancelPinDeviceApp(const std::string &dappId, const std::string &deviceId,
                                    PinApplicationCallback callback) {
    // Undoes doPinDeviceApp on the same path with the same two ids; the method DELETE in place of
    // PUT makes the difference. The reply is read as the same kind of record.
    VrelHttpRequest request =
        makeRequest("DELETE", VrelBusinessRequest::formatPath(VrelApiPath::kAppPinDeviceApp, {dappId, deviceId}),
                    nullptr, kStandard);
    dispatch(request, makeHandler<PinApplicationResponse>(kPinRule, std::move(callback), readPinnedApp));
}

// ---- Status, actions, whitelists, launch data ----

void VrelDevice::reportDeviceAppStatus(const std::vector<DeviceAppStatusItem> &items, CommonCallback callback) {
    // The array itself is the top level of the body, with no object around it. With no items an
    // empty array is still sent.
    Poco::JSON::Array array;
    for (const DeviceAppStatusItem &item : items) {
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
        entry->set("dapp_id", item.dappId);
        // Zero stands for no known launch time, so the key is omitted instead of reporting a
        // launch at time 0. An item "a" with time 0 and status 2 goes out as
        // {"app_status":2,"dapp_id":"a"}.
        if (item.lastLaunchedAt != 0) {
            entry->set("last_launched_at", item.lastLaunchedAt);
        }
        entry->set("app_status", item.appStatus);
        array.add(entry);
    }
    const std::string body = vrelCompactJsonText(array);
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kAppCurrentDeviceStatus, &body, kStandard);
    // A malformed reply reaches the caller with code -1 instead of being dropped.
    static const Rule rule{"reportDeviceAppStatus", Guard::Log, Check::Checker, Expiry::Yes, Policy::Fresh};
    dispatch(request, makeHandler<CommonResponse>(rule, std::move(callback), nullptr));
}

void VrelDevice::doApplicationAction(const std::string &dappId, const std::string &deviceId, int action,
                                     CommonCallback callback) {
    Poco::JSON::Object object;
    // The action number is passed on unchecked, so callers must supply one that the server knows.
    object.set("app_action", action);
    // Sent even though it has no content, so the key is present in each request.
    object.set("extra_info", std::string());
    const std::string body = vrelJsonText(object);
    VrelHttpRequest request =
        makeRequest("POST", VrelBusinessRequest::formatPath(VrelApiPath::kAppDeviceAppAction, {dappId, deviceId}),
                    &body, kJsonType);
    // Plain headers of their own, outside the signature (it covers only X-Param headers).
    request.set("dapp_id", dappId);
    request.set("device_id", deviceId);
    // The device and user headers are added by hand because makeRequest was given kJsonType alone,
    // where the list queries pass flags for them. Without these two calls the request would go out
    // lacking both.
    request.addDeviceHeaders();
    request.addUserAuthHeaders();
    static const Rule rule{"doApplicationAction", Guard::Log, Check::Checker, Expiry::Yes, Policy::Reset};
    dispatch(request, makeHandler<CommonResponse>(rule, std::move(callback), nullptr));
}

namespace {

// The reply is handed over untouched: no status test, no envelope check and no parsing, so the
// caller has to do all three. Without a callback the request is still sent and its reply is
// dropped.
void queryWhiteList(const std::string &path, AppWhiteListCallback callback) {
    VrelHttpRequest request = makeRequest("GET", path, nullptr, kDeviceHeaders | kUserAuth);
    dispatch(
        request,
        [callback](const VrelHttpResponse &response) {
            if (callback) {
                callback(response);
            }
        },
        Send{false, false, false});
}

} // namespace

void VrelDevice::queryAppWhiteList(AppWhiteListCallback callback) {
    // This and the method below differ only in the path; a change to how either is sent belongs in
    // queryWhiteList.
    queryWhiteList(VrelApiPath::kAppGlobalWhitelist, std::move(callback));
}

void VrelDevice::queryAppWhiteListUrl(AppWhiteListCallback callback) {
    queryWhiteList(VrelApiPath::kAppGlobalWhitelistUrl, std::move(callback));
}

void VrelDevice::prepareLaunchCloudPcApp(QueryCloudPcRootLaunchAppInfoCallback callback) {
    // Stops before anything is sent; the reply handler tests again because it can also be called
    // directly.
    if (!callback) {
        return;
    }
    VrelHttpRequest request =
        makeRequest("GET", VrelApiPath::kCloudPcPrepareLaunchApp, nullptr, kDeviceHeaders | kUserAuth);
    dispatch(
        request,
        [callback](const VrelHttpResponse &response) { onQueryCloudPcRootLaunchAppInfoCallback(response, callback); },
        Send{false, false, false});
}

void VrelDevice::onQueryCloudPcRootLaunchAppInfoCallback(const VrelHttpResponse &response,
                                                         QueryCloudPcRootLaunchAppInfoCallback callback) {
    if (!callback) {
        return;
    }
    LOG_INFO(LogModule::Global) << "onQueryCloudPcRootLaunchAppInfoCallback:" << response.content;
    static const Rule rule{"onQueryCloudPcRootLaunchAppInfoCallback", Guard::Skip, Check::InlineStatusAfterCode,
                           Expiry::None, Policy::Reset};
    handle<QueryCloudPcRootLaunchAppInfoResponse>(
        rule, response, callback, [](const DataPtr &data, QueryCloudPcRootLaunchAppInfoResponse &r) {
            // The launch values are wrapped in an object of their own. That wrapper is mandatory,
            // while each value inside it is optional, so an empty wrapper still counts as a valid
            // reply.
            DataPtr params = data->getObject("prepare_launch_app_params");
            if (!params) {
                throw Poco::NullPointerException(); // reported with an empty message
            }
            r.dappId = optionalOr<std::string>(params, "dapp_id");
            r.cpcAppId = optionalOr<std::string>(params, "cpc_app_id");
            r.args = optionalOr<std::string>(params, "args");
        });
}
