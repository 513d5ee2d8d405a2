// The shared library's entry: load and unload hooks and the five exports.
// Only these five symbols are visible (see exports.map).
#include <atomic>
#include <cstdlib>

#include "halcydsdk/boundary.h"
#include "halcydsdk/logger.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/system_choice.h"

namespace {

// Set by an exit handler of the library. exit() runs such handlers before the
// unload hook, while dlclose runs the unload hook first: the hook knows
// whether the library alone goes or the whole process ends.
std::atomic<bool> g_processEnding{false};

void noteProcessEnding() {
    g_processEnding.store(true);
}

// The logger's thread ends before the code it runs goes; at the process's end
// one still inside the host's sink after the bound is left to that end.
void finishLog(bool processEnding, bool destroy) {
    halcyd::SdkLogger &logger = halcyd::SdkLogger::instance();
    if (processEnding) {
        logger.finishAtProcessEnd();
        return;
    }
    logger.shutdown();
    if (destroy) {
        halcyd::SdkLogger::destroyInstance();
    }
}

__attribute__((constructor)) void onLoad() {
    // The system is chosen before the first log line: that line already asks
    // the simulated system, which must know then whether it keeps files.
    try {
        halcyd::chooseSystem();
    } catch (...) {
    }
    try {
        halcyd::boundary::processAttach();
        halcyd::logSystemChoice();
        // After the logger's first line: its fork handlers come first.
        halcyd::VirtualAudioManager::followForks();
    } catch (...) {
    }
    std::atexit(&noteProcessEnding);
}

__attribute__((destructor)) void onUnload() {
    // The detach line; the data path closes (its pumps stopped and joined)
    // before the sound server under it goes; then the log hands over what is
    // queued, within a bound (a sink that is slow, or never returns, holds
    // nobody's end). When the process ends, what other threads may still
    // reach stays (the manager, the log); when only the library goes,
    // everything does, the log file last.
    const bool processEnding = g_processEnding.load();
    try {
        if (halcyd::VirtualAudioManager::inForkedChild()) {
            // A child that the host forked without exec while its device was
            // started inherits the library, but not its threads, and not the
            // device, which stays its host's: all of that is left alone. What
            // the child started itself, its logger's thread and its own
            // reach of the sound server, ends before the child's copy of the
            // code goes.
            if (!processEnding) {
                halcyd::releaseSystem();
            }
            finishLog(processEnding, false);
            return;
        }
        // The lines of the host's calls before the end first, the unload's after.
        halcyd::SdkLogger::instance().handOverBeforeTheUnload();
        halcyd::boundary::processDetach();
        const bool unloaded = halcyd::VirtualAudioManager::unloadInstance(processEnding);
        if (unloaded) {
            halcyd::releaseSystem();
        }
        finishLog(processEnding, unloaded);
    } catch (...) {
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) std::uint32_t GetSdkVersion() {
    return halcyd::boundary::getSdkVersion();
}

__attribute__((visibility("default"))) std::uint32_t CreateInterface(const halcyd::GUID *iid, void **table) {
    return halcyd::boundary::createInterface(iid, table);
}

__attribute__((visibility("default"))) void SetLogSink(std::int32_t level, halcyd::LogSink sink) {
    halcyd::boundary::setLogSink(level, sink);
}

__attribute__((visibility("default"))) void SetDriverPolicy(std::int32_t policy) {
    halcyd::boundary::setDriverPolicy(policy);
}

__attribute__((visibility("default"))) bool IsVirtualAudioIdle() {
    return halcyd::boundary::isVirtualAudioIdle();
}

} // extern "C"
