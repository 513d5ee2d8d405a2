#pragma once

// The streaming limits that the cloud-PC service grants one device: fetched
// once, cached, published as an event, and the conversions and clamps with
// which the presenter keeps its video settings inside them.
//
//   cloud_device::CloudDeviceLimitter limiter;
//   limiter.streamingConfigurationEvent += Poco::delegate(this, &Presenter::onLimits);
//   limiter.requestStreamingConfiguration(deviceId);   // answer from the cache or the service
//
// Threads: the request may start on any thread; the service's answer is copied
// on the business thread and posted to the GUI thread, where, guarded by the
// limiter's weak flag, it replaces the cache and raises the event. A cached
// answer is raised on the requesting thread. Every reader of the cache takes
// the mutex; the event is raised outside it, so a handler may read the cache.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/multitask/unique_basic_event.h"
#include "biz_common/vrel-business/src/vrelclouddevice_types.h"
#include "modules/coreapp/control/model/control_session_types.h"
#include "xbase/weak_callback.h"

namespace cloud_device {

// What limitResolution decides.
struct LimitedResolution {
    bool fits = true;
    int width = 0;
    int height = 0;
};

class CloudDeviceLimitter : public xbase::SupportWeakCallback {
public:
    // A frame rate of 144 in the service's lists stands for "unlimited".
    static constexpr int kUnlimitedListFps = 144;
    static constexpr int kUnlimitedFps = 2147483647;

    CloudDeviceLimitter() = default;
    ~CloudDeviceLimitter() override;
    CloudDeviceLimitter(const CloudDeviceLimitter &) = delete;
    CloudDeviceLimitter &operator=(const CloudDeviceLimitter &) = delete;

    UniqueBasicEvent<GetStreamingConfigurationResponse, Poco::FastMutex> streamingConfigurationEvent;

    void requestStreamingConfiguration(const std::string &deviceId);
    void clearCache();
    std::optional<GetStreamingConfigurationResponse> cachedConfiguration() const;

    // The presenter's setting scale and the service's limit scale.
    static int toLimitLevel(int quality);
    static int fromLimitLevel(int level);
    static int limitFrameRate(int fps, const std::vector<int32_t> &allowed);
    static int limitQualityLevel(int level, const std::vector<int32_t> &allowed);
    static LimitedResolution limitResolution(int width, int height, int maxArea, const std::vector<ScreenRect> &list);

private:
    // GUI thread: the answer replaces the cache and is published.
    void onAnswer(const GetStreamingConfigurationResponse &answer);

    mutable std::mutex mutex;
    std::optional<GetStreamingConfigurationResponse> cached;
};

} // namespace cloud_device
