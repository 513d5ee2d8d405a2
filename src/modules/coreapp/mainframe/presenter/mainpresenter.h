#pragma once

// The presenter of the full client's main window: owns the main model and the
// partner registry, turns each model event and seven service commands into
// one call on the window, and offers the window its commands.
//
//   MainPresenter presenter(&window, nullptr);   // GUI thread; subscribes at once
//   presenter.queryAllDeviceList();              // window.onAllDeviceList(...) follows
//
// Threading rule: built, called and destroyed on the GUI thread, where the
// model and the service link raise their events. Answers of direct business
// calls arrive on pool threads; they only test a guarded reference to the
// presenter and post a copy to the GUI thread, so the window is only ever
// called there and nothing reaches a destroyed presenter. The window may
// delete the presenter from any of its notices: every call out (the window,
// the model) is followed by a check that the presenter still lives.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QObject>

#include "modules/coreapp/main_presenter_link.h"
#include "modules/coreapp/mainframe/model/mainmodel.h"
#include "modules/coreapp/mainframe/presenter/imain_view.h"
#include "modules/coreapp/presenter_call_out.h"

class PartnerRegistryReader;

// The parameters of the last turn-on per cloud PC, so that a cloud PC can be
// turned on again the same way.
class CloudPcTurnOnCache {
public:
    void store(const CloudPcNetworkSpeedContext &context);
    // False when nothing is stored for the device.
    bool find(const std::string &deviceId, CloudPcNetworkSpeedContext &context) const;

private:
    std::unordered_map<std::string, CloudPcNetworkSpeedContext> entries_;
    mutable std::mutex lock_;
};

// The control presenter reaches it through the core application's weak
// handle: own it by a shared pointer to install it there.
//
//   auto presenter = std::make_shared<MainPresenter>(&window);
//   CoreApplication::instance()->setMainPresenter(presenter);
class MainPresenter : public QObject, public IMainPresenter {
    Q_OBJECT

public:
    // `view` may be null (see setView); the presenter creates and subscribes its model.
    explicit MainPresenter(IMainView *view, QObject *parent = nullptr);
    ~MainPresenter() override;
    MainPresenter(const MainPresenter &) = delete;
    MainPresenter &operator=(const MainPresenter &) = delete;

    // The old view is not told.
    void setView(IMainView *view);
    MainModel *getModel() const { return model_.get(); }

    // Takes ownership of `model` (deleting a previous, different one) and
    // subscribes to it and to the service link; null leaves no model.
    void bindModelEvents(MainModel *model);
    void unbindModelEvents();

