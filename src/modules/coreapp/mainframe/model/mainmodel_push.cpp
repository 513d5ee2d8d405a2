// The server's push notices: one JSON text per notice, handed over by the
// service link on the GUI thread, decoded into one payload record and raised
// as one event. Nothing is kept between two notices, and a notice that fails
// at any read raises nothing.
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/jsonutil.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/mainframe/model/mainmodel.h"
#include "platform/json_depth.h"
#include "xbase/string_conv.h"

namespace {

using JsonObject = Poco::JSON::Object::Ptr;

// Null object pointers must fail the notice, not the process.
const Poco::JSON::Object &deref(const JsonObject &object) {
    // The exception is a Poco one, so the catch in onEventMessagePush ends this notice and the
    // next one is handled normally.
    if (!object) {
        throw Poco::NullPointerException();
    }
    return *object;
}

// The three reading rules of every handler. Conversions are those of
// Poco::Dynamic::Var: numeric text converts, out-of-range numbers and objects
// where numbers are wanted throw, objects and arrays asked for as text give
// their JSON text.

// Missing or null: the default stays.
template <typename T> void readOptional(const JsonObject &object, const std::string &key, T &out) {
    // isNull is true for a missing key as well as for a null value. With {"status": null} or {}
    // the field keeps its default, while {"status": "abc"} read as a number throws.
    if (!deref(object).isNull(key)) {
        out = object->get(key).convert<T>();
    }
}

// Missing: the default stays; present, even null, it must convert.
template <typename T> void readPresent(const JsonObject &object, const std::string &key, T &out) {
    // has() is true for a null value, and converting an empty Var throws. So {"status": null}
    // fails the notice here, where readOptional would keep the default.
    if (deref(object).has(key)) {
        out = object->get(key).convert<T>();
    }
}

// Always converted: missing or null fails.
template <typename T> T readRequired(const JsonObject &object, const std::string &key) {
    // get() returns an empty Var for a missing key and convert() throws on it, so no separate
    // check is needed.
    return deref(object).get(key).convert<T>();
}

// getObject / getArray give null for a missing key or a value of another type.
JsonObject objectOf(const JsonObject &object, const std::string &key) {
    // Only the outer object has to exist. A null result is handed back, and the caller decides
    // whether that is an error.
    return deref(object).getObject(key);
}

} // namespace

