/*
 * Hands account, device, cloud PC and plugin calls to the client object that carries them out,
 * keeping no state of its own. The target is looked up anew on each call, through login(),
 * device() or cloud(), or by asking entry() for its plugin or IPC client, so the entry has to be
 * usable whenever one of these runs. Results come back through the callback because the functions
 * return nothing. Three functions fill in values themselves: the short getUserInfo reads the login
 * store, the short queryDevicePinAppList supplies device id, limit and cloud flag, and
 * getStreamingConfiguration replaces an empty device id.
 */
#include "biz_common/vrel-business/src/vrelbusinessfacade_clients.h"

#include "biz_common/vrel-business/src/vrelbusinessfacade_entry.h"
#include "biz_common/vrel-business/src/vrelclouddevice.h"
#include "biz_common/vrel-business/src/vreldevice.h"

namespace VrelBusinessFacade {

// Registers on the entry itself, not on a client object. The callback takes no arguments, so it
// cannot tell which request met the expired token.
void setTokenExpiredCallback(const std::function<void()> &callback) {
    entry()->setTokenExpiredCallback(callback);
}

void createGuest(const CreateGuestCallback &callback) {
    login()->createGuest(callback);
}

// The client wants the callback first, so the order changes here: (token, userId, callback)
// becomes (callback, token, userId). Token and user id are both strings, and swapping them would
// still compile.
void getUserInfo(const std::string &token, const std::string &userId, const GetUserInfoCallback &callback) {
    login()->getUserInfo(callback, token, userId);
}

void getUserInfo(const GetUserInfoCallback &callback) {
    // One snapshot supplies both values. Reading token and id in two separate calls could straddle
    // a login change and pair one account's token with another's id; the local copy also stays as
    // it is if the store changes afterwards.
    const VrelLogin::Credentials store = login()->snapshot();
    // Whatever the snapshot holds is passed on, empty strings included; there is no check here
    // that anybody is logged in.
    login()->getUserInfo(callback, store.accessToken, store.userId);
}

void queryAllDeviceList(const QueryDeviceListCallback &callback) {
    device()->queryAllDeviceList(callback);
}

void queryControlledDeviceList(const QueryDeviceListCallback &callback) {
    device()->queryControlledDeviceList(callback);
}

void queryDeviceDetail(const std::string &deviceId, const QueryDeviceDetailCallback &callback) {
    device()->queryDeviceDetail(deviceId, callback);
}

// ownDevice is taken from the caller as it is. Nothing here compares deviceId with the entry's own
// id to work it out.
void deleteDevice(const std::string &deviceId, bool ownDevice, const CommonCallback &callback) {
    device()->deleteDevice(deviceId, ownDevice, callback);
}

void renameDevice(const std::string &deviceId, const std::string &alias, const RenameDeviceCallback &callback) {
    device()->renameDevice(deviceId, alias, callback);
}

void uploadWallpaper(const std::string &wallpaperUrl, const CommonCallback &callback) {
    device()->uploadWallpaper(wallpaperUrl, callback);
}

// Takes the router by reference, so the caller must have one; reportLanInfo below takes a pointer
// instead and can express that there is none.
void getRouterInfo(const RouterInfo &router, const GetRouterInfoCallback &callback) {
    device()->getRouterInfo(router, callback);
}

// The models travel as one string; no splitting or joining is done at this level.
void getRouterWolSupport(const std::string &routerModels, const GetRouterWolSupportCallback &callback) {
    device()->getRouterWolSupport(routerModels, callback);
}

// mac, innerIp and subnetMask are neighbouring strings, so a mix-up compiles without complaint.
// The router pointer is handed on without being dereferenced or tested here.
void reportLanInfo(const std::string &mac, const std::string &innerIp, const std::string &subnetMask,
                   const RouterInfo *router, const ReportLanInfoCallback &callback) {
    device()->reportLanInfo(mac, innerIp, subnetMask, router, callback);
}

void setSupportRemoteBoot(bool support, const CommonCallback &callback) {
    device()->setSupportRemoteBoot(support, callback);
}

void queryIpInfo(const QueryIpInfoCallback &callback) {
    device()->queryIpInfo(callback);
}

void initDevice(const DeviceInitInfo &info, const InitDeviceCallback &callback) {
    device()->initDevice(info, callback);
}

void initCloudPc(const std::string &token, const InitCloudPcCallback &callback) {
    device()->initCloudPc(token, callback);
}

// The cloud flag follows the callback in the client's signature as well, so the order is kept. The
// limit is passed on without a range check.
void queryDeviceAppList(const std::string &deviceId, int limit, const QueryDeviceAppListCallback &callback,
                        bool isCloudDevice) {
    device()->queryDeviceAppList(deviceId, limit, callback, isCloudDevice);
}

void queryDevicePinAppList(const std::string &deviceId, int limit, const QueryDeviceAppListCallback &callback,
                           bool isCloudDevice) {
    device()->queryDevicePinAppList(deviceId, limit, callback, isCloudDevice);
}

// Overload for callers that mean the machine they run on. It calls the client directly, not the
// four-argument overload above, so a change made in that one does not reach this one.
void queryDevicePinAppList(const QueryDeviceAppListCallback &callback) {
    // With an entry device id of "d1" this becomes queryDevicePinAppList("d1", 0, callback, true):
    // limit 0 asks for the whole list and true marks the device as a cloud PC. The id is read at
    // the moment of the call, so a later setDeviceId has no effect on a request already made.
    device()->queryDevicePinAppList(entry()->getDeviceId(), 0, callback, true);
}

// Shares its callback type with the two list queries, so one handler can take the reply to a query
// and to an update.
void updateDevicePinAppList(const std::string &deviceId, const std::vector<DevicePinAppItem> &items,
                            const QueryDeviceAppListCallback &callback, bool isCloudDevice) {
    device()->updateDevicePinAppList(deviceId, items, callback, isCloudDevice);
}

// Three strings in a row, with the application id before the device id, the reverse of
// updateDevicePinAppList, which starts with the device. Keep the order when editing, as the
// compiler cannot catch a swap.
void doPinDeviceApp(const std::string &dappId, const std::string &deviceId, const std::string &replaceDappId,
                    const PinApplicationCallback &callback) {
    device()->doPinDeviceApp(dappId, deviceId, replaceDappId, callback);
}

void cancelPinDeviceApp(const std::string &dappId, const std::string &deviceId,
                        const PinApplicationCallback &callback) {
    device()->cancelPinDeviceApp(dappId, deviceId, callback);
}

void reportDeviceAppStatus(const std::vector<DeviceAppStatusItem> &items, const CommonCallback &callback) {
    device()->reportDeviceAppStatus(items, callback);
}

// action is a bare int handed on without a range check, so an unknown value is not stopped here.
void doApplicationAction(const std::string &dappId, const std::string &deviceId, int action,
                         const CommonCallback &callback) {
    device()->doApplicationAction(dappId, deviceId, action, callback);
}

void queryAppWhiteList(const AppWhiteListCallback &callback) {
    device()->queryAppWhiteList(callback);
}

// Uses the same callback type as queryAppWhiteList, so the two are easy to confuse at a call site;
// only the function name tells which client operation runs.
void queryAppWhiteListUrl(const AppWhiteListCallback &callback) {
    device()->queryAppWhiteListUrl(callback);
}

void prepareLaunchCloudPcApp(const QueryCloudPcRootLaunchAppInfoCallback &callback) {
    device()->prepareLaunchCloudPcApp(callback);
}

// The three room-creating calls have identical signatures and differ only in the client operation
// they reach. The interval is a signed 64-bit value passed on without conversion, so a caller must
// already have it in the unit the client expects.
void createRoom(int64_t lastControlledInterval, const RoomCallback &callback) {
    device()->createRoom(lastControlledInterval, callback);
}

void createGuestRoom(int64_t lastControlledInterval, const RoomCallback &callback) {
    device()->createGuestRoom(lastControlledInterval, callback);
}

void refetchCreateRoom(int64_t lastControlledInterval, const RoomCallback &callback) {
    device()->refetchCreateRoom(lastControlledInterval, callback);
}

// Yields its reply through the same RoomCallback as the creating calls, so joining and creating
// can share a handler.
void joinRoomByDevice(const std::string &deviceId, bool forceJoin, const RoomCallback &callback) {
    device()->joinRoomByDevice(deviceId, forceJoin, callback);
}

void connectOtherDevice(const std::string &connectId, const std::string &connectCode,
                        const ConnectOtherDeviceCallback &callback) {
    device()->connectOtherDevice(connectId, connectCode, callback);
}

void clearRoomByDevice(const std::string &deviceId, const CommonCallback &callback) {
    device()->clearRoomByDevice(deviceId, callback);
}

// This call and the next two take no device id and reply through one callback type, so a caller
// can refresh its view of the sharing state from any of them with the same handler.
void shareDevice(const DeviceShareInfoCallback &callback) {
    device()->shareDevice(callback);
}

void queryDeviceShareInfo(const DeviceShareInfoCallback &callback) {
    device()->queryDeviceShareInfo(callback);
}

void refreshShareDeviceId(const DeviceShareInfoCallback &callback) {
    device()->refreshShareDeviceId(callback);
}

void cancelShareDevice(const CommonCallback &callback) {
    device()->cancelShareDevice(callback);
}

// Four strings stand between two flags: canRemoteControl leads and needConfirmation comes just
// before the callback. sign and backupSign are adjacent and of the same type, so their order here
// must match the client's exactly.
void uploadShareSign(bool canRemoteControl, const std::string &controlId, const std::string &sign,
                     const std::string &backupSign, const std::string &controlMode, bool needConfirmation,
                     const CommonCallback &callback) {
    device()->uploadShareSign(canRemoteControl, controlId, sign, backupSign, controlMode, needConfirmation, callback);
}

void notifyUserDeviceUploadLog(const std::string &collectId, const CommonCallback &callback) {
    device()->notifyUserDeviceUploadLog(collectId, callback);
}

// From here on most calls go to cloud(). Each typed callback names the response of its own
// operation, so a new forwarder needs a matching response type as well as a client method.
void queryCloudDeviceInfo(const std::string &deviceId, const CloudCallback<QueryCloudDeviceInfoResponse> &callback) {
    cloud()->queryCloudDeviceInfo(deviceId, callback);
}

void queryCloudPcDeviceList(const CloudCallback<QueryCloudPcDeviceListResponse> &callback) {
    cloud()->queryCloudPcDeviceList(callback);
}

void queryCloudDeviceCostInfo(const std::string &deviceId,
                              const CloudCallback<QueryCloudDeviceCostInfoResponse> &callback) {
    cloud()->queryCloudDeviceCostInfo(deviceId, callback);
}

void queryCloudPcGoods(const CloudCallback<QueryCloudPcGoodsResponse> &callback) {
    cloud()->queryCloudPcGoods(callback);
}

// pcType is a string here but a uint32_t in createCloudPc below. Neither forwarder converts, so a
// caller using both has to hold the value in both forms.
void bootCheck(const std::string &pcType, const CommonCallback &callback) {
    cloud()->bootCheck(pcType, callback);
}

void createCloudPc(const std::string &name, uint32_t pcType, const CloudCallback<CreateCloudPcResponse> &callback) {
    cloud()->createCloudPc(name, pcType, callback);
}

void turnOnCloudPc(const TurnOnCloudPcParam &param, const CloudCallback<TurnOnCloudPcResponse> &callback) {
    cloud()->turnOnCloudPc(param, callback);
}

// The token comes from the caller and is not read from the login store, unlike in the short
// getUserInfo.
void queryCloudDeviceQueueUpInfo(const std::string &deviceId, const std::string &token,
                                 const CloudCallback<QueryCloudDeviceQueueUpInfoResponse> &callback) {
    cloud()->queryCloudDeviceQueueUpInfo(deviceId, token, callback);
}

void queueUpConfirmCloudDevice(const std::string &deviceId,
                               const CloudCallback<QueueUpConfirmCloudDeviceResponse> &callback) {
    cloud()->queueUpConfirmCloudDevice(deviceId, callback);
}

// Takes the same device id as queueUpConfirmCloudDevice; which of the two answers to a queue place
// is sent depends on the function alone, since no flag tells them apart.
void cancelQueueUpCloudDevice(const std::string &deviceId,
                              const CloudCallback<CancelQueueUpCloudDeviceResponse> &callback) {
    cloud()->cancelQueueUpCloudDevice(deviceId, callback);
}

void queryCloudDeviceBootInfo(const std::string &deviceId,
                              const CloudCallback<QueryCloudDeviceBootInfoResponse> &callback) {
    cloud()->queryCloudDeviceBootInfo(deviceId, callback);
}

void cancelCloudDeviceBootFailedInfo(const std::string &deviceId,
                                     const CloudCallback<CancelCloudDeviceBootFailedInfoResponse> &callback) {
    cloud()->cancelCloudDeviceBootFailedInfo(deviceId, callback);
}

void turnOffCloudPc(const std::string &deviceId, const CloudCallback<TurnOffCloudPcResponse> &callback) {
    cloud()->turnOffCloudPc(deviceId, callback);
}

void deleteCloudPc(const std::string &deviceId, const CloudCallback<DeleteCloudPcResponse> &callback) {
    cloud()->deleteCloudPc(deviceId, callback);
}

// Query, update and cancel share one PersistenceConfig type, so a caller can reuse the object; the
// operation is chosen by the function and not by a field set here.
void queryCloudDevicePersistenceConfig(const PersistenceConfig &request,
                                       const CloudCallback<QueryCloudDevicePersistenceConfigResponse> &callback) {
    cloud()->queryCloudDevicePersistenceConfig(request, callback);
}

void updateCloudDevicePersistenceConfig(const PersistenceConfig &request,
                                        const CloudCallback<UpdateCloudDevicePersistenceConfigResponse> &callback) {
    cloud()->updateCloudDevicePersistenceConfig(request, callback);
}

void cancelCloudDevicePersistenceConfig(const PersistenceConfig &request, const CommonCallback &callback) {
    cloud()->cancelCloudDevicePersistenceConfig(request, callback);
}

// The four schedule functions take the same request type but have separate response types.
// Cancelling also has a typed response, whereas cancelling the persistence configuration reports
// through CommonCallback.
void queryCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &request,
                                            const CloudCallback<QueryScheduleShutdownConfigResponse> &callback) {
    cloud()->queryCloudDeviceScheduleShutdownConfig(request, callback);
}

void startCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &request,
                                            const CloudCallback<StartScheduleShutdownConfigResponse> &callback) {
    cloud()->startCloudDeviceScheduleShutdownConfig(request, callback);
}

void updateCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &request,
                                             const CloudCallback<UpdateScheduleShutdownConfigResponse> &callback) {
    cloud()->updateCloudDeviceScheduleShutdownConfig(request, callback);
}

void cancelCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &request,
                                             const CloudCallback<CancelScheduleShutdownConfigResponse> &callback) {
    cloud()->cancelCloudDeviceScheduleShutdownConfig(request, callback);
}

void queryCloudPcFeatures(const CloudCallback<QueryCloudPcFeaturesResponse> &callback) {
    cloud()->queryCloudPcFeatures(callback);
}

void getStreamingConfiguration(const std::string &deviceId,
                               const CloudCallback<GetStreamingConfigurationResponse> &callback) {
    // With an entry device id of "d1", an empty argument sends "d1" and "d2" sends "d2". Only a
    // zero-length string triggers the replacement, and if the entry's own id is still empty, an
    // empty id goes on to the client.
    cloud()->getStreamingConfiguration(deviceId.empty() ? entry()->getDeviceId() : deviceId, callback);
}

// The plugin calls fetch their client from the entry on the spot, as login(), device() and cloud()
// do not cover it.
void getPluginFpToken(const FpTokenParams &params, const GetPluginFpTokenCallback &callback) {
    entry()->getPlugin()->getPluginFpToken(params, callback);
}

