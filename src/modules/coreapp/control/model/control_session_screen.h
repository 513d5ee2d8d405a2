#pragma once

// What the controller knows about the remote device's screens during one
// control connection, and the video settings that apply to them: the screens
// with their geometry, DPI data, names and video track, which are watched
// ("active") or about to be removed, the render mode, quality, frame rate and
// switches, and the limits capability negotiation settled. From these it builds
// each screen's render configuration.
//
//   ControlSessionScreen screens(superTitle, virtualTitle, screenText, screenFormat, deviceName, kind);
//   screens.setControlPresenter(presenter);
//   screens.setScreenInfos(info);                 // each screen list from the peer
//   screens.setScreenActive(id, true);            // the user watches it
//   VideoRenderConfig config = screens.getVideoRenderConfig(id, true);
//
// GUI thread only. It sends nothing itself: it asks its presenter for a
// screen's window and for the session, and the session to stop a screen's
// render or to restart its capture on the peer.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "modules/coreapp/control/model/control_session_types.h"
#include "platform/native_window.h"

// The per-screen render and capture configuration the session turns into
// capture messages for the peer.
struct VideoRenderConfig {
    int screen_id = 0;
    int fps = 60;
    int width = 1280;
    int height = 800;
    int quality = 0;      // local quality scale
    int auto_quality = 0; // local quality scale
    bool cursor_capture = false;
    int chroma = 1; // zq_pb.ChromaFormat: 1 4:2:0, 3 4:4:4
    bool hdr = false;
    int custom_bitrate = 0;
    int dpi = 0;
    int resolution_type = 1; // zq_pb.ChooseResolutionType; set by the presenter before sending
    int max_width = 1920;
    int max_height = 1080;
    int pixel_width = 0;
    int pixel_height = 0;
    int codec = 2;
};

// What the screen model asks of the session (its video tracks).
class IScreenVideoControl {
public:
    virtual ~IScreenVideoControl() = default;
    virtual void stopScreenVideoRender(int screenId) = 0;
    virtual void sendRestartCapture(int screenId) = 0;
};

// What the screen model asks of its presenter.
class IScreenModelPresenter {
public:
    virtual ~IScreenModelPresenter() = default;
    // The window that renders the screen, or null.
    virtual platform::NativeWindow getScreenHwnd(int screenId) = 0;
    // The presenter's session, or null while it has none.
    virtual IScreenVideoControl *getSession() = 0;
    // The remote device's id: the group of its local settings.
    virtual std::string getDeviceId() const = 0;
};

// The local quality scale (1 fast, 2 HD, 3 Blu-ray, 4 automatic, 5 custom) on
// the wire's zq_pb.VideoQuality; anything else is "general".
int toPbVideoQuality(int quality);

class ControlSessionScreen : public IControlSessionScreen {
public:
    // Milliseconds on a monotonic clock.
    using Clock = std::function<int64_t()>;
    static constexpr int64_t kInactiveGraceMs = 4000;
    static constexpr int kDefaultFps = 60;

    ControlSessionScreen(std::u16string superScreenTitle, std::u16string virtualScreenTitle,
                         std::u16string screenNameText, std::u16string screenNameFormat, std::u16string deviceName,
                         int sessionKind, Clock clock = Clock());
    ~ControlSessionScreen() override;
    ControlSessionScreen(const ControlSessionScreen &) = delete;
    ControlSessionScreen &operator=(const ControlSessionScreen &) = delete;

    void setControlPresenter(IScreenModelPresenter *presenter) { pControlPresenter_ = presenter; }
    void setDeviceName(const std::u16string &name) { deviceName_ = name; }

