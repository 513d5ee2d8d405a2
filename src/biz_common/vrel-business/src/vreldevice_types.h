/*
 * Defines the data that passes between the device calls and their callers. A reply handler fills a
 * record from the server's data and hands it to the matching callback type declared after it.
 * Fields start with usable initial values, so a record from a failed call looks much like a real
 * answer: check the inherited result fields before trusting the rest. Most callbacks take a const
 * reference, but the application list and pin callbacks take an rvalue they may move from, and the
 * IP callback may change its record.
 */
#pragma once

// Records of the device operations: argument records and the result records
// that each begin with the fields of CommonResponse. Plain values, copied
// into lists and callbacks.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "biz_common/vrel-business/src/vrel_device_app_info.h"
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

// The device's participants are held by value, so copying a device copies its whole participant
// list.
struct DeviceInfo {
    std::string deviceId;
    std::string alias;
    std::string status;
    int32_t platform = 0;
    std::string wallpaperUrl;
    std::string versionName;
    bool supportWol = false;
    // Starts as true, while DeviceInitInfo starts the field of the same name as false; code that
    // builds this record must clear it explicitly for a device that cannot be controlled.
    bool controllable = true;
    bool controlledSupport = false;
    std::vector<ParticipantInfo> participants;
};

// Devices are split over three lists, so finding one by its id means searching all of them.
struct QueryDeviceListResponse : CommonResponse {
    std::string currentDeviceId;
    std::vector<DeviceInfo> mobileDevices;
    std::vector<DeviceInfo> desktopDevices;
    std::vector<DeviceInfo> tvDevices;
};

struct QueryDeviceDetailResponse : CommonResponse {
    // A list of pairs, not a map: it keeps the order of insertion and can hold the same key twice,
    // and a lookup has to scan it.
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
    // False also stands for "not answered", so it says something about the router only after the
    // result code has been checked. The same holds for the other supportWol fields in result
    // records.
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

// An argument record without result fields. The video entry is a list, so it can hold several
// values where the other hardware fields hold one.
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
    // Ends at 4,294,967,295, so a size of 4 GiB counted in bytes would already wrap to 0.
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

// ---- Applications and pins ----

struct QueryDeviceAppListResponse : CommonResponse {
    std::string deviceId;       // filled by the receiver
    bool isCloudDevice = false; // filled by the receiver, for pin lists
    bool failed = false;        // filled by the receiver
    std::vector<DeviceAppInfo> apps;
    std::string rawData; // pin lists: "data" as compact JSON text
};

struct PinApplicationResponse : CommonResponse {
    std::string deviceId;
    bool failed = false;
    std::string dappId;
    std::string appId;
    // Starts at 1, unlike the other numbers here, so an application type that was never filled in
    // reads as 1, not 0.
    uint32_t appType = 1;
    std::string name;
    std::string iconUrl;
    std::string coverUrl;
    std::string targetPath;
    uint64_t lastLaunchedAt = 0;
    uint32_t appStatus = 0;
    uint64_t pinedAt = 0;
};

struct DevicePinAppItem {
    std::string cpcAppId;
    std::string dappId;
};

struct DeviceAppStatusItem {
    std::string dappId;
    uint64_t lastLaunchedAt = 0; // left out of the report when 0
    uint32_t appStatus = 0;
};

struct QueryCloudPcRootLaunchAppInfoResponse : CommonResponse {
    std::string dappId;
    std::string cpcAppId;
    std::string args;
};

using QueryDeviceAppListCallback = std::function<void(QueryDeviceAppListResponse &&)>;
using PinApplicationCallback = std::function<void(PinApplicationResponse &&)>;
using AppWhiteListCallback = std::function<void(VrelHttpResponse)>;
using QueryCloudPcRootLaunchAppInfoCallback = std::function<void(const QueryCloudPcRootLaunchAppInfoResponse &)>;

// ---- Rooms ----

struct RoomResponse : CommonResponse {
    std::string token;
    // Filled by appending, so reusing a record for a second reply would leave the earlier
    // addresses in front of the new ones.
    std::vector<std::string> signalingList;
    int32_t wsConnectTimeoutMs = 0;
    // Set only from the reply to a create call; after a join it is still 0, which then means "not
    // given".
    int32_t maxReconnectDelta = 0;
    std::string reportToken;
    int32_t streamerRetryDeltaMs = 0;
    std::string reportUrl;
    std::string reportServerAddress;
    int32_t publisherPlatform = 1;
    // Read from join replies only. After a create call, false means that the reply was not asked,
    // not that the connection is domestic.
    bool internationalConnect = false;
};

// Extends RoomResponse so that the same signaling list reader serves both. Copying it into a plain
// RoomResponse silently drops the fields declared here.
struct ConnectOtherDeviceResponse : RoomResponse {
    std::string shareId;
    std::string deviceName;
    std::string publisherVersionName;
    std::string deviceBinding;
    std::string publisherDeviceId;
    std::string controlId;
};

using RoomCallback = std::function<void(const RoomResponse &)>;
using ConnectOtherDeviceCallback = std::function<void(const ConnectOtherDeviceResponse &)>;

// ---- Sharing and remote assistance ----

struct DeviceShareInfoResponse : CommonResponse {
    std::string connectId;
    std::string connectCode;
};

struct RemoteControlModeResponse : CommonResponse {
    // Starts as false, so a query that fails does not read as permission to control.
    bool canRemoteControl = false;
    std::string controlMode;
};

using DeviceShareInfoCallback = std::function<void(const DeviceShareInfoResponse &)>;
using RemoteControlModeCallback = std::function<void(const RemoteControlModeResponse &)>;