void MainModel::onEventMessagePush(const std::string &message) {
    try {
        // Refused before the parser recurses into it.
        if (!platform::jsonNestingWithin(message, platform::kMaxJsonDepth)) {
            // Thrown instead of returned, so a refused text takes the same way out as one that
            // fails to parse.
            throw Poco::JSON::JSONException("nesting deeper than 64 levels");
        }
        // The parser takes over the handler through a shared pointer, so nothing has to be deleted
        // here.
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler());
        parser.setDepth(platform::kMaxJsonDepth);
        const Poco::Dynamic::Var parsed = parser.parse(message);
        // Valid JSON whose root is not an object, such as [1,2], throws here.
        const JsonObject root = parsed.extract<JsonObject>();
        // Without a type there is nothing to choose a handler by, so the notice fails before any
        // of them runs.
        const std::string type = readRequired<std::string>(root, "type");
        LOG_INFO(LogModule::Global) << "message push type:" << type;
        LOG_DEBUG(LogModule::Global) << "message push type:" << type << ", data:" << message;
        const JsonObject data = root->getObject("data");
        // Applies to all types, also to "message_center_user_push", whose handler reads nothing
        // from the data: without a data object that notice raises nothing either.
        if (!data) {
            return;
        }

        // Holds `type` by reference, which is fine because it is called only within this block.
        auto cpcLine = [&type] {
            LOG_INFO(LogModule::Global) << "[cpc] "
                                        << "message push type:" << type;
        };
        // The number passed on is the kind of change: 1 for bound, 2 for unbound or deleted, 3 for
        // changed. The cloud notices further down use the same numbers, so receivers can treat
        // both alike.
        if (type == "device_info_changed") {
            LOG_INFO(LogModule::Global) << "device_info_changed:" << message;
            handleDeviceInfoChanged(data, 3);
        } else if (type == "device_binded") {
            handleDeviceInfoChanged(data, 1);
        } else if (type == "device_unbind") {
            handleDeviceInfoChanged(data, 2);
        } else if (type == "device_app_list_changed") {
            // This notice only names the device. The list is asked for again, and its answer
            // arrives later through eventDevicePinAppListChanged.
            queryDevicePinAppList(readRequired<std::string>(data, "device_id"), false);
        } else if (type == "cpc_device_app_list_changed") {
            // Unlike the branch above, the cloud notice carries the changed entries itself, so it
            // is decoded without a query.
            handleCloudDeviceAppListChanged(data);
        } else if (type == "trigger_device_app_list_refresh" || type == "trigger_cpc_device_app_list_refresh") {
            // Both types raise the same event with just the device id, so receivers cannot tell
            // them apart.
            handleDeviceAppListRefresh(data);
        } else if (type == "trigger_upload_log") {
            handleNotifyUploadLog(data);
        } else if (type == "performer_log_end") {
            LOG_INFO(LogModule::Global) << "performer_log_end start";
            // Ends in the same upload request as "trigger_upload_log"; only the log line differs.
            handleNotifyUploadLog(data);
        } else if (type == "terminal_upgrade") {
            // The handler runs before the message is logged, so a notice that fails inside it
            // leaves just the error line below.
            handleReconnectAfterUpgrade(data);
            LOG_INFO(LogModule::Global) << message;
        } else if (type == "fetch_release_update") {
            LOG_INFO(LogModule::Global) << "fetch_release_update data:" << message;
            handleFetchReleaseUpdate(data);
        } else if (type == "message_center_user_push") {
            LOG_INFO(LogModule::Global) << "message_center_user_push ";
            handleMessageCenterUserPush();
        } else if (type == "cpc_device_info_changed") {
            cpcLine();
            handleCloudDeviceInfoChanged(data, 3);
        } else if (type == "cpc_device_binded") {
            cpcLine();
            handleCloudDeviceInfoChanged(data, 1);
        } else if (type == "cpc_device_deleted") {
            cpcLine();
            handleCloudDeviceInfoChanged(data, 2);
        } else if (type == "cpc_balance_alert") {
            cpcLine();
            handleCloudDeviceBanlanceAlert(data);
        } else if (type == "cpc_queue_info_changed") {
            cpcLine();
            handleCloudDeviceQueueInfoChanged(data);
        } else if (type == "cpc_device_shutdown") {
            cpcLine();
            handleCloudDeviceShutdown(data);
        } else if (type == "cpc_session_persistence_info_changed") {
            cpcLine();
            handleCloudDevicePersistenceInfoChanged(data);
        } else if (type == "cpc_session_schedule_info_changed") {
            cpcLine();
            handleCloudDeviceScheduleInfoChanged(data);
        } else if (type == "cpc_schedule_shutdown") {
            cpcLine();
            handleCloudDeviceScheduleShutdown(data);
        } else if (type == "plugin_notify") {
            cpcLine();
            handlePluginNotify(data);
        } else if (type == "cpc_disk_mount_info") {
            cpcLine();
            handleCloudDiskMountInfo(data);
        } else if (type == "cpc_disk_expired") {
            cpcLine();
            handleCloudDiskExpired(data);
        } else if (type == "cpc_disk_info_changed") {
            cpcLine();
            handleCloudDiskInfoChanged(data);
        } else if (type == "cpc_disk_about_to_expire_notify") {
            cpcLine();
            handleCloudDiskAboutToExpire(data);
        } else if (type == "transport_rpc") {
            // Last link of the chain. A type that matches no branch raises nothing and shows up
            // only in the type line logged above.
            LOG_INFO(LogModule::Global) << "transport_rpc data:" << message;
            handleTransportRpc(data);
        }
    } catch (const Poco::Exception &e) {
        // Only Poco exceptions are caught, so a handler has to report bad data with one of those.
        // An exception thrown before notify means that no event was raised.
        LOG_INFO(LogModule::Global) << "onEventMessagePush error: " << e.what();
    }
}

