#include <sstream>

#include "biz_common/vrel-business/src/jsonutil.h"
#include "mainmodel_fixture.h"
#include "modules/coreapp/data/business_data.h"
#include "support/log_capture.h"
#include "support/stand_in_process.h"
#include "xbase/string_conv.h"

namespace mainmodel_test {
namespace {

using quillon::test::LogCapture;

std::string narrow(const std::u16string &text) {
    return xbase::toNarrowString(text, xbase::kCodePageUtf8);
}

// Every record as one line of its fields in declaration order, so a table row
// states the whole record a notice must give.
std::string describe(const OrvoGuest::DeviceChangeInfo &i) {
    std::ostringstream s;
    // The three flags share one field, printed as 0 or 1 without separators: a record with default
    // flags gives 010, and the full device_info_changed row, with Wake-on-LAN on, controllable off
    // and controlled support on, gives 101.
    s << i.changeType << "|" << i.platform << "|" << i.deviceId << "|" << narrow(i.alias) << "|" << i.status << "|"
      << i.wallpaperUrl << "|" << i.versionName << "|" << i.supportWol << i.controllable << i.controlledSupport << "|"
      << narrow(i.participantAlias) << "|" << i.participantClientId << "|" << i.participantDeviceId << "|"
      << i.controlMode << "|" << i.participantPlatform << "|" << i.userJoinType << "|" << i.controlledTime;
    return s.str();
}
std::string describe(const OrvoGuest::CloudDeviceChangeInfo &i) {
    // The queuing time is not copied as sent: the row with an estimated_queuing_duration of 120
    // expects 2 here.
    const CloudPlatformDeviceInfo &p = i.platformInfo;
    std::ostringstream s;
    // The cast selects the base overload; without it the call would resolve to this same function
    // and never return. The two queue and boot flags are again printed together, so 10 means a
    // missed queue and no unprocessed boot failure.
    s << describe(static_cast<const OrvoGuest::DeviceChangeInfo &>(i)) << "|cpc:" << p.cpcStatus << "," << p.pcType
      << "," << p.estimatedQueuingMinutes << "," << p.bootingStatusStartTime << "," << p.isRecentQueueMissed
      << p.hasBootFailuresUnprocessed << "," << p.bootTriggerDeviceId;
    return s.str();
}
// The cloud flag and the failed flag form one field, so a good cloud answer reads 10.
std::string describe(const QueryDeviceAppListResponse &r) {
    std::ostringstream s;
    s << r.httpStatusCode << "|" << r.code << "|" << r.msg << "|" << r.deviceId << "|" << r.isCloudDevice << r.failed;
    for (const DeviceAppInfo &a : r.apps) {
        // Brackets keep a mostly empty entry readable and separate from its neighbour. The last
        // field is the removed mark: entries from removed_device_app_list follow the pinned ones
        // in the same vector and differ from them by ending in 1.
        s << "|[" << a.appId << "," << a.appStatus << "," << a.appType << "," << a.dappId << "," << a.cpcAppId << ","
          << a.iconUrl << "," << a.coverUrl << "," << a.lastLaunchedAt << "," << a.name << "," << a.targetPath << ","
          << a.pinedAt << "," << a.desktopIconDelegate << "," << a.bootParams << "," << a.removed << "]";
    }
    return s.str();
}
// Lets Tap<std::string> use the same describe call as the record types, for the refresh event
// whose whole payload is a device id.
std::string describe(const std::string &text) {
    return text;
}
std::string describe(const UpgradeReconnectResult &r) {
    return r.targetDeviceId + "|" + std::to_string(r.result);
}
// The extra field is already text when it arrives here: the row sending an object with k set to 1
// expects it printed over several lines with a two-space indent, so a change of JSON formatting
// breaks that row.
std::string describe(const ReleaseTrigger &r) {
    return std::to_string(r.type) + "|" + r.scene + "|" + r.extra;
}
std::string describe(const OrvoGuest::CloudDeviceBalanceAlertInfo &r) {
    return std::to_string(r.minuteThreshold) + "|" + std::to_string(r.alertBalance);
}
std::string describe(const OrvoGuest::CloudDeviceQueueInfoChanged &r) {
    std::ostringstream s;
    s << r.deviceId << "|" << r.name << "|" << r.status << "|" << r.confirmationTimeout << "|" << r.waitTime << "|"
      << r.msg;
    return s.str();
}
std::string describe(const OrvoGuest::CloudDeviceShutdownInfo &r) {
    return r.deviceId + "|" + r.name + "|" + r.title + "|" + r.msg + "|" + r.reason;
}
std::string describe(const PersistenceConfig &r) {
    return r.deviceId + "|" + r.mode + "|" + std::to_string(r.callerFlag);
}
std::string describe(const ScheduleShutdownConfigChanged &r) {
    std::ostringstream s;
    // localTimestamp has no counterpart in the notice. The expected 1700000000 comes from the wall
    // clock that the table test installs, while ts, 5 in that row, is the value sent.
    const ScheduleShutdownConfig &c = r.scheduleConfig;
    s << r.deviceId << "|" << c.delay << "|" << c.repeat << "|" << c.nextSchedule << "|" << c.ts << "|"
      << c.localTimestamp;
    return s.str();
}
std::string describe(const ScheduleShutdownCountdownNotify &r) {
    std::ostringstream s;
    s << r.deviceId << "|" << r.name << "|" << r.nextSchedule << "|" << r.countdown << "|" << r.msg;
    return s.str();
}
// Game, account and realm type come from the nested extra object. When extra is a plain text
// instead, the notice still succeeds and these three stay empty.
std::string describe(const OrvoGuest::PluginNotifyInfo &r) {
    std::ostringstream s;
    s << r.triggerDeviceId << "|" << r.pluginId << "|" << r.triggerDevicePlatform << "|" << r.notifyEvent << "|"
      << r.title << "|" << r.content << "|" << r.game << "|" << r.account << "|" << r.realmType;
    return s.str();
}
// The row that sends just disk_id, type and result expects its log line but no event, so logging
// has to come before the decision whether to raise.
std::string describe(const OrvoGuest::CloudDiskMountInfo &r) {
    std::ostringstream s;
    s << r.diskId << "|" << r.name << "|" << r.type << "|" << r.result << "|" << r.deviceId << "|" << r.msg;
    return s.str();
}
std::string describe(const OrvoGuest::CloudDiskExpiredInfo &r) {
    std::ostringstream s;
    s << r.diskId << "|" << r.name << "|" << r.expiredAt << "|" << r.msg << "|" << r.deviceId;
    return s.str();
}
std::string describe(const OrvoGuest::CloudDiskInfoChangedInfo &r) {
    return r.diskId + "|" + r.name;
}
std::string describe(const OrvoGuest::CloudDiskAboutToExpireInfo &r) {
    std::ostringstream s;
    s << r.diskId << "|" << r.name << "|" << r.expiredAt << "|" << r.msg;
    return s.str();
}
std::string describe(const SecondScreenResult &r) {
    return std::to_string(r.errorCode) + "|" + r.errorMsg;
}

// One subscription that writes "<event name> <record>" for each raising.
template <typename T> struct Tap {
    // The delegate stores this object's address, so a tap has to stay where it was built, and both
    // the event and the output vector must outlive it.
    Tap(MainModel::Event<T> &e, std::string n, std::vector<std::string> &o) : event(e), name(std::move(n)), out(o) {
        event += Poco::delegate(this, &Tap::on);
    }
    // Poco finds the delegate to remove by comparing target object and method, so a newly built
    // equal one is enough. Without the removal, a later raising would call into a destroyed tap.
    ~Tap() { event -= Poco::delegate(this, &Tap::on); }
    void on(T &value) { out.push_back(name + " " + describe(value)); }
    MainModel::Event<T> &event;
    std::string name;
    std::vector<std::string> &out;
};

// Every push event of one model, in the order raised.
struct PushEvents {
    // This event carries no argument, so it does not fit Tap<T> and is subscribed by hand. The
    // body runs after the member taps are built, so every subscription is in place once
    // construction ends.
    explicit PushEvents(MainModel &m) : model(m) {
        model.eventMessageCenterUserPush += Poco::delegate(this, &PushEvents::onUser);
    }
    ~PushEvents() { model.eventMessageCenterUserPush -= Poco::delegate(this, &PushEvents::onUser); }
    void onUser() { seen.push_back("user_push"); }

