// Control of the local service through the service manager: the server-process
// restart at start-up and the two stop codes at quit. Every call stands alone;
// nothing waits for the service to change state.
#include "base/log/log.h"
#include "platform/service_control.h"
#include "zq_lite/app/server_process_sweep.h"
#include "zq_lite/app/zq_lite_application.h"

// A service process already running at start-up is made to restart rather than reused. When none
// is found, nothing is started here and only the log says so. The result of the control call is
// dropped, so a refused restart leaves its trace in the log alone.
void ZqLiteApplication::checkAndStartService() {
    const uint32_t pid = findProcessIdInThisSysroot(kServiceProcessName);
    if (pid != 0) {
        LOG_INFO(LogModule::Global) << "Service process is already running (PID:" << pid
                                    << "), send restart server command";
        controlServerProcess(true);
        return;
    }
    LOG_INFO(LogModule::Global) << "Service process is not running, will be started via IPC after CoreApp init";
}

// Any failed query counts as not running, so false does not prove that the service is stopped; the
// log tells the cases apart. Any state other than Running gives false too.
bool ZqLiteApplication::isServiceRunning() {
    platform::ServiceStatus status;
    const uint32_t error = platform::serviceControlManager().queryStatus(kServiceName, &status);
    bool running = false;
    // Split from the other errors so that an unregistered service is logged as information, not as
    // an error.
    if (error == platform::service_error::kDoesNotExist) {
        LOG_INFO(LogModule::Global) << "isServiceRunning: Service not registered";
        return false;
    }
    if (error != platform::service_error::kSuccess) {
        LOG_ERROR(LogModule::Global) << "isServiceRunning: OpenSCManager failed, errorCode:" << error;
        return false;
    }
    running = status.state == platform::ServiceState::Running;
    LOG_INFO(LogModule::Global) << "isServiceRunning:" << (running ? 1 : 0);
    return running;
}

bool ZqLiteApplication::controlServerProcess(bool bStart) {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication::controlServerProcess, bStart:" << (bStart ? 1 : 0);
    // The two codes are neighbours: false sends kStopServerCode itself and true sends
    // kStopServerCode + 1, so changing the constant moves both.
    const uint32_t code = kStopServerCode + (bStart ? 1 : 0);
    const uint32_t error = platform::serviceControlManager().control(kServiceName, code);
    if (error == platform::service_error::kDoesNotExist) {
        LOG_ERROR(LogModule::Global) << "OpenService failed, errorCode:" << error;
        return false;
    }
    if (error != platform::service_error::kSuccess) {
        LOG_ERROR(LogModule::Global) << "ControlService failed, errorCode:" << error;
        return false;
    }
    LOG_INFO(LogModule::Global) << "Service control success";
    return true;
}

// Uses a code of its own, kStopSelfCode, where controlServerProcess sends the stop and restart
// pair. The caller gets no result: both failures end in a log line.
void ZqLiteApplication::stopService() {
    LOG_INFO(LogModule::Global) << "ZqLiteApplication::stopService - sending SERVICE_USER_STOP_SELF";
    const uint32_t error = platform::serviceControlManager().control(kServiceName, kStopSelfCode);
    if (error == platform::service_error::kDoesNotExist) {
        LOG_ERROR(LogModule::Global) << "OpenService failed, errorCode:" << error;
        return;
    }
    if (error != platform::service_error::kSuccess) {
        LOG_ERROR(LogModule::Global) << "ControlService(SERVICE_USER_STOP_SELF) failed, errorCode:" << error;
        return;
    }
    LOG_INFO(LogModule::Global) << "Service stop self requested successfully";
}
