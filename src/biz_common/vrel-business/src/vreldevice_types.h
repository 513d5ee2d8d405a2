#pragma once

// Records of the device operations: argument records and the result records
// that each begin with the fields of CommonResponse. Plain values, copied
// into lists and callbacks.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "biz_common/vrel-business/src/vrel_response.h"

struct ParticipantInfo {
    std::string clientId;
    std::string deviceId;
    std::string alias;
    std::string controlMode;
    int32_t platform = 0;
    int32_t userJoinType = 0;
    int32_t controlledTime = 0;
};

struct DeviceInfo {
    std::string deviceId;
    std::string alias;
    std::string status;
    int32_t platform = 0;
    std::string wallpaperUrl;
    std::string versionName;
    bool supportWol = false;
    bool controllable = true;
    bool controlledSupport = false;
    std::vector<ParticipantInfo> participants;
};

struct QueryDeviceListResponse : CommonResponse {
    std::string currentDeviceId;
    std::vector<DeviceInfo> mobileDevices;
    std::vector<DeviceInfo> desktopDevices;
    std::vector<DeviceInfo> tvDevices;
};

struct QueryDeviceDetailResponse : CommonResponse {
    std::vector<std::pair<std::string, std::string>> details;
};

struct RenameDeviceResponse : CommonResponse {
    std::string deviceId;
    std::string alias;
};

struct RouterInfo {
    std::string type;
    std::string sn;
    std::string model;
};

struct GetRouterInfoResponse : CommonResponse {
    bool supportWol = false;
    std::string routerName;
    std::string version;
};

struct GetRouterWolSupportResponse : CommonResponse {
    bool supportWol = false;
    std::string routerModel;
    std::string routerType;
};

struct ReportLanInfoResponse : CommonResponse {
    bool supportWol = false;
};

struct QueryIpInfoResponse : CommonResponse {
    std::string ip;
};

struct DeviceInitInfo {
    std::string name;
    std::string clientId;
    std::string systemId;
    std::string machineGuid;
    std::string os;
    std::string baseBoard;
    std::string cpu;
    std::vector<std::string> video;
    std::string mac;
    std::string screen;
    uint32_t memory = 0;
    int32_t platform = 0;
    bool controllable = false;
};

struct InitDeviceResponse : CommonResponse {
    std::string deviceId;
    std::string alias;
};

struct InitCloudPcResponse : CommonResponse {
    std::string deviceId;
    std::string userId;
    std::string metaId;
    std::string token;
    std::string clientId;
};

using QueryDeviceListCallback = std::function<void(const QueryDeviceListResponse &)>;
using QueryDeviceDetailCallback = std::function<void(const QueryDeviceDetailResponse &)>;
using RenameDeviceCallback = std::function<void(const RenameDeviceResponse &)>;
using GetRouterInfoCallback = std::function<void(const GetRouterInfoResponse &)>;
using GetRouterWolSupportCallback = std::function<void(const GetRouterWolSupportResponse &)>;
using ReportLanInfoCallback = std::function<void(const ReportLanInfoResponse &)>;
using QueryIpInfoCallback = std::function<void(QueryIpInfoResponse &)>;
using InitDeviceCallback = std::function<void(const InitDeviceResponse &)>;
using InitCloudPcCallback = std::function<void(const InitCloudPcResponse &)>;