void pluginLoginByTicket(const LoginByTicketParams &params, const PluginLoginByTicketCallback &callback) {
    entry()->getPlugin()->pluginLoginByTicket(params, callback);
}

void pluginNotifyMyDevice(const NotifyMyDeviceParams &params, const CommonCallback &callback) {
    entry()->getPlugin()->pluginNotifyMyDevice(params, callback);
}

void pluginUploadToFp(const FilepickerUploadInfo &info, const UploadToFilepickerCallback &callback) {
    entry()->getPlugin()->pluginUploadToFp(info, callback);
}

void sendPluginEventBatchReport(const EventBatchReportParams &params, const CommonCallback &callback) {
    entry()->getPlugin()->sendPluginEventBatchReport(params, callback);
}

// This call and the four after it go to the IPC client instead of the plugin client, although
// three of them carry plugin names. Moving one to getPlugin() would change the channel it uses.
void pluginCmdRequest(const PluginCmdParams &params, const CommonCallback &callback) {
    entry()->getIpcClient()->pluginCmdRequest(params, callback);
}

void pluginNotifyRequest(const PluginStateNotifyParams &params, const CommonCallback &callback) {
    entry()->getIpcClient()->pluginNotifyRequest(params, callback);
}

void pluginTicketRequest(const PluginServerParams &params, const LocalPluginTicketCallback &callback) {
    entry()->getIpcClient()->pluginTicketRequest(params, callback);
}

