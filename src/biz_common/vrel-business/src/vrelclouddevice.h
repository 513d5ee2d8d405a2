#pragma once

// The business API client for cloud PCs. Stateless; every operation builds
// one request on the caller's thread. Replies are handled on a transport pool
// thread, except for queryCloudDeviceQueueUpInfo and queryCloudDeviceBootInfo,
// which run their exchange and callback on the calling thread and block it for
// up to 150 s: callers run them on a worker thread. Code 1120 reaches the
// callbacks like any other code; an empty callback is never invoked.

#include <map>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "biz_common/vrel-business/src/vrel_response.h"
#include "biz_common/vrel-business/src/vrelclouddevice_types.h"

class VrelCloudDevice {
public:
    // The time-out of the calls on one cloud PC's information, session and
    // streaming settings.
    static constexpr int64_t kSessionTimeoutMicros = 2 * 1000 * 1000;

    // The common reply checker (status, "code", "msg"; "data" when an object).
    static Poco::JSON::Object::Ptr parseCommonResponse(const VrelHttpResponse &response, CommonResponse &record);

    // Information.
    void queryCloudDeviceInfo(const std::string &deviceId, const CloudCallback<QueryCloudDeviceInfoResponse> &callback);
    void queryCloudPcDeviceList(const CloudCallback<QueryCloudPcDeviceListResponse> &callback);
    void queryCloudDeviceCostInfo(const std::string &deviceId,
                                  const CloudCallback<QueryCloudDeviceCostInfoResponse> &callback);
    static std::vector<CloudDeviceInfo> parseCloudDeviceInfoList(const std::string &key,
                                                                 const Poco::JSON::Object::Ptr &data);
    static CloudDeviceInfo parseCloudDeviceInfo(const Poco::JSON::Object::Ptr &entry);

    // Life cycle and queue.
    void queryCloudPcGoods(const CloudCallback<QueryCloudPcGoodsResponse> &callback);
    void bootCheck(const std::string &pcType, CommonCallback callback);
    void createCloudPc(const std::string &name, uint32_t pcType, const CloudCallback<CreateCloudPcResponse> &callback);
    void turnOnCloudPc(const TurnOnCloudPcParam &param, const CloudCallback<TurnOnCloudPcResponse> &callback);
    // Blocks: the callback has run when this returns.
    void queryCloudDeviceQueueUpInfo(const std::string &deviceId, const std::string &token,
                                     const CloudCallback<QueryCloudDeviceQueueUpInfoResponse> &callback);
    void queueUpConfirmCloudDevice(const std::string &deviceId,
                                   const CloudCallback<QueueUpConfirmCloudDeviceResponse> &callback);
    void cancelQueueUpCloudDevice(const std::string &deviceId,
                                  const CloudCallback<CancelQueueUpCloudDeviceResponse> &callback);
    // Blocks: the callback has run when this returns.
    void queryCloudDeviceBootInfo(const std::string &deviceId,
                                  const CloudCallback<QueryCloudDeviceBootInfoResponse> &callback);
    void cancelCloudDeviceBootFailedInfo(const std::string &deviceId,
                                         const CloudCallback<CancelCloudDeviceBootFailedInfoResponse> &callback);
    void turnOffCloudPc(const std::string &deviceId, const CloudCallback<TurnOffCloudPcResponse> &callback);
    void deleteCloudPc(const std::string &deviceId, const CloudCallback<DeleteCloudPcResponse> &callback);
    static void parseCloudPcGoods(const Poco::JSON::Object::Ptr &data, std::vector<CloudPcTypeGroup> &groups);
    static void parsePcTypeList(const Poco::JSON::Array::Ptr &list, std::vector<CloudPcType> &types);
    static void parseSpecificationParams(const Poco::JSON::Array::Ptr &list,
                                         std::vector<std::vector<std::string>> &params);

