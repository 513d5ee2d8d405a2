#pragma once

// The presenter of one controller-side connection to one remote device. It
// owns the connection and everything that belongs to it (screen model,
// capability negotiation, scheduled shutdown, cloud-PC limits), keeps the
// registry of the control windows that show the remote screens and turns the
// connection's events into calls on them.
//
//   ControlPresenter presenter(deviceId, kind, name);
//   presenter.addControlView(window);
//   presenter.restoreLastConfig(1600, 900);
//   presenter.controlMyDevice(params);
//   ...
//   presenter.deleteControlView(window, &allClosed);   // may emit sigAllViewClosed
//
// GUI thread only. Work that comes back from other threads (business answers,
// the limiter's event) is posted to the GUI thread and holds a guarded pointer,
// so it does nothing once the presenter is gone. Views are walked over a copy
// of the registry, skipping those that left it meanwhile: a view may close
// itself from any notice, and the last one closing may end the presenter, so
// each call out is followed by a check that it still lives (callOut).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include "biz_common/negotiation/negotiation_helper.h"
#include "modules/coreapp/control/model/control_connection_session.h"
#include "modules/coreapp/control/model/control_session_screen.h"
#include "modules/coreapp/control/model/microphone/microphone_model.h"
#include "modules/coreapp/control/presenter/cloud_device_limitter.h"
#include "modules/coreapp/control/presenter/control_view.h"
#include "modules/coreapp/control/presenter/schedule_shutdown_model.h"
#include "modules/coreapp/control/presenter/submodule/gamepad_manager.h"
#include "modules/coreapp/presenter_call_out.h"

class QTimer;

// What a test (or a front end with its own engine) may change about the
// presenter's surroundings.
struct ControlPresenterEnvironment {
    ControlSessionEnvironment session;
    int connectClockIntervalMs = 1000;
    int updateStreamIntervalMs = 1000;
    uint32_t resolutionRefreshDelayMs = 500;
    // Milliseconds on a monotonic clock for the relay windows; empty: the steady clock.
    std::function<int64_t()> clockMs;
};

class ControlPresenter : public QObject, public IScreenModelPresenter {
    Q_OBJECT
public:
    static constexpr int kCloudDevice = 4;
    static constexpr int kCloudNameWidth = 20;

    ControlPresenter(std::string id, int deviceType, std::string deviceName,
                     const ControlPresenterEnvironment &environment = ControlPresenterEnvironment());
    ~ControlPresenter() override;
    ControlPresenter(const ControlPresenter &) = delete;
    ControlPresenter &operator=(const ControlPresenter &) = delete;

    // ---- view registry ----
    void addControlView(IControlView *view);
    void deleteControlView(IControlView *view, bool *allClosed);
    const std::vector<IControlView *> &getControlViews() const { return views; }
    int getViewCount() const { return static_cast<int>(views.size()); }
    // The window that shows the screen: the first view that answers.
    platform::NativeWindow getScreenView(int screenId);
    void focusControlView(IControlView *view, int a, int b);

    // ---- connection entry points ----
    void controlMyDevice(const ControlDeviceInfo &params);
    void controlRemoteAssistDevice(bool fromFavorite, const ControlDeviceInfo &connectInfo,
                                   const ConnectOtherDeviceResponse &assistParams);
    void createVirtualDisplay(int localWidth, int localHeight, int64_t *requestId);
    void removeVirtualDisplay(int screenId);
    void reconnectServerAfterUpgrade(const std::string &sourceId, int value);

    // ---- other operations of the connection ----
    void enableSound(bool on);
    void setCursorCapture(bool on);
    void dpiScaleSetting(int screenId, int param);
    void syncGamepadSupport();
    void deviceOnlineUpdate(const QString &versionName);
    void setSessionFlag(bool flag);
    void resetErrorReportData();
    void activateControlDevice();
    void addConnectType(int type);
    void closeFileTransferConnect();
    void closePortMappingConnect();
    void closeQuickLaunchConnect();
    void closeTerminalConnect();
    void startAudioCapture();
    void stopAudioCapture();

