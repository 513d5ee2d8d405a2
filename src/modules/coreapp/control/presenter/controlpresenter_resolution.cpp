// Geometry and pacing of the remote picture: resolution choice, frame rate,
// video mode, zoom, the views' resolution refresh, and the cloud-PC limits
// (their checks and the application of the service's configuration).
#include <algorithm>
#include <cstdio>

#include <QPointer>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/control/presenter/controlpresenter.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/utils/data_report/data_report.h"

#define PRESENTER_LOG_INFO LOG_INFO(LogModule::ClientControlled)
#define PRESENTER_LOG_WARN LOG_WARN(LogModule::ClientControlled)
#define PRESENTER_LOG_ERROR LOG_ERROR(LogModule::ClientControlled)

using cloud_device::CloudDeviceLimitter;

namespace {

constexpr int kFeatureSuperScreen = 5;
// These values go out as resolution_type in the screen's render config, so changing a number
// changes what is sent, not just a local label.
constexpr int kChooseFollowWindow = 2;
constexpr int kChooseRemoteSize = 3;
constexpr int kChooseExplicit = 4;

} // namespace

// Turns the symbolic widths into real sizes in place: -1 becomes the remote screen's initial
// resolution, 0 becomes the local size, and anything else stays as given. Only width is tested, so
// callers must bring height in line first. With width 0 and a local size of 1280x720, the result
// is 1280x720 and kChooseFollowWindow. Without a screen model, -1 yields a default ScreenRect's
// size.
int ControlPresenter::updateChooseResolution(int screenId, int &width, int &height, int localW, int localH) {
    if (width == -1) {
        const ScreenRect own = screen ? screen->getScreenInitResolution(screenId) : ScreenRect();
        width = own.width;
        height = own.height;
        return kChooseRemoteSize;
    }
    if (width != 0) {
        return kChooseExplicit;
    }
    width = localW;
    height = localH;
    return kChooseFollowWindow;
}

// Resolves the request to concrete pixels, asks whether the peer accepts that size, then either
// applies it through changeResolutionEx or shows the views a tip. The caller's request is left
// untouched because the work is done on a copy.
void ControlPresenter::changeResolution(int screenId, const ResolutionRequest &request, int localW, int localH) {
    if (!session_) {
        return;
    }
    ResolutionRequest r = request;
    std::string content;
    bool followLocal = false;
    if (r.width != 0 && r.height != 0) {
        content = (r.width == -1 || r.height == -1) ? "0" : "2";
    } else {
        content = "1";
        followLocal = true;
        // A zero in either dimension means follow the local size. Both are cleared because
        // updateChooseResolution looks at width alone: 1920x0 would otherwise count as an explicit
        // choice with height 0.
        r.width = 0;
        r.height = 0;
    }
    // Must come before the support check, which needs real sizes rather than 0 or -1. The
    // pixel_width and pixel_height of the request are not altered here.
    const int kind = updateChooseResolution(screenId, r.width, r.height, localW, localH);
    const bool accepted = sessionPeerSupportResolution(screenId, r.width, r.height);
    const bool superScreen = session_->isSupprtFeatureFlag(kFeatureSuperScreen);
    PRESENTER_LOG_INFO << "width:" << r.width << " height:" << r.height << " local_width:" << localW
                       << " local_height:" << localH << " peer_support_resolution:" << accepted
                       << " peer_support_super_screen:" << superScreen << " resolution_type:" << kind
                       << " screen_id:" << screenId << " follow_local:" << followLocal;

    std::vector<DataReportProperty> properties{{"content_string", content}};
    if (followLocal) {
        properties.emplace_back("type_bool", accepted);
    }
    // Reported first: the tip may close the last window and end the presenter.
    DataReport::reportEvent("click_video_menu_resolution", properties, false, 3);
    if (accepted) {
        changeResolutionEx(screenId, kind, r, localW, localH, nullptr);
    } else {
        forEachView([screenId, &r](IControlView *view) { view->showResolutionTip(1, screenId, r); });
    }
}

