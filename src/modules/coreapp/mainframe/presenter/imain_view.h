#pragma once

// The main window as its presenter and the second screen control see it, and
// the common record of cloud-PC operation results. The window that implements
// it is also the Qt parent of the second screen control, which finds the
// interface by casting that parent. GUI thread only.
//
//   class MainWindow : public QWidget, public IMainView { ... };
//   MainPresenter presenter(&window, &window);
//
// The second screen control's six operations are required. Every operation of
// the presenter has an empty body, so a window implements only what it shows;
// `override` on the implementation catches a misspelt name.
#include <cstdint>
#include <memory>
#include <string>

#include "biz_common/vrel-business/src/vrel_response.h"
#include "biz_common/vrel-business/src/vrel_responses.h"
#include "biz_common/vrel-business/src/vrelclouddevice_types.h"
#include "biz_common/vrel-business/src/vreldevice_types.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_payloads.h"
#include "modules/coreapp/mainframe/model/mainmodel_records.h"

// The cloud-PC operations whose results reach the window through one operation.
enum class CloudDeviceOperationType : int32_t {
    TurnOn = 0,               // TurnOnCloudPcResponse
    TurnOff = 1,              // TurnOffCloudPcResponse
    CancelQueueUp = 2,        // CancelQueueUpCloudDeviceResponse
    QueueUpConfirm = 3,       // QueueUpConfirmCloudDeviceResponse
    QueueUpInfo = 4,          // QueryCloudDeviceQueueUpInfoResponse
    CancelBootFailedInfo = 5, // CancelCloudDeviceBootFailedInfoResponse
    BootInfo = 6,             // QueryCloudDeviceBootInfoResponse
};

// One finished cloud-PC operation. `response` holds a copy of the record that
// `type` names (cast it back with std::static_pointer_cast); the window keeps
// the shared copy if it needs it beyond the call.
struct CloudDeviceOperationResult {
    CloudDeviceOperationType type = CloudDeviceOperationType::TurnOn;
    std::string deviceId;
    std::shared_ptr<void> response;
};

class IMainView {
public:
    virtual ~IMainView() = default;

    virtual void onLoginInfoReset() {}
    virtual void onAllDeviceList(const AllDevice &devices) { (void)devices; }
    virtual void onControlledDeviceList(const AllDevice &devices) { (void)devices; }
    // `value` is the caller's own, handed back unchanged.
    virtual void onRenameDeviceResult(bool success, const std::string &deviceId, const std::u16string &name,
                                      int32_t value) {
        (void)success, (void)deviceId, (void)name, (void)value;
    }
    virtual void onDeleteDeviceResult(bool success, const std::string &deviceId, bool flag) {
        (void)success, (void)deviceId, (void)flag;
    }
    virtual void onDeviceDetail(const DeviceInfoDetails &details) { (void)details; }
    virtual void onIpInfo(const std::string &ip) { (void)ip; }
    virtual void onSignalServerError(int32_t fromType, bool flag, int32_t errorCode, const std::string &deviceId,
                                     const std::u16string &errorMessage) {
        (void)fromType, (void)flag, (void)errorCode, (void)deviceId, (void)errorMessage;
    }
    virtual void onDeviceAppList(const QueryDeviceAppListResponse &response, bool flag) { (void)response, (void)flag; }
    virtual void onDevicePinAppList(const QueryDeviceAppListResponse &response, bool flag) {
        (void)response, (void)flag;
    }
    virtual void onDeviceAppListWithLimit(const QueryDeviceAppListResponse &response) { (void)response; }
    virtual void onPinDeviceAppResult(const PinApplicationResponse &response) { (void)response; }
    virtual void onDoApplicationActionResult(const std::string &result) { (void)result; }
    virtual void onDeviceAppListRefreshTriggered(const std::string &deviceId) { (void)deviceId; }
    virtual void onThirdFeedbackToken(const std::string &token) { (void)token; }
    virtual void onDeviceInfoChanged(const OrvoGuest::DeviceChangeInfo &info) { (void)info; }
    virtual void onSignalServerState(bool success, int32_t errorCode) { (void)success, (void)errorCode; }
    virtual void onClearRoomByDeviceResult(const CommonResponse &response) { (void)response; }
    virtual void onReconnectAfterUpgrade(const UpgradeReconnectResult &result, int32_t code) {
        (void)result, (void)code;
    }
    virtual void onServiceCommandNotice() {}
    virtual void onDeviceRebootResult(int32_t code, const std::string &message) { (void)code, (void)message; }
    virtual void onWakeOnLanResult(const std::string &deviceId, const WakeDeviceResponse &response) {
        (void)deviceId, (void)response;
    }
    virtual void onNotifyDeviceShutdownResult(int32_t code, const std::string &message) { (void)code, (void)message; }
    virtual void onSecondScreenResult(int32_t errorCode, const std::string &errorMessage) {
        (void)errorCode, (void)errorMessage;
    }

