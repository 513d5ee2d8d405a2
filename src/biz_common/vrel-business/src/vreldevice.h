#pragma once

// The business API client for one user's devices. Stateless: each operation
// builds one request on the caller's thread and returns; the callback runs
// later on a transport pool thread, once, with a record that lives for the
// call. Operations may be called from any thread, concurrently. An empty
// callback is never invoked.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include "biz_common/vrel-business/src/vrel_response.h"
#include "biz_common/vrel-business/src/vreldevice_types.h"

class VrelDevice {
public:
    // The common reply checker: status, "code" and "msg" into `record`; "data"
    // when it is an object, else null. Throws Poco exceptions when malformed.
    static Poco::JSON::Object::Ptr parseCommonResponse(const VrelHttpResponse &response, CommonResponse &record);

    // Device lists, details and management.
    void queryAllDeviceList(QueryDeviceListCallback callback);
    void queryControlledDeviceList(QueryDeviceListCallback callback);
    void queryDeviceDetail(const std::string &deviceId, QueryDeviceDetailCallback callback);
    void deleteDevice(const std::string &deviceId, bool ownDevice, CommonCallback callback);
    void renameDevice(const std::string &deviceId, const std::string &alias, RenameDeviceCallback callback);
    void uploadWallpaper(const std::string &wallpaperUrl, CommonCallback callback);

    // Router, LAN and wake-on-LAN data.
    void getRouterInfo(const RouterInfo &router, GetRouterInfoCallback callback);
    void getRouterWolSupport(const std::string &routerModels, GetRouterWolSupportCallback callback);
    // Goes to the deployment's IPv4-only endpoint, never failed over.
    void reportLanInfo(const std::string &mac, const std::string &innerIp, const std::string &subnetMask,
                       const RouterInfo *router, ReportLanInfoCallback callback);
    void setSupportRemoteBoot(bool support, CommonCallback callback);
    void queryIpInfo(QueryIpInfoCallback callback);

    // Registration; nothing is sent without a callback.
    void initDevice(const DeviceInitInfo &info, InitDeviceCallback callback);
    void initCloudPc(const std::string &token, InitCloudPcCallback callback);
    static void onInitDeviceResponse(const VrelHttpResponse &response, InitDeviceCallback callback);
    static void onInitCloudPcResponse(const VrelHttpResponse &response, InitCloudPcCallback callback);

    // Applications and pins. Limit 0 asks for the whole list.
    void queryDeviceAppList(const std::string &deviceId, int limit, QueryDeviceAppListCallback callback,
                            bool isCloudDevice);
    void queryDevicePinAppList(const std::string &deviceId, int limit, QueryDeviceAppListCallback callback,
                               bool isCloudDevice);
    void updateDevicePinAppList(const std::string &deviceId, const std::vector<DevicePinAppItem> &items,
                                QueryDeviceAppListCallback callback, bool isCloudDevice);
    void doPinDeviceApp(const std::string &dappId, const std::string &deviceId, const std::string &replaceDappId,
                        PinApplicationCallback callback);
    void cancelPinDeviceApp(const std::string &dappId, const std::string &deviceId, PinApplicationCallback callback);
    static void onQueryDevicePinAppListCallback(const VrelHttpResponse &response, QueryDeviceAppListCallback callback);
    // Reads "asAdmin" from a control configuration text; a bad text is logged
    // and leaves the record as it was.
    static void parseControlConfig(const std::string &text, DeviceAppInfo &info);

    // Application status, actions, whitelists and cloud PC launch data.
    void reportDeviceAppStatus(const std::vector<DeviceAppStatusItem> &items, CommonCallback callback);
    void doApplicationAction(const std::string &dappId, const std::string &deviceId, int action,
                             CommonCallback callback);
    void queryAppWhiteList(AppWhiteListCallback callback);
    void queryAppWhiteListUrl(AppWhiteListCallback callback);
    void prepareLaunchCloudPcApp(QueryCloudPcRootLaunchAppInfoCallback callback);
    static void onQueryCloudPcRootLaunchAppInfoCallback(const VrelHttpResponse &response,
                                                        QueryCloudPcRootLaunchAppInfoCallback callback);

    // Rooms and signaling.
    void createRoom(int64_t lastControlledInterval, RoomCallback callback);
    void createGuestRoom(int64_t lastControlledInterval, RoomCallback callback);
    void refetchCreateRoom(int64_t lastControlledInterval, RoomCallback callback);
    void joinRoomByDevice(const std::string &deviceId, bool forceJoin, RoomCallback callback);
    void refetchRoomToken(const std::string &token, ConnectOtherDeviceCallback callback);
    void connectOtherDevice(const std::string &connectId, const std::string &connectCode,
                            ConnectOtherDeviceCallback callback);
    // Waits up to 65 s for the owner's confirmation.
    void queryJoinRoomByConfirm(const std::string &connectId, const std::string &controlId,
                                ConnectOtherDeviceCallback callback);
    void clearRoomByDevice(const std::string &deviceId, CommonCallback callback);
    static void onCreateRoomCallback(const VrelHttpResponse &response, RoomCallback callback);
    static RoomResponse parseSignalingResponse(const VrelHttpResponse &response);
    static void parseConnectOtherDeviceResponse(const VrelHttpResponse &response, ConnectOtherDeviceCallback callback);

    // Sharing and remote assistance.
    void shareDevice(DeviceShareInfoCallback callback);
    void queryDeviceShareInfo(DeviceShareInfoCallback callback);
    void refreshShareDeviceId(DeviceShareInfoCallback callback);
    void cancelShareDevice(CommonCallback callback);
    // The callback gets the reply unparsed: status, code -1 and the body in msg.
    void uploadShareSign(bool canRemoteControl, const std::string &controlId, const std::string &sign,
                         const std::string &backupSign, const std::string &controlMode, bool needConfirmation,
                         CommonCallback callback);
    void queryRemoteControlMode(const std::string &connectId, RemoteControlModeCallback callback);
    void cancelRemoteAssist(const std::string &connectId, CommonCallback callback);
    void notifyUserDeviceUploadLog(const std::string &collectId, CommonCallback callback);
    static void parseDeviceShareInfoResponse(const VrelHttpResponse &response, DeviceShareInfoCallback callback);

    // Internal readers, public for the cloud PC client that shares them.
    static std::vector<DeviceInfo> parseDeviceList(const std::string &key, const Poco::JSON::Object::Ptr &data);
    static DeviceInfo parseDeviceEntry(const Poco::JSON::Object::Ptr &entry);
    static bool isControllable(const Poco::JSON::Object::Ptr &entry, int32_t platform);
};
