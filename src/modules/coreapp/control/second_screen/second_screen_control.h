#pragma once

// The GUI side of using one of the account's mobile devices as an extra
// display of this computer. The local service creates the virtual display and
// streams it; this control sorts the account's mobile devices into candidates,
// follows one connection attempt (the device being connected, a time-out, the
// creation result and the final result), learns the virtual screen, and sends
// capture-setting and orientation requests for the second stream to the
// service, checked against the peer's capabilities. What the service confirms
// comes back through its events.
//
//   auto *control = new second_screen::SecondScreenControl(mainWindow);  // mainWindow implements IMainView
//   control->onDeviceArrived(devices);
//   control->setConnectingDevice(id, name);
//   control->startSecondScreenTimer();
//   ...
//   control->changeQuality(2, 0);
//
// GUI thread only: the service proxy raises its events there and the posted
// tasks run there behind the object's weak flag, so a task that runs after
// the control is gone does nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QObject>

#include "biz_common/negotiation/negotiation_helper.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_payloads.h"
#include "modules/coreapp/control/second_screen/second_screen_types.h"
#include "xbase/weak_callback.h"

class IMainView;
struct ScreenRect;
struct SessionScreenInfo;
class IpcSvrProxy;
class QTimer;
struct AllDevice;

namespace zq_pb {
class CaptureSettingSync;
class Message;
} // namespace zq_pb

namespace second_screen {

// Applies the settings the service confirmed.
void handleCaptureSettingSync(SecondScreenSettings &settings, const zq_pb::CaptureSettingSync &sync);
// Second-screen quality code to the frame quality of the capability lists.
int32_t translateQuality(int32_t quality);

int32_t qualityToPb(int32_t quality);
int32_t qualityFromPb(int32_t videoQuality);
int32_t qualityFromNegotiation(int32_t frameQuality);
int32_t fpsFromPb(int32_t fps);
int32_t orientationFromPb(int32_t orientation);
std::u16string qualityTextKey(int32_t frameQuality);

class SecondScreenControl : public QObject, public xbase::SupportWeakCallback {
    Q_OBJECT

public:
    static constexpr int kConnectTimeoutMs = 60000;

    // The parent is the main window's view; the service proxy is the core
    // application's unless one is given.
    explicit SecondScreenControl(QObject *parent, IpcSvrProxy *proxy = nullptr);
    ~SecondScreenControl() override;

    void onDeviceArrived(const AllDevice &devices);
    void setConnectingDevice(const std::string &deviceId, const std::u16string &deviceName);
    void setConnectedDevice(const std::string &deviceId, const std::u16string &deviceName);
    void setRecScreenInfo(bool received);
    void startSecondScreenTimer();
    void stopSecondScreenTimer();
    void onSecondScreenResult(int32_t errorCode, const std::string &errorMessage);
    void updateConnectedDeviceId();

    bool canChangeVideoQuality(int32_t quality, Negotiation::FrameQualityCapability &result, bool &useNegotiated);
    bool supportOpenChroma(int32_t frameQuality, Negotiation::FrameQualityCapability &result);
    bool changeQuality(int32_t quality, int32_t customBitrateMbps);
    void changeResolution(int32_t resolutionType, const ScreenRect &size);
    void changeFrameRate(int32_t fps);
    void changeDpiScale(int32_t dpiScale);
    void openTrueColor(bool open);
    void changeOrientation(int32_t orientation);
    void changeCaptureSetting(const SecondScreenCaptureConfig &config, bool needSync);

