#pragma once

// The values the main model hands to the main window: devices and their
// participants as the window shows them (names as UTF-16), device details,
// cloud PCs, and the payloads of the server's push notices. Plain values:
// every subscriber receives a copy it may keep.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "biz_common/vrel-business/src/vrelclouddevice_types.h"
#include "biz_common/vrel-business/src/vreldevice_types.h"
#include "modules/coreapp/data/cloud_device_balance_alert.h"

// One entry of a pinned list that replaces the old one.
using PinAppId = DevicePinAppItem;
// The cloud-PC part of a device entry.
using CloudPlatformDeviceInfo = CloudDevicePlatformDeviceInfo;

struct ParticipantViewInfo {
    std::string clientId;
    std::string deviceId;
    std::u16string alias;
    std::string controlMode;
    int32_t platform = 0;
    int32_t userJoinType = 0;
    int32_t controlledTime = 0;
};

struct DeviceViewInfo {
    std::string deviceId;
    std::u16string alias;
    std::string status;
    int32_t otherDevice = 1; // 0 only for the device this program runs on
    int32_t platform = 0;
    std::string wallpaperUrl;
    std::string versionName;
    bool supportWol = false;
    bool controllable = true;
    bool controlledSupport = false;
    std::vector<ParticipantViewInfo> participants;
};

// The three device lists in the order and length of the answer.
struct AllDevice {
    std::string currentDeviceId;
    std::vector<DeviceViewInfo> mobileDevices;
    std::vector<DeviceViewInfo> desktopDevices;
    std::vector<DeviceViewInfo> tvDevices;
};

struct DeviceInfoDetails {
    int32_t requestTag = 0; // the caller's, handed back unchanged
    std::string deviceId;
    bool failed = false;
    std::vector<std::pair<std::u16string, std::u16string>> details; // label, value
};

struct CloudDeviceData {
    DeviceViewInfo device;
    CloudPlatformDeviceInfo platformInfo;
};

// ---- Push notice payloads (filled by the push decoders) ----

namespace OrvoGuest {

struct CloudDeviceListResponse {
    std::string requestTag;
    std::vector<CloudDeviceData> devices;
    bool success = false;
    // The caller's; the model only carries it to the subscriber.
    std::function<void()> callback;
};

struct DeviceChangeInfo {
    int32_t changeType = 0; // 1 bound, 2 removed, 3 information changed
    int32_t platform = 1;
    std::string deviceId;
    std::u16string alias;
    std::string status;
    std::string wallpaperUrl;
    std::string versionName;
    bool supportWol = false;
    bool controllable = true;
    bool controlledSupport = false;
    std::u16string participantAlias;
    std::string participantClientId;
    std::string participantDeviceId;
    std::string controlMode;
    int32_t participantPlatform = 1;
    int32_t userJoinType = 0;
    int32_t controlledTime = 0;
};

struct CloudDeviceChangeInfo : DeviceChangeInfo {
    CloudPlatformDeviceInfo platformInfo;
};

struct CloudDeviceQueueInfoChanged {
    std::string deviceId;
    std::string name;
    uint32_t status = 0;
    uint32_t confirmationTimeout = 0;
    uint32_t waitTime = 0;
    std::string msg;
};

struct CloudDeviceShutdownInfo {
    std::string deviceId;
    std::string name;
    std::string title;
    std::string msg;
    std::string reason;
};

struct CloudDiskAboutToExpireInfo {
    std::string diskId;
    std::string name;
    int64_t expiredAt = 0;
    std::string msg;
};

struct CloudDiskExpiredInfo {
    std::string diskId;
    std::string name;
    int64_t expiredAt = 0;
    std::string msg;
    std::string deviceId;
};

struct CloudDiskInfoChangedInfo {
    std::string diskId;
    std::string name;
};

struct CloudDiskMountInfo {
    std::string diskId;
    std::string name;
    int32_t type = 0;
    int32_t result = 0;
    std::string deviceId;
    std::string msg;
};

struct PluginNotifyInfo {
    std::string triggerDeviceId;
    std::string pluginId;
    int32_t triggerDevicePlatform = 0;
    std::string notifyEvent;
    std::string title;
    std::string content;
    std::string game;
    std::string account;
    std::string realmType;
};

} // namespace OrvoGuest

struct ScheduleShutdownConfigChanged {
    std::string deviceId;
    ScheduleShutdownConfig scheduleConfig;
};

struct ScheduleShutdownCountdownNotify {
    std::string deviceId;
    std::string name;
    uint64_t nextSchedule = 0;
    uint32_t countdown = 0;
    std::string msg;
};

struct UpgradeReconnectResult {
    std::string targetDeviceId;
    int32_t result = 0;
};

struct ReleaseTrigger {
    int32_t type = 0;
    std::string scene;
    std::string extra;
};

// What the window asks of one cloud PC: its data, and optionally the raw answer too.
struct CloudDeviceInfoQuery {
    std::string deviceId;
    bool wantRawResponse = false;
};

namespace CloudDisk {

// The cloud disks as they concern one device.
struct DeviceDiskQueryResult {
    int32_t code = 0;
    bool hasDisks = false;
    bool boundDiskExpired = false;
    bool hasBoundDisk = false;
    bool mappedDiskAboutToExpire = false;
    std::string expiredDiskId;
    int64_t expiredAt = 0;
};

} // namespace CloudDisk

struct SecondScreenResult {
    int32_t errorCode = 0;
    std::string errorMsg;
};
