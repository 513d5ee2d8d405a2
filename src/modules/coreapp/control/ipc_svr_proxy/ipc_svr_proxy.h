#pragma once

// The GUI's one proxy to the local service: it waits for the service to become
// ready, connects the pipe, reconnects after a disconnection, starts the service
// through the service manager, sends the service's commands and raises one event
// per command the service sends. UI thread only (the channel delivers its calls
// there, and the poll runs as a UI task).
#include <cstdint>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include "base/log/log_pacer.h"
#include "ipc/ipc_api.h"
#include "modules/coreapp/control/ipc_svr_proxy/guarded_event.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_payloads.h"
#include "xbase/weak_callback.h"

class IpcSvrProxy : public IIPCClientDispatch, public xbase::SupportWeakCallback {
public:
    static constexpr char16_t kServerReadyMutex[] =
        u"Global\\ZQ-LITE-IPC-SERVER-INIT-KEY-C8E2D476-91A3-4F58-B6D0-3A7FC5E18B92";
    static constexpr char16_t kServerPipeName[] = u"Global\\ZQ-LITE-IPC-SERVER-A1D3F847-52C6-4B9E-8F21-E7B9A3C60D54";
    static constexpr char kServiceName[] = "QuillonLiteService";
    static constexpr uint32_t kPollIntervalMs = 1000;
    // Longest wait before another attempt after failed connections in a row.
    static constexpr uint32_t kMaxRetryDelayMs = 30000;
    // The poll's line is logged at the first check, then at gaps that double
    // from two intervals up to this: a service that never comes leaves a few
    // dozen lines a day, not one a second.
    static constexpr uint32_t kMaxPollLogGapMs = 3600000;

    IpcSvrProxy();
    ~IpcSvrProxy() override;
    IpcSvrProxy(const IpcSvrProxy &) = delete;
    IpcSvrProxy &operator=(const IpcSvrProxy &) = delete;

    GuardedEvent<void> connectedEvent;
    GuardedEvent<void> disconnectedEvent;
    GuardedEvent<const std::string> mobileEvent;                                     // 1
    GuardedEvent<UserLogin::UserLoginInfo> userLoginResultEvent;                     // 3
    GuardedEvent<IpcDeviceInited> deviceInitedEvent;                                 // 2
    GuardedEvent<void> loggedOutEvent;                                               // 4
    GuardedEvent<void> command5Event;                                                // 5
    GuardedEvent<SignalServerState> signalServerStateEvent;                          // 6
    GuardedEvent<const std::string> controlledConnectedEvent;                        // 7
    GuardedEvent<void> controlledDisconnectedEvent;                                  // 8
    GuardedEvent<IpcConnectionStatistics> connectionStatisticsEvent;                 // 9
    GuardedEvent<const std::string> messagePushEvent;                                // 10
    GuardedEvent<const std::string> clipboardTextEvent;                              // 11
    GuardedEvent<LaunchUpgradeResult> launchUpgradeResultEvent;                      // 14
    GuardedEvent<void> command15Event;                                               // 15
    GuardedEvent<FileTransferResult> fileTransferResultEvent;                        // 16
    GuardedEvent<void> command17Event;                                               // 17
    GuardedEvent<bool> openClipboardEvent;                                           // 18
    GuardedEvent<bool> turnOnWolEvent;                                               // 25
    GuardedEvent<WolSwitch> wolSwitchEvent;                                          // 24
    GuardedEvent<ClipboardMessage> clipboardRequestEvent;                            // 19
    GuardedEvent<ClipboardMessage> clipboardResponseEvent;                           // 20
    GuardedEvent<remote_assist::RemoteAssistSettingInfo> remoteAssistCodeEvent;      // 12
    GuardedEvent<WolSetting> wolSettingEvent;                                        // 21
    GuardedEvent<const std::string> appListEvent;                                    // 22
    GuardedEvent<bool> controlledStateEvent;                                         // 23
    GuardedEvent<PluginUpdateConfig> pluginUpdateConfigEvent;                        // 26
    GuardedEvent<PluginInstallResult> pluginInstallResultEvent;                      // 27
    GuardedEvent<remote_assist::RemoteAssistRequest> remoteAssistRequestEvent;       // 28
    GuardedEvent<remote_assist::RemoteAssistRequest> remoteAssistRequestClosedEvent; // 29
    GuardedEvent<const std::string> screenInfoEvent;                                 // 30
    GuardedEvent<const std::string> captureSettingSyncEvent;                         // 31
    GuardedEvent<IpcNegotiation> negotiationEvent;                                   // 32
    GuardedEvent<const std::string> captureSettingRspEvent;                          // 33
    GuardedEvent<const std::string> qosStatsSyncEvent;                               // 34
    GuardedEvent<void> showExtendScreenEvent;                                        // 35
    GuardedEvent<int> createSecondScreenResultEvent;                                 // 36
    GuardedEvent<const std::string> remoteDownloadPathEvent;                         // 37
    GuardedEvent<IpcControllerClientInfo> controllerClientInfoEvent;                 // 38
    GuardedEvent<bool> connectedFlagEvent;                                           // 39
    GuardedEvent<const std::string> rawMessageEvent;                                 // 40
    GuardedEvent<IpcControllableResult> controllableResultEvent;                     // 41