    // ---- lookups by screen id (the first record with the id) ----
    std::vector<SessionScreenInfo> getScreenInfos() const { return screens_; }
    bool getScreenInfo(int id, SessionScreenInfo &out) const;
    int getScreenIndex(int id) const;
    int getNextScreenId(int id) const;
    int getPrevScreenId(int id) const;
    ScreenRect getScreenResolution(int id) const;
    ScreenRect getScreenInitResolution(int id) const;
    std::vector<ScreenRect> getScreenResolutions(int id) const;
    std::pair<int, int> getScreenSize(int id) const;
    std::pair<int, int> getScreenPixelSize(int id) const;
    void setScreenSize(int width, int height, int id);
    int getScreenFps(int id) const;
    ScreenDpiInfo getScreenDpiInfo(int id) const;
    std::u16string getScreenFriendlyName(int id) const;
    void setScreenFriendlyName(int id, const std::u16string &name);
    bool isBuiltinScreen(int id) const;
    bool isScreenActive(int id) const;
    bool isSuperScreen(int id) const;
    bool isVirtualDisplay(int id) const;
    std::vector<int> getActiveScreens() const;
    platform::NativeWindow getScreenHwnd(int id) const;

    // ---- settings ----
    int getCurrentVideoMode();
    void setCurrentVideoMode(int mode) { videoMode_ = mode; }
    int getCurrentVideoQuality(int *autoQuality = nullptr) const;
    void setCurrentVideoQuality(int quality, int autoQuality);
    void setCurrentVideoQualityBitrate(int quality, int bitrate);
    int getCustomBitrate() const { return customBitrate_; }
    void setFrameRate(int fps) { frameRate_ = fps; }
    int getFrameRate() const { return frameRate_; }
    void setCaptureCursor(bool capture) { captureCursor_ = capture; }
    bool getCaptureCursor() const { return captureCursor_; }
    bool getOpenTrueColor() const { return openTrueColor_; }
    void setOpenTrueColor(bool open);
    bool getOpenHDR() const { return openHdr_; }
    void setOpenHDR(bool open);
    void setNegotiationParam(int codec, int maxWidth, int maxHeight);

    // ---- the read interface of the connection flow ----
    int currentVideoQuality() const override { return quality_; }
    int autoVideoQuality() const override { return autoVideoQuality_; }
    bool isHdrOpen() const override { return openHdr_; }
    int customBitrate() const override { return customBitrate_; }

    // ---- screen list and streams ----
    void setScreenInfos(const ConnectionScreenInfo &info);
    void setScreenActive(int id, bool active);
    void updateInactiveStream(std::vector<int> &ids);
    void resetScreenInfos();
    void clearScreenInfos();
    void markScreenPendingRemove(int id);
    int clearScreenPendingRemove(int id);
    void clearAllPendingRemoveScreens();
    bool isScreenPendingRemove(int id) const { return pendingRemove_.count(id) != 0; }

    // ---- frame rate and configuration ----
    int getRecommendVideoFrameRate(int id) const;
    int getScreenFrameRate(int id) const;
    VideoRenderConfig getVideoRenderConfig(int id, bool withDpi);

    // printf-style "%d" and "%s" of a display-text format, without handing the
    // text to printf.
    static std::u16string formatScreenName(const std::u16string &format, int number, const std::u16string &name);

private:
    const SessionScreenInfo *find(int id) const;
    SessionScreenInfo *find(int id);
    int64_t now() const;

    std::vector<SessionScreenInfo> screens_;
    IScreenModelPresenter *pControlPresenter_ = nullptr;
    std::u16string superScreenTitle_;
    std::u16string virtualScreenTitle_;
    std::u16string screenNameText_;
    std::u16string screenNameFormat_;
    std::u16string deviceName_;
    int videoMode_ = 1;
    bool videoModeRead_ = false;
    int quality_ = 4;
    int autoVideoQuality_ = 0;
    int frameRate_ = kDefaultFps;
    bool captureCursor_ = false;
    bool openTrueColor_ = false;
    bool openHdr_ = false;
    int customBitrate_ = 0;
    int codec_ = 2;
    int maxWidth_ = 1920;
    int maxHeight_ = 1080;
    // Screen id -> monotonic milliseconds since it was switched off; 0 while
    // its capture runs or after it was stopped.
    std::map<int, int64_t> inactiveSince_;
    std::set<int> pendingRemove_;
    int sessionKind_;
    Clock clock_;
};
