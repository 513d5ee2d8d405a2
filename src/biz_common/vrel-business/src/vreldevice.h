#pragma once

// The business API client for one user's devices. Stateless: each operation
// builds one request on the caller's thread and returns; the callback runs
// later on a transport pool thread, once, with a record that lives for the
// call. Operations may be called from any thread, concurrently. An empty
// callback is never invoked.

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

    // Internal readers, public for the cloud PC client that shares them.
    static std::vector<DeviceInfo> parseDeviceList(const std::string &key, const Poco::JSON::Object::Ptr &data);
    static DeviceInfo parseDeviceEntry(const Poco::JSON::Object::Ptr &entry);
    static bool isControllable(const Poco::JSON::Object::Ptr &entry, int32_t platform);
};