    // Connection and service start.
    void tryConnectServer();
    // Starts the service elevated through "net.exe start"; false when the user
    // declined the elevation or the start itself failed.
    bool startService();
    // Command 13 of the service: starts a program of the program folder.
    void launchApp(const std::string &cmdLine, const std::string &arg, const std::string &currentWorkDir);
    bool isConnected() const { return connected_; }

    // Commands to the service; each is dropped while the pipe is not connected.
    void sendReqLoginByZorbToken(const std::string &token);                      // 1
    void sendReqLoginByOrvoAccToken(const std::string &token);                   // 2
    void sendReqLoginByEmail(const std::string &email, const std::string &code); // 3
    void sendReqLogin(const std::string &countryCode, const std::string &phoneNumber,
                      const std::string &code);                                            // 4
    void sendReqAutoLogin();                                                               // 5
    void sendReqLoginByQrCode(const std::string &token, const std::string &jumpUrl);       // 6
    void sendReqRetryInitDevice();                                                         // 7
    void sendReqLogout();                                                                  // 8
    void sendReqTerminateControlledConnection();                                           // 9
    void sendDisablePrivacyModeAndLock();                                                  // 10
    void sendDetermineRoomCreateFinished();                                                // 11
    void sendReqReconnectSignalServer();                                                   // 12
    void sendReqAutoRunSetting(bool autoRun);                                              // 13
    void sendFileRecvPath(const std::u16string &path);                                     // 14
    void sendShareDeviceStatus(bool status);                                               // 15
    void sendClipboardTextChanged(const std::string &text);                                // 16
    void sendClipboardRpcData(const std::string &data);                                    // 17
    void sendUpgradeArguments(const std::vector<std::string> &args);                       // 18
    void sendAcquireReleaseDecompressed();                                                 // 19
    void sendRefreshZentrikConfig(const std::string &config);                              // 20
    void sendRemoteAssistCodeRefresh(const remote_assist::RemoteAssistSettingInfo &info);  // 21
    void sendCheckWolSetting(const std::string &reqId);                                    // 22
    void sendEnableWolSetting(const std::string &reqId);                                   // 23
    void sendReqAppList();                                                                 // 24
    void sendReqQueryControlledState();                                                    // 25
    void sendCheckNetworkCard();                                                           // 26
    void sendPowerMgrEvent(int type);                                                      // 27
    void sendInputMethodInfo(const std::string &info);                                     // 28
    void sendPluginDownloadState(const PluginDownloadState &state);                        // 29
    void sendReportSessionId();                                                            // 30
    void sendRequestRemoteAssistResult(const remote_assist::RemoteAssistRequest &request); // 31
    void changeCaptureSetting(const std::string &setting, bool needSync);                  // 32
    void flipScreen(const std::string &setting);                                           // 33
    void sendDragDropPaste(int screenId, double x, double y);                              // 34
    void sendSetControllable(bool controllable);                                           // 41
    void sendGetControllable();                                                            // 42

    // IIPCClientDispatch.
    void onConnected() override;
    void onDisconnected() override;
    void onError(int code) override;
    void onRecvData(const std::string &payload) override;

    void onIpcServerCheckTimeout();
    void scheduleServerCheck(uint32_t delayMs);

    // Timing of the poll (tests shorten it). The back-off after failed
    // connections starts at the poll interval and doubles up to maxRetryDelayMs.
    void setPollIntervals(uint32_t pollMs, uint32_t maxRetryDelayMs);
    uint32_t pollIntervalMs() const { return pollIntervalMs_; }
    bool isPolling() const { return serverCheckFlag.hasUsed(); }
    // Readiness checks made by the poll since construction, logged or not.
    uint64_t pollChecks() const { return pollChecks_; }

private:
    void connectNow();
    void onConnectFailed();
    void send(Poco::JSON::Object &message);
    bool handleCommand(int cmd, const Poco::JSON::Object::Ptr &object, const std::string &payload);

    bool connected_ = false;
    xbase::WeakCallbackFlag serverCheckFlag;
    // Between connectToServer and its outcome.
    bool connecting_ = false;
    // Set when the service end failed its check: the link is dropped unannounced.
    bool rejected_ = false;
    uint32_t pollIntervalMs_ = kPollIntervalMs;
    uint32_t maxRetryDelayMs_ = kMaxRetryDelayMs;
    uint32_t retryDelayMs_ = kPollIntervalMs;
    uint64_t pollChecks_ = 0;
    LogPacer pollLog_{2 * kPollIntervalMs, kMaxPollLogGapMs};
};