    // ---- Handlers of the model's events ----
    void onEventQueryAllDeviceListFinished(AllDevice &devices);
    void onEventQueryControlledDeviceListFinished(AllDevice &devices);
    void onEventQueryDeviceDetailFinished(DeviceInfoDetails &details);
    void onEventQueryDeviceAppListFinished(QueryDeviceAppListResponse &response);
    void onEventQueryDeviceAppListWithLimitFinished(QueryDeviceAppListResponse &response);
    void onEventDevicePinAppListChanged(QueryDeviceAppListResponse &response);
    void onEventPinDeviceAppFinished(PinApplicationResponse &response);
    void onEventQueryIpInfoFinished(std::string &ip);
    void onEventClearRoomByDeviceFinished(CommonResponse &response);
    void onEventCheckOrvoAccessFinished(std::string &result);
    void onEventLoginInfoReset();
    void onEventServiceCommandNotice();
    void onEventDeviceInfoChanged(OrvoGuest::DeviceChangeInfo &info);
    void onEventDoApplicationActionFinished(std::string &result);
    void onEventDeviceAppListRefreshTriggered(std::string &deviceId);
    void onEventFetchThirdFeedbackTokenFinished(std::string &token);
    void onEventReconnectAfterUpgrade(UpgradeReconnectResult &result);
    void onEventSignalServerState(SignalServerState &state);
    void onEventReleaseTrigger(ReleaseTrigger &trigger);
    void onEventMessageCenterUserPush();
    void onEventTurnOnCloudPcFinished(TurnOnCloudPcResponse &response);
    void onEventQueryCloudPcDeviceListFinished(OrvoGuest::CloudDeviceListResponse &list);
    void onEventTurnOffCloudPcFinished(TurnOffCloudPcResponse &response);
    void onEventDeleteCloudPcFinished(DeleteCloudPcResponse &response);
    void onEventQueryCloudPcNetworkSpeedFinished(QueryCloudPcNetworkSpeedResponse &response);
    void onEventUploadCloudPcNetworkSpeedResultFinished(UploadCloudPcNetworkSpeedResultResponse &response);
    void onEventCancelQueueUpCloudDeviceFinished(CancelQueueUpCloudDeviceResponse &response);
    void onEventQueueUpConfirmCloudDeviceFinished(QueueUpConfirmCloudDeviceResponse &response);
    void onEventQueryCloudDeviceQueueUpInfoFinished(QueryCloudDeviceQueueUpInfoResponse &response);
    void onEventQueryCloudDeviceCostInfoFinished(QueryCloudDeviceCostInfoResponse &response);
    void onEventCloudDeviceDataUpdated(CloudDeviceData &data);
    void onEventCancelCloudDeviceBootFailedInfoFinished(CancelCloudDeviceBootFailedInfoResponse &response);
    void onEventQueryCloudDeviceBootInfoFinished(QueryCloudDeviceBootInfoResponse &response);
    void onEventQueryCloudDeviceInfoFinished(QueryCloudDeviceInfoResponse &response);
    void onEventQueryScheduleShutdownConfigFinished(QueryScheduleShutdownConfigResponse &response);
    void onEventCancelScheduleShutdownConfigFinished(CancelScheduleShutdownConfigResponse &response);
    void onEventSecondScreenResult(SecondScreenResult &result);
    void onEventCloudDeviceQueueInfoChanged(OrvoGuest::CloudDeviceQueueInfoChanged &info);
    void onEventCloudDeviceInfoChanged(OrvoGuest::CloudDeviceChangeInfo &info);
    void onEventCloudDeviceBalanceAlert(OrvoGuest::CloudDeviceBalanceAlertInfo &info);
    void onEventCloudDeviceShutdown(OrvoGuest::CloudDeviceShutdownInfo &info);
    void onEventCloudDevicePersistenceInfoChanged(PersistenceConfig &config);
    void onEventCloudDeviceScheduleInfoChanged(ScheduleShutdownConfigChanged &info);
    void onEventCloudDeviceScheduleShutdown(ScheduleShutdownCountdownNotify &notify);
    void onEventPluginNotify(OrvoGuest::PluginNotifyInfo &info);
    void onEventCloudDiskMountInfo(OrvoGuest::CloudDiskMountInfo &info);
    void onEventCloudDiskExpired(OrvoGuest::CloudDiskExpiredInfo &info);
    void onEventCloudDiskInfoChanged(OrvoGuest::CloudDiskInfoChangedInfo &info);
    void onEventCloudDiskAboutToExpire(OrvoGuest::CloudDiskAboutToExpireInfo &info);

    // ---- Handlers of the service link's commands ----
    void onEventRemoteAssistCode(remote_assist::RemoteAssistSettingInfo &info);     // 12
    void onEventTurnOnWol(bool &on);                                                // 25
    void onEventWolSwitch(WolSwitch &state);                                        // 24
    void onEventRemoteAssistRequest(remote_assist::RemoteAssistRequest &request);   // 28
    void onEventRemoteAssistRequestId(remote_assist::RemoteAssistRequest &request); // 29
    void onEventPluginUpdateConfig(PluginUpdateConfig &config);                     // 26
    void onEventPluginInstallResult(PluginInstallResult &result);                   // 27