    // View broadcasts the control windows use among themselves.
    bool anyViewQueryA(int64_t value);
    bool anyViewQueryB(int64_t value);
    bool firstViewQueryC(int a, int b);
    void broadcastViewNoticeC();
    void broadcastViewNoticeD();
    void broadcastViewNoticeE(int64_t value);
    void broadcastViewNoticeF(int64_t value);
    void broadcastViewNoticeG();

    // ---- reset and teardown ----
    void resetReconnectData();
    void resetState(int connectType);
    void resetStateAndRestore(int connectType, int localWidth, int localHeight);
    void afterAllViewClosed();
    void destroy();

    // ---- timers ----
    void startConnectClockTimer();
    void stopConnectClockTimer();
    void startUpdateStreamTimer();
    void stopUpdateStreamTimer();

    // ---- device identity and reporting ----
    // A cloud PC's display name: cut to a width of 20 (a character outside
    // ASCII counts 2; a surrogate pair is one such character and stays whole),
    // "..." when cut, then the suffix text.
    static std::u16string appendCloudDeviceSuffix(const std::u16string &name);
    // A string value of the registry, read only; empty on any error (logged).
    static std::string getRegString(bool localMachine, const std::u16string &path, const std::u16string &name);
    void reportConnectionResult(bool success, int errorCode, int screenNum);

    // ---- video settings ----
    void restoreLastConfig(int localWidth, int localHeight);
    void initVideoRenderConfig(int localWidth, int localHeight, int frameRate, int quality, int autoQuality,
                               int bitRate, bool soundOn, bool sessionFlag, int chosenWidth, int chosenHeight,
                               bool trueColor, bool hdr);
    void initCaptureParam();
    void negotiationParam();
    bool canChangeVideoQuality(int screenId, int target, Negotiation::FrameQualityCapability &out, bool &outApply);
    bool changeVideoQuality(int screenId, int quality, int bitRate);
    void openHDR(int screenId, bool open);
    bool supportOpenHdr(int chroma, int quality, Negotiation::FrameQualityCapability &out);
    void openTrueColor(int screenId, bool open);
    bool supportOpenChroma(bool hdr, int quality, Negotiation::FrameQualityCapability &out);
    static int translateQuality(int quality);
    static int translateQualityReverse(int quality);
    static std::u16string getQualityText(int quality);
    void updateVideoRenderConfig(int screenId);
    bool getNegotiationData() const;
    bool supportNegotiate() const { return getNegotiationData(); }

    // ---- resolution, frame rate, video mode and zoom ----
    void changeResolution(int screenId, const ResolutionRequest &request, int localWidth, int localHeight);
    void changeResolutionEx(int screenId, int kind, const ResolutionRequest &request, int localWidth, int localHeight,
                            int64_t *out);
    int updateChooseResolution(int screenId, int &width, int &height, int localWidth, int localHeight);
    void changeFrameRate(int screenId, int fps);
    void changeVideoMode(int mode);
    void setCurrentVideoMode(int mode);
    void changeDpiScale(int screenId, int scale, int64_t *out);
    void updateViewResolution();
    void refreshScreenRenderConfig(int screenId);
    void showEmptyResolutionTip(int screenId);
    bool checkCloudDeviceFps(int fps);
    bool checkCloudDeviceQuality(int quality);
    bool checkCloudDeviceResolution(int width, int height);

    // ---- cloud-PC limits ----
    // Applies the service's streaming limits (GUI thread); the limiter's event
    // handler posts the configuration here.
    void applyStreamingConfiguration(const GetStreamingConfigurationResponse &config);
    // Posts applyStreamingConfiguration with a copy, guarded by the presenter.
    void postStreamingConfiguration(const GetStreamingConfigurationResponse &config);
    // Posts the resolution refresh (after the refresh delay), guarded.
    void postResolutionRefresh();

