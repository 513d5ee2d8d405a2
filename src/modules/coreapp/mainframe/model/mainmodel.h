#pragma once

// The model of the full client's main window: business operations on devices,
// applications and cloud PCs, the server's push notices, the service link's
// notices and log collection, each result raised as one event.
//
//   auto model = std::make_unique<MainModel>();        // GUI thread
//   model->eventQueryAllDeviceListFinished += Poco::delegate(this, &Presenter::onAllDevices);
//   model->queryAllDeviceList();                        // the event follows on the GUI thread
//
// Threading rule: the model is built, called and destroyed on the GUI thread.
// Business answers arrive on pool threads; there a callback only tests the
// model's weak flag and posts a copy of the answer to the GUI thread, bound to
// the weak reference it already holds, so no pool thread ever touches the
// model and a model deleted at any moment makes every pending completion do
// nothing. A subscriber may delete the model from inside an event (the
// presenter's window closing it): nothing of the model is touched after a
// raise without testing the weak flag again. Requests that refresh a list
// overlap; an answer older than one already raised for the same list is
// dropped, and a failure never replaces a list (see answer_order.h).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Poco/BasicEvent.h>
#include <Poco/JSON/Object.h>
#include <Poco/Mutex.h>
#include <Poco/Runnable.h>

#include "biz_common/vrel-business/src/vrel_responses.h"
#include "biz_common/vrel-business/src/vrelclouddevice_types.h"
#include "biz_common/vrel-business/src/vreldevice_types.h"
#include "biz_common/vrel-business/src/vrellogin.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_payloads.h"
#include "modules/coreapp/mainframe/model/answer_order.h"
#include "modules/coreapp/mainframe/model/cloudpcnetworkspeedmanager.h"
#include "modules/coreapp/mainframe/model/mainmodel_records.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "xbase/guard_object.h"
#include "xbase/weak_callback.h"

class MainModel : public xbase::GuardObject, public xbase::SupportWeakCallback {
public:
    template <typename T> using Event = Poco::BasicEvent<T, Poco::FastMutex>;

    // Subscribes to the service proxy, the login model and the speed manager
    // (creating the speed manager on first use).
    MainModel();
    ~MainModel() override;
    MainModel(const MainModel &) = delete;
    MainModel &operator=(const MainModel &) = delete;

