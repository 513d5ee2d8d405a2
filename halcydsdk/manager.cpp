#include "halcydsdk/manager.h"

#include "halcydsdk/logger.h"

namespace halcyd {

VirtualAudioManager &VirtualAudioManager::instance() {
    // Function-local: created once even when first calls race, destroyed at unload.
    static VirtualAudioManager manager;
    return manager;
}

VirtualAudioManager::VirtualAudioManager() = default;

VirtualAudioManager::~VirtualAudioManager() = default;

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
}

// Operations whose steps are not wired yet answer their failure path.
std::uint32_t VirtualAudioManager::start() {
    HLOG(Error, "start is not available");
    return kErrGeneral;
}

void VirtualAudioManager::stopAndUninstall() {
    HLOG(Info, "stop: nothing to do");
}

std::uint32_t VirtualAudioManager::checkReady() {
    if (!started_.load()) {
        HLOG(Warning, "checkReady: the manager is not started");
        return kErrGeneral;
    }
    return kErrGeneral;
}

bool VirtualAudioManager::getSessionProcessIds(std::int32_t, std::vector<std::uint32_t> &ids) {
    ids.clear();
    if (!hasEndpointIds()) {
        HLOG(Warning, "session query: the virtual endpoints are not known");
    }
    return false;
}

bool VirtualAudioManager::isIdle() {
    return false;
}

std::int32_t VirtualAudioManager::getMicrophoneState() {
    return -1;
}
std::int32_t VirtualAudioManager::getSpeakerState() {
    return -1;
}

bool VirtualAudioManager::setStreamDataSink(const void *, void *) {
    return false;
}
bool VirtualAudioManager::setDeviceEventSink(const void *, void *) {
    return false;
}

} // namespace halcyd