    // ---- accessors ----
    std::string getDeviceId() const override { return id_; }
    std::string getControlledVersionCode() const { return peerVersion; }
    ControlConnectionSession *getSessionObject() const { return session_.get(); }
    ControlSessionScreen *getSessionScreen() const { return screen.get(); }
    Negotiation::NegotiationHelper *getNegotiation() const { return negotiation.get(); }
    ScheduleShutdown::ScheduleShutdownModel *getScheduleShutdown() const { return scheduleShutdown.get(); }
    cloud_device::CloudDeviceLimitter &getLimiter() { return limiter; }
    int getDeviceType() const { return deviceType; }
    std::string getDeviceName() const { return deviceName; }
    int64_t getConnectDuration() const { return connectedSeconds; }
    bool isUnderDestroy() const { return destroyed; }
    bool isOpenedBefore() const { return openedBefore; }
    int getVideoViewMaxCount() const { return video_view_max_count_; }

    // ---- what the screen model asks of its presenter ----
    platform::NativeWindow getScreenHwnd(int screenId) override { return getScreenView(screenId); }
    IScreenVideoControl *getSession() override;

    // ==== screens, remote controls, reports and the microphone ====
    // ---- screens ----
    bool setScreenActive(int screenId, bool active);
    bool switchTab(int fromScreenId, int toScreenId);
    void markScreenPendingRemove(int screenId);
    void clearScreenPendingRemove(int screenId);
    bool isPrimaryScreen(int screenId);
    void startVideoRender(int screenId);
    void stopVideoRender(int screenId);
    void clearViewFocus();
    void broadcastViewNoticeA(int value);
    void broadcastViewNoticeB(int value);

    // ---- privacy screen, relay, virtual mouse, auto-lock and sound ----
    bool sendPrivateScreen(bool windowsPeer, int type);
    void setPrivateScreenType(int type);
    int getPrivateScreenType();
    void setUseRelay(int screenId, bool relay);
    bool getUseRelay();
    void setVirtualMouseSwitch(bool enable);
    bool getVirtualMouseSwitch();
    bool sendVirtualDriverStatus(int screenId, bool status);
    void setAutoLockWhenClose(bool enable);
    bool getAutoLockWhenClose();
    bool sendAutoLockWhenClose(bool enable);
    void muteControlledSound(bool mute);
    void restoreSoundAfterConnect(bool flag);
    void getControlledMuted(int &mute, int &permanent);
    const SystemMetricsData &getSystemMetrics() const { return system_metrics_; }

    // ---- applications, identity and reports ----
    void sendStartLaunchApp(const CloudPcLaunchInfo &request);
    void updateDeviceAlias(const std::u16string &name);
    void setControlledVersionCode(const std::string &versionCode);
    // The release trigger's body: {"extra":"{\"updateType\":1}","scene":"","type":1}
    // (updateType 2 for false), members in ascending key order.
    static std::string releaseTriggerBody(bool updateNow);
    void sendRealseTrigger(bool updateNow);
    void stopAcquireUpdate();
    void reportScreen(const std::string &event);
    void reportScreen(const std::string &event, int physicalCount, int virtualCount);
    void reportScreens(int count);

    // ---- keep-alive ----
    void startKbHeartTimer();
    void stopKbHeartTimer();
    void startAudioRender();
    void stopAudioRender();

