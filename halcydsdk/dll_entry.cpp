// The shared library's entry: load and unload hooks and the five exports.
// Only these five symbols are visible (see exports.map).
#include "halcydsdk/boundary.h"
#include "halcydsdk/logger.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/system_choice.h"

namespace {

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
    } catch (...) {
    }
}

__attribute__((destructor)) void onUnload() {
    // The detach line, then the manager's destruction (it stops and joins
    // running pumps), then the log file closes.
    try {
        halcyd::boundary::processDetach();
        halcyd::VirtualAudioManager::destroyInstance();
        halcyd::releaseSystem();
        halcyd::SdkLogger::instance().shutdown();
        halcyd::SdkLogger::destroyInstance();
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