// Sends the new size to the peer, tells the views, and stores the choice. The request id reaches
// out only when there is a screen model; otherwise out keeps its old value, so the caller should
// initialise it.
void ControlPresenter::changeResolutionEx(int screenId, int kind, const ResolutionRequest &request, int localW,
                                          int localH, int64_t *out) {
    PRESENTER_LOG_INFO << "home_control_session_setting_changed: width:" << request.width
                       << " height:" << request.height << " pixel_width:" << request.pixel_width
                       << " pixel_height:" << request.pixel_height << " local_width:" << localW
                       << " local_height:" << localH << " resolution_type:" << kind << " screen_id:" << screenId;
    if (screen) {
        // Starts from the screen's current config so that the fields not set here, such as dpi,
        // keep their values.
        VideoRenderConfig config = screen->getVideoRenderConfig(screenId, false);
        config.width = request.width;
        config.height = request.height;
        config.resolution_type = kind;
        config.pixel_width = request.pixel_width;
        config.pixel_height = request.pixel_height;
        int64_t requestId = 0;
        sessionUpdateRenderConfig(screenId, config, &requestId);
        if (out != nullptr) {
            *out = requestId;
        }
    }

    QPointer<ControlPresenter> self(this);
    // The task can run after this call has returned, so it holds its own copy of the request, and
    // the QPointer tells it whether the presenter still exists.
    const ResolutionRequest r = request;
    postUiTask(
        [self, screenId, r] {
            if (!self) {
                return;
            }
            self->forEachView([screenId, &r](IControlView *view) {
                view->onRenderSizeChanged(screenId, r.pixel_width, r.pixel_height, r.width, r.height);
            });
        },
        0, false);

    // Sizes are stored by meaning where possible, using the same 0 and -1 that changeResolution
    // accepts, so the choice still fits when the window or remote screen differs later. The match
    // is on the numbers, not on kind: with a 1280x720 local size, a 1280x720 request is stored as
    // 0x0. The local size is tested first, so it wins when it equals the remote one.
    int storeW = request.width;
    int storeH = request.height;
    const ScreenRect own = screen ? screen->getScreenInitResolution(screenId) : ScreenRect();
    if (request.width == localW && request.height == localH) {
        storeW = 0;
        storeH = 0;
    } else if (request.width == own.width && request.height == own.height) {
        storeW = -1;
        storeH = -1;
    }
    writeSetting("resolutions_width", storeW);
    writeSetting("resolutions_height", storeH);
}

// The rate is set on the model without a screen id, while the render config is updated for the
// given screen alone. The model is set first so that the update follows the new rate.
void ControlPresenter::changeFrameRate(int screenId, int fps) {
    if (screen) {
        screen->setFrameRate(fps);
    }
    updateVideoRenderConfig(screenId);
    PRESENTER_LOG_INFO << "home_control_session_setting_changed: fps=" << fps << ", screen_id=" << screenId;
}

void ControlPresenter::changeVideoMode(int mode) {
    // Choosing the current mode again ends here, which spares the active screens a needless stop
    // and start.
    if (destroyed || views.empty() || !screen || mode == screen->getCurrentVideoMode()) {
        return;
    }
    screen->setCurrentVideoMode(mode);
    // A false result means the walk over the views could not be completed and the presenter may be
    // gone, so no member may be touched after it.
    if (!forEachView([](IControlView *view) { view->onVideoModeChanged(); })) {
        return;
    }
    // Each active screen's rendering is stopped and started again after the model has the new
    // mode, so that the restart takes place under it.
    for (int id : screen->getActiveScreens()) {
        sessionStopScreenRender(id);
        sessionStartScreenRender(id);
    }
    VrelBusinessFacade::reportEvent("video_mode", 0, "", {{"mode", std::to_string(mode)}});
}

