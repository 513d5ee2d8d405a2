#include "halcydsdk/manager.h"

#include <pthread.h>

#include "halcydsdk/logger.h"
#include "halcydsdk/sim/driver.h"
#include "halcydsdk/system_choice.h"

namespace halcyd {

namespace {
std::once_flag g_managerOnce;
std::atomic<VirtualAudioManager *> g_manager{nullptr};
// Set in a child forked while its parent's device was started, or while a
// start or stop ran: inherited by that child's own children too.
std::atomic<bool> g_parentsDevice{false};
VirtualAudioManager *g_forking = nullptr; // the manager held across a fork
} // namespace

bool VirtualAudioManager::inForkedChild() {
    return g_parentsDevice.load();
}

void VirtualAudioManager::followForks() {
    // Registered after the logger's handlers, so that the fork takes this
    // gate and the system's list before the logger's innermost lock.
    static const bool followed = ::pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild) == 0;
    (void)followed;
}

void VirtualAudioManager::beforeFork() {
    g_forking = g_manager.load();
    if (g_forking != nullptr) {
        g_forking->lifecycle_.holdForFork();
    }
    holdSystemForFork();
}

void VirtualAudioManager::afterForkInParent() {
    releaseSystemAfterFork();
    if (g_forking != nullptr) {
        g_forking->lifecycle_.releaseAfterFork();
    }
}

void VirtualAudioManager::afterForkInChild() {
    const bool parentsDevice =
        g_parentsDevice.load() || (g_forking != nullptr && (g_forking->lifecycle_.runningAtFork() ||
                                                            g_forking->started_.load() || g_forking->channelsOpen()));
    // What the system keeps for the parent's threads (a sound server's
    // connection, whose locks those threads may have held at the fork) is
    // left to the parent: the child reaches the system anew, also one that
    // may not start or stop the device it inherited.
    renewSystemInChild();
    if (parentsDevice) {
        g_parentsDevice.store(true);
    } else {
        // Nothing of a device came along: the child's threads are its own.
        sim::ownThreadsInChild();
    }
    releaseSystemAfterFork();
    if (g_forking != nullptr) {
        g_forking->lifecycle_.releaseAfterFork();
    }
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