    // ---- Events, raised with a null sender on the GUI thread (the order is the construction order) ----
    Event<AllDevice> eventQueryAllDeviceListFinished;
    Event<AllDevice> eventQueryControlledDeviceListFinished;
    Event<DeviceInfoDetails> eventQueryDeviceDetailFinished;
    Event<QueryDeviceAppListResponse> eventQueryDeviceAppListFinished;
    Event<QueryDeviceAppListResponse> eventQueryDeviceAppListWithLimitFinished;
    Event<QueryDeviceAppListResponse> eventDevicePinAppListChanged;
    Event<PinApplicationResponse> eventPinDeviceAppFinished;
    Event<std::string> eventQueryIpInfoFinished;
    Event<CommonResponse> eventClearRoomByDeviceFinished;
    Event<std::string> eventCheckOrvoAccessFinished;
    Event<void> eventLoginInfoReset;
    Event<void> eventServiceCommandNotice;
    Event<OrvoGuest::DeviceChangeInfo> eventDeviceInfoChanged;
    Event<std::string> eventDoApplicationActionFinished;
    Event<std::string> eventDeviceAppListRefreshTriggered;
    Event<std::string> eventFetchThirdFeedbackTokenFinished;
    Event<UpgradeReconnectResult> eventReconnectAfterUpgrade;
    Event<SignalServerState> eventSignalServerState;
    Event<ReleaseTrigger> eventReleaseTrigger;
    Event<void> eventMessageCenterUserPush;
    Event<QueryCloudPcGoodsResponse> eventQueryCloudPcGoodsFinished;
    Event<CreateCloudPcResponse> eventCreateCloudPcFinished;
    Event<TurnOnCloudPcResponse> eventTurnOnCloudPcFinished;
    Event<OrvoGuest::CloudDeviceListResponse> eventQueryCloudPcDeviceListFinished;
    Event<TurnOffCloudPcResponse> eventTurnOffCloudPcFinished;
    Event<DeleteCloudPcResponse> eventDeleteCloudPcFinished;
    Event<QueryCloudPcNetworkSpeedResponse> eventQueryCloudPcNetworkSpeedFinished;
    Event<UploadCloudPcNetworkSpeedResultResponse> eventUploadCloudPcNetworkSpeedResultFinished;
    Event<CancelQueueUpCloudDeviceResponse> eventCancelQueueUpCloudDeviceFinished;
    Event<QueueUpConfirmCloudDeviceResponse> eventQueueUpConfirmCloudDeviceFinished;
    Event<QueryCloudDeviceQueueUpInfoResponse> eventQueryCloudDeviceQueueUpInfoFinished;
    Event<QueryCloudDeviceCostInfoResponse> eventQueryCloudDeviceCostInfoFinished;
    Event<CloudDeviceData> eventCloudDeviceDataUpdated;
    Event<CancelCloudDeviceBootFailedInfoResponse> eventCancelCloudDeviceBootFailedInfoFinished;
    Event<QueryCloudDeviceBootInfoResponse> eventQueryCloudDeviceBootInfoFinished;
    Event<QueryCloudDeviceInfoResponse> eventQueryCloudDeviceInfoFinished;
    Event<QueryScheduleShutdownConfigResponse> eventQueryScheduleShutdownConfigFinished;
    Event<CancelScheduleShutdownConfigResponse> eventCancelScheduleShutdownConfigFinished;
    Event<SecondScreenResult> eventSecondScreenResult;
    Event<OrvoGuest::CloudDeviceQueueInfoChanged> eventCloudDeviceQueueInfoChanged;
    Event<OrvoGuest::CloudDeviceChangeInfo> eventCloudDeviceInfoChanged;
    Event<OrvoGuest::CloudDeviceBalanceAlertInfo> eventCloudDeviceBalanceAlert;
    Event<OrvoGuest::CloudDeviceShutdownInfo> eventCloudDeviceShutdown;
    Event<PersistenceConfig> eventCloudDevicePersistenceInfoChanged;
    Event<ScheduleShutdownConfigChanged> eventCloudDeviceScheduleInfoChanged;
    Event<ScheduleShutdownCountdownNotify> eventCloudDeviceScheduleShutdown;
    Event<OrvoGuest::PluginNotifyInfo> eventPluginNotify;
    Event<OrvoGuest::CloudDiskMountInfo> eventCloudDiskMountInfo;
    Event<OrvoGuest::CloudDiskExpiredInfo> eventCloudDiskExpired;
    Event<OrvoGuest::CloudDiskInfoChangedInfo> eventCloudDiskInfoChanged;
    Event<OrvoGuest::CloudDiskAboutToExpireInfo> eventCloudDiskAboutToExpire;

    // ---- Delegate targets of the six subscriptions ----
    void onEventMessagePush(const std::string &message);
    void onEventSignalServerState(SignalServerState &state);
    void onEventLoginInfoReset();
    void onEventServiceCommandNotice();
    void onEventCloudPcNetworkSpeedResult(CloudPcNetworkSpeedResult &result);
    // Raised on the speed manager's timer thread: the query is posted to the GUI thread.
    void onEventNetworkSpeedTaskType(NetworkSpeedTaskType &type);

    // ---- Device operations (GUI thread) ----
    void queryAllDeviceList();
    void queryControlledDeviceList();
    void queryDeviceDetail(int32_t requestTag, const std::string &deviceId);
    void queryDeviceAppList(const std::string &deviceId, bool isCloudDevice);
    void queryDeviceAppListWithLimit(const std::string &deviceId, int32_t limit);
    void queryDevicePinAppList(const std::string &deviceId, bool isCloudDevice);
    void updateDevicePinAppList(const std::string &deviceId, const std::vector<PinAppId> &pinned, bool isCloudDevice);
    void doPinDeviceApp(const std::string &appId, const std::string &deviceId, const std::string &replaceDappId);
    void cancelPinDeviceApp(const std::string &appId, const std::string &deviceId);
    void doApplicationAction(const std::string &appId, const std::string &deviceId, int32_t action);
    // The callback runs on the GUI thread once per sent request; an empty one is skipped.
    void renameDevice(const std::string &deviceId, const std::u16string &name,
                      const std::function<void(const Response &)> &callback);
    void deleteDevice(const std::string &deviceId, bool ownDevice,
                      const std::function<void(const Response &)> &callback);
    void clearRoomByDevice(const std::string &deviceId);
    void queryIpInfo();
    void checkOrvoAccess(const std::string &accessToken);
    void queryNotifyUploadLog(const std::string &collectId);
    void uploadLog(const std::string &collectId);
    void determineRoomCreateFinished();

