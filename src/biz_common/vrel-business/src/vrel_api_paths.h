/*
 * Holds request paths as shared string constants, plus a loopback host, a token prefix and two
 * cache keys. Some are printf templates whose placeholders must be filled before the path is sent,
 * some end where a value is appended, and others are complete. The code that builds a request has
 * to match the kind of text it picked, because the std::string type does not show it. Being
 * inline, each constant is one object for the whole program, however many sources include the
 * header.
 */
#pragma once

// Paths of the business API. Relative paths are joined to the current API
// address (with fail-over); the *Endpoint paths are joined to a fixed endpoint
// of the deployment (see vrel_deployment.h) and never fail over; the plugin
// server paths go to the loopback host.

#include <string>

namespace VrelApiPath {

// Entry object operations.
inline const std::string kEventReportBatch = "/api/v1/event/report/batch"; // on the event endpoint
inline const std::string kConfiguresWithVersion = "/api/v1/tool/configures_with_version";
inline const std::string kFeedback3rdConfigure = "/api/v1/tool/feedback_3rd/configure";
inline const std::string kQrCodeGenLogin = "/api/v1/qrcode/gen/login";
inline const std::string kQrCodeLoginStatus = "/api/v1/qrcode/login/status";
inline const std::string kQrCodeAbstract = "/api/v1/qrcode/abstract";
inline const std::string kGuestQrCodeAbstract = "/api/v1/guest/qrcode/abstract";
// A template with one %s inside the path. Formatting escapes nothing, so an argument holding "/"
// or "?" would change the path, and an empty one leaves two slashes:
// "/api/v1/device//screensaver".
inline const std::string kDeviceScreenSaver = "/api/v1/device/%s/screensaver";
inline const std::string kDeviceReboot = "/api/v1/device/%s/reboot";
inline const std::string kDeviceWakeOnLanReq = "/api/v1/device/%s/wake_on_lan/req";
inline const std::string kDeviceControllable = "/api/v1/device/controllable";
inline const std::string kReleaseFetchUpdate = "/api/v1/release/fetch/update";
inline const std::string kReleaseFetchPopupsInfo = "/api/v1/release/fetch/popups/info";
// The placeholder stands before the last segment, so "x1" gives
// "/api/v1/release/trigger/x1/update"; kReleaseFetchUpdate above takes no argument.
inline const std::string kReleaseTriggerUpdate = "/api/v1/release/trigger/%s/update";
inline const std::string kPluginReleaseDetails = "/api/v1/plugin-release/details";
inline const std::string kUserTicketForPlugin = "/api/v1/user/ticket/for/plugin"; // on the main endpoint
inline const std::string kUserVerifyRealname = "/api/v1/user/verify/realname";
inline const std::string kRoomAppFlag = "/api/v1/room/app_flag";
// Ends in a slash and has no %s, so a last segment is appended, not formatted in. Joining must not
// add a second slash.
inline const std::string kRoomNotifyUser = "/api/v1/room/notify/user/";
inline const std::string kRoomShareUploadControlMode = "/api/v2/room/share/upload_control_mode";
// The guest path is v1 while the one above is v2, so neither can be made from the other just by
// adding or removing "guest/".
inline const std::string kGuestRoomShareUploadControlMode = "/api/v1/guest/room/share/upload_control_mode";
inline const std::string kRoomShareConfirmation = "/api/v2/room/share/confirmation";
inline const std::string kGuestRoomShareConfirmation = "/api/v1/guest/room/share/confirmation";
inline const std::string kTransportRpcRequest = "/api/v1/transport/%s/rpc/request";
inline const std::string kTransportRpcResponse = "/api/v1/transport/rpc/response";
inline const std::string kCloudPcUiSwitch = "/api/v1/cloud_pc/ui_switch";
// Already has a query, so a further parameter is joined with "&", not "?".
inline const std::string kToolFpTokenFile = "/api/v1/tool/fp/token?filetype=1";
inline const std::string kToolFpTokenLogArchive = "/api/v1/tool/fp/token/of/log/archive";
inline const std::string kClientLockSendCode = "/api/v1/security/client_lock/send_code";
inline const std::string kClientLockReset = "/api/v1/security/client_lock/reset";

// Device and app operations.
inline const std::string kDeviceWindowsInit = "/api/v1/device/windows/init";
inline const std::string kCloudPcInit = "/api/v1/cloud_pc/init";
inline const std::string kDeviceList = "/api/v1/device/list";
inline const std::string kDeviceGroupsOfMy = "/api/v1/device/groups/of/my";
inline const std::string kDeviceDetail = "/api/v1/device/%s/detail";
// This is also the beginning of other paths here, so compare whole paths: a prefix test on it
// would match kDeviceList too.
inline const std::string kDevice = "/api/v1/device";
inline const std::string kDeviceUnbind = "/api/v1/device/%s/unbind";
inline const std::string kDeviceShareUnbind = "/api/v1/device/share/%s/unbind";
inline const std::string kDeviceWallpaper = "/api/v1/device/wallpaper";
inline const std::string kDeviceRouterInfo = "/api/v1/device/orvo_router_info";
inline const std::string kDeviceRouterWolSupport = "/api/v1/device/router_wol_support";
inline const std::string kDeviceSetSupportWol = "/api/v1/device/set_support_wol";
inline const std::string kDeviceWakeOnLanInfo = "/api/v1/device/wake_on_lan/info"; // on the IPv4-only endpoint
inline const std::string kEventIpInfo = "/api/v1/event/ip/info";
inline const std::string kAppListOfDevice = "/api/v1/app/list/of/device";
// Differs from the path above only in "cpc_device" for "device", as do the two pin paths below, so
// a mix-up still gives a well-formed path.
inline const std::string kAppListOfCpcDevice = "/api/v1/app/list/of/cpc_device";
inline const std::string kAppPinOfDevice = "/api/v1/app/pin/of/device";
inline const std::string kAppPinOfCpcDevice = "/api/v1/app/pin/of/cpc_device";
// Two text placeholders, the app first and the device second: "a1" and "d2" give
// "/api/v1/app/a1/of/device/d2/pin". Swapped arguments still compile and form a plausible path, so
// the order needs care. kAppDeviceAppAction below has the same order.
inline const std::string kAppPinDeviceApp = "/api/v1/app/%s/of/device/%s/pin";
inline const std::string kAppDeviceAppAction = "/api/v1/app/%s/of/device/%s/action";
inline const std::string kAppCurrentDeviceStatus = "/api/v1/app/list/of/current_device/status";
inline const std::string kAppGlobalWhitelist = "/api/v1/app/global/whitelist";
inline const std::string kAppGlobalWhitelistUrl = "/api/v1/app/global/whitelist_url";
inline const std::string kCloudPcPrepareLaunchApp = "/api/v1/cloud_pc/prepare_launch_app";

// Room and sharing operations.
inline const std::string kRoomCreate = "/api/v1/room/create";
inline const std::string kGuestRoomCreate = "/api/v1/guest/room/create";
inline const std::string kRoomCreateRefetch = "/api/v1/room/create/refetch";
inline const std::string kRoomJoinByDevice = "/api/v1/room/join/by_device";
inline const std::string kRoomJoinRefetch = "/api/v1/room/join/refetch";
// Ends in a slash like kRoomNotifyUser, so its value is appended too.
inline const std::string kRoomClearByDevice = "/api/v1/room/clear/by_device/";
inline const std::string kRoomNotifyUserDeviceUploadLog = "/api/v1/room/notify/user_device/upload_log";
inline const std::string kRoomJoinShareByCode = "/api/v2/room/join/share/by_code";
inline const std::string kRoomJoinShareByConfirmation = "/api/v2/room/join/share/by_confirmation";
inline const std::string kRoomShareCancelRemoteAssist = "/api/v2/room/share/cancel_remote_assist";
inline const std::string kRoomShareControlMode = "/api/v2/room/share/control_mode";
inline const std::string kDeviceShareInfo = "/api/v1/device/share/info";
inline const std::string kGuestShareInfo = "/api/v1/guest/share/info";
inline const std::string kDeviceShareInfoRefresh = "/api/v1/device/share/info/refresh";
inline const std::string kDeviceShareInfoRefreshId = "/api/v1/device/share/info/refresh_id";
inline const std::string kDeviceShareCancel = "/api/v1/device/share/cancel";
inline const std::string kGuestRoomShareUploadSign = "/api/v1/guest/room/share/upload/sign";
// "upload_sign" is one segment here but "upload/sign" is two in the guest path above, besides v2
// against v1.
inline const std::string kRoomShareUploadSign = "/api/v2/room/share/upload_sign";

// Login operations.
inline const std::string kGuestCreate = "/api/v1/guest/create";
inline const std::string kLoginByEmail = "/api/v1/login/by_email";
inline const std::string kLoginByMobile = "/api/v1/login/by_mobile";
inline const std::string kLoginByQrCode = "/api/v1/login/by_qrcode";
inline const std::string kLoginByOrvoToken = "/api/v1/login/by_orvo_token";
inline const std::string kLoginByZorbToken = "/api/v1/login/by_zorb_token";
inline const std::string kLoginCheckOrvoToken = "/api/v1/login/check_orvo_token";
inline const std::string kLoginCheckZorbToken = "/api/v1/login/check_zorb_token";
inline const std::string kSecurityMobileCode = "/api/v1/security/mobile/code";
// Not built like the mobile path above: it has the extra segment "verification".
inline const std::string kSecurityEmailCode = "/api/v1/security/email/verification/code";
inline const std::string kUserInfo = "/api/v1/user/info";
inline const std::string kUserLogout = "/api/v1/user/logout";

// Cloud-PC operations.
inline const std::string kCloudPcList = "/api/v1/device/cloud_pc/list";
// The placeholder sits where kCloudPcList has the literal "list", so the argument must be a real
// id; an empty one leaves a path ending in a slash.
inline const std::string kCloudPcInfo = "/api/v1/device/cloud_pc/%s";
inline const std::string kCloudPcCostInfo = "/api/v1/device/cloud_pc/%s/cost_info";
inline const std::string kCloudPcCreate = "/api/v1/cloud_pc/create";
inline const std::string kCloudPcDelete = "/api/v1/cloud_pc/delete/%s";
inline const std::string kCloudPcBoot = "/api/v1/cloud_pc/boot/%s";
inline const std::string kCloudPcOffline = "/api/v1/cloud_pc/offline/%s";
// The placeholder is a query value, not a path segment, so a character such as "&" in the argument
// would start another parameter.
inline const std::string kCloudPcBootCheck = "/api/v1/cloud_pc/boot_check?pc_type=%s";
inline const std::string kCloudPcBootInfo = "/api/v1/cloud_pc/boot_info/%s"; // on the main endpoint
inline const std::string kCloudPcBootFailures = "/api/v1/cloud_pc/boot_failures/%s";
inline const std::string kCloudPcQueueTicket = "/api/v1/cloud_pc/queue/%s/ticket"; // POST on the main endpoint
inline const std::string kCloudPcQueueConfirmation = "/api/v1/cloud_pc/queue/%s/confirmation";
// Query, update and cancel hold the same text, as do the four schedule constants below. The path
// alone does not tell these operations apart, and if the route changes, the whole group has to
// change with it.
inline const std::string kCloudPcSessionPersistenceQuery = "/api/v1/cloud_pc/sessions/%s/persistence";
inline const std::string kCloudPcSessionPersistenceUpdate = "/api/v1/cloud_pc/sessions/%s/persistence";
inline const std::string kCloudPcSessionPersistenceCancel = "/api/v1/cloud_pc/sessions/%s/persistence";
inline const std::string kCloudPcSessionScheduleQuery = "/api/v1/cloud_pc/sessions/%s/schedule";
inline const std::string kCloudPcSessionScheduleStart = "/api/v1/cloud_pc/sessions/%s/schedule";
inline const std::string kCloudPcSessionScheduleUpdate = "/api/v1/cloud_pc/sessions/%s/schedule";
inline const std::string kCloudPcSessionScheduleCancel = "/api/v1/cloud_pc/sessions/%s/schedule";
inline const std::string kCloudPcStreamingConfigure = "/api/v1/cloud_pc/streaming_configure/%s";
// Ends after "=", so the value is appended directly: "true" gives "with_bind_map=true". Sent as it
// stands, the parameter is empty.
inline const std::string kCloudPcDisks = "/api/v1/cloud_pc/disks?with_bind_map=";
inline const std::string kCloudPcDisk = "/api/v1/cloud_pc/disks/%s";
inline const std::string kCloudPcDeviceBind = "/api/v1/cloud_pc/devices/%s/bind";
inline const std::string kCloudPcFeatures = "/api/v1/cloud_pc/features";
inline const std::string kCloudPcGoods = "/api/v1/cloud_pc/goods/pc";
inline const std::string kCloudPcNetworkSpeed = "/api/v1/cloud_pc/network/speed";
inline const std::string kCpcPreinstallConfigure = "/api/v1/app/cpc_device/preinstall/configure";
inline const std::string kCpcActivatedApps = "/api/v1/app/list/of/cpc_device/activated_apps";
inline const std::string kCpcPinByRecommendation = "/api/v1/app/pin/of/cpc_device/%s/by_recommendation";
// The same text as kUserTicketForPlugin, so a change of this route has to be made in both
// constants.
inline const std::string kCloudAppCenterTicket = "/api/v1/user/ticket/for/plugin"; // on the main endpoint

// Plugin operations.
inline const std::string kPluginLoginByTicket = "/api/v1/plugin/login/by_ticket";
inline const std::string kPluginNotifyMyself = "/api/v1/plugin/notify/myself";
// %u takes an unsigned int and %s a C string, in that order: 3 and "log" give
// "filetype=3&type=log". With a printf-style call, pass c_str(), since a std::string object does
// not match %s.
inline const std::string kPluginFpToken = "/api/v1/plugin/tool/fp/token?filetype=%u&type=%s";
inline const std::string kPluginEventReportBatch = "/api/v1/plugin/event/report/batch"; // on the event endpoint

// Local plugin server.
inline const std::string kPluginServerHost = "127.0.0.1";
// The local server paths have no "/api/v1" prefix, unlike the service paths above.
inline const std::string kPluginCmd = "/plugin/cmd";
inline const std::string kPluginNotify = "/plugin/notify";
inline const std::string kPluginTicket = "/plugin/ticket";
inline const std::string kHealthdConfig = "/healthd/config";
inline const std::string kHealthdReport = "/healthd/report";

// Request layer.
inline const std::string kBearerPrefix = "Bearer ";
// Also the beginning of kEventReportBatch, so a prefix test on this text would match both.
inline const std::string kEventReport = "/api/v1/event/report";
// ConfigureVersionCache reads and writes its INI entries through this key and the next one.
// Renaming either means that data already in a user's file is no longer looked up.
inline const std::u16string kConfigureCacheValueKey = u"value";
inline const std::u16string kConfigureCacheVersionKey = u"version";

} // namespace VrelApiPath
