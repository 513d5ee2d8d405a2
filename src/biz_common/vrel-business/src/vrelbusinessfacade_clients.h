#pragma once

// Facade forwarders to the entry's API client objects (devices, cloud PCs,
// plugins, account). Each forwards its arguments unchanged and in order; the
// callback runs later on a transport pool thread unless said otherwise.

#include <functional>
#include <string>

#include "biz_common/vrel-business/src/vreldevice_types.h"
#include "biz_common/vrel-business/src/vrellogin.h"

namespace VrelBusinessFacade {

// The callback the device replies call on code 1120; set it before the first request.
void setTokenExpiredCallback(const std::function<void()> &callback);

// Account.
void createGuest(const CreateGuestCallback &callback);
void getUserInfo(const std::string &token, const std::string &userId, const GetUserInfoCallback &callback);
// With the store's own access token and user id.
void getUserInfo(const GetUserInfoCallback &callback);

// Device lists, details and management.
void queryAllDeviceList(const QueryDeviceListCallback &callback);
void queryControlledDeviceList(const QueryDeviceListCallback &callback);
void queryDeviceDetail(const std::string &deviceId, const QueryDeviceDetailCallback &callback);
void deleteDevice(const std::string &deviceId, bool ownDevice, const CommonCallback &callback);
void renameDevice(const std::string &deviceId, const std::string &alias, const RenameDeviceCallback &callback);
void uploadWallpaper(const std::string &wallpaperUrl, const CommonCallback &callback);

// Router, LAN and wake-on-LAN.
void getRouterInfo(const RouterInfo &router, const GetRouterInfoCallback &callback);
void getRouterWolSupport(const std::string &routerModels, const GetRouterWolSupportCallback &callback);
void reportLanInfo(const std::string &mac, const std::string &innerIp, const std::string &subnetMask,
                   const RouterInfo *router, const ReportLanInfoCallback &callback);
void setSupportRemoteBoot(bool support, const CommonCallback &callback);
void queryIpInfo(const QueryIpInfoCallback &callback);

// Registration.
void initDevice(const DeviceInitInfo &info, const InitDeviceCallback &callback);
void initCloudPc(const std::string &token, const InitCloudPcCallback &callback);

} // namespace VrelBusinessFacade