    void fetchThirdFeedbackToken();
    void uploadCloudPcNetworkSpeedResult(const CloudPcNetworkSpeedResult &result);
    // Speed-test targets for a check; the cloud-PC operations complete it.
    void queryCloudPcNetworkSpeed(const CloudPcNetworkSpeedContext &context, bool useDelete, NetworkSpeedTaskType type);
    void requestLogout();

    // ---- Cloud-PC operations (GUI thread); each completion raises its event ----
    // `callback` travels to the subscriber in the payload; each tag is a list
    // of its own, and when an answer older than one its caller was shown is
    // dropped, the model calls `callback` itself (GUI thread), so that it runs
    // once for every request.
    void queryCloudPcDeviceList(const std::string &requestTag, const std::function<void()> &callback);
    void queryCloudDeviceInfo(const CloudDeviceInfoQuery &query);
    // The callback runs on the GUI thread, also after the model is gone.
    void queryCloudDiskForDevice(const std::string &deviceId,
                                 const std::function<void(const CloudDisk::DeviceDiskQueryResult &)> &callback);
    void queryCloudPcGoods();
    void createCloudPc(const std::string &name, const int32_t &pcType);
    void turnOnCloudPc(const CloudPcNetworkSpeedContext &context);
    void turnOffCloudPc(const std::string &deviceId);
    void deleteCloudPc(const std::string &deviceId);
    void cancelQueueUpCloudDevice(const std::string &deviceId);
    void queueUpConfirmCloudDevice(const std::string &deviceId);
    void queryCloudDeviceQueueUpInfo(const std::string &deviceId, const std::string &queueToken);
    void queryCloudDeviceCostInfo(const std::string &deviceId);
    void queryCloudDeviceBootInfo(const std::string &deviceId);
    void cancelCloudDeviceBootFailedInfo(const std::string &deviceId);
    void queryCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &query);
    void cancelCloudDeviceScheduleShutdownConfig(const std::string &sessionId);
    // A successful answer becomes a speed check of the speed manager.
    static void processQueryCloudPcNetworkSpeedResponse(const QueryCloudPcNetworkSpeedResponse &response);
    // The disk flags of one device in a disk list.
    static CloudDisk::DeviceDiskQueryResult evaluateCloudDisks(const std::string &deviceId,
                                                               const QueryCloudDisksResponse &response);

    // ---- Log collection ----
    // Asks for an upload token; with it the logs are archived and uploaded on a pool thread.
    void fetchUploadLogUrl(const std::string &collectId, const std::string &userDeviceId, const std::string &deviceId);
    // The outcome of a user-log report.
    void onEventUploadLogFinished(bool &finished);

    // ---- Support ----
    // False for a successful answer (code 0, HTTP 200); otherwise writes one report line.
    static bool checkHttpError(const PinApplicationResponse &response, const std::string &tag);
    static bool checkHttpError(const QueryDeviceAppListResponse &response, const std::string &tag);
    static bool checkHttpError(const QueryDeviceListResponse &response, const std::string &tag);
    static bool checkHttpError(const CommonResponse &response, const std::string &tag);

    // Missing or null keys give 0 or the empty text; a refused conversion throws.
    static int32_t getJsonIntValue(const Poco::JSON::Object::Ptr &object, const std::string &key);
    static std::string getJsonStringValue(const Poco::JSON::Object::Ptr &object, const std::string &key);
    static int64_t getJsonInt64Value(const Poco::JSON::Object::Ptr &object, const std::string &key);

    // The parent of the program's folder with a final "/" (a lone "/" when the
    // program's folder is unknown), or the folder set below.
    static std::u16string getInstallRootDir();
    // The parent of `exeDir` with a final "/".
    static std::u16string installRootOf(const std::u16string &exeDir);
    // Replaces the install root (with its final "/"); empty restores the program's own.
    static void setInstallRootDir(const std::u16string &root);

    // The usage properties of an account check's result: its result code, and
    // the account's phone number when there is one.
    static std::vector<DataReportProperty> orvoAccessProperties(const CheckTokenResponse &response);

    // ---- Conversions ----
    static void toDeviceViewInfo(const DeviceInfo &source, DeviceViewInfo &target);
    static void toParticipantViewInfos(const std::vector<ParticipantInfo> &source,
                                       std::vector<ParticipantViewInfo> &target);
    static void copyCloudPlatformDeviceInfo(const CloudPlatformDeviceInfo &source, CloudPlatformDeviceInfo &target);
    static void copyCloudDeviceCostInfo(const CloudDeviceCostInfo &source, CloudDeviceCostInfo &target);
    static void toCloudDeviceData(const CloudDeviceInfo &source, CloudDeviceData &target);
    // The device-list entry: keeps the participants' control mode and marks this device.
    static DeviceViewInfo toDeviceListEntry(const DeviceInfo &source, const std::string &currentDeviceId);
    static AllDevice toAllDevice(const QueryDeviceListResponse &response);

