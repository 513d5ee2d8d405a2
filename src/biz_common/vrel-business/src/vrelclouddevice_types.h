#pragma once

// Records of the cloud PC operations. Result records begin with the fields of
// CommonResponse; plain values, valid for the duration of a callback.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "biz_common/vrel-business/src/vrel_device_app_info.h"
#include "biz_common/vrel-business/src/vrel_response.h"
#include "biz_common/vrel-business/src/vreldevice_types.h"

struct CloudDeviceCostInfo {
    uint32_t usedPrice = 0;
    uint64_t costStartTime = 0;
    uint64_t nowTimestamp = 0;
    uint32_t pricePerHour = 0;
    int64_t localTimestamp = 0; // the client's clock at the parse, seconds since 1970
};

struct CloudDevicePlatformDeviceInfo {
    std::string cpcStatus;
    uint32_t pcType = 0;
    std::vector<std::string> extraTexts;
    uint32_t estimatedQueuingMinutes = 0;
    std::string bootTriggerDeviceId;
    bool isRecentQueueMissed = false;
    bool hasBootFailuresUnprocessed = false;
    CloudDeviceCostInfo costInfo;
    uint64_t bootingStatusStartTime = 0;
};

struct CloudDeviceInfo : DeviceInfo {
    CloudDevicePlatformDeviceInfo cpcPlatformDeviceInfo;
};

struct QueryCloudDeviceInfoResponse : CommonResponse {
    CloudDeviceInfo device;
    std::string deviceId;
    bool extraFlag = false;
};

struct QueryCloudPcDeviceListResponse : CommonResponse {
    std::vector<CloudDeviceInfo> devices;
};

struct QueryCloudDeviceCostInfoResponse : CommonResponse {
    std::string deviceId;
    CloudDeviceCostInfo costInfo;
};

// ---- Life cycle and queue ----

struct TurnOnCloudPcParam {
    std::string deviceId;
    uint32_t strategy = 0;
    bool enableBootWhenBalanceInsufficient = false;
    bool forceBootWithoutDisk = false;
    std::string cpcAppId;
    std::string dappId;
};

struct CloudDeviceIdResponse : CommonResponse {
    std::string deviceId;
};
struct CreateCloudPcResponse : CloudDeviceIdResponse {};
struct TurnOnCloudPcResponse : CloudDeviceIdResponse {
    std::string balanceAlertText;
};
struct TurnOffCloudPcResponse : CloudDeviceIdResponse {};
struct DeleteCloudPcResponse : CloudDeviceIdResponse {};
struct CancelQueueUpCloudDeviceResponse : CloudDeviceIdResponse {};
struct QueueUpConfirmCloudDeviceResponse : CloudDeviceIdResponse {};
struct QueryCloudDeviceBootInfoResponse : CloudDeviceIdResponse {};
struct CancelCloudDeviceBootFailedInfoResponse : CloudDeviceIdResponse {};

struct QueryCloudDeviceQueueUpInfoResponse : CommonResponse {
    std::string deviceId;
    uint32_t position = 0;
    uint32_t estimateWaitTime = 0;
    std::string token;
    std::string extraText;
    uint32_t confirmationTimeout = 0;
};

struct CloudPcType {
    uint32_t pcType = 0;
    std::string pcTypeName;
    std::vector<std::vector<std::string>> specificationParams;
};

struct CloudPcTypeGroup {
    std::string name;
    std::string extraText;
    std::vector<std::string> tags;
    std::vector<CloudPcType> pcTypeList;
};

struct QueryCloudPcGoodsResponse : CommonResponse {
    std::vector<CloudPcTypeGroup> pcTypeGroups;
};

// ---- Session settings ----

struct PersistenceConfig {
    std::string deviceId;
    std::string mode;
    bool callerFlag = false; // never sent; the update result carries it back
};

struct QueryCloudDevicePersistenceConfigResponse : CommonResponse {
    PersistenceConfig config;
};
struct UpdateCloudDevicePersistenceConfigResponse : CommonResponse {
    PersistenceConfig config;
};

struct ScheduleShutdownRequest {
    std::string deviceId;
    int32_t callerTag = 0; // never sent; only the update result carries it back
    uint32_t delay = 0;
    bool repeat = false;
    bool omitDelay = false;
    bool omitRepeat = false;
};

struct ScheduleShutdownConfig {
    uint32_t delay = 0;
    bool repeat = false;
    uint64_t nextSchedule = 0;
    uint64_t ts = 0;
    int64_t localTimestamp = 0;
};

struct QueryScheduleShutdownConfigResponse : CommonResponse {
    std::string deviceId;
    int32_t callerTag = 0;
    ScheduleShutdownConfig config;
};
struct StartScheduleShutdownConfigResponse : QueryScheduleShutdownConfigResponse {};
struct UpdateScheduleShutdownConfigResponse : CommonResponse {
    std::string deviceId;
    int32_t callerTag = 0;
    uint32_t delay = 0;
    bool repeat = false;
};
struct CancelScheduleShutdownConfigResponse : CommonResponse {
    std::string deviceId;
    int32_t callerTag = 0;
};