// Also used for the cloud record, which is passed in as its DeviceChangeInfo base. It fills that
// part and leaves the cloud fields alone.
void MainModel::parseDeviceChangeInfo(const JsonObject &data, int32_t changeType, OrvoGuest::DeviceChangeInfo &info) {
    // Assembled aside so a failed read leaves the caller's record untouched.
    OrvoGuest::DeviceChangeInfo local;
    local.changeType = changeType;
    // The one field each device notice must have; those read with readPresent may be missing but
    // not null.
    local.deviceId = readRequired<std::string>(data, "device_id");
    readPresent(data, "status", local.status);
    std::string alias;
    if (data->has("alias")) {
        readPresent(data, "alias", alias);
        // The text arrives as UTF-8 and is kept as wide characters. Without an alias key the
        // record's default stays.
        local.alias = xbase::toWideString(alias, xbase::kCodePageUtf8);
    }
    readPresent(data, "wallpaper_url", local.wallpaperUrl);
    readPresent(data, "platform", local.platform);
    readPresent(data, "version_name", local.versionName);
    readPresent(data, "support_wol", local.supportWol);
    readPresent(data, "controllable", local.controllable);
    readPresent(data, "controlled_support", local.controlledSupport);
    // Must come after the reads above, because it overrides them: platform 51 with "controllable":
    // false still gives true.
    if (local.platform == 51) {
        local.controllable = true;
    }
    // A missing key is fine, but one that holds null or another type fails the whole notice.
    if (data->has("participants_info")) {
        const Poco::JSON::Array::Ptr participants = data->getArray("participants_info");
        if (!participants) {
            throw Poco::NullPointerException("participants_info is no array");
        }
        // An empty array is valid and leaves the participant fields at their defaults. Of several
        // entries only the first is used.
        if (participants->size() > 0) {
            const JsonObject first = participants->get(0).extract<JsonObject>();
            local.participantAlias =
                xbase::toWideString(readRequired<std::string>(first, "alias"), xbase::kCodePageUtf8);
            // Once there is a participant, its alias and client id are required: an entry lacking
            // either fails the notice, including the device fields already read.
            local.participantClientId = readRequired<std::string>(first, "client_id");
            readPresent(first, "device_id", local.participantDeviceId);
            readPresent(first, "platform", local.participantPlatform);
            readPresent(first, "user_join_type", local.userJoinType);
            readPresent(first, "controlled_time", local.controlledTime);
            // More lenient than the fields above: a missing, null or non-object "app_flag" leaves
            // the control mode at its default.
            if (!first->isNull("app_flag")) {
                if (const JsonObject appFlag = first->getObject("app_flag")) {
                    local.controlMode = ::getJsonStringValue(appFlag, "control_mode");
                }
            }
        }
    }
    // Reached only when all reads succeeded, so the caller gets a full record or an exception.
    info = local;
}

void MainModel::parseCloudDeviceChangeInfo(const JsonObject &data, int32_t changeType,
                                           OrvoGuest::CloudDeviceChangeInfo &info) {
    OrvoGuest::CloudDeviceChangeInfo local;
    // Fills the part shared with ordinary devices first, so the block below can override
    // `controllable`.
    parseDeviceChangeInfo(data, changeType, local);
    if (data->has("cpc_platform_device_info")) {
        // The JSON parser is given the whole data object, not the nested block whose presence was
        // just tested.
        copyCloudPlatformDeviceInfo(JsonUtil::JsonParser::parseCloudDevicePlatformDeviceInfo(data), local.platformInfo);
        // The block alone is enough to make the device controllable, whatever platform or
        // "controllable" value the notice gave.
        local.controllable = true;
    }
    info = local;
}

void MainModel::handleDeviceInfoChanged(const JsonObject &data, int32_t changeType) {
    OrvoGuest::DeviceChangeInfo info;
    // If this throws, notify is not reached, so receivers see only complete records.
    parseDeviceChangeInfo(data, changeType, info);
    eventDeviceInfoChanged.notify(nullptr, info);
}