    // Session settings (2 s each).
    void queryCloudDevicePersistenceConfig(const PersistenceConfig &request,
                                           const CloudCallback<QueryCloudDevicePersistenceConfigResponse> &callback);
    void updateCloudDevicePersistenceConfig(const PersistenceConfig &request,
                                            const CloudCallback<UpdateCloudDevicePersistenceConfigResponse> &callback);
    void cancelCloudDevicePersistenceConfig(const PersistenceConfig &request, const CommonCallback &callback);
    void queryCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &request,
                                                const CloudCallback<QueryScheduleShutdownConfigResponse> &callback);
    void startCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &request,
                                                const CloudCallback<StartScheduleShutdownConfigResponse> &callback);
    void updateCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &request,
                                                 const CloudCallback<UpdateScheduleShutdownConfigResponse> &callback);
    void cancelCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &request,
                                                 const CloudCallback<CancelScheduleShutdownConfigResponse> &callback);

    // Cloud disks (3 s each).
    void queryCloudDisks(bool withBindMap, const CloudCallback<QueryCloudDisksResponse> &callback);
    void renameCloudDisk(const std::string &diskId, const std::string &name,
                         const CloudCallback<RenameCloudDiskResponse> &callback);
    void bindDiskToDevice(const std::string &deviceId, const std::string &diskId,
                          const CloudCallback<BindDiskToDeviceResponse> &callback);
    static void parseCloudDiskItems(const Poco::JSON::Object::Ptr &data, std::vector<CloudDiskItem> &disks);
    static void parseBindMap(const Poco::JSON::Object::Ptr &data, std::map<std::string, std::string> &bindMap);
    static void parseBindableMap(const Poco::JSON::Object::Ptr &data,
                                 std::map<std::string, std::vector<std::string>> &bindableMap);

    // Network speed tests. `testOnly` asks with DELETE, and a readable reply then
    // reaches no callback.
    void queryCloudPcNetworkSpeed(const CloudCallback<QueryCloudPcNetworkSpeedResponse> &callback, bool testOnly);
    // A result that cannot be written as JSON (a loss rate that is not a finite
    // number) is not sent: the callback gets code -1 on the calling thread.
    void uploadCloudPcNetworkSpeedResult(const CloudPcNetworkSpeedResult &result,
                                         const CloudCallback<UploadCloudPcNetworkSpeedResultResponse> &callback);
    // The upload's body, or "{}" when the result cannot be written.
    static std::string genrateCloudPcNetworkSpeedResult(const CloudPcNetworkSpeedResult &result);
    // The "speed_infos" of a reply's data; any malformed element throws.
    static std::vector<CloudPcSpeedInfo> parseSpeedInfos(const Poco::JSON::Object::Ptr &data);

    // Cloud PC applications and the app center ticket.
    void queryActivatedAppsConfigure(const CloudCallback<QueryActivatedAppsConfigureResponse> &callback);
    void uploadActivatedApps(const std::vector<ActivatedAppInfo> &apps, const CommonCallback &callback);
    void byRecommandation(const std::string &gameId, const std::string &deviceId,
                          const CloudCallback<PinByRecommendationResponse> &callback);
    // Blocks for up to 3 s: the callback has run when this returns.
    void GetAppCenterTicket(const std::string &target, const CloudCallback<GetAppCenterTicketResponse> &callback);
    static ActivatedAppsConfigure parseActivatedAppsConfigure(const Poco::JSON::Object::Ptr &data);

    // Streaming configuration and features.
    void getStreamingConfiguration(const std::string &deviceId,
                                   const CloudCallback<GetStreamingConfigurationResponse> &callback);
    void queryCloudPcFeatures(const CloudCallback<QueryCloudPcFeaturesResponse> &callback);
    static void parseCloudPcFeatures(const Poco::JSON::Object::Ptr &data,
                                     std::map<std::string, CloudPcFeatureConfig> &features);
    static CloudPcFeatureConfig parseOneFeatureConfig(const Poco::JSON::Object::Ptr &feature);
    static std::vector<int32_t> parseIntArray(const Poco::JSON::Object::Ptr &object, const std::string &key);
};
