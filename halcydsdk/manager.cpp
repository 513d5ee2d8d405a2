#include "halcydsdk/manager.h"

#include <unistd.h>

#include "halcydsdk/logger.h"

namespace halcyd {

namespace {
std::once_flag g_managerOnce;
std::atomic<VirtualAudioManager *> g_manager{nullptr};
// Set as the library is loaded, in the process that loads it.
const pid_t g_loadedBy = ::getpid();
} // namespace

bool VirtualAudioManager::inForkedChild() {
    return ::getpid() != g_loadedBy;
}

VirtualAudioManager &VirtualAudioManager::instance() {
    // Created once even when first calls race; destroyed by the unload hook.
    std::call_once(g_managerOnce, [] { g_manager.store(new VirtualAudioManager); });
    return *g_manager.load();
}

bool VirtualAudioManager::unloadInstance(bool processEnding) {
    VirtualAudioManager *manager = g_manager.load();
    if (manager == nullptr) {
        return true;
    }
    // exit() called from a host callback runs this on a pump or event thread,
    // which a stop of another thread may be joining: no waiting there. Nor
    // at the process's end at all: the thread that called exit() may hold
    // what the running start or stop waits for (a lock of the host's), and
    // what that leaves the process's end takes away.
    const bool libraryThread = onLibraryThread();
    if (manager->lifecycle_.enter(!libraryThread && !processEnding) != LifecycleGate::Entry::Taken) {
        HLOG(Warning, "unload: a start or stop still runs; the data path is left to the end of the process");
        return false;
    }
    {
        LifecycleGate::Turn turn(manager->lifecycle_, kErrGeneral);
        turn.closeGate();
        manager->closeChannel();
    }
    // A pump that called exit() is not joined (it cannot wait for itself), and
    // its thread object must not be destroyed: the process's end takes it.
    if (!processEnding && !libraryThread) {
        delete g_manager.exchange(nullptr);
    }
    return true;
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