void MainModel::handleCloudDeviceInfoChanged(const JsonObject &data, int32_t changeType) {
    OrvoGuest::CloudDeviceChangeInfo info;
    parseCloudDeviceChangeInfo(data, changeType, info);
    // Set after parsing, so it replaces any platform in the notice. The rule for 51 inside
    // parseDeviceChangeInfo has already run on the notice's own value and does not run again.
    info.platform = 51;
    LOG_INFO(LogModule::Global) << "[cpc] "
                                << "cloud device info:" << info.deviceId
                                << ", cpc status:" << info.platformInfo.cpcStatus
                                << ", change type:" << info.changeType;
    eventCloudDeviceInfoChanged.notify(nullptr, info);
}

void MainModel::handleCloudDeviceAppListChanged(const JsonObject &data) {
    QueryDeviceAppListResponse response;
    // Filled in like a successful server answer, because receivers of this event also get real
    // answers and may check these fields.
    response.httpStatusCode = 200;
    response.code = 0;
    response.msg = "ok";
    response.deviceId = readRequired<std::string>(data, "device_id");
    // The list stands for a cloud PC's pinned-list query.
    response.isCloudDevice = true;
    // Both arrays must be present, though either may be empty. A missing one throws instead of
    // counting as no change.
    auto arrayOf = [&data](const char *key) {
        Poco::JSON::Array::Ptr array = data->getArray(key);
        if (!array) {
            throw Poco::NullPointerException(std::string(key) + " is no array");
        }
        return array;
    };
    // Both are fetched before any entry is read, so a notice lacking one of them fails early.
    const Poco::JSON::Array::Ptr listed = arrayOf("device_app_list");
    const Poco::JSON::Array::Ptr removed = arrayOf("removed_device_app_list");
    for (size_t i = 0; i < listed->size(); ++i) {
        const JsonObject entry = listed->get(i).extract<JsonObject>();
        // All fields are optional, so an entry with gaps stays in the list with defaults. An entry
        // that is not an object fails the whole notice.
        DeviceAppInfo app;
        readOptional(entry, "app_id", app.appId);
        readOptional(entry, "app_status", app.appStatus);
        readOptional(entry, "app_type", app.appType);
        readOptional(entry, "dapp_id", app.dappId);
        readOptional(entry, "cpc_app_id", app.cpcAppId);
        readOptional(entry, "icon_url", app.iconUrl);
        readOptional(entry, "cover_url", app.coverUrl);
        readOptional(entry, "last_launched_at", app.lastLaunchedAt);
        readOptional(entry, "name", app.name);
        readOptional(entry, "target_path", app.targetPath);
        readOptional(entry, "pined_at", app.pinedAt);
        readOptional(entry, "desktop_icon_delegate", app.desktopIconDelegate);
        readOptional(entry, "boot_params", app.bootParams);
        response.apps.push_back(std::move(app));
    }
    // Removed apps go into the same list, behind the changed ones, and carry only their ids and
    // the mark. With 2 changed and 1 removed the list has 3 entries, the last with `removed` set
    // to 1.
    for (size_t i = 0; i < removed->size(); ++i) {
        const JsonObject entry = removed->get(i).extract<JsonObject>();
        DeviceAppInfo app;
        app.removed = 1;
        readOptional(entry, "dapp_id", app.dappId);
        readOptional(entry, "cpc_app_id", app.cpcAppId);
        response.apps.push_back(std::move(app));
    }
    // A notice of changes (entries changed, entries removed), not the whole
    // list: a refresh still under way answers with the whole list, which is
    // shown after it.
    eventDevicePinAppListChanged.notify(nullptr, response);
}

void MainModel::handleDeviceAppListRefresh(const JsonObject &data) {
    // Required, since the event says nothing but which device to refresh. The model sends no query
    // here; that is left to the receivers.
    std::string deviceId = readRequired<std::string>(data, "device_id");
    eventDeviceAppListRefreshTriggered.notify(nullptr, deviceId);
}

