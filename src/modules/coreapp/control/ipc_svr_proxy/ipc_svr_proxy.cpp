#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/log/log.h"
#include "biz_common/utils/path_utils.h"
#include "biz_common/utils/process_utils.h"
#include "ipc/ipc_client_channel.h"
#include "modules/coreapp/core_application.h"
#include "platform/last_error.h"
#include "platform/pipe_endpoint.h"
#include "platform/service_control.h"
#include "platform/shell_open.h"
#include "platform/sysroot.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace ipc_event_detail {
void logSubscriberException(const char *what) {
    LOG_ERROR(LogModule::ClientIpc) << "event subscriber threw: " << what;
}
} // namespace ipc_event_detail

namespace {

bool sameFile(const fs::path &a, const fs::path &b) {
    std::error_code ec1;
    std::error_code ec2;
    return !a.empty() && !b.empty() && fs::equivalent(a, b, ec1) && !ec1 && !ec2;
}

// The service end of the pipe must run under this user and be the registered
// service program: only then does it get tokens and may it start programs.
// The process checked is the one at the other end of the channel's own
// connection, so nothing that listens on the pipe name later can pass for it.
bool verifyServiceEnd(std::string *reason) {
    platform::PipePeerIdentity identity;
    if (!IPCApi::instance().connectedServerIdentity(&identity)) {
        *reason = "pipe server identity unavailable";
        return false;
    }
    if (!identity.sameUser) {
        *reason = "pipe server runs under another account, pid=" + std::to_string(identity.pid);
        return false;
    }
    platform::ServiceConfig config;
    const uint32_t error = platform::serviceControlManager().queryConfig(IpcSvrProxy::kServiceName, &config);
    if (error != 0) {
        *reason = "service not registered, error=" + std::to_string(error);
        return false;
    }
    if (!sameFile(identity.executable, config.executable)) {
        *reason = "pipe server is not the registered service program, pid=" + std::to_string(identity.pid) +
                  ", image=" + identity.executable.string();
        return false;
    }
    return true;
}

std::string stripQuotes(const std::string &text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

} // namespace

IpcSvrProxy::IpcSvrProxy() {
    IPCApi::instance().registerClientDispatch(this);
}

IpcSvrProxy::~IpcSvrProxy() {
    serverCheckFlag.cancel();
    // Destroyed before the channel may deliver again: detach from it.
    if (IPCApi::instance().clientDispatch() == this) {
        IPCApi::instance().unregisterClientDispatch();
    }
}

void IpcSvrProxy::setPollIntervals(uint32_t pollMs, uint32_t maxRetryDelayMs) {
    pollIntervalMs_ = std::max<uint32_t>(1, pollMs);
    maxRetryDelayMs_ = std::max(pollIntervalMs_, maxRetryDelayMs);
    retryDelayMs_ = pollIntervalMs_;
    pollLog_ = LogPacer(2 * int64_t{pollIntervalMs_}, kMaxPollLogGapMs);
}

void IpcSvrProxy::tryConnectServer() {
    if (connected_ || connecting_ || serverCheckFlag.hasUsed()) {
        return;
    }
    if (IPCApi::instance().isServerReady(kServerReadyMutex)) {
        LOG_INFO(LogModule::ClientIpc) << "Ipc server init, connect to sever";
        connectNow();
    } else {
        LOG_INFO(LogModule::ClientIpc) << "Ipc server not init, start poll";
        scheduleServerCheck(pollIntervalMs_);
    }
}

void IpcSvrProxy::connectNow() {
    connecting_ = true;
    rejected_ = false;
    IPCApi::instance().connectToServer(kServerPipeName);
}

void IpcSvrProxy::scheduleServerCheck(uint32_t delayMs) {
    // One pending check at most: a new schedule replaces the one still waiting.
    serverCheckFlag.cancel();
    auto tick = serverCheckFlag.toWeakCallback(toWeakCallback([this] { onIpcServerCheckTimeout(); }));
    postUiTask(std::function<void()>(tick), delayMs, false);
}

void IpcSvrProxy::onIpcServerCheckTimeout() {
    serverCheckFlag.cancel();
    if (connected_ || connecting_) {
        return;
    }
    ++pollChecks_;
    if (!IPCApi::instance().isServerReady(kServerReadyMutex)) {
        // The poll goes on every interval; its line slows down.
        if (pollLog_.shouldLog()) {
            LOG_INFO(LogModule::ClientIpc)
                << "check ipc server timeout: service not ready (checks since the last such line: "
                << pollLog_.sinceLastLine() << "; next such line in " << pollLog_.nextGapMs() / 1000.0 << " s)";
        }
        scheduleServerCheck(pollIntervalMs_);
        return;
    }
    pollLog_.reset();
    LOG_INFO(LogModule::ClientIpc) << "try to connect to ipc server";
    connectNow();
}

void IpcSvrProxy::onConnectFailed() {
    connecting_ = false;
    // Back to polling, waiting longer after each failure in a row.
    const uint32_t delay = retryDelayMs_;
    retryDelayMs_ = std::min(maxRetryDelayMs_, retryDelayMs_ * 2);
    LOG_INFO(LogModule::ClientIpc) << "connect failed, next attempt in " << delay << " ms";
    scheduleServerCheck(delay);
}

void IpcSvrProxy::onConnected() {
    std::string reason;
    if (!verifyServiceEnd(&reason)) {
        LOG_ERROR(LogModule::ClientIpc) << "ipc_connected: service end refused: " << reason;
        rejected_ = true;
        connected_ = false;
        IPCApi::instance().clientChannel()->close();
        onConnectFailed();
        return;
    }
    LOG_INFO(LogModule::ClientIpc) << "ipc_connected: status=success";
    connecting_ = false;
    connected_ = true;
    retryDelayMs_ = pollIntervalMs_;
    connectedEvent.notify(nullptr);
    // Commands sent by the connected handlers reach the service before this one.
    if (connected_) {
        sendReportSessionId();
    }
}

void IpcSvrProxy::onDisconnected() {
    if (rejected_) {
        // A link never announced is not announced as closed either.
        return;
    }
    LOG_INFO(LogModule::ClientIpc) << "ipc_connected: status=closed";
    connecting_ = false;
    connected_ = false;
    disconnectedEvent.notify(nullptr);
    scheduleServerCheck(pollIntervalMs_);
}

void IpcSvrProxy::onError(int code) {
    const bool wasConnected = connected_;
    connected_ = false;
    if (rejected_) {
        return;
    }
    if (connecting_) {
        LOG_INFO(LogModule::ClientIpc) << "ipc connect error, code=" << code;
        onConnectFailed();
    } else if (wasConnected) {
        // A broken link that was not reported as a disconnection: poll again.
        LOG_INFO(LogModule::ClientIpc) << "ipc error while connected, code=" << code;
        scheduleServerCheck(pollIntervalMs_);
    }
}

bool IpcSvrProxy::startService() {
    LOG_INFO(LogModule::ClientIpc) << "IpcSvrProxy::startService";
    platform::ShellExecuteInfo info;
    info.verb = "runas";
    info.file = "net.exe";
    info.parameters = std::string("start \"") + kServiceName + "\"";
    info.show = platform::kSwHide;
    platform::shellExecuteEx(info);
    const uint32_t lastError = platform::getLastError();
    if (lastError == platform::service_error::kCancelled) {
        LOG_INFO(LogModule::ClientIpc) << "Try to start, but user cancel";
        return false;
    }
    LOG_INFO(LogModule::ClientIpc) << "Start service comlplete, last error code: " << lastError;
    // A service that already runs is what the caller wanted; any other error is a failed start.
    return lastError == 0 || lastError == platform::service_error::kAlreadyRunning;
}

void IpcSvrProxy::launchApp(const std::string &cmdLine, const std::string &arg, const std::string &currentWorkDir) {
    LOG_INFO(LogModule::ClientIpc) << "cmdLine: " << cmdLine << ", arg: " << arg
                                   << ", current_work_dir:" << currentWorkDir;
    AuditProcessLaunchRisk("IpcSvrProxy::launchApp", cmdLine, arg, currentWorkDir);
    // The service may only start programs that ship with this program.
    const fs::path folder = platform::executableFolder();
    fs::path program = makePath(platform::utf8ToUtf16(stripQuotes(cmdLine)));
    if (!program.empty() && program.is_relative()) {
        program = folder / program;
    }
    std::error_code ec;
    if (program.empty() || !isPathUnderBase(folder, program) || !fs::is_regular_file(program, ec)) {
        LOG_ERROR(LogModule::ClientIpc) << "launchApp refused: not a program of the program folder";
        return;
    }
    const intptr_t result = platform::shellExecute("", program.string(), arg, currentWorkDir, platform::kSwShowNormal);
    if (result <= 32) {
        logPrintfCritical("failed to launch app, result=%d, error=%d", static_cast<int>(result),
                          static_cast<int>(platform::getLastError()));
    }
}