    // ---- pass-throughs to the session (nothing without one) ----
    void exitRoom();
    void cancelCloudDevicePersistenceConfig(const PersistenceConfig &request);
    void queryCloudDevicePersistenceConfig(const PersistenceConfig &request);
    void updateCloudDevicePersistenceConfig(const PersistenceConfig &request);
    void queryCloudDeviceCostInfo(const std::string &deviceId);
    void queryUserInfo();
    void queryScheduleShutdownConfig(const ScheduleShutdownRequest &request);
    bool queryPluginSetting(const orvo_remote_plugin::PluginSettingReq &request);
    bool updatePluginSetting(const orvo_remote_plugin::PluginSettingReq &request);
    bool startDownloadAndInstallPlugin(const orvo_remote_plugin::PluginSettingReq &request);
    std::optional<int64_t> sendQuickLaunchAppIconRequest(const std::string &appKey);
    std::optional<int64_t> sendQuickLaunchScanRequest();
    void quitSuperScreen();
    void saveLocalDisplayInfo(int screenId, int width, int height);
    void saveRemoteDisplayInfo(int screenId, int left, int top, int width, int height);
    void startPortMappingListen(const std::vector<port_mapping::PortMappingRule> &rules);
    void sendControlDataJson(const std::string &json);
    void sendKbdHeartbeat();
    void sendKeyboardEvent(bool release, int virtualKey, bool interrupt, int screenId);
    void sendMouseEvent(int type, int button, int x, int y, uint64_t value, int screenId, int mouseType);
    void sendMouseWheel(int screenId, int deltaX, int deltaY);
    void syncKeyStatus(int virtualKey);
    std::optional<int64_t> sendVirtualAudioPolicy(int policy);
    void setDevicePlatform(int platform);
    void setRemoteAssist(bool remoteAssist);
    void updateTrueColor(bool open);

    // ---- accessors ----
    std::string getRemoteDeviceId() const;
    std::vector<SessionScreenInfo> getScreenInfos() const;
    std::pair<int, int> getScreenSize(int screenId) const;
    std::pair<int, int> getScreenPixelSize(int screenId) const;
    ScreenRect getScreenResolution(int screenId) const;
    bool isScreenActive(int screenId) const;
    bool isScreenPendingRemove(int screenId) const;
    bool isSuperScreen(int screenId) const;
    bool isVirtualScreen(int screenId) const;
    int getCurrentVideoMode();
    int getVideoQuality() const;
    int getAutoVideoQuality() const;
    int getCustomBitrate() const;
    bool getSupportPrivateScreen() const;
    // The cap (Mbit/s) of a connection across borders; none without a session.
    std::optional<int> getInternationalBitrateLimit() const;
    std::string getSourceId() const;
    bool hasTerminalChannel() const;
    bool isFeatureSupported(int kind, const std::string &feature) const;
    bool isP2PConnected() const;
    bool isPbConnected() const;
    bool isRemoteAssist() const;
    bool isSupprtFeatureFlag(int level) const;

    // ---- microphone ----
    // Result codes of sendOpenMicrophone.
    static constexpr int kMicrophoneHandedOn = 0;
    static constexpr int kMicrophoneNoDevice = 1;
    static constexpr int kMicrophoneNoPermission = 2;
    // Also when the list of microphones could not be read: not known to be missing.
    static constexpr int kMicrophoneModelNotWorking = 3;
    static constexpr int kMicrophoneNotAvailable = 4;
    static constexpr int kMicrophoneNotSent = 5;
    void initMicrophone(bool offerGuide);
    int sendOpenMicrophone(std::function<void()> callback, bool fromUser);
    void sendCloseMicrophone();
    void syncMicrophoneState();
    bool microphoneFeaturePublished() const;
    bool microphoneFeatureSupported() const;
    int getMicrophoneState();
    bool getMicrophoneSwitch() const;
    microphone::MicrophoneModel *getMicrophoneModel() const { return microphone_.get(); }

signals:
    void sigAllViewClosed();
    void sigDeviceNameChanged(QString deviceName);

public slots:
    void onConnectClockTimeout();
    void onUpdateStreamTimeout();

private:
    // A call out of the presenter (to a view, a slot or the host) may end it: a
    // view may close itself from any notice, and a receiver of sigAllViewClosed
    // may delete the presenter. So every such call, and every call of its own
    // that makes one, goes through these helpers, which answer whether the
    // presenter still lives afterwards; on false the caller returns at once,
    // touching nothing of it.
    template <typename F> [[nodiscard]] bool callOut(F &&f) { return ::callOut(this, std::forward<F>(f)); }
    // Calls `f` on `view` only while the view is registered.
    template <typename F> [[nodiscard]] bool callView(IControlView *view, F &&f) {
        return !isRegistered(view) || callOut([&] { f(view); });
    }
    // Calls `f` on every view of a copy of the registry that is still
    // registered when its turn comes. An `f` that answers bool ends the walk at
    // its first true. A caller with nothing left to do may ignore the result.
    template <typename F> bool forEachView(F &&f) {
        const std::vector<IControlView *> snapshot = views;
        for (IControlView *view : snapshot) {
            bool found = false;
            const bool alive = callView(view, [&](IControlView *v) {
                if constexpr (std::is_same_v<std::invoke_result_t<F &, IControlView *>, bool>) {
                    found = f(v);
                } else {
                    f(v);
                }
            });
            if (!alive) {
                return false;
            }
            if (found) {
                break;
            }
        }
        return true;
    }
    bool isRegistered(IControlView *view) const;
    void subscribeEvents();
    // The steps of initMicrophone that need the microphones known: the user's
    // last choice restored, the guide offered. False: the presenter is gone.
    [[nodiscard]] bool finishMicrophoneStart();
    // The model's count changed, or the microphones its start awaited came.
    void onMicrophoneCountChanged();