void MainModel::handleNotifyUploadLog(const JsonObject &data) {
    LOG_INFO(LogModule::Global) << "handleNotifyUploadLog";
    std::string collectId;
    std::string userDeviceId;
    std::string deviceId;
    // All three ids are optional. A missing one is passed on as an empty string and the upload
    // address is still requested.
    readOptional(data, "collect_id", collectId);
    readOptional(data, "user_device_id", userDeviceId);
    readOptional(data, "device_id", deviceId);
    LOG_INFO(LogModule::Global) << "Start fetchUploadLogUrl";
    // Joins the path of queryNotifyUploadLog, but with the ids named by the notice and without
    // sending an acknowledgement.
    fetchUploadLogUrl(collectId, userDeviceId, deviceId);
}

void MainModel::handleReconnectAfterUpgrade(const JsonObject &data) {
    // This is the type inside the data, not that of the notice: the outer one is
    // "terminal_upgrade", this one must be "silent_upgrade". A missing value fails the notice;
    // another value ends it with a log line.
    if (readRequired<std::string>(data, "type") != "silent_upgrade") {
        LOG_INFO(LogModule::Global) << "dataType is not silent_upgrade";
        return;
    }
    // A missing list is not treated as an error here: it is logged and the notice ends without an
    // event.
    const Poco::JSON::Array::Ptr participants = data->getArray("participants_info");
    if (!participants) {
        LOG_INFO(LogModule::Global) << "device_app_list is null";
        return;
    }
    // The notice lists several clients, and only the one with this machine's id reacts. If the id
    // is not among them, the loop ends without an event.
    const std::string ownId = CoreApplication::instance()->getDeviceId();
    for (size_t i = 0; i < participants->size(); ++i) {
        const JsonObject participant = participants->get(i).extract<JsonObject>();
        std::string clientId;
        readOptional(participant, "client_id", clientId);
        if (clientId != ownId) {
            continue;
        }
        UpgradeReconnectResult result;
        // Read only after a match, so a notice meant for other clients does not fail over a
        // missing "server_id".
        result.targetDeviceId = readRequired<std::string>(data, "server_id");
        if (result.targetDeviceId.empty()) {
            LOG_INFO(LogModule::Global) << "targetDeviceId is empty";
            return;
        }
        result.result = getJsonIntValue(data, "result");
        eventReconnectAfterUpgrade.notify(nullptr, result);
        // Stops at the first match, so an id listed twice still raises one event.
        return;
    }
}

void MainModel::handleFetchReleaseUpdate(const JsonObject &data) {
    ReleaseTrigger trigger;
    // Each field may be missing, but a null in any of them fails the notice and nothing is raised.
    readPresent(data, "type", trigger.type);
    readPresent(data, "scene", trigger.scene);
    readPresent(data, "extra", trigger.extra);
    eventReleaseTrigger.notify(nullptr, trigger);
}

void MainModel::handleMessageCenterUserPush() {
    // Raised without a payload: the event says that something arrived, not what.
    eventMessageCenterUserPush.notify(nullptr);
}

void MainModel::handleCloudDeviceBanlanceAlert(const JsonObject &data) {
    OrvoGuest::CloudDeviceBalanceAlertInfo info;
    // A notice without a balance is still raised, with the record's default value.
    readOptional(data, "alert_balance", info.alertBalance);
    LOG_INFO(LogModule::Global) << "[cpc] "
                                << "message push balance, alertBalance:" << info.alertBalance;
    eventCloudDeviceBalanceAlert.notify(nullptr, info);
}

void MainModel::handleCloudDeviceQueueInfoChanged(const JsonObject &data) {
    OrvoGuest::CloudDeviceQueueInfoChanged info;
    // All six fields are optional, so an empty data object still raises the event. Receivers have
    // to cope with an empty device id.
    readOptional(data, "device_id", info.deviceId);
    readOptional(data, "name", info.name);
    readOptional(data, "status", info.status);
    readOptional(data, "confirmation_timeout", info.confirmationTimeout);
    readOptional(data, "wait_time", info.waitTime);
    readOptional(data, "msg", info.msg);
    LOG_INFO(LogModule::Global) << "[cpc] "
                                << "device id:" << info.deviceId << ", queue  status:" << info.status;
    eventCloudDeviceQueueInfoChanged.notify(nullptr, info);
}