// Changes the model only: unlike changeVideoMode, it neither notifies the views nor restarts
// rendering.
void ControlPresenter::setCurrentVideoMode(int mode) {
    if (!screen) {
        return;
    }
    screen->setCurrentVideoMode(mode);
    PRESENTER_LOG_INFO << "[VideoMode] setCurrentVideoMode mode:" << mode;
}

// Sending the scale needs both session and screen model, while the report below needs only the
// screen model. When nothing is sent, out is not written.
void ControlPresenter::changeDpiScale(int screenId, int scale, int64_t *out) {
    if (session_ && screen) {
        VideoRenderConfig config = screen->getVideoRenderConfig(screenId, false);
        config.dpi = scale;
        int64_t requestId = 0;
        sessionUpdateRenderConfig(screenId, config, &requestId);
        if (out != nullptr) {
            *out = requestId;
        }
    }
    if (!screen) {
        PRESENTER_LOG_WARN << "screen_ is null";
        return;
    }
    const ScreenDpiInfo dpi = screen->getScreenDpiInfo(screenId);
    std::string text = "auto";
    if (scale != dpi.recommend_dpi) {
        // Sixteen bytes hold the longest int with its sign, the percent sign and the terminator
        // (13 in all). A scale of 150 is reported as "150%", and the recommended scale as "auto".
        char buffer[16];
        std::snprintf(buffer, sizeof(buffer), "%d%%", scale);
        text = buffer;
    }
    DataReport::reportEvent("click_video_menu_zoom", {{"type_string", text}}, false, 3);
    PRESENTER_LOG_INFO << "scale:" << scale << " scale_string:" << text << " recommend_dpi:" << dpi.recommend_dpi;
}

void ControlPresenter::updateViewResolution() {
    if (destroyed || views.empty() || !screen) {
        return;
    }
    const std::vector<SessionScreenInfo> infos = screen->getScreenInfos();
    if (infos.empty()) {
        PRESENTER_LOG_ERROR << "getScreenInfos failed";
        return;
    }
    const bool multi = session_ && session_->isSupportMultiScreen();
    PRESENTER_LOG_INFO << (multi ? "supportMultiScreen" : "not supportMultiScreen");
    // Without multi-screen support only the first record is shown to the views. The empty check
    // above guarantees that it exists.
    const size_t count = multi ? infos.size() : 1;
    for (size_t i = 0; i < count; ++i) {
        const int id = infos[i].id;
        const ScreenRect rect = infos[i].current_resolution;
        // Stops at once when a view's reaction ends the walk, as the presenter may not survive it.
        if (!forEachView([id, &rect](IControlView *view) { view->setViewResolution(id, rect); })) {
            return;
        }
    }
}

void ControlPresenter::refreshScreenRenderConfig(int screenId) {
    if (!destroyed && !views.empty()) {
        updateVideoRenderConfig(screenId);
    }
}

void ControlPresenter::showEmptyResolutionTip(int screenId) {
    const ResolutionRequest empty;
    forEachView([screenId, &empty](IControlView *view) { view->showResolutionTip(0, screenId, empty); });
}

// This and the two checks below restrict cloud devices only, and let everything pass until a
// configuration has been cached.
bool ControlPresenter::checkCloudDeviceFps(int fps) {
    if (deviceType != kCloudDevice) {
        return true;
    }
    const auto config = limiter.cachedConfiguration();
    if (!config) {
        return true;
    }
    // The screen model keeps "unlimited" as the largest int; the service lists it as 144.
    const int listed = fps == CloudDeviceLimitter::kUnlimitedFps ? CloudDeviceLimitter::kUnlimitedListFps : fps;
    const auto &list = config->availableFpsList;
    // Membership is exact, with no rounding to a nearby rate, and an empty list refuses every
    // rate.
    return std::find(list.begin(), list.end(), listed) != list.end();
}

