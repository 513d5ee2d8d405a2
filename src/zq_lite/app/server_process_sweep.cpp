/*
 * Looks up processes by image name and keeps to those of this sysroot, either terminating them and
 * counting the successes or returning the id of the first match.
 */
#include "zq_lite/app/server_process_sweep.h"

#include "base/log/log.h"
#include "platform/processes.h"
#include "zq_lite/app/zq_lite_application.h"

int terminateServerProcesses() {
    int terminated = 0;
    for (const platform::ProcessInfo &process : platform::findProcessesByName(ZqLiteApplication::kServerProcessName)) {
        if (!platform::isProcessOfThisSysroot(process.pid)) {
            continue;
        }
        // A process that could not be terminated is neither counted nor logged, and the sweep goes
        // on.
        if (!platform::processApi().terminate(process.pid)) {
            continue;
        }
        ++terminated;
        LOG_INFO(LogModule::Global) << "Terminated QuillonServer.exe, PID:" << process.pid;
    }
    return terminated;
}

uint32_t findProcessIdInThisSysroot(std::string_view imageName) {
    for (const platform::ProcessInfo &process : platform::findProcessesByName(imageName)) {
        if (platform::isProcessOfThisSysroot(process.pid)) {
            return process.pid;
        }
    }
    return 0;
}
