// Applications of cloud PCs and the app center ticket.

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrel_reply.h"
#include "biz_common/vrel-business/src/vrelbusiness_request.h"
#include "biz_common/vrel-business/src/vrelclouddevice.h"
#include "xbase/string_conv.h"

using namespace VrelReply;
using VrelJsonRead::optional;

namespace {

// Bounds how long GetAppCenterTicket can hold up its caller: 3 s, in microseconds.
constexpr int64_t kTicketTimeoutMicros = 3 * VrelBusinessRequest::kMicrosPerSecond;

// Repeats the values of cloudRule, which sits in another source's unnamed namespace and cannot be
// reached from here. A change to one does not affect the other.
Rule appRule(const char *operation) {
    return Rule{operation, Guard::After, Check::Checker, Expiry::None, Policy::Keep};
}

// The entry the server returns for a recommended game; members it leaves out
// keep the record's defaults, except the type, which then is 0.
DeviceAppInfo parseRecommendedApp(const Poco::JSON::Object::Ptr &entry) {
    DeviceAppInfo app;
    optional(entry, "dapp_id", app.dappId);
    optional(entry, "cpc_app_id", app.cpcAppId);
    optional(entry, "app_id", app.appId);
    app.appType = optionalOr<uint32_t>(entry, "app_type");
    optional(entry, "name", app.name);
    optional(entry, "icon_url", app.iconUrl);
    optional(entry, "target_path", app.targetPath);
    optional(entry, "last_launched_at", app.lastLaunchedAt);
    optional(entry, "app_status", app.appStatus);
    optional(entry, "pined_at", app.pinedAt);
    optional(entry, "cover_url", app.coverUrl);
    return app;
}

} // namespace

ActivatedAppsConfigure VrelCloudDevice::parseActivatedAppsConfigure(const Poco::JSON::Object::Ptr &data) {
    ActivatedAppsConfigure configure;
    // The whitelist decides whether anything is read. Without it the defaults come back, even if
    // the intervals are present: {"scan_interval": 60} gives a default configuration. An empty
    // array counts as present, so the intervals are then read. Null data is logged and answered
    // with defaults too, where parseCloudDeviceInfoList throws.
    if (!data) {
        LOG_ERROR(LogModule::Global) << "dataObj empty";
        return configure;
    }
    Poco::JSON::Array::Ptr whitelist = data->getArray("whitelist");
    if (!whitelist) {
        LOG_ERROR(LogModule::Global) << "whitelist empty";
        return configure;
    }
    for (size_t i = 0; i < whitelist->size(); ++i) {
        // A null element throws the library's "Can not convert empty value.".
        const std::string text = whitelist->get(static_cast<unsigned>(i)).convert<std::string>();
        // Poco hands JSON text over as UTF-8, so the code page is named explicitly; another one
        // would garble names outside ASCII.
        configure.whitelist.push_back(xbase::toWideString(text, xbase::kCodePageUtf8));
    }
    optional(data, "scan_interval", configure.scanInterval);
    optional(data, "fetch_interval", configure.fetchInterval);
    return configure;
}

void VrelCloudDevice::queryActivatedAppsConfigure(const CloudCallback<QueryActivatedAppsConfigureResponse> &callback) {
    VrelHttpRequest request = makeRequest("GET", VrelApiPath::kCpcPreinstallConfigure, nullptr, kStandard);
    dispatch(request, makeHandler<QueryActivatedAppsConfigureResponse>(
                          appRule("queryActivatedAppsConfigure"), callback,
                          [](const DataPtr &data, QueryActivatedAppsConfigureResponse &r) {
                              // Assigned whole, so a failing element leaves the configuration empty.
                              r.configure = parseActivatedAppsConfigure(data);
                          }));
}

void VrelCloudDevice::uploadActivatedApps(const std::vector<ActivatedAppInfo> &apps, const CommonCallback &callback) {
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const ActivatedAppInfo &app : apps) {
        // A new object for each application is needed because the array stores the shared pointer,
        // not a copy. Reusing one object would make all the elements show the last application.
        Poco::JSON::Object::Ptr element = new Poco::JSON::Object;
        element->set("registry_key", app.registryKey);
        element->set("installed_path", app.installedPath);
        list->add(element);
    }
    // With no applications the loop adds nothing and an empty "activated_apps" array is still
    // posted; the call is not skipped.
    Poco::JSON::Object root;
    root.set("activated_apps", list);
    const std::string body = vrelJsonText(root);
    LOG_DEBUG(LogModule::Global) << "activated_apps: " << body;
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kCpcActivatedApps, &body, kStandard);
    dispatch(request, makeHandler<CommonResponse>(appRule("uploadActivatedApps"), callback, nullptr));
}

void VrelCloudDevice::byRecommandation(const std::string &gameId, const std::string &deviceId,
                                       const CloudCallback<PinByRecommendationResponse> &callback) {
    // The service takes a list of games, though this call pins one at a time, so the id is wrapped
    // in an array of one.
    Poco::JSON::Array::Ptr gameIds = new Poco::JSON::Array;
    gameIds->add(gameId);
    Poco::JSON::Object root;
    root.set("game_ids", gameIds);
    const std::string text = vrelCompactJsonText(root);
    // Unlike the other POST requests here, this one pairs the compact text with the two header
    // flags instead of kStandard.
    VrelHttpRequest request =
        makeRequest("POST", VrelBusinessRequest::formatPath(VrelApiPath::kCpcPinByRecommendation, deviceId), &text,
                    kDeviceHeaders | kUserAuth);
    // The reader owns a copy of gameId, since the reply can arrive after the caller's string is
    // gone.
    dispatch(request,
             makeHandler<PinByRecommendationResponse>(
                 appRule("byRecommandation"), callback, [gameId](const DataPtr &data, PinByRecommendationResponse &r) {
                     // The reply's data is keyed by game id. For game "g7", {"g7": {...}} fills
                     // r.apps["g7"], while {"g8": {...}} leaves the map untouched and raises no
                     // error, so callers detect a game that was not pinned by its missing key.
                     if (!data->has(gameId)) {
                         return;
                     }
                     Poco::JSON::Object::Ptr entry = data->getObject(gameId);
                     // getObject() returns null for a value that is not an object. Throwing at
                     // this point puts the game's id into the message, which a later null
                     // dereference would not do.
                     if (!entry) {
                         throw Poco::NullPointerException("entry of game " + gameId + " is not an object");
                     }
                     r.apps[gameId] = parseRecommendedApp(entry);
                 }));
}

void VrelCloudDevice::GetAppCenterTicket(const std::string &target,
                                         const CloudCallback<GetAppCenterTicketResponse> &callback) {
    const std::string body = vrelJsonText({{"target", target}});
    // On the main address, never another one: the caller waits for this answer.
    VrelHttpRequest request =
        makeRequest("POST", VrelDeployment::current().mainEndpoint + VrelApiPath::kCloudAppCenterTicket, &body,
                    kStandard, kTicketTimeoutMicros);
    // The Send values are the ones the queue and boot info calls use, so the exchange and the
    // callback finish on this thread before the method returns.
    dispatch(request,
             makeHandler<GetAppCenterTicketResponse>(appRule("GetAppCenterTicket"), callback,
                                                     [](const DataPtr &data, GetAppCenterTicketResponse &r) {
                                                         // Both members are optional: a reply without a
                                                         // ticket is still delivered, with the field at its
                                                         // default, so callers check the ticket as well as
                                                         // the code.
                                                         optional(data, "ticket", r.ticket);
                                                         optional(data, "expire_at", r.expireAt);
                                                     }),
             Send{true, false, true});
}