// Health daemon calls share the IPC client with the local plugin servers but take HealthdParams,
// not plugin parameters.
void queryHealthdReportDumpConfig(const HealthdParams &params, const QueryHealthdReportDumpConfigCallback &callback) {
    entry()->getIpcClient()->queryHealthdReportDumpConfig(params, callback);
}

void updateHealthdReportDumpReport(const HealthdParams &params, const CommonCallback &callback) {
    entry()->getIpcClient()->updateHealthdReportDumpReport(params, callback);
}

void queryCloudDisks(bool withBindMap, const CloudCallback<QueryCloudDisksResponse> &callback) {
    cloud()->queryCloudDisks(withBindMap, callback);
}

void renameCloudDisk(const std::string &diskId, const std::string &name,
                     const CloudCallback<RenameCloudDiskResponse> &callback) {
    cloud()->renameCloudDisk(diskId, name, callback);
}

// Device id first, then disk id, as the client expects; both are strings, so a swap would compile.
void bindDiskToDevice(const std::string &deviceId, const std::string &diskId,
                      const CloudCallback<BindDiskToDeviceResponse> &callback) {
    cloud()->bindDiskToDevice(deviceId, diskId, callback);
}

// The flag stands after the callback, in the client's order, unlike queryCloudDisks, where the
// flag comes first.
void queryCloudPcNetworkSpeed(const CloudCallback<QueryCloudPcNetworkSpeedResponse> &callback, bool testOnly) {
    cloud()->queryCloudPcNetworkSpeed(callback, testOnly);
}

