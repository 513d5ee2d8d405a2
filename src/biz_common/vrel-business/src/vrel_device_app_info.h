#pragma once

// One application of a device (a PC or a cloud PC) as the business API lists
// it; shared by the device application lists, launch data and the cloud PC
// recommendations.

#include <cstdint>
#include <string>

struct DeviceAppInfo {
    std::string dappId;
    std::string appId;
    uint32_t appType = 1; // readers write 0 when the reply leaves it out
    std::string name;
    std::string iconUrl;
    std::string coverUrl;
    std::string targetPath;
    uint64_t lastLaunchedAt = 0;
    uint32_t appStatus = 0;
    uint64_t pinedAt = 0;
    std::string cpcAppId;
    std::string controlConfig;
    bool asAdmin = false;
    std::string steamAppId;
    bool desktopIconDelegate = false;
    std::string bootParams;
    // 1 for an entry a push notice reports as taken off the pinned list.
    int32_t removed = 0;
};