    // ---- Called by the second screen control of a remote-control session ----
    // A quality the peer cannot deliver: the toast's text key and the key of
    // the best quality it can.
    virtual void showQualityToast(const std::u16string &textKey, const std::u16string &qualityTextKey) = 0;
    virtual void showToast(const std::u16string &textKey) = 0;
    // The second screen's virtual display has been reported.
    virtual void onSecondScreenInfoReady() = 0;
    virtual void onSecondScreenConnectTimeout(const std::string &deviceId, const std::u16string &deviceName) = 0;
    virtual void showExtendScreen() = 0;
    virtual void onCreateSecondScreenFailed(int32_t errorCode, const std::string &deviceId,
                                            const std::u16string &deviceName) = 0;

    virtual void onRemoteAssistCode(const remote_assist::RemoteAssistSettingInfo &info) { (void)info; }
    virtual void onPartnerListChanged() {}
    virtual void onTurnOnWol(bool on) { (void)on; }
    virtual void onWolSwitch(bool motherboardWol, bool networkCardWol) { (void)motherboardWol, (void)networkCardWol; }
    virtual void onReleaseTrigger(int32_t type, const std::string &scene, const std::string &extra) {
        (void)type, (void)scene, (void)extra;
    }
    virtual void onMessageCenterUserPush() {}
    virtual void onRemoteAssistRequest(const std::string &controlId, const std::u16string &controlName) {
        (void)controlId, (void)controlName;
    }
    virtual void onRemoteAssistRequestId(const remote_assist::RemoteAssistRequest &request) { (void)request; }
    virtual void onCloudDeviceQueueInfoChanged(const OrvoGuest::CloudDeviceQueueInfoChanged &info) { (void)info; }
    virtual void onCloudPcDeviceList(const OrvoGuest::CloudDeviceListResponse &list) { (void)list; }
    virtual void onDeleteCloudPcResult(const DeleteCloudPcResponse &response) { (void)response; }
    virtual void onCloudDeviceOperationResult(const CloudDeviceOperationResult &result) { (void)result; }
    virtual void onCloudDeviceCostInfo(const QueryCloudDeviceCostInfoResponse &response) { (void)response; }
    virtual void closeControlWindow(const std::string &deviceId) { (void)deviceId; }
    virtual void onCloudDeviceInfoChanged(const OrvoGuest::CloudDeviceChangeInfo &info) { (void)info; }
    virtual void onCloudDeviceDataUpdated(const CloudDeviceData &data) { (void)data; }
    virtual void onCloudDeviceBalanceAlert(const OrvoGuest::CloudDeviceBalanceAlertInfo &info) { (void)info; }
    virtual void onCloudDeviceInfo(const QueryCloudDeviceInfoResponse &response) { (void)response; }
    virtual void onCloudDeviceShutdown(const OrvoGuest::CloudDeviceShutdownInfo &info) { (void)info; }
    virtual void onCloudDevicePersistenceInfoChanged(const PersistenceConfig &config) { (void)config; }
    virtual void onScheduleShutdownConfig(const QueryScheduleShutdownConfigResponse &response) { (void)response; }
    virtual void onCloudDeviceScheduleInfoChanged(const ScheduleShutdownConfigChanged &info) { (void)info; }
    virtual void onCloudDeviceScheduleShutdown(const ScheduleShutdownCountdownNotify &notify) { (void)notify; }
    virtual void onCancelScheduleShutdownConfigResult(const CancelScheduleShutdownConfigResponse &response) {
        (void)response;
    }
    virtual void onCheckOrvoAccessResult(const std::string &result) { (void)result; }
    virtual void onPluginNotify(const OrvoGuest::PluginNotifyInfo &info) { (void)info; }
    virtual void onCloudDiskMountInfo(const OrvoGuest::CloudDiskMountInfo &info) { (void)info; }
    virtual void onCloudDiskExpired(const OrvoGuest::CloudDiskExpiredInfo &info) { (void)info; }
    virtual void onCloudDiskInfoChanged(const OrvoGuest::CloudDiskInfoChangedInfo &info) { (void)info; }
    virtual void onCloudDiskAboutToExpire(const OrvoGuest::CloudDiskAboutToExpireInfo &info) { (void)info; }
    virtual void onCloudDiskForDevice(const CloudDisk::DeviceDiskQueryResult &result) { (void)result; }
    virtual void onPluginUpdateConfig(const PluginUpdateConfig &config) { (void)config; }
    virtual void onPluginInstallResult(const PluginInstallResult &result) { (void)result; }
};