void uploadCloudPcNetworkSpeedResult(const CloudPcNetworkSpeedResult &result,
                                     const CloudCallback<UploadCloudPcNetworkSpeedResultResponse> &callback) {
    cloud()->uploadCloudPcNetworkSpeedResult(result, callback);
}

void queryActivatedAppsConfigure(const CloudCallback<QueryActivatedAppsConfigureResponse> &callback) {
    cloud()->queryActivatedAppsConfigure(callback);
}

// Reports through CommonCallback, so the caller gets no typed response as it does from
// queryActivatedAppsConfigure.
void uploadActivatedApps(const std::vector<ActivatedAppInfo> &apps, const CommonCallback &callback) {
    cloud()->uploadActivatedApps(apps, callback);
}

// The game id precedes the device id, the same order as in doPinDeviceApp and the opposite of
// bindDiskToDevice.
void byRecommandation(const std::string &gameId, const std::string &deviceId,
                      const CloudCallback<PinByRecommendationResponse> &callback) {
    cloud()->byRecommandation(gameId, deviceId, callback);
}

void GetAppCenterTicket(const std::string &target, const CloudCallback<GetAppCenterTicketResponse> &callback) {
    cloud()->GetAppCenterTicket(target, callback);
}

} // namespace VrelBusinessFacade
