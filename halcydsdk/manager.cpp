#include "halcydsdk/manager.h"

#include "halcydsdk/logger.h"

namespace halcyd {

namespace {
std::once_flag g_managerOnce;
std::atomic<VirtualAudioManager *> g_manager{nullptr};
} // namespace

VirtualAudioManager &VirtualAudioManager::instance() {
    // Created once even when first calls race; destroyed by the unload hook.
    std::call_once(g_managerOnce, [] { g_manager.store(new VirtualAudioManager); });
    return *g_manager.load();
}

void VirtualAudioManager::destroyInstance() {
    delete g_manager.exchange(nullptr);
}

VirtualAudioManager::VirtualAudioManager() = default;

bool VirtualAudioManager::hasEndpointIds() {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return !microphoneEndpointId_.empty() && !microphoneFilterPath_.empty() && !speakerEndpointId_.empty() &&
           !speakerFilterPath_.empty();
}

EndpointIdentity VirtualAudioManager::endpointIdentity() {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return {microphoneEndpointId_, microphoneFilterPath_, speakerEndpointId_, speakerFilterPath_};
}

void VirtualAudioManager::storeEndpointIds(const EndpointIdentity &identity) {
    std::lock_guard<std::mutex> lock(identityMutex_);
    microphoneEndpointId_ = identity.microphoneEndpointId;
    microphoneFilterPath_ = identity.microphoneFilterPath;
    speakerEndpointId_ = identity.speakerEndpointId;
    speakerFilterPath_ = identity.speakerFilterPath;
}

void VirtualAudioManager::clearEndpoints() {
    storeEndpointIds({});
    HLOG(Info, "endpoint identity cleared");
}

} // namespace halcyd
