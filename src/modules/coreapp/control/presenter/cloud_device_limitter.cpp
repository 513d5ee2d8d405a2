/*
 * Fetches the streaming configuration once, caches it and hands it to the subscribers of
 * streamingConfigurationEvent, and offers helpers that fit a frame rate, quality level or
 * resolution to given limits. A request is answered from the cache when it is filled; otherwise
 * the service's answer is moved to the GUI thread, stored and then published. The mutex guards
 * just the cache and is released before subscribers are notified. The helpers use their arguments
 * alone, so the caller passes in the limits.
 */
#include "modules/coreapp/control/presenter/cloud_device_limitter.h"

#include <algorithm>
#include <cstdint>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade_clients.h"
#include "modules/coreapp/core_application.h"

namespace cloud_device {

CloudDeviceLimitter::~CloudDeviceLimitter() {
    // An answer being published on the GUI thread holds the mutex only while
    // it swaps the cache; taking it here waits for that swap.
    std::lock_guard<std::mutex> lock(mutex);
    cached.reset();
}

void CloudDeviceLimitter::requestStreamingConfiguration(const std::string &deviceId) {
    std::optional<GetStreamingConfigurationResponse> copy;
    {
        std::lock_guard<std::mutex> lock(mutex);
        copy = cached;
    }
    // Notified outside the lock, since a subscriber that calls clearCache or cachedConfiguration
    // takes the same non-recursive mutex. It gets a copy, so changes to it do not reach the cache.
    if (copy) {
        streamingConfigurationEvent.notify(this, *copy);
        return;
    }
    std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    VrelBusinessFacade::getStreamingConfiguration(deviceId, [this, flag](const GetStreamingConfigurationResponse &rsp) {
        // Business thread: nothing of the limiter is touched here, since it
        // may be destroyed on the GUI thread at any moment.
        GetStreamingConfigurationResponse answer = rsp;
        postUiTask(
            [this, flag, answer] {
                // The limiter may have gone while the task was queued, so the flag is checked
                // before any member is used.
                if (flag.expired()) {
                    return;
                }
                onAnswer(answer);
            },
            0, false);
    });
}

void CloudDeviceLimitter::onAnswer(const GetStreamingConfigurationResponse &answer) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        cached = answer;
    }
    LOG_INFO(LogModule::ClientControlled) << "streaming configuration valid:" << answer.parsed
                                          << " code:" << answer.code << " http:" << answer.httpStatusCode;
    GetStreamingConfigurationResponse copy = answer;
    streamingConfigurationEvent.notify(this, copy);
}

void CloudDeviceLimitter::clearCache() {
    std::lock_guard<std::mutex> lock(mutex);
    cached.reset();
}

std::optional<GetStreamingConfigurationResponse> CloudDeviceLimitter::cachedConfiguration() const {
    std::lock_guard<std::mutex> lock(mutex);
    return cached;
}

// Unknown qualities are treated like 0 and give level 2.
int CloudDeviceLimitter::toLimitLevel(int quality) {
    switch (quality) {
    case -1:
        return 0;
    case 0:
        return 2;
    case 1:
        return 1;
    case 2:
        return 3;
    case 3:
        return 4;
    default:
        return 2;
    }
}

// Inverts toLimitLevel for levels 0 to 4. Any other level gives 4, which toLimitLevel turns into
// 2, so it does not survive a round trip.
int CloudDeviceLimitter::fromLimitLevel(int level) {
    switch (level) {
    case 0:
        return -1;
    case 1:
        return 1;
    case 2:
        return 0;
    case 3:
        return 2;
    case 4:
        return 3;
    default:
        return 4;
    }
}

// Only the largest allowed rate counts: with {30, 60}, 90 becomes 60 but 45 stays 45.
int CloudDeviceLimitter::limitFrameRate(int fps, const std::vector<int32_t> &allowed) {
    if (allowed.empty()) {
        return fps;
    }
    return std::min(fps, *std::max_element(allowed.begin(), allowed.end()));
}

int CloudDeviceLimitter::limitQualityLevel(int level, const std::vector<int32_t> &allowed) {
    if (allowed.empty() || std::find(allowed.begin(), allowed.end(), level) != allowed.end()) {
        return level;
    }
    // Picks the nearest allowed level below, and the nearest above only if there is none: with {1,
    // 4}, 3 becomes 1 and 0 becomes 1.
    bool haveBelow = false;
    int below = 0;
    bool haveAbove = false;
    int above = 0;
    for (int value : allowed) {
        if (value < level && (!haveBelow || value > below)) {
            below = value;
            haveBelow = true;
        }
        if (value > level && (!haveAbove || value < above)) {
            above = value;
            haveAbove = true;
        }
    }
    if (haveBelow) {
        return below;
    }
    return haveAbove ? above : level;
}

// Picks the largest listed size within maxArea: 3840x2160 with a limit of 2500000 and 1280x720,
// 1920x1080 and 2560x1440 listed gives 1920x1080. If none fits, the original size comes back with
// false.
LimitedResolution CloudDeviceLimitter::limitResolution(int width, int height, int maxArea,
                                                       const std::vector<ScreenRect> &list) {
    if (static_cast<int64_t>(width) * height <= maxArea) {
        return {true, width, height};
    }
    LimitedResolution out{false, width, height};
    int64_t best = 0;
    for (const ScreenRect &rect : list) {
        const int64_t area = static_cast<int64_t>(rect.width) * rect.height;
        if (area <= 0 || area > maxArea || area <= best) {
            continue;
        }
        best = area;
        out.width = rect.width;
        out.height = rect.height;
    }
    return out;
}

} // namespace cloud_device