bool ControlPresenter::checkCloudDeviceQuality(int quality) {
    if (deviceType != kCloudDevice) {
        return true;
    }
    const auto config = limiter.cachedConfiguration();
    if (!config) {
        return true;
    }
    // The service's list uses its own level scale, so the quality is converted before it is looked
    // up.
    const int level = CloudDeviceLimitter::toLimitLevel(quality);
    const auto &list = config->availableVideoQualityList;
    return std::find(list.begin(), list.end(), level) != list.end();
}

bool ControlPresenter::checkCloudDeviceResolution(int width, int height) {
    if (deviceType != kCloudDevice) {
        return true;
    }
    const auto config = limiter.cachedConfiguration();
    if (!config) {
        return true;
    }
    // Widened before multiplying, since 65536 x 65536 would overflow a 32-bit int. Only the area
    // counts, and the limit itself is allowed: 1920x1080 and 1080x1920 both give 2073600.
    return static_cast<int64_t>(width) * height <= config->maxResolutionArea;
}

// The first configuration applied sets the service's defaults; later ones keep the current quality
// and rate and change them only as far as the limits demand. An unparsed response changes nothing,
// not even openedBefore.
void ControlPresenter::applyStreamingConfiguration(const GetStreamingConfigurationResponse &c) {
    if (!c.parsed || !screen) {
        return;
    }
    auto unlimitedFromList = [](int fps) {
        return fps == CloudDeviceLimitter::kUnlimitedListFps ? CloudDeviceLimitter::kUnlimitedFps : fps;
    };
    int fps = unlimitedFromList(c.defaultFps);
    // Stays 4 when the current quality is already 4: that value skips the limiting below and is
    // stored again as it is.
    int quality = 4;
    bool changed = false;
    if (!openedBefore) {
        openedBefore = true;
        quality = CloudDeviceLimitter::fromLimitLevel(c.defaultVideoQuality);
        screen->setCurrentVideoQualityBitrate(quality, -1);
        screen->setFrameRate(fps);
        changed = true;
    } else {
        const int currentQuality = screen->getCurrentVideoQuality();
        if (currentQuality != 4) {
            const int level = CloudDeviceLimitter::toLimitLevel(currentQuality);
            const int allowed = CloudDeviceLimitter::limitQualityLevel(level, c.availableVideoQualityList);
            quality = CloudDeviceLimitter::fromLimitLevel(allowed);
            screen->setCurrentVideoQualityBitrate(quality, -1);
            changed = level != allowed;
        }
        const std::vector<SessionScreenInfo> infos = screen->getScreenInfos();
        // Without a screen record the stored rate is where the limits start from.
        const int current =
            infos.empty() ? readSetting("frame_rate", 60) : screen->getScreenFrameRate(infos.front().id);
        // The limit is worked out in the service's terms. An unlimited rate enters as 144; if 60
        // comes back, 60 is set, and if 144 comes back, the model's own value is kept unchanged.
        const int in = current == CloudDeviceLimitter::kUnlimitedFps ? CloudDeviceLimitter::kUnlimitedListFps : current;
        const int limited = CloudDeviceLimitter::limitFrameRate(in, c.availableFpsList);
        if (limited != in) {
            fps = unlimitedFromList(limited);
            screen->setFrameRate(fps);
            changed = true;
        } else {
            fps = current;
        }
    }
    PRESENTER_LOG_INFO << "streaming limits fps:" << fps << " quality:" << quality << " changed:" << changed;
    // Runs after both quality and rate are settled, so each screen gets a single update carrying
    // both, and none when the limits altered nothing.
    if (changed) {
        for (const SessionScreenInfo &info : screen->getScreenInfos()) {
            updateVideoRenderConfig(info.id);
        }
    }
    // Stored even when nothing changed. The rate is kept in the model's form, with unlimited as
    // kUnlimitedFps rather than 144, which is the form the fallback read of frame_rate above
    // expects.
    writeSetting("frame_rate", fps);
    writeSetting("quality", quality);
}