    // ---- Commands forwarded to the model (nothing happens without one) ----
    void cancelCloudDeviceBootFailedInfo(const std::string &deviceId);
    void cancelCloudDeviceScheduleShutdownConfig(const std::string &sessionId);
    void cancelPinDeviceApp(const std::string &appId, const std::string &deviceId);
    void cancelQueueUpCloudDevice(const std::string &deviceId);
    void checkOrvoAccess(const std::string &accessToken);
    void clearRoomByDevice(const std::string &deviceId);
    void createCloudPc(const std::string &name, const int32_t &pcType);
    void deleteCloudPc(const std::string &deviceId);
    void determineRoomCreateFinished();
    void doApplicationAction(const std::string &appId, const std::string &deviceId, int32_t action);
    void doPinDeviceApp(const std::string &appId, const std::string &deviceId, const std::string &replaceDappId);
    void fetchThirdFeedbackToken();
    void queryAllDeviceList();
    void queryCloudDeviceBootInfo(const std::string &deviceId);
    void queryCloudDeviceCostInfo(const std::string &deviceId);
    void queryCloudDeviceQueueUpInfo(const std::string &deviceId, const std::string &queueToken);
    void queryCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &query);
    void queryCloudPcDeviceList(const std::string &requestTag, const std::function<void()> &callback);
    void queryCloudPcGoods();
    void queryCloudPcNetworkSpeed(const CloudPcNetworkSpeedContext &context, bool useDelete, NetworkSpeedTaskType type);
    void queryControlledDeviceList();
    void queryDeviceAppList(const std::string &deviceId, bool isCloudDevice);
    void queryDeviceDetail(int32_t requestTag, const std::string &deviceId);
    void queryDeviceAppListWithLimit(const std::string &deviceId, int32_t limit);
    void queryDevicePinAppList(const std::string &deviceId, bool isCloudDevice);
    void queryIpInfo();
    void queueUpConfirmCloudDevice(const std::string &deviceId);
    void requestLogout();
    void turnOffCloudPc(const std::string &deviceId);
    void updateDevicePinAppList(const std::string &deviceId, const std::vector<PinAppId> &pinned, bool isCloudDevice);
    void uploadLog(const std::string &collectId);

    // ---- Commands with their own behaviour ----
    void queryCloudDeviceInfo(const CloudDeviceInfoQuery &query);
    // The result goes to the view's onCloudDiskForDevice.
    void queryCloudDiskForDevice(const std::string &deviceId);
    // The result goes to `callback` on the GUI thread; without a model at once, with code -1.
    void queryCloudDiskForDevice(const std::string &deviceId,
                                 const std::function<void(const CloudDisk::DeviceDiskQueryResult &)> &callback);
    // The disk list straight from the business API; `callback` runs on the GUI thread.
    void queryCloudDisks(const std::function<void(int32_t, const std::vector<CloudDiskItem> &)> &callback);
    // Turns the cloud PC on and remembers the parameters for restoreCloudPc.
    void turnOnCloudPc(const CloudPcNetworkSpeedContext &context);
    // Turns the cloud PC on again with its last parameters, or with the defaults.
    void restoreCloudPc(const std::string &deviceId);
    void deleteDevice(const std::string &deviceId, bool flag);
    // `value` is not sent; it comes back with the result.
    void renameDevice(const std::string &deviceId, const std::u16string &name, int32_t value);
    void sendDeviceReboot(const std::string &deviceId);
    void sendNotifyDeviceShutdown(const std::string &deviceId);
    void sendNotifyUser(const std::string &body);
    void sendWakeOnLanRequest(const std::string &deviceId);
    // Asks the running service to reconnect to the signalling server, or starts it.
    void reconnectSignalServer();
    void terminateControlledConnection();

    // ---- Recent partners ----
    // Name and code pairs, newest first.
    std::vector<std::pair<std::u16string, std::u16string>> getPartnerList();
    void removePartner(const std::string &name);
    void updatePartner(const std::string &name, const std::string &code);
    // A remote-assist connection succeeded: records the peer and tells the view.
    void onPartnerConnected(const std::string &name, const std::string &code);
    void onQuerySignalServerError(bool flag, int32_t errorCode, const std::string &deviceId,
                                  const std::u16string &errorMessage);

    // ---- What the control presenter asks of it ----
    void showConnectError(bool remoteAssist, int errorCode, const std::string &deviceId,
                          const std::u16string &message) override {
        onQuerySignalServerError(remoteAssist, errorCode, deviceId, message);
    }
    void recordPartner(const std::string &deviceId, const std::string &partnerDeviceId) override {
        onPartnerConnected(deviceId, partnerDeviceId);
    }

private:
    // Calls `f` with the window, when there is one. False when the presenter
    // did not survive the call; a caller with nothing left to do may ignore it.
    template <typename F> bool callView(F &&f) {
        IMainView *view = view_;
        return view == nullptr || callOut(this, [&] { f(*view); });
    }
    // Adds (or removes) the presenter's delegates on the model's events.
    void linkModelEvents(MainModel &model, bool add);
    // Adds (or removes) the presenter's delegates on the service link's events.
    void linkServiceEvents(bool add);
    // False when the presenter did not survive the window's notice.
    template <typename Response>
    bool reportCloudOperation(const char *function, CloudDeviceOperationType type, const char *text,
                              const Response &response);
    // Turns a cloud PC on again after its speed check allowed it.
    void continueTurnOn(const char *function, const CloudPcNetworkSpeedContext &context);
    void reportFailedTurnOn(const CommonResponse &response, const std::string &deviceId);

    IMainView *view_ = nullptr;
    std::unique_ptr<MainModel> model_;
    std::unique_ptr<PartnerRegistryReader> partners_;
    CloudPcTurnOnCache turnOnCache_;
    // Whether the service link holds this presenter's delegates.
    bool serviceLinked_ = false;
};
