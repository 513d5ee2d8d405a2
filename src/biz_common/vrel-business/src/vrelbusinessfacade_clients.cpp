#include "biz_common/vrel-business/src/vrelbusinessfacade_clients.h"

#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vreldevice.h"

namespace VrelBusinessFacade {

namespace {
VrelBusinessEntry *entry() {
    return VrelBusinessEntry::instance();
}
VrelDevice *device() {
    return entry()->getDevice();
}
VrelLogin *login() {
    return entry()->getLogin();
}
} // namespace

void setTokenExpiredCallback(const std::function<void()> &callback) {
    entry()->setTokenExpiredCallback(callback);
}

void createGuest(const CreateGuestCallback &callback) {
    login()->createGuest(callback);
}

void getUserInfo(const std::string &token, const std::string &userId, const GetUserInfoCallback &callback) {
    login()->getUserInfo(callback, token, userId);
}

void getUserInfo(const GetUserInfoCallback &callback) {
    const VrelLogin::Credentials store = login()->snapshot();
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

void deleteDevice(const std::string &deviceId, bool ownDevice, const CommonCallback &callback) {
    device()->deleteDevice(deviceId, ownDevice, callback);
}

void renameDevice(const std::string &deviceId, const std::string &alias, const RenameDeviceCallback &callback) {
    device()->renameDevice(deviceId, alias, callback);
}

void uploadWallpaper(const std::string &wallpaperUrl, const CommonCallback &callback) {
    device()->uploadWallpaper(wallpaperUrl, callback);
}

void getRouterInfo(const RouterInfo &router, const GetRouterInfoCallback &callback) {
    device()->getRouterInfo(router, callback);
}

void getRouterWolSupport(const std::string &routerModels, const GetRouterWolSupportCallback &callback) {
    device()->getRouterWolSupport(routerModels, callback);
}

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

} // namespace VrelBusinessFacade