void MainModel::handleCloudDeviceShutdown(const JsonObject &data) {
    OrvoGuest::CloudDeviceShutdownInfo info;
    // As with the queue notice, missing fields do not stop the event, while a value that cannot be
    // converted does.
    readOptional(data, "device_id", info.deviceId);
    readOptional(data, "name", info.name);
    readOptional(data, "title", info.title);
    readOptional(data, "msg", info.msg);
    readOptional(data, "reason", info.reason);
    LOG_INFO(LogModule::Global) << "[cpc] "
                                << "shutdown notify, device id:" << info.deviceId
                                << ", shutdown  reason:" << info.reason;
    eventCloudDeviceShutdown.notify(nullptr, info);
}

void MainModel::handleCloudDevicePersistenceInfoChanged(const JsonObject &data) {
    PersistenceConfig config;
    // The id and the mode are both optional; the record passed on is a configuration with just
    // these two filled in from the notice.
    readOptional(data, "device_id", config.deviceId);
    readOptional(data, "mode", config.mode);
    LOG_INFO(LogModule::Global) << "persistence info changed, device id:" << config.deviceId;
    eventCloudDevicePersistenceInfoChanged.notify(nullptr, config);
}

void MainModel::handleCloudDeviceScheduleInfoChanged(const JsonObject &data) {
    ScheduleShutdownConfigChanged changed;
    // The settings are parsed from the same object that holds the device id, which is read
    // separately because the parser's result fills only `scheduleConfig`.
    changed.scheduleConfig = JsonUtil::JsonParser::parseScheduleShutdownConfig(data);
    readOptional(data, "device_id", changed.deviceId);
    LOG_INFO(LogModule::Global) << "schedule info changed, device id:" << changed.deviceId;
    eventCloudDeviceScheduleInfoChanged.notify(nullptr, changed);
}

void MainModel::handleCloudDeviceScheduleShutdown(const JsonObject &data) {
    ScheduleShutdownCountdownNotify notify;
    readOptional(data, "device_id", notify.deviceId);
    readOptional(data, "name", notify.name);
    // The next schedule and the countdown are passed on as received; nothing is counted down here.
    readOptional(data, "next_schedule", notify.nextSchedule);
    readOptional(data, "countdown", notify.countdown);
    readOptional(data, "msg", notify.msg);
    LOG_INFO(LogModule::Global) << "schedule shutdwon countdown notify, device id:" << notify.deviceId
                                << ", countdown:" << notify.countdown;
    eventCloudDeviceScheduleShutdown.notify(nullptr, notify);
}

void MainModel::handlePluginNotify(const JsonObject &data) {
    OrvoGuest::PluginNotifyInfo info;
    readOptional(data, "trigger_device_id", info.triggerDeviceId);
    readOptional(data, "trigger_plugin_id", info.pluginId);
    info.triggerDevicePlatform = getJsonIntValue(data, "trigger_device_platform");
    readOptional(data, "notify_event", info.notifyEvent);
    readOptional(data, "title", info.title);
    info.content = getJsonStringValue(data, "content");
    // The three game fields come from a nested object. If "extra" is missing or is no object they
    // keep their defaults and the event is still raised.
    if (const JsonObject extra = data->getObject("extra")) {
        info.game = getJsonStringValue(extra, "game");
        info.account = getJsonStringValue(extra, "account");
        info.realmType = getJsonStringValue(extra, "realm_type");
    }
    LOG_INFO(LogModule::Global) << "[cpc] "
                                << "plugin notify, device id:" << info.triggerDeviceId << ", pluginId:" << info.pluginId
                                << ", notifyEvent:" << info.notifyEvent;
    eventPluginNotify.notify(nullptr, info);
}

