/*
 * Declares, as pure virtual calls without state, the line from one connection's presenter to its
 * windows. Calls without a result push news to the window: size and cursor changes, results of
 * requests, tips and toasts, account and cloud-PC data. Calls with a result, such as
 * windowForScreen, are questions answered on the spot. The presenter keeps plain pointers in
 * registration order and owns none of them, so a window has to leave through deleteControlView
 * before it is destroyed. ResolutionRequest carries the size a user chose, and showResolutionTip
 * hands one to the view along with the tip.
 */
#pragma once

// What a control window offers the presenter of its connection. The front end
// implements it for each window that shows remote screens and enters the
// window with ControlPresenter::addControlView; the presenter only calls it,
// on the GUI thread. A screen argument of -1 addresses no particular screen.
#include <cstdint>
#include <string>
#include <vector>

#include <QString>

#include "biz_common/vrel-business/src/vrel_response.h"
#include "biz_common/vrel-business/src/vrelclouddevice_types.h"
#include "biz_common/vrel-business/src/vrellogin.h"
#include "modules/coreapp/control/model/control_session_types.h"
#include "modules/coreapp/streamer/streamer_events.h"
#include "platform/native_window.h"

// A resolution the user asks for: width -1 means the remote screen's own size,
// width 0 following the local window.
struct ResolutionRequest {
    int width = 0;
    int height = 0;
    int pixel_width = 0;
    int pixel_height = 0;
};

class IControlView {
public:
    virtual ~IControlView() = default;

