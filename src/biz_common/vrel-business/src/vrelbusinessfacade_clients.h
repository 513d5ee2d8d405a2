/*
 * Declares the account, device, cloud PC, cloud disk and plugin calls of the facade.
 * vrelbusinessfacade.h includes this at its end, once its own namespace block is closed, so code
 * including that header sees both sets of functions in one namespace. Every function returns void,
 * so the outcome of a request reaches the caller through its callback. The callback comes last
 * except where a flag follows it (isCloudDevice or testOnly), and no parameter has a default, so
 * each flag has to be spelled out.
 */
#pragma once

// Facade forwarders to the entry's API client objects (devices, cloud PCs,
// plugins, account). Each forwards its arguments unchanged and in order; the
// callback runs later on a transport pool thread unless said otherwise.

#include <functional>
#include <string>
#include <vector>

#include "biz_common/vrel-business/src/vrelclouddevice_types.h"
#include "biz_common/vrel-business/src/vreldevice_types.h"
#include "biz_common/vrel-business/src/vrelipcclient.h"
#include "biz_common/vrel-business/src/vrellogin.h"
#include "biz_common/vrel-business/src/vrelplugin.h"

namespace VrelBusinessFacade {

// The callback the device replies call on code 1120; set it before the first request.
void setTokenExpiredCallback(const std::function<void()> &callback);

// Account.
void createGuest(const CreateGuestCallback &callback);
// The caller supplies the credentials, so a token and id pair that is not in the login store can
// be used too.
void getUserInfo(const std::string &token, const std::string &userId, const GetUserInfoCallback &callback);
// With the store's own access token and user id.
void getUserInfo(const GetUserInfoCallback &callback);

// Device lists, details and management.
void queryAllDeviceList(const QueryDeviceListCallback &callback);
// Same callback type as the full list; a handler serving both cannot tell from its type which
// query it answers.
void queryControlledDeviceList(const QueryDeviceListCallback &callback);
void queryDeviceDetail(const std::string &deviceId, const QueryDeviceDetailCallback &callback);
// The caller has to know whether the device is its own and say so in ownDevice.
void deleteDevice(const std::string &deviceId, bool ownDevice, const CommonCallback &callback);
void renameDevice(const std::string &deviceId, const std::string &alias, const RenameDeviceCallback &callback);
void uploadWallpaper(const std::string &wallpaperUrl, const CommonCallback &callback);

// Router, LAN and wake-on-LAN.
void getRouterInfo(const RouterInfo &router, const GetRouterInfoCallback &callback);
void getRouterWolSupport(const std::string &routerModels, const GetRouterWolSupportCallback &callback);
// router is a pointer and has to stay valid at least until the call returns; the other arguments
// are references and need the same.
void reportLanInfo(const std::string &mac, const std::string &innerIp, const std::string &subnetMask,
                   const RouterInfo *router, const ReportLanInfoCallback &callback);
// Names no device; the caller passes just the setting and receives a plain acknowledgement.
void setSupportRemoteBoot(bool support, const CommonCallback &callback);
void queryIpInfo(const QueryIpInfoCallback &callback);

// Registration.
void initDevice(const DeviceInitInfo &info, const InitDeviceCallback &callback);
// Needs only a token, where initDevice needs a filled DeviceInitInfo. The two have different
// callback types, so their replies are handled separately.
void initCloudPc(const std::string &token, const InitCloudPcCallback &callback);

// Applications and pins.
void queryDeviceAppList(const std::string &deviceId, int limit, const QueryDeviceAppListCallback &callback,
                        bool isCloudDevice);
// Overloaded with the callback-only form below. Use this one for another device, for a limited
// list, or for a device that is not a cloud PC.
void queryDevicePinAppList(const std::string &deviceId, int limit, const QueryDeviceAppListCallback &callback,
                           bool isCloudDevice);
// This device as a cloud PC, the whole list.
void queryDevicePinAppList(const QueryDeviceAppListCallback &callback);
// items is a vector of pins and may hold several, unlike doPinDeviceApp and cancelPinDeviceApp,
// which name one application per call.
void updateDevicePinAppList(const std::string &deviceId, const std::vector<DevicePinAppItem> &items,
                            const QueryDeviceAppListCallback &callback, bool isCloudDevice);
// replaceDappId is a required argument; a caller with nothing to replace still has to pass some
// string. The reply type is shared with cancelPinDeviceApp.
void doPinDeviceApp(const std::string &dappId, const std::string &deviceId, const std::string &replaceDappId,
                    const PinApplicationCallback &callback);
void cancelPinDeviceApp(const std::string &dappId, const std::string &deviceId, const PinApplicationCallback &callback);

// Application status, actions, whitelists, launch data.
void reportDeviceAppStatus(const std::vector<DeviceAppStatusItem> &items, const CommonCallback &callback);
// Acts on one application on one named device. reportDeviceAppStatus above differs in taking a
// list of items and no separate device id.
void doApplicationAction(const std::string &dappId, const std::string &deviceId, int action,
                         const CommonCallback &callback);
void queryAppWhiteList(const AppWhiteListCallback &callback);
void queryAppWhiteListUrl(const AppWhiteListCallback &callback);
void prepareLaunchCloudPcApp(const QueryCloudPcRootLaunchAppInfoCallback &callback);

// Rooms (the session refetches a room token on the entry's device object).
void createRoom(int64_t lastControlledInterval, const RoomCallback &callback);
void createGuestRoom(int64_t lastControlledInterval, const RoomCallback &callback);
// Same parameters and callback as createRoom, so a caller that has to fetch again can reuse the
// interval and handler of its first call.
void refetchCreateRoom(int64_t lastControlledInterval, const RoomCallback &callback);
void joinRoomByDevice(const std::string &deviceId, bool forceJoin, const RoomCallback &callback);
// Identifies the other side by connect id and connect code, not by device id as joinRoomByDevice
// does, and has its own callback type in place of RoomCallback.
void connectOtherDevice(const std::string &connectId, const std::string &connectCode,
                        const ConnectOtherDeviceCallback &callback);
void clearRoomByDevice(const std::string &deviceId, const CommonCallback &callback);

// Sharing.
void shareDevice(const DeviceShareInfoCallback &callback);
void queryDeviceShareInfo(const DeviceShareInfoCallback &callback);
// Replies with DeviceShareInfoCallback, so the caller gets share information back from the refresh
// itself; cancelShareDevice gives a plain acknowledgement.
void refreshShareDeviceId(const DeviceShareInfoCallback &callback);
void cancelShareDevice(const CommonCallback &callback);
void uploadShareSign(bool canRemoteControl, const std::string &controlId, const std::string &sign,
                     const std::string &backupSign, const std::string &controlMode, bool needConfirmation,
                     const CommonCallback &callback);
// collectId is the caller's to provide; the function returns nothing by which the collection could
// be identified later.
void notifyUserDeviceUploadLog(const std::string &collectId, const CommonCallback &callback);

// Cloud PCs (the queue and boot information block until their callback has run).
void queryCloudDeviceInfo(const std::string &deviceId, const CloudCallback<QueryCloudDeviceInfoResponse> &callback);
void queryCloudPcDeviceList(const CloudCallback<QueryCloudPcDeviceListResponse> &callback);
void queryCloudDeviceCostInfo(const std::string &deviceId,
                              const CloudCallback<QueryCloudDeviceCostInfoResponse> &callback);
void queryCloudPcGoods(const CloudCallback<QueryCloudPcGoodsResponse> &callback);
// The type is text here, whereas createCloudPc takes a number, so a value cannot be handed from
// one to the other without conversion.
void bootCheck(const std::string &pcType, const CommonCallback &callback);
void createCloudPc(const std::string &name, uint32_t pcType, const CloudCallback<CreateCloudPcResponse> &callback);
void turnOnCloudPc(const TurnOnCloudPcParam &param, const CloudCallback<TurnOnCloudPcResponse> &callback);
// Because this blocks, do not call it from the GUI thread or while holding a lock the callback
// also takes. The token is an explicit argument and is not looked up.
void queryCloudDeviceQueueUpInfo(const std::string &deviceId, const std::string &token,
                                 const CloudCallback<QueryCloudDeviceQueueUpInfoResponse> &callback);
void queueUpConfirmCloudDevice(const std::string &deviceId,
                               const CloudCallback<QueueUpConfirmCloudDeviceResponse> &callback);
void cancelQueueUpCloudDevice(const std::string &deviceId,
                              const CloudCallback<CancelQueueUpCloudDeviceResponse> &callback);
// Blocks in the same way as the queue query, so the same care about threads and locks applies.
void queryCloudDeviceBootInfo(const std::string &deviceId,
                              const CloudCallback<QueryCloudDeviceBootInfoResponse> &callback);
void cancelCloudDeviceBootFailedInfo(const std::string &deviceId,
                                     const CloudCallback<CancelCloudDeviceBootFailedInfoResponse> &callback);
// Turning off and deleting take the same single device id, so only the function name separates the
// two; check it when copying a call.
void turnOffCloudPc(const std::string &deviceId, const CloudCallback<TurnOffCloudPcResponse> &callback);
void deleteCloudPc(const std::string &deviceId, const CloudCallback<DeleteCloudPcResponse> &callback);
void queryCloudDevicePersistenceConfig(const PersistenceConfig &request,
                                       const CloudCallback<QueryCloudDevicePersistenceConfigResponse> &callback);
void updateCloudDevicePersistenceConfig(const PersistenceConfig &request,
                                        const CloudCallback<UpdateCloudDevicePersistenceConfigResponse> &callback);
// Takes the whole PersistenceConfig even for cancelling, as query and update do, but answers with
// a plain acknowledgement.
void cancelCloudDevicePersistenceConfig(const PersistenceConfig &request, const CommonCallback &callback);
void queryCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &request,
                                            const CloudCallback<QueryScheduleShutdownConfigResponse> &callback);
void startCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &request,
                                            const CloudCallback<StartScheduleShutdownConfigResponse> &callback);
void updateCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &request,
                                             const CloudCallback<UpdateScheduleShutdownConfigResponse> &callback);
// Keeps the typed response of its three siblings, so a CommonCallback handler written for
// cancelling persistence does not carry over.
void cancelCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &request,
                                             const CloudCallback<CancelScheduleShutdownConfigResponse> &callback);
void queryCloudPcFeatures(const CloudCallback<QueryCloudPcFeaturesResponse> &callback);
// An empty device id means this device.
void getStreamingConfiguration(const std::string &deviceId,
                               const CloudCallback<GetStreamingConfigurationResponse> &callback);

// Cloud disks.
void queryCloudDisks(bool withBindMap, const CloudCallback<QueryCloudDisksResponse> &callback);
void renameCloudDisk(const std::string &diskId, const std::string &name,
                     const CloudCallback<RenameCloudDiskResponse> &callback);
// Argument order is device, then disk. Both are plain strings, so a reversed call is not reported
// by the compiler.
void bindDiskToDevice(const std::string &deviceId, const std::string &diskId,
                      const CloudCallback<BindDiskToDeviceResponse> &callback);

// Network speed tests and cloud PC applications (the ticket blocks until its callback has run).
void queryCloudPcNetworkSpeed(const CloudCallback<QueryCloudPcNetworkSpeedResponse> &callback, bool testOnly);
// The counterpart of queryCloudPcNetworkSpeed: the caller fills a CloudPcNetworkSpeedResult and
// sends it in a call of its own.
void uploadCloudPcNetworkSpeedResult(const CloudPcNetworkSpeedResult &result,
                                     const CloudCallback<UploadCloudPcNetworkSpeedResultResponse> &callback);