void MainModel::handleCloudDiskMountInfo(const JsonObject &data) {
    OrvoGuest::CloudDiskMountInfo info;
    readOptional(data, "disk_id", info.diskId);
    readOptional(data, "name", info.name);
    info.type = getJsonIntValue(data, "type");
    info.result = getJsonIntValue(data, "result");
    readOptional(data, "device_id", info.deviceId);
    readOptional(data, "msg", info.msg);
    LOG_INFO(LogModule::Global) << "[cpc] "
                                << "cloud disk mount info, disk_id:" << info.diskId << ", name:" << info.name
                                << ", type:" << info.type << ", result:" << info.result
                                << ", device_id:" << info.deviceId;
    // All mount notices are logged, but only type 1 reaches the receivers. A notice with type 2
    // ends here.
    if (info.type == 1) {
        eventCloudDiskMountInfo.notify(nullptr, info);
    }
}

void MainModel::handleCloudDiskExpired(const JsonObject &data) {
    OrvoGuest::CloudDiskExpiredInfo info;
    readOptional(data, "disk_id", info.diskId);
    readOptional(data, "name", info.name);
    // Passed on as it comes in the notice, with no comparison against the local clock: the server
    // decides that the disk has expired.
    info.expiredAt = getJsonInt64Value(data, "expired_at");
    readOptional(data, "msg", info.msg);
    readOptional(data, "device_id", info.deviceId);
    LOG_INFO(LogModule::Global) << "[cpc] "
                                << "cloud disk expired, disk_id:" << info.diskId << ", name:" << info.name
                                << ", expired_at:" << info.expiredAt << ", device_id:" << info.deviceId;
    eventCloudDiskExpired.notify(nullptr, info);
}

void MainModel::handleCloudDiskInfoChanged(const JsonObject &data) {
    OrvoGuest::CloudDiskInfoChangedInfo info;
    // Carries only the disk's id and name, so receivers that need the new details have to get them
    // elsewhere.
    readOptional(data, "disk_id", info.diskId);
    readOptional(data, "name", info.name);
    LOG_INFO(LogModule::Global) << "[cpc] "
                                << "cloud disk info changed, disk_id:" << info.diskId << ", name:" << info.name;
    eventCloudDiskInfoChanged.notify(nullptr, info);
}

void MainModel::handleCloudDiskAboutToExpire(const JsonObject &data) {
    OrvoGuest::CloudDiskAboutToExpireInfo info;
    // The warning before expiry has its own event, and its record is filled without the device id
    // that the expiry notice reads.
    readOptional(data, "disk_id", info.diskId);
    readOptional(data, "name", info.name);
    info.expiredAt = getJsonInt64Value(data, "expired_at");
    readOptional(data, "msg", info.msg);
    LOG_INFO(LogModule::Global) << "[cpc] "
                                << "cloud disk about to expire, disk_id:" << info.diskId << ", name:" << info.name
                                << ", expired_at:" << info.expiredAt;
    eventCloudDiskAboutToExpire.notify(nullptr, info);
}

void MainModel::handleTransportRpc(const JsonObject &data) {
    bool needResponse = false;
    std::string method;
    std::string callId;
    readOptional(data, "need_response", needResponse);
    // The method name comes under the key "p". If it is missing the name stays empty, matches
    // nothing and is only logged.
    readOptional(data, "p", method);
    readOptional(data, "call_id", callId);
    // A null result is not an error yet, since an unknown method is ignored whatever it carries.
    const JsonObject inner = objectOf(data, "data");
    LOG_INFO(LogModule::Global) << "method_name: " << method << ", need_response:" << (needResponse ? 1 : 0)
                                << ", call_id:" << callId;
    // Calls are only received: no method here expects an answer from this side.
    if (method == "second_screen_result") {
        // `inner` may be null here; the first read in the handler turns that into a failed notice.
        handleSecondScreenResult(inner);
    }
}

void MainModel::handleSecondScreenResult(const JsonObject &inner) {
    SecondScreenResult result;
    // Goes through deref, so a null `inner` throws before the event. An object without these keys
    // still raises the result with its defaults.
    readOptional(inner, "error_code", result.errorCode);
    readOptional(inner, "error_msg", result.errorMsg);
    eventSecondScreenResult.notify(nullptr, result);
}