// ---- Streaming configuration and features ----

struct GetStreamingConfigurationResponse {
    int32_t httpStatusCode = 0;
    int32_t code = -1;
    std::string msg;
    int32_t maxResolutionArea = 2073600; // 1920 x 1080
    std::vector<int32_t> availableVideoQualityList{4, 3, 2};
    std::vector<int32_t> availableFpsList{144, 90, 60, 30};
    int32_t autoVideoQualityUpperLimit = 4;
    int32_t defaultFps = 60;
    int32_t defaultVideoQuality = 5;
    bool parsed = false; // the only success indicator
};

struct CloudPcFeatureConfig {
    std::string disabledTitle;
    std::string disabledMsg;
    std::string disabledLabel;
    std::vector<int32_t> disabledPcTypes;
    std::string label;
    std::vector<int32_t> enabledPcTypes;
};

struct QueryCloudPcFeaturesResponse : CommonResponse {
    std::map<std::string, CloudPcFeatureConfig> features;
};

template <typename R> using CloudCallback = std::function<void(const R &)>;

// ---- Cloud disks ----

struct CloudDiskItem {
    std::string diskId;
    std::string name;
    int64_t capacity = 0;
    int32_t state = 0;
    std::string deviceId;
    std::string driveLetter;
    bool isAboutToExpire = false;
    bool isExpired = false;
    int64_t expiredAt = 0;
    bool autoRenewal = false;
};

struct QueryCloudDisksResponse : CommonResponse {
    std::vector<CloudDiskItem> disks;
    std::map<std::string, std::string> bindMap;                  // device id to bound disk id
    std::map<std::string, std::vector<std::string>> bindableMap; // device id to what it can bind
};

struct RenameCloudDiskResponse : CommonResponse {
    std::string diskId;
    std::string name;
};

struct BindDiskToDeviceResponse : CommonResponse {
    std::string deviceId;
    std::string diskId;
};

// ---- Network speed tests ----

// Which flow asked for a speed test. The business API never sees it: the main
// model sets it on the query's result and it travels unchanged into the task,
// the measured result and the upload's result.
enum class NetworkSpeedTaskType : int32_t {
    None = 0,
    NetworkChange = 1, // a check after the local network changed
};

// One probe method with the regions to probe and their echo servers.
struct CloudPcSpeedInfo {
    std::string method;
    uint32_t udpPort = 0;
    std::map<std::string, std::string> udpIp; // region name to IPv4 address text
    std::vector<std::string> regions;
};

struct QueryCloudPcNetworkSpeedResponse : CommonResponse {
    NetworkSpeedTaskType callerTag = NetworkSpeedTaskType::None; // set by the caller, never by the reply
    std::string sessionId;
    std::vector<CloudPcSpeedInfo> speedInfos;
    TurnOnCloudPcParam bootRequest; // the boot waiting for this test, set by the caller
};

// The figures measured for one probe method.
struct CloudPcSpeedResultItem {
    std::string method;
    std::vector<std::string> regions;
    // Average round trip in ms per region, as the server reads it: unsigned, so
    // a probe that measured nothing (-1) arrives as the largest latency there is.
    std::map<std::string, uint32_t> latencyDetail;
    std::map<std::string, double> lossRateDetail; // 0.0 to 1.0 per region
};

// One measured speed test, as uploaded. `type` and `context` are not sent:
// they carry the asking flow through to the upload's result.
struct CloudPcNetworkSpeedResult {
    std::string sessionId;
    std::vector<CloudPcSpeedResultItem> results;
    bool force = false;
    NetworkSpeedTaskType type = NetworkSpeedTaskType::None;
    TurnOnCloudPcParam context;
};

struct UploadCloudPcNetworkSpeedResultResponse : CommonResponse {
    NetworkSpeedTaskType callerTag = NetworkSpeedTaskType::None;
    TurnOnCloudPcParam bootRequest;
};

// ---- Applications and the app center ----

struct ActivatedAppsConfigure {
    std::vector<std::u16string> whitelist;
    int32_t scanInterval = 0;
    int32_t fetchInterval = 0;
};

struct QueryActivatedAppsConfigureResponse : CommonResponse {
    ActivatedAppsConfigure configure;
};

struct ActivatedAppInfo {
    std::string registryKey;
    std::string installedPath;
};

struct PinByRecommendationResponse : CommonResponse {
    std::map<std::string, DeviceAppInfo> apps; // at most the asked game id
};

struct GetAppCenterTicketResponse : CommonResponse {
    std::string ticket;
    uint64_t expireAt = 0;
};