void queryActivatedAppsConfigure(const CloudCallback<QueryActivatedAppsConfigureResponse> &callback);
void uploadActivatedApps(const std::vector<ActivatedAppInfo> &apps, const CommonCallback &callback);
void byRecommandation(const std::string &gameId, const std::string &deviceId,
                      const CloudCallback<PinByRecommendationResponse> &callback);
// This is the blocking call of this group, so keep it off the GUI thread and out of any lock its
// callback needs.
void GetAppCenterTicket(const std::string &target, const CloudCallback<GetAppCenterTicketResponse> &callback);

// Plugins.
void getPluginFpToken(const FpTokenParams &params, const GetPluginFpTokenCallback &callback);
void pluginLoginByTicket(const LoginByTicketParams &params, const PluginLoginByTicketCallback &callback);
void pluginNotifyMyDevice(const NotifyMyDeviceParams &params, const CommonCallback &callback);
// Shares UploadToFilepickerCallback with uploadToFilepicker in the main facade header, but
// describes the upload with FilepickerUploadInfo.
void pluginUploadToFp(const FilepickerUploadInfo &info, const UploadToFilepickerCallback &callback);
void sendPluginEventBatchReport(const EventBatchReportParams &params, const CommonCallback &callback);
// Local plugin servers and the health daemon: the callback has run when these return.
void pluginCmdRequest(const PluginCmdParams &params, const CommonCallback &callback);
void pluginNotifyRequest(const PluginStateNotifyParams &params, const CommonCallback &callback);
// Since the callback has run by the time this returns, a caller may capture locals by reference
// and read the ticket on the next line. That does not hold for the plugin calls above the local
// group.
void pluginTicketRequest(const PluginServerParams &params, const LocalPluginTicketCallback &callback);
void queryHealthdReportDumpConfig(const HealthdParams &params, const QueryHealthdReportDumpConfigCallback &callback);
// Takes the same HealthdParams as the configuration query, so one object can serve both; this one
// answers with a plain acknowledgement.
void updateHealthdReportDumpReport(const HealthdParams &params, const CommonCallback &callback);

} // namespace VrelBusinessFacade