    std::pair<std::string, std::u16string> getConnectedDevice() const {
        return {connectedDeviceId_, connectedDeviceName_};
    }
    std::pair<std::string, std::u16string> getConnectingDevice() const {
        return {connectingDeviceId_, connectingDeviceName_};
    }
    int32_t getCreateResult() const { return createResult_; }
    int32_t getCustomBitrate() const { return settings_.custom_bitrate; }
    SecondScreenDeviceList getDeviceList() const;
    int32_t getFps() const { return settings_.fps; }
    std::pair<int32_t, int32_t> getLocalResolution() const { return {localWidth_, localHeight_}; }
    int32_t getOrientation() const { return settings_.orientation; }
    bool getRecScreenInfo() const { return recv_screen_info_; }
    int32_t getResultType() const { return result_type_; }
    SessionScreenInfo getScreenInfo() const;
    SecondScreenCaptureConfig currentCaptureConfig() const;
    bool getTrueColor() const { return settings_.true_color; }
    int32_t getVideoQuality() const { return settings_.quality; }
    bool isDeviceListReady() const { return deviceListReceived_; }
    int32_t getAutoQuality() const { return autoQuality_; }
    std::pair<int32_t, int32_t> getMaxSize() const { return {maxWidth_, maxHeight_}; }
    int32_t getCodecType() const { return codecType_; }

    // Tests shorten the connection time-out.
    void setConnectTimeoutMs(int ms) { connectTimeoutMs_ = ms; }
    bool isTimerActive() const;

public slots:
    void onSecondScreenTimeout();

private:
    void onEventScreenInfo(const std::string &data);
    void onEventNegotiation(IpcNegotiation &negotiation);
    void onEventCaptureSettingSync(const std::string &data);
    void onEventQosStatsSync(const std::string &data);
    void onEventCaptureSettingRsp(const std::string &data);
    void onEventShowExtendScreen();
    void onEventCreateSecondScreenResult(int &errorCode);

    void handleScreenInfo(const zq_pb::Message &message);

    // The view's side (second_screen_view.cpp); each does nothing without a view.
    // The view may delete the control from any notice (a window that closes
    // the feature from a message box's nested loop, say): each answers false
    // when the control did not survive, and the caller then returns at once,
    // touching nothing of it.
    static IMainView *viewOf(QObject *parent);
    [[nodiscard]] bool notifyQualityToast(const std::u16string &textKey, const std::u16string &qualityTextKey);
    [[nodiscard]] bool notifyToast(const std::u16string &textKey);
    [[nodiscard]] bool notifyInfoReady();
    [[nodiscard]] bool notifyConnectTimeout(const std::string &deviceId, const std::u16string &deviceName);
    [[nodiscard]] bool notifyExtendScreen();
    [[nodiscard]] bool notifyCreateFailed(int32_t errorCode, const std::string &deviceId,
                                          const std::u16string &deviceName);
    void sendRequest(zq_pb::Message &message, bool flip, bool needSync);

    IMainView *view_ = nullptr;
    // Held apart so that this header needs none of the session's records.
    std::unique_ptr<SessionScreenInfo> virtualScreen_;
    SecondScreenSettings settings_;
    int32_t codecType_ = 2;
    int32_t maxWidth_ = 1920;
    int32_t maxHeight_ = 1080;
    int32_t localWidth_ = 1920;
    int32_t localHeight_ = 1080;
    int32_t autoQuality_ = 0;
    int64_t requestSeq_ = 0;
    std::unique_ptr<Negotiation::NegotiationHelper> helper_;
    QTimer *connectTimer_ = nullptr;
    bool deviceListReceived_ = false;
    std::string connectedDeviceId_;
    std::u16string connectedDeviceName_;
    std::vector<SecondScreenCandidate> available_;
    std::vector<SecondScreenCandidate> offline_;
    std::vector<SecondScreenCandidate> unsupported_;
    std::vector<SecondScreenCandidate> controlling_;
    std::vector<SecondScreenCandidate> secondScreenElsewhere_;
    bool recv_screen_info_ = false;
    int32_t result_type_ = 0;
    int32_t createResult_ = 0;
    std::string connectingDeviceId_;
    std::u16string connectingDeviceName_;

    IpcSvrProxy *proxy_ = nullptr;
    int connectTimeoutMs_ = kConnectTimeoutMs;
};

} // namespace second_screen