    // ---- the handlers of the session's events, in subscription order ----
    void subscribeHandlers();
    void unsubscribeHandlers();
    void onEventGetScreenSource(const void *, ConnectionScreenInfo &info);
    void onEventReportError(const void *, ReportErrorInfo &info);
    void onEventConnectionStatistics(const void *, ConnectionStatistics &stats);
    void onEventConnectionStepNotice(const void *, OrvoGuest::ConnectionStepNotice &step);
    void onServerStartUpgrade(const void *);
    void onSystemMetricsRecved(const void *, SystemMetricsData &metrics);
    void onPrivateScreenRsp(const void *, PrivateScreenResponse &rsp);
    void onCaptureSettingRsp(const void *, RpcErrorCode &rsp);
    void onUpdateDecompressed(const void *);
    void onDualNegotiateCapability(const void *, DualNegotiateCapability &cap);
    void onCreateVirtualDisplay(const void *, int &errorCode);
    void onRemoveVirtualDisplay(const void *, RpcErrorCode &rsp);
    void onQuitSuperScreen(const void *, int &errorCode);
    void onEventNotifyConnectedError(const void *, NotifyConnectedError &err);
    void onFrameRectChanged(const void *, ConnectionFrameRectWithScreen &rect);
    void onReceiveControlData(const void *, ConnectionData &data);
    void onEventCustomCursorChanged(const void *, ConnectionCustomCursor &cursor);
    void onEventQuerySignalServerError(const void *, ConnectErrorMessage &err);
    void onEventNotifySuccess(const void *sender, NotifyConnected &info);
    void onMouseDriverRsp(const void *, int &errorCode);
    void onEventStartReconnect(const void *);
    void onQueryCloudDeviceCostInfo(const void *, QueryCloudDeviceCostInfoResponse &rsp);
    void onQueryUserInfo(const void *, GetUserInfoResponse &rsp);
    void onQueryCloudDevicePersistenceConfig(const void *, QueryCloudDevicePersistenceConfigResponse &rsp);
    void onUpdateCloudDevicePersistenceConfig(const void *, UpdateCloudDevicePersistenceConfigResponse &rsp);
    void onCancelCloudDevicePersistenceConfig(const void *, CommonResponse &rsp);
    void onEchoResponse(const void *);
    void onEventQueryScheduleShutdownConfig(const void *, QueryScheduleShutdownConfigResponse &rsp);
    void onPluginSettingRsp(const void *, orvo_remote_plugin::PluginSettingRsp &rsp);
    void onPluginNotifyReq(const void *, orvo_remote_plugin::PluginNotifyReq &req);
    void onEventMicrophoneException(const void *, RpcErrorCode &rsp);
    void onEventMicrophoneAppRunWrongDriver(const void *);
    void onEventDeviceBind(const void *, NotifyDeviceBind &bind);
    // Bound to the limiter's event; runs on the thread that raises it.
    void onStreamingConfiguration(const void *, GetStreamingConfigurationResponse &config);
    bool microphoneAvailable() const;
    int64_t nowMs() const;
    void reportHdrSwitch(int result, bool open);
    void writeSetting(const char *key, int value);
    int readSetting(const char *key, int defaultValue, bool *found = nullptr);
    // The stored "color_sampling_true_color" under the version and
    // remote-assistance rule (written back as 0 where true colour is withheld).
    bool readTrueColorSetting();