    virtual void onRenderSizeChanged(int screenId, int pixelWidth, int pixelHeight, int width, int height) = 0;
    // The delayed resolution refresh calls this once for each screen of the screen model on every
    // registered view, so a view must also cope with the id of a screen it does not show.
    virtual void setViewResolution(int screenId, const ScreenRect &resolution) = 0;
    virtual void updateStatistics(const ConnectionStatistics &statistics) = 0;
    // deleteControlView asks for this after it has taken the view off the registry, to end the
    // session's tracking of the window, so the handle must still be available at that point.
    virtual platform::NativeWindow windowHandle() = 0;
    // The window that shows the screen, or null when this view does not.
    virtual platform::NativeWindow windowForScreen(int screenId) = 0;
    virtual void onVideoModeChanged() = 0;
    virtual void showReportError(int screen, int errorCode, const std::string &message) = 0;
    virtual void onConnectionStep(int screen, OrvoGuest::ConnectionStepNotice step) = 0;
    virtual void onServerUpgradeStarted() = 0;
    virtual void onPeerNotSupported() = 0;
    virtual void onPeerUpdateDecompressed() = 0;
    virtual void onPrivateScreenResult(int screen, int errorCode, int currentType, int requestedType) = 0;
    virtual void onCaptureSettingResult(const RpcErrorCode &result) = 0;
    virtual void showUpgradeGuide(int screen, int kind, int extra) = 0;
    virtual void showRelayNotSupported(int screen, int a, int b) = 0;
    virtual void showToastWithArg(int screen, const std::u16string &key, const std::u16string &argument) = 0;
    virtual void showWarningToast(int screen, const std::u16string &key) = 0;
    virtual void showSuccessToast(int screen, const std::u16string &key) = 0;
    // ControlPresenter::dpiScaleSetting sends 2 here for any parameter other than 1; parameter 1
    // goes to showUpgradeGuide instead.
    virtual void onDpiScaleSetting(int value) = 0;
    // The view removes from `screens` the screens it takes.
    virtual void updateScreenInfo(const std::vector<SessionScreenInfo> &oldScreens,
                                  std::vector<SessionScreenInfo> &screens) = 0;
    virtual void addScreen(const SessionScreenInfo &screen) = 0;
    virtual void setScreenSources(bool superScreen, std::vector<SessionScreenInfo> &screens) = 0;
    virtual void showResolutionTip(int kind, int screen, const ResolutionRequest &request) = 0;
    virtual void onCreateVirtualDisplayResult(int errorCode) = 0;
    // Sent to the registered views other than the one given to focusControlView, after that one
    // has had onFocused.
    virtual void onOtherViewFocused() = 0;
    virtual void onConnectError(int screen, int errorCode) = 0;
    virtual bool onFrameRect(bool changed, int screenId, const ConnectionFrameRectWithScreen &rect) = 0;
    virtual void setCursorType(int cursorType) = 0;
    virtual void setCustomCursor(ConnectionCustomCursor cursor) = 0;
    virtual void onReconnectAfterUpgrade(int value) = 0;
    virtual void onStartLaunchApp(const std::string &text) = 0;
    // Counts the ticks of the connect clock: the first tick after a stop brings 1, because the
    // presenter increments before it tells the views.
    virtual void setConnectedSeconds(int64_t seconds) = 0;
    virtual void viewNoticeA(int value) = 0;
    virtual void viewNoticeB(int value) = 0;
    // Greater than 0: this view asked for a new screen.
    virtual int pendingScreenRequest() = 0;
    virtual void onScreenRequestServed() = 0;
    virtual void onScreenSourcesSet(int value) = 0;
    virtual bool isMainView() = 0;
    virtual void onStartReconnect() = 0;
    virtual void setMultiScreenEnabled(bool enabled) = 0;
    // Reaches the view passed to focusControlView even if it is not registered.
    virtual void onFocused(int a, int b) = 0;
    virtual std::string hashCode() = 0;
    // The presenter has already been given the new version when this arrives; a restart of the
    // microphone because of a changed version comes afterwards.
    virtual void onDeviceOnline(const QString &versionName) = 0;
    virtual void onMouseDriverResult(int errorCode) = 0;
    virtual void setCloudDeviceCostInfo(const CloudDeviceCostInfo &info) = 0;
    virtual void setUserInfo(const GetUserInfoResponse &info) = 0;
    virtual void onPeerEchoResponse() = 0;
    // Asked of every registered view even after one has said true, so an implementation may rely
    // on being called. viewQueryB works the same way.
    virtual bool viewQueryA(int64_t value) = 0;
    // The walk stops at the first view that answers true; views registered later are then not
    // asked.
    virtual bool viewQueryC(int a, int b) = 0;
    virtual void viewNoticeG() = 0;
    virtual void setScreenName(int screenId, const std::u16string &name) = 0;
    virtual void setDeviceAlias(const std::u16string &name) = 0;
    virtual void setSystemMetrics(bool controllable, bool allowCapture, bool allowOperate, bool supportSound) = 0;
    virtual void onNegotiationDegrade(bool samplingDegraded, bool hdrDegraded, bool qualityDegraded, int quality) = 0;
    virtual void setPersistenceConfig(const QueryCloudDevicePersistenceConfigResponse &config) = 0;
    virtual void onPersistenceConfigUpdated(const UpdateCloudDevicePersistenceConfigResponse &config) = 0;
    virtual void onPersistenceConfigCancelled(const CommonResponse &response) = 0;
    virtual void viewNoticeC() = 0;
    virtual bool viewQueryB(int64_t value) = 0;
    virtual void setScheduleShutdownConfig(const QueryScheduleShutdownConfigResponse &config) = 0;
    virtual void viewNoticeD() = 0;
    virtual void setGameMouseMode(int mouseMode, bool forceMode, float xScale, float yScale) = 0;
    virtual void showRelayState(bool switching, bool alreadyRelay, bool tooFrequent) = 0;
    virtual void setPluginSetting(const orvo_remote_plugin::PluginSettingRsp &setting) = 0;
    virtual void onPluginNotify(const orvo_remote_plugin::PluginNotifyReq &notice) = 0;
    virtual void showMicrophonePermissionTip() = 0;
    virtual void setMicrophoneState(int state) = 0;
    virtual void showMicrophoneGuide() = 0;
    // -1: the peer's microphone application runs the wrong driver.
    virtual void onMicrophoneError(int errorCode) = 0;
    virtual void setMicrophoneOpen(bool open) = 0;
    virtual void viewNoticeE(int64_t value) = 0;
    virtual void viewNoticeF(int64_t value) = 0;
};