private:
    // ---- Push notice handlers: each raises at most one event, as its last step ----
    using JsonObject = Poco::JSON::Object::Ptr;
    void handleDeviceInfoChanged(const JsonObject &data, int32_t changeType);
    void handleCloudDeviceAppListChanged(const JsonObject &data);
    void handleDeviceAppListRefresh(const JsonObject &data);
    void handleNotifyUploadLog(const JsonObject &data);
    void handleReconnectAfterUpgrade(const JsonObject &data);
    void handleFetchReleaseUpdate(const JsonObject &data);
    void handleMessageCenterUserPush();
    void handleCloudDeviceInfoChanged(const JsonObject &data, int32_t changeType);
    void handleCloudDeviceBanlanceAlert(const JsonObject &data);
    void handleCloudDeviceQueueInfoChanged(const JsonObject &data);
    void handleCloudDeviceShutdown(const JsonObject &data);
    void handleCloudDevicePersistenceInfoChanged(const JsonObject &data);
    void handleCloudDeviceScheduleInfoChanged(const JsonObject &data);
    void handleCloudDeviceScheduleShutdown(const JsonObject &data);
    void handlePluginNotify(const JsonObject &data);
    void handleCloudDiskMountInfo(const JsonObject &data);
    void handleCloudDiskExpired(const JsonObject &data);
    void handleCloudDiskInfoChanged(const JsonObject &data);
    void handleCloudDiskAboutToExpire(const JsonObject &data);
    void handleTransportRpc(const JsonObject &data);
    void handleSecondScreenResult(const JsonObject &inner);
    static void parseDeviceChangeInfo(const JsonObject &data, int32_t changeType, OrvoGuest::DeviceChangeInfo &info);
    static void parseCloudDeviceChangeInfo(const JsonObject &data, int32_t changeType,
                                           OrvoGuest::CloudDeviceChangeInfo &info);

    // Binds `task` to the weak reference `flag` and posts it to the GUI thread.
    static void postBound(const std::weak_ptr<xbase::WeakFlag> &flag, std::function<void()> task);
    // Whether the answer of the request that took `ticket`, of `kind`, may be
    // raised on the list `event` carries under `key`; a line tells of an
    // answer dropped.
    template <typename T>
    bool admitAnswer(const Event<T> &event, const std::string &key, AnswerOrder::Ticket ticket, AnswerOrder::Kind kind,
                     const char *what) {
        return admitAnswer(static_cast<const void *>(&event), key, ticket, kind, what);
    }
    bool admitAnswer(const void *list, const std::string &key, AnswerOrder::Ticket ticket, AnswerOrder::Kind kind,
                     const char *what);

    // Raises a device list's answer in its order.
    void raiseDeviceList(Event<AllDevice> &event, const QueryDeviceListResponse &response, AnswerOrder::Ticket ticket,
                         const char *tag);
    void queryAppList(const std::string &deviceId, int32_t limit, bool isCloudDevice,
                      Event<QueryDeviceAppListResponse> &event, const char *tag, const char *failText, bool pinList);
    void pinApp(bool pin, const std::string &appId, const std::string &deviceId, const std::string &replaceDappId);

    // The answers that refresh the window's lists, oldest dropped.
    AnswerOrder answers_;
};

// Removes one log archive from the client log folder on a pool thread, then
// deletes itself: always created with new.
class DeleteZipHandle : public Poco::Runnable {
public:
    explicit DeleteZipHandle(const std::u16string &fileName) : fileName_(fileName) {}
    void run() override;

private:
    std::u16string fileName_;
};

// The user-log report: archives the logs as "log.zip", which the crash
// reporter attaches to every event, captures one "user_log" event and raises
// the outcome. Self-deleting: always created with new; run it once.
class UploadLogHandle : public Poco::Runnable {
public:
    UploadLogHandle();
    ~UploadLogHandle() override = default;
    void run() override;

    Poco::BasicEvent<bool> uploadLogFinishedEvent;
    std::map<std::string, std::string> extraFields;

private:
    std::string uuid_;
};