    // The session's render and capture operations the presenter drives.
    bool sessionUpdateRenderConfig(int screenId, const VideoRenderConfig &config, int64_t *requestId);
    bool sessionStartScreenRender(int screenId);
    void sessionStopScreenRender(int screenId);
    void sessionStartAudioRender();
    void sessionStopAudioRender();
    void sessionSendStopCapture(int screenId);
    void sessionRemoveWindowTrack(platform::NativeWindow window);
    void sessionSetChooseResolution(int configWidth, int configHeight, int localWidth, int localHeight);
    bool sessionPeerSupportResolution(int screenId, int width, int height);
    void sessionSetSendCacheConfig();
    void sessionSendCacheRenderConfig(bool force);

    ControlPresenterEnvironment environment_;

    // Members in the order their owner frees them last-first.
    std::unordered_map<int64_t, int> pendingRemoveRequests;
    // Registration order: the first view is the earliest registered.
    std::vector<IControlView *> views;
    // Created and started in the constructor; its threads hand their texts to
    // sendControlDataJson, so it stops before the session goes.
    std::unique_ptr<GamepadManager> gamepadManager;
    std::unique_ptr<ControlConnectionSession> session_;
    std::unique_ptr<ControlSessionScreen> screen;
    std::unique_ptr<Negotiation::NegotiationHelper> negotiation;
    std::unique_ptr<ScheduleShutdown::ScheduleShutdownModel> scheduleShutdown;
    std::string id_;
    std::string peerVersion;
    std::string deviceName;
    bool destroyed = false;
    bool enabledSound_ = true;
    bool firstFrameSeen = false;
    bool fromFavorite = false;
    int lastErrorCode = -1;
    QTimer *connectClockTimer = nullptr;
    QTimer *updateStreamTimer = nullptr;
    int64_t connectedSeconds = 0;
    bool captureParamsInitialised = false;
    int video_view_max_count_ = 1;
    SystemMetricsData system_metrics_;
    QMap<int, ConnectionFrameRectWithScreen> frameRects;
    int deviceType;
    cloud_device::CloudDeviceLimitter limiter;
    bool openedBefore = false;
    int localWidth = 0;
    int localHeight = 0;
    bool use_relay_ = false;
    bool current_is_relay_ = false;
    bool relayCheckPending = false;
    int64_t check_relay_result_start_time_ = 0;
    int64_t relaySwitchValue = 0;
    // ---- microphone: the model (created last in the constructor) ----
    std::unique_ptr<microphone::MicrophoneModel> microphone_;
    // The steps of initMicrophone still to take once the model knows the
    // microphones (its start does not wait for the sound server).
    bool microphoneRestorePending_ = false;
    bool microphoneGuidePending_ = false;

    // Hands the screen model the session's video operations.
    class SessionVideoControl : public IScreenVideoControl {
    public:
        explicit SessionVideoControl(ControlPresenter &owner) : owner_(owner) {}
        void stopScreenVideoRender(int screenId) override;
        void sendRestartCapture(int screenId) override;

    private:
        ControlPresenter &owner_;
    };
    SessionVideoControl sessionVideoControl_{*this};
};