    MainModel &model;
    // Declared after model and before the taps on purpose: their initialisers read both. Members
    // are destroyed in reverse order, so each tap unsubscribes while the vector it writes to still
    // exists.
    std::vector<std::string> seen;
    Tap<OrvoGuest::DeviceChangeInfo> device{model.eventDeviceInfoChanged, "device", seen};
    // Kept apart from device although its record derives from that one. The table allows a single
    // event per notice, so a cloud change that also raised eventDeviceInfoChanged would fail its
    // row.
    Tap<OrvoGuest::CloudDeviceChangeInfo> cloud{model.eventCloudDeviceInfoChanged, "cloud", seen};
    Tap<QueryDeviceAppListResponse> pins{model.eventDevicePinAppListChanged, "pins", seen};
    Tap<std::string> refresh{model.eventDeviceAppListRefreshTriggered, "refresh", seen};
    Tap<UpgradeReconnectResult> upgrade{model.eventReconnectAfterUpgrade, "upgrade", seen};
    Tap<ReleaseTrigger> release{model.eventReleaseTrigger, "release", seen};
    Tap<OrvoGuest::CloudDeviceBalanceAlertInfo> balance{model.eventCloudDeviceBalanceAlert, "balance", seen};
    Tap<OrvoGuest::CloudDeviceQueueInfoChanged> queue{model.eventCloudDeviceQueueInfoChanged, "queue", seen};
    Tap<OrvoGuest::CloudDeviceShutdownInfo> shutdown{model.eventCloudDeviceShutdown, "shutdown", seen};
    Tap<PersistenceConfig> persistence{model.eventCloudDevicePersistenceInfoChanged, "persistence", seen};
    Tap<ScheduleShutdownConfigChanged> schedule{model.eventCloudDeviceScheduleInfoChanged, "schedule", seen};
    Tap<ScheduleShutdownCountdownNotify> countdown{model.eventCloudDeviceScheduleShutdown, "countdown", seen};
    Tap<OrvoGuest::PluginNotifyInfo> plugin{model.eventPluginNotify, "plugin", seen};
    Tap<OrvoGuest::CloudDiskMountInfo> mount{model.eventCloudDiskMountInfo, "mount", seen};
    Tap<OrvoGuest::CloudDiskExpiredInfo> expired{model.eventCloudDiskExpired, "expired", seen};
    Tap<OrvoGuest::CloudDiskInfoChangedInfo> disk{model.eventCloudDiskInfoChanged, "disk", seen};
    Tap<OrvoGuest::CloudDiskAboutToExpireInfo> expiring{model.eventCloudDiskAboutToExpire, "expiring", seen};
    Tap<SecondScreenResult> screen{model.eventSecondScreenResult, "screen", seen};
};

// Used both as the text to look for in the log and as the marker in the table: a row whose line
// equals it must log it exactly once, and any other row must not log it at all.
constexpr char kError[] = "onEventMessagePush error: ";

// Expected events pin which keys a notice type honours. device_unbind sends controllable as false
// yet expects flags 010, so the default stands there, while cpc_device_deleted sends the same and
// expects 000. A key that is absent and one that is null also differ: device_binded without a
// status succeeds, with a null status it fails.
struct PushCase {
    // Raw text handed over unparsed, so a row can hold a missing envelope key, a bare array or
    // something that is not JSON.
    const char *notice;
    // The one event expected ("" for none).
    std::string event;
    // A line the notice must log ("" for none); kError marks a failed notice.
    std::string line;
};

// Device defaults after the change type: platform 1, controllable, participant platform 1.
const PushCase kPushCases[] = {
    // Device notices.
    {R"({"type":"device_binded","data":{"device_id":"d1"}})", "device 1|1|d1|||||010|||||1|0|0", ""},
    {R"({"type":"device_unbind","data":{"device_id":"d1","platform":51,"controllable":false}})",
     "device 2|51|d1|||||010|||||1|0|0", ""},
    {R"({"type":"device_info_changed","data":{"device_id":"d2","alias":"B\u00fcro","status":"online","wallpaper_url":"w","platform":2,"version_name":"5.1","support_wol":true,"controllable":false,"controlled_support":true,"participants_info":[{"alias":"Ann","client_id":"c1","device_id":"pd","platform":3,"user_join_type":4,"controlled_time":5,"app_flag":{"control_mode":"view"}},{"alias":"Bob","client_id":"c2"}]}})",
     "device 3|2|d2|B\xC3\xBCro|online|w|5.1|101|Ann|c1|pd|view|3|4|5", "device_info_changed:{"},
    {R"({"type":"device_binded","data":{"device_id":"d1","participants_info":[]}})", "device 1|1|d1|||||010|||||1|0|0",
     ""},
    {R"({"type":"device_binded","data":{"device_id":"d1","participants_info":null}})", "", kError},
    {R"({"type":"device_binded","data":{"alias":"x"}})", "", kError},
    {R"({"type":"device_binded","data":{"device_id":"d1","status":null}})", "", kError},
    {R"({"type":"device_binded","data":{"device_id":"d1","participants_info":[{"client_id":"c"}]}})", "", kError},
    {R"({"type":"device_binded","data":{"device_id":"d1","participants_info":[5]}})", "", kError},
    {R"({"type":"device_binded","data":{"device_id":"d1","platform":"x"}})", "", kError},
    // Cloud PC changes: platform forced to 51.
    {R"({"type":"cpc_device_deleted","data":{"device_id":"c9","platform":3,"controllable":false}})",
     "cloud 2|51|c9|||||000|||||1|0|0|cpc:,0,0,0,00,", "[cpc] cloud device info:c9, cpc status:, change type:2"},
    {R"({"type":"cpc_device_binded","data":{"device_id":"c9","controllable":false,"cpc_platform_device_info":{"cpc_status":"running","pc_type":2,"estimated_queuing_duration":120,"booting_status_start_time":7,"is_recent_queue_missed":true,"boot_trigger_device_id":"t"}}})",
     "cloud 1|51|c9|||||010|||||1|0|0|cpc:running,2,2,7,10,t", "[cpc] message push type:cpc_device_binded"},
    // The platform reader refuses a null block, so the notice fails.
    {R"({"type":"cpc_device_info_changed","data":{"device_id":"c9","cpc_platform_device_info":null}})", "", kError},
    // Pinned lists.
    {R"({"type":"cpc_device_app_list_changed","data":{"device_id":"c9","device_app_list":[{"app_id":"a1","app_status":"5","app_type":2,"dapp_id":"d","cpc_app_id":"c","icon_url":"i","cover_url":"v","last_launched_at":9,"name":"N","target_path":"p","pined_at":3,"desktop_icon_delegate":true,"boot_params":"b"},{"app_id":"a2"}],"removed_device_app_list":[{"dapp_id":42,"cpc_app_id":"r"},{"dapp_id":"x"}]}})",
     "pins "
     "200|0|ok|c9|10|[a1,5,2,d,c,i,v,9,N,p,3,1,b,0]|[a2,0,1,,,,,0,,,0,0,,0]|[,0,1,42,r,,,0,,,0,0,,1]|[,0,1,x,,,,0,,,0,"
     "0,,1]",
     ""},
    {R"({"type":"cpc_device_app_list_changed","data":{"device_id":"c9","device_app_list":[]}})", "", kError},
    {R"({"type":"cpc_device_app_list_changed","data":{"device_id":"c9","device_app_list":[{"app_status":-1}],"removed_device_app_list":[]}})",
     "", kError},
    {R"({"type":"trigger_cpc_device_app_list_refresh","data":{"device_id":"c9"}})", "refresh c9", ""},
    {R"({"type":"trigger_device_app_list_refresh","data":{}})", "", kError},
    // Upgrade reconnects (this device is "me-1").
    {R"({"type":"terminal_upgrade","data":{"type":"silent_upgrade","server_id":"srv","result":4,"participants_info":[{"client_id":"x"},{"client_id":"me-1"},{"client_id":"me-1"}]}})",
     "upgrade srv|4", ""},
    {R"({"type":"terminal_upgrade","data":{"type":"silent_upgrade","server_id":"","participants_info":[{"client_id":"me-1"}]}})",
     "", "targetDeviceId is empty"},
    {R"({"type":"terminal_upgrade","data":{"type":"forced","server_id":"srv","participants_info":[{"client_id":"me-1"}]}})",
     "", "dataType is not silent_upgrade"},
    {R"({"type":"terminal_upgrade","data":{"type":"silent_upgrade","server_id":"srv"}})", "",
     "device_app_list is null"},
    {R"({"type":"terminal_upgrade","data":{"type":"silent_upgrade","participants_info":[{"client_id":"other"}]}})", "",
     ""},
    // Release triggers.
    {R"({"type":"fetch_release_update","data":{"type":2,"scene":"home","extra":{"k":1}}})",
     "release 2|home|{\n  \"k\": 1\n}", "fetch_release_update data:"},
    {R"({"type":"fetch_release_update","data":{"type":null}})", "", kError},
    {R"({"type":"message_center_user_push","data":{"ignored":[1]}})", "user_push", "message_center_user_push "},
    // Cloud PC notices.
    {R"({"type":"cpc_balance_alert","data":{"alert_balance":30}})", "balance 0|30",
     "[cpc] message push balance, alertBalance:30"},
    {R"({"type":"cpc_queue_info_changed","data":{"device_id":"c9","name":"n","status":2,"confirmation_timeout":60,"wait_time":"7","msg":"m"}})",
     "queue c9|n|2|60|7|m", "[cpc] device id:c9, queue  status:2"},
    {R"({"type":"cpc_queue_info_changed","data":{"status":-1}})", "", kError},
    {R"({"type":"cpc_device_shutdown","data":{"device_id":"c9","name":"n","title":"t","msg":"m","reason":"idle"}})",
     "shutdown c9|n|t|m|idle", "[cpc] shutdown notify, device id:c9, shutdown  reason:idle"},
    {R"({"type":"cpc_session_persistence_info_changed","data":{"device_id":"c9","mode":"keep"}})",
     "persistence c9|keep|0", "persistence info changed, device id:c9"},
    {R"({"type":"cpc_session_schedule_info_changed","data":{"device_id":"c9","delay":30,"repeat":true,"next_schedule":99,"ts":5}})",
     "schedule c9|30|1|99|5|1700000000", "schedule info changed, device id:c9"},
    {R"({"type":"cpc_schedule_shutdown","data":{"device_id":"c9","name":"n","next_schedule":12,"countdown":60,"msg":"m"}})",
     "countdown c9|n|12|60|m", "schedule shutdwon countdown notify, device id:c9, countdown:60"},
    {R"({"type":"plugin_notify","data":{"trigger_device_id":"t","trigger_plugin_id":"p","trigger_device_platform":2,"notify_event":"e","title":"T","content":"C","extra":{"game":"g","account":"a","realm_type":"r"}}})",
     "plugin t|p|2|e|T|C|g|a|r", "[cpc] plugin notify, device id:t, pluginId:p, notifyEvent:e"},
    {R"({"type":"plugin_notify","data":{"trigger_plugin_id":"p","extra":"text"}})", "plugin |p|0||||||", ""},
    {R"({"type":"cpc_disk_mount_info","data":{"disk_id":"k","name":"n","type":1,"result":0,"device_id":"c9","msg":"m"}})",
     "mount k|n|1|0|c9|m", "[cpc] cloud disk mount info, disk_id:k, name:n, type:1, result:0, device_id:c9"},
    {R"({"type":"cpc_disk_mount_info","data":{"disk_id":"k","type":2,"result":3}})", "",
     "[cpc] cloud disk mount info, disk_id:k, name:, type:2, result:3, device_id:"},
    {R"({"type":"cpc_disk_expired","data":{"disk_id":"k","name":"n","expired_at":1700000000000,"msg":"m","device_id":"c9"}})",
     "expired k|n|1700000000000|m|c9", "[cpc] cloud disk expired, disk_id:k, name:n, expired_at:1700000000000"},
    {R"({"type":"cpc_disk_info_changed","data":{"disk_id":"k","name":"n"}})", "disk k|n",
     "[cpc] cloud disk info changed, disk_id:k, name:n"},
    {R"({"type":"cpc_disk_about_to_expire_notify","data":{"disk_id":"k","expired_at":5,"msg":"m"}})", "expiring k||5|m",
     "[cpc] cloud disk about to expire, disk_id:k, name:, expired_at:5"},
    // Calls carried by the server.
    {R"({"type":"transport_rpc","data":{"p":"second_screen_result","need_response":true,"call_id":"7","data":{"error_code":3,"error_msg":"busy"}}})",
     "screen 3|busy", "method_name: second_screen_result, need_response:1, call_id:7"},
    {R"({"type":"transport_rpc","data":{"p":"second_screen_result"}})", "", kError},
    {R"({"type":"transport_rpc","data":{"p":"other","need_response":true,"data":{}}})", "",
     "method_name: other, need_response:1, call_id:"},
    // Envelopes.
    {R"({"type":"Device_Binded","data":{"device_id":"d1"}})", "", "message push type:Device_Binded"},
    {R"({"type":"silent_upgrade","data":{}})", "", "message push type:silent_upgrade"},
    {R"({"type":"device_binded","data":[{"device_id":"d1"}]})", "", "message push type:device_binded"},
    {R"({"type":"device_binded"})", "", "message push type:device_binded"},
    {R"({"data":{"device_id":"d1"}})", "", kError},
    {R"({"type":null,"data":{}})", "", kError},
    {R"(["type"])", "", kError},
    {"not json", "", kError},
};

TEST_F(MainModelTest, PushNoticesGiveTheirEventWithItsWholeRecordOrFailQuietly) {
    // The terminal_upgrade rows raise their event when participants_info names this id. The row
    // listing it twice still expects one event, and the row naming just another client expects
    // neither an event nor an error.
    app_->getBusinessData()->setDeviceId("me-1");
    // Fixes the time that ends up in the schedule record's localTimestamp, which the table spells
    // out as a literal.
    JsonUtil::setWallClock([] { return int64_t{1700000000}; });
    PushEvents events(model());
    for (const PushCase &c : kPushCases) {
        SCOPED_TRACE(c.notice);
        // A new capture for each row, so that the counts below belong to this notice alone.
        LogCapture log;
        events.seen.clear();
        std::string notice = c.notice;
        // The checks follow without any waiting, so the events in this table have to be raised
        // before the call returns.
        model().onEventMessagePush(notice);
        if (c.event.empty()) {
            // The streamed message is evaluated just when the expectation fails, which means the
            // vector is not empty and front() is valid.
            EXPECT_TRUE(events.seen.empty()) << events.seen.front();
        } else {
            // Has to stop the test rather than merely report, because the next line indexes the
            // vector. A size of one also rejects an event raised twice.
            ASSERT_EQ(events.seen.size(), 1u);
            EXPECT_EQ(events.seen[0], c.event);
        }
        const bool failed = c.line == kError;
        // Checked for successful rows too: a row with an empty line still fails here if the notice
        // logged an error on its way to the right event.
        EXPECT_EQ(log.count(kError), failed ? 1 : 0) << log.text();
        if (!c.line.empty()) {
            // The line is a fragment, for instance just the start of the logged JSON, and may
            // occur in more than one message, hence at least one rather than exactly one.
            EXPECT_GE(log.count(c.line), 1) << log.text();
        }
    }
    JsonUtil::setWallClock(nullptr);
    // Nothing from these notices reached the business API.
    VrelBusinessFacade::waitAllRequests();
    // Read after the wait, so that a request still under way cannot slip past the check.
    EXPECT_TRUE(requests().empty());
}

TEST_F(MainModelTest, PushNoticesNestedBeyondTheLimitAreRefused) {
    PushEvents events(model());
    // Builds a notice whose deepest point lies at the given level. The envelope and its data
    // object are two levels and the loop adds levels minus 2 arrays: nested(4) puts [[1]] into
    // extra.
    auto nested = [](int levels) {
        std::string inner = "1";
        for (int i = 2; i < levels; ++i) {
            inner = "[" + inner + "]";
        }
        return R"({"type":"fetch_release_update","data":{"extra":)" + inner + "}}";
    };
    LogCapture log;
    // 65 levels are 63 arrays inside the two objects, one more than is accepted.
    std::string deep = nested(65);
    model().onEventMessagePush(deep);
    EXPECT_EQ(log.count(kError), 1);
    EXPECT_TRUE(events.seen.empty());

    std::string limit = nested(64);
    model().onEventMessagePush(limit);
    // The capture spans both notices, so a count still at 1 means the one with 64 levels added no
    // error of its own.
    EXPECT_EQ(log.count(kError), 1) << log.text();
    ASSERT_EQ(events.seen.size(), 1u);
}

TEST_F(MainModelTest, AppListNoticeBecomesAPinnedListQueryForThatDevice) {
    PushEvents events(model());
    std::string notice = R"({"type":"device_app_list_changed","data":{"device_id":"dev-7"}})";
    model().onEventMessagePush(notice);
    // The notice itself raises nothing: the query's answer does.
    EXPECT_TRUE(events.seen.empty());
    // The answer arrives asynchronously, so the test has to wait for it here, unlike in the table
    // test.
    ASSERT_TRUE(settle([&] { return !events.seen.empty(); }));
    // rfind with position 0 can match just at the start, which makes it a prefix test. The rest of
    // the line depends on the service's answer and is left unchecked.
    EXPECT_EQ(events.seen[0].rfind("pins ", 0), 0u) << events.seen[0];
    const auto asked = requestsFor(VrelApiPath::kAppPinOfDevice + "/dev-7");
    // The id from the notice must appear in the request path, and one notice must cause one query.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "GET");
}

TEST_F(MainModelTest, NoticesFromTheStandInServiceReachTheEvents) {
    quillon::test::StandInProcess standIn;
    // Each push carries its notice as a string and not as nested JSON, so the second can be
    // unparsable while the message around it stays well formed.
    QJsonArray pushes{
        QJsonObject{{"cmd", 10}, {"data", R"({"type":"cpc_disk_info_changed","data":{"disk_id":"k","name":"n"}})"}},
        QJsonObject{{"cmd", 10}, {"data", "{broken"}}};
    standIn.setScript({{"on_connect", pushes}, {"replies", QJsonObject{{"30", QJsonArray()}}}});
    // Subscribed before connecting, because the script sends both pushes as soon as a connection
    // is made.
    PushEvents events(model());
    LogCapture log;
    ASSERT_TRUE(standIn.install());
    ASSERT_TRUE(standIn.start());
    // Set ahead of the connection attempt so that it already runs with these intervals.
    proxy_->setPollIntervals(50, 400);
    proxy_->tryConnectServer();
    // Waits for one effect of each push. Waiting for the event alone could end before the broken
    // notice has been handled.
    ASSERT_TRUE(settle([&] { return !events.seen.empty() && log.count(kError) == 1; }));
    // Comparing the whole vector also shows that the broken notice raised nothing.
    EXPECT_EQ(events.seen, std::vector<std::string>{"disk k|n"});
    standIn.kill();
}

} // namespace
} // namespace mainmodel_test
