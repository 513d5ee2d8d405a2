// The remote picture and sound: video and audio tracks bound to the remote
// screens, rendering, frame rectangles and cursors, the capture configuration
// the peer applies to each screen, the start, restart and stop of a screen's
// capture, the bit-rate cap of connections across borders and the
// classification of stream trouble from the last ten statistics samples.
#include <algorithm>
#include <climits>

#include <QString>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "biz_common/negotiation/negotiation_helper.h"
#include "biz_common/utils/feature_flag_helper.h"
#include "biz_common/utils/hardware.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "main.pb.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/control/model/control_connection_session.h"
#include "modules/coreapp/control/model/control_session_screen.h"
#include "modules/coreapp/control/util/json_number.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "platform/json_depth.h"

#define SESSION_LOG_INFO LOG_INFO(LogModule::ClientControlled)
#define SESSION_LOG_WARN LOG_WARN(LogModule::ClientControlled)
#define SESSION_LOG_ERROR LOG_ERROR(LogModule::ClientControlled)

namespace {

constexpr int kUnlimitedFps = INT_MAX;

// A JSON value that a configuration service may write as a flag.
bool jsonTruthy(const nlohmann::json &value) {
    // Null, arrays and objects count as off, as does a text other than exactly "true" or "1", so
    // "TRUE" is off. A number is on unless it equals 0, so 0.5 and -1 are on.
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0;
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        return text == "true" || text == "1";
    }
    return false;
}

} // namespace

// Maps a rate to the level it reaches: 100 gives the 90 level. Rates below 60, zero and negative
// ones included, give the 30 level, which is why sendCaptureConfig tests for rates under 30 before
// it calls this.
int captureFpsLevel(int fps) {
    // Rates between the named ones take the highest level they reach, so that
    // a 75 Hz or 165 Hz choice is not sent as the 30 fps level.
    if (fps == kUnlimitedFps || fps >= 144) {
        return zq_pb::FPS_144;
    }
    if (fps >= 90) {
        return zq_pb::FPS_90;
    }
    if (fps >= 60) {
        return zq_pb::FPS_60;
    }
    return zq_pb::FPS_30;
}

// Rounds a limit down onto a grid that gets coarser as it grows: steps of 5 up to 100, of 10 up to
// 200, of 50 up to 500. The integer division drops the remainder, so 47 gives 27 / 5 * 5 + 20 =
// 45, 137 gives 130 and 380 gives 350. Values up to 20 pass unchanged, zero and negative ones too,
// so the caller has to reject those.
int normalizeBitrateLimit(int limit) {
    if (limit <= 20) {
        return limit;
    }
    if (limit <= 100) {
        return (limit - 20) / 5 * 5 + 20;
    }
    if (limit <= 200) {
        return (limit - 100) / 10 * 10 + 100;
    }
    if (limit <= 500) {
        return (limit - 200) / 50 * 50 + 200;
    }
    // Larger limits are held at 500, which also keeps the product with 1000000 in
    // sendCacheRenderConfig within an int.
    return 500;
}

ControlSessionScreen *ControlConnectionSession::sessionScreen() const {
    // Null both when no screen is set and when the one set is of another type, so callers have to
    // test the result. classifyStreamAbnormality reads screen_ itself and needs no such cast.
    return dynamic_cast<ControlSessionScreen *>(screen_);
}

void ControlConnectionSession::setSessionScreen(ControlSessionScreen *screen) {
    screen_ = screen;
}

void ControlConnectionSession::setNegotiationHelper(Negotiation::NegotiationHelper *negotiation) {
    // Null is allowed: sendCaptureSetting then leaves the automatic quality as configured.
    negotiation_ = negotiation;
}

// ---- tracks ----

void ControlConnectionSession::onEventVideoTrack(const void *, ConnectionVideo &video) {
    const int handle = validHandle();
    if (handle == 0) {
        SESSION_LOG_INFO << "onEventVideoTrack failed, session_config_ handle invalid";
        return;
    }
    // The event carries the handle of the connection it belongs to; tracks of other connections
    // are ignored here.
    if (video.handle != handle) {
        return;
    }
    SESSION_LOG_INFO << "device_id: " << deviceId_;
    // Track 0 also brings in the cached screen information. When handleCacheScreenInfo returns
    // false, neither the capture request nor onConnected below is reached for this event.
    if (video.video_track_index == 0) {
        videoTrackReceived_.exchange(true);
        if (!handleCacheScreenInfo()) {
            return;
        }
    }
    const bool multi = isSupportMultiScreen();
    SESSION_LOG_INFO << "[connect] handle: " << video.handle << ", video_track_index: " << video.video_track_index
                     << ", connection_id_:" << handle << " support_multi_screen:" << multi;
    if (video.video_track_index != -1 && multi) {
        // The request is refused while the message channel is not connected. The track index is
        // then kept in pendingVideoTracks_, so that the request is not lost.
        if (sendStartVideoCapture({video.video_track_index})) {
            SESSION_LOG_INFO << "sendStartVideoCapture success";
        } else {
            pendingVideoTracks_.push_back(video.video_track_index);
        }
    }
    static_cast<void>(onConnected());
}

bool ControlConnectionSession::buildTrackToScreenMap(const std::vector<SessionScreenInfo> &screens,
                                                     int currentScreenId) {
    // Builds the new map aside and replaces the old one whole, so screens that are gone from the
    // list lose their track. Without multi-screen support there is one picture, track 0, and it
    // stands for the current screen. If two screens name the same track, the later one in the list
    // wins.
    std::map<int, int> map;
    if (isSupportMultiScreen()) {
        for (const SessionScreenInfo &screen : screens) {
            if (screen.video_track_index != -1) {
                map[screen.video_track_index] = screen.id;
            }
        }
    } else {
        map[0] = currentScreenId;
    }
    map_track_to_screen = map;
    // The first map that is not empty reports the connection, and its result becomes this
    // method's. The flag is set before the call, so that building the map again from within
    // onConnected does not report it a second time.
    if (!map_track_to_screen.empty() && !connectedFired_) {
        connectedFired_ = true;
        return onConnected();
    }
    return true;
}

// The first mapped track (ascending) that is not -1 and shows the screen, or -1.
static int trackOfScreen(const std::map<int, int> &map, int screenId) {
    for (const auto &entry : map) {
        if (entry.first != -1 && entry.second == screenId) {
            return entry.first;
        }
    }
    return -1;
}

bool ControlConnectionSession::startScreenVideoRender(int screenId) {
    // Finds the screen's track through map_track_to_screen, so it can work only after
    // buildTrackToScreenMap has filled the map. True means that the engine was asked to render;
    // the engine's own result goes only to the log.
    const int handle = validHandle();
    ControlSessionScreen *model = sessionScreen();
    if (handle == 0 || model == nullptr) {
        SESSION_LOG_INFO << "invalid param";
        return false;
    }
    if (map_track_to_screen.empty()) {
        SESSION_LOG_INFO << "map_track_to_screen is empty";
        SESSION_LOG_INFO << "start video render failed, screen_id: " << screenId;
        return false;
    }
    const int track = trackOfScreen(map_track_to_screen, screenId);
    if (track == -1) {
        SESSION_LOG_INFO << "start video render failed, screen_id: " << screenId;
        return false;
    }
    platform::NativeWindow window = model->getScreenHwnd(screenId);
    const int mode = model->getCurrentVideoMode();
    const int ret = wrapper_.startVideoRender(handle, window, track, mode);
    SESSION_LOG_INFO << "Start connection_id: " << handle << " deviceId:" << deviceId_ << " hwnd: " << window
                     << " video_track:" << track << ", renderMode: " << mode << ", ret:" << ret;
    return true;
}

void ControlConnectionSession::startVideoRender(platform::NativeWindow window, int track, int screenId) {
    ControlSessionScreen *model = sessionScreen();
    if (window == nullptr) {
        SESSION_LOG_INFO << "invalid param. hwnd is null";
        return;
    }
    if (model == nullptr) {
        SESSION_LOG_INFO << "invalid param. screen is null";
        return;
    }
    const int handle = validHandle();
    if (handle == 0) {
        SESSION_LOG_INFO << "StartVideoRender failed, session_config_ handle invalid";
        return;
    }
    SESSION_LOG_INFO << "[connect] hwnd " << window << ", video_track_index: " << track << " screen_id:" << screenId;
    // A screen that is not active is not shown, so its track is left untouched: neither stopped
    // nor started.
    if (screenId == -1 || !model->isScreenActive(screenId)) {
        return;
    }
    const int mode = model->getCurrentVideoMode();
    // A render already running on this track is ended before the track is bound to the window
    // given. The result of the stop is only logged and does not hold back the start.
    const int stopRet = wrapper_.stopVideoRender(handle, track);
    const int ret = wrapper_.startVideoRender(handle, window, track, mode);
    SESSION_LOG_INFO << "video_track_index:" << track << " stop_ret:" << stopRet << " [connect] ret " << ret
                     << " connection_id_ " << handle << ", renderMode: " << mode;
    VrelBusinessFacade::reportEvent("video_mode", 0, "", {{"mode", std::to_string(mode)}});
}

void ControlConnectionSession::stopScreenVideoRender(int screenId) {
    const int handle = validHandle();
    if (handle == 0) {
        SESSION_LOG_INFO << "invalid param";
        return;
    }
    // Once stopVideoRender has cleared the map, a screen can no longer be turned into a track
    // here; stopTrackVideoRender takes the track itself and does not depend on the map.
    if (map_track_to_screen.empty()) {
        SESSION_LOG_INFO << "map_track_to_screen is empty";
        return;
    }
    const int track = trackOfScreen(map_track_to_screen, screenId);
    if (track == -1) {
        return;
    }
    const int result = wrapper_.stopVideoRender(handle, track);
    SESSION_LOG_INFO << "Stop result:" << result << " video_track:" << track;
}

void ControlConnectionSession::stopTrackVideoRender(int track) {
    const int handle = validHandle();
    if (handle == 0) {
        SESSION_LOG_INFO << "invalid param";
        return;
    }
    const int result = wrapper_.stopVideoRender(handle, track);
    SESSION_LOG_INFO << "Stop result:" << result << " video_track:" << track;
}

void ControlConnectionSession::stopVideoRender(bool keepTrackMap) {
    const int handle = validHandle();
    if (handle == 0) {
        SESSION_LOG_ERROR << "session_config_ handle invalid";
        return;
    }
    SESSION_LOG_INFO << "begin";
    for (const auto &entry : map_track_to_screen) {
        if (entry.first != -1) {
            wrapper_.stopVideoRender(handle, entry.first);
        }
    }
    // Keeping the map lets startScreenVideoRender start the same screens again later; after
    // clearing, it fails until buildTrackToScreenMap has run again.
    if (!keepTrackMap) {
        map_track_to_screen.clear();
    }
    SESSION_LOG_INFO << "end";
}

void ControlConnectionSession::removeWindowTrack(platform::NativeWindow window) {
    wrapper_.removeWindowTrack(window);
}

// ---- audio ----

void ControlConnectionSession::onEventAudioTrack(const void *, ConnectionAudio &audio) {
    const int handle = validHandle();
    if (handle == 0) {
        SESSION_LOG_INFO << "onEventAudioTrack failed, session_config_ handle invalid";
        return;
    }
    if (audio.handle != handle) {
        return;
    }
    SESSION_LOG_INFO << "home_control_session_lifecycle: audio_track_received, handle=" << audio.handle
                     << ", track=" << audio.audio_track_index << ", device_id=" << deviceId_;
    // Stored before the notification, so that a subscriber that answers it with startAudioRender()
    // already finds the track. Nothing is played from here directly.
    audioTrackIndex_ = audio.audio_track_index;
    NotifyAudioReceive received;
    received.handle = handle;
    received.received = 1;
    eventAudioReceive.notify(nullptr, received);
}

void ControlConnectionSession::startAudioRender(int track) {
    const int handle = validHandle();
    if (handle == 0) {
        SESSION_LOG_INFO << "startAudioRender failed, session_config_ handle invalid";
        return;
    }
    wrapper_.startAudioRender(handle, track);
    // Remembered so that stopAudioRender and the overload without a track act on this one from now
    // on.
    audioTrackIndex_ = track;
}

void ControlConnectionSession::startAudioRender() {
    const int handle = validHandle();
    if (handle == 0) {
        SESSION_LOG_INFO << "startAudioRender failed, session_config_ handle invalid";
        return;
    }
    // -1 means that no audio track is known yet, and the call then does nothing.
    if (audioTrackIndex_ != -1) {
        wrapper_.startAudioRender(handle, audioTrackIndex_);
    }
}

void ControlConnectionSession::stopAudioRender() {
    const int handle = validHandle();
    if (handle == 0) {
        SESSION_LOG_INFO << "stopAudioRender failed, session_config_ handle invalid";
        return;
    }
    // The index is kept after the stop, so a later startAudioRender() resumes the same track.
    if (audioTrackIndex_ != -1) {
        wrapper_.stopAudioRender(handle, audioTrackIndex_);
    }
}

// ---- frames and cursors ----

void ControlConnectionSession::onEventConnectionFrameRectChange(const void *, ConnectionFrameRectWithTrack &rect) {
    if (!isCurrentHandle(rect.handle)) {
        return;
    }
    SESSION_LOG_INFO << "handle:" << rect.handle << " session_config handle:" << validHandle();
    ConnectionFrameRectWithScreen out;
    out.handle = 0;
    out.x = rect.x;
    out.y = rect.y;
    out.width = rect.width;
    out.height = rect.height;
    out.width_offset = rect.width_offset;
    out.height_offset = rect.height_offset;
    // The engine reports the rectangle by track while subscribers think in screens, hence the
    // lookup.
    auto it = map_track_to_screen.find(rect.video_track_index);
    if (it != map_track_to_screen.end()) {
        out.screen_id = it->second;
    } else {
        // A rectangle of an unmapped track is still passed on, with screen -1, so subscribers have
        // to cope with that id.
        out.screen_id = -1;
        SESSION_LOG_WARN << "can not find screen for track. video_track_index:" << rect.video_track_index;
    }
    eventFrameRect.notify(nullptr, out);
}

void ControlConnectionSession::onEventCustomCursorChanged(const void *, ConnectionCustomCursor &cursor) {
    if (!isCurrentHandle(cursor.handle)) {
        return;
    }
    SESSION_LOG_INFO << "cursor changed, deviceId: " << deviceId_ << " handle: " << cursor.handle;
    // Subscribers get a struct of their own, so a field they change does not alter the event as
    // its sender holds it.
    ConnectionCustomCursor copy = cursor;
    eventCustomCursor.notify(nullptr, copy);
}

// ---- capture configuration ----

void ControlConnectionSession::updateVideoRenderConfig(int screenId, const VideoRenderConfig &config,
                                                       int64_t &outRequestId) {
    if (validHandle() == 0) {
        SESSION_LOG_INFO << "updateVideoRenderConfig failed, session_config_ handle invalid";
        return;
    }
    if (screenId == -1) {
        SESSION_LOG_INFO << "updateVideoRenderConfig failed, screen_id invalid";
        return;
    }
    // Peers with feature flag 1 get the RPC request, which has an id; the others get the plain
    // capture message, and outRequestId then keeps the value the caller gave it, so callers should
    // initialise it. screenId is only checked against -1: the screen sent to the peer is
    // config.screen_id.
    if (isSupprtFeatureFlag(1)) {
        sendCaptureSetting(config, outRequestId);
    } else {
        sendCaptureConfig(config);
    }
}

void ControlConnectionSession::sendCaptureSetting(const VideoRenderConfig &config, int64_t &outRequestId) {
    const int handle = validHandle();
    if (handle == 0) {
        SESSION_LOG_INFO << "invalid state";
        return;
    }
    // fps_ holds a level, not a rate; classifyStreamAbnormality later compares it with 1.
    fps_ = captureFpsLevel(config.fps);
    const int frameQuality = toPbVideoQuality(config.quality);
    int autoQuality = toPbVideoQuality(config.auto_quality);
    SESSION_LOG_INFO << "Before, frame quality:" << frameQuality << ", auto quality:" << autoQuality;
    // Quality 4 is the automatic one. The level it may reach is lowered to what negotiation allows
    // for this chroma, HDR and codec, but not raised. The comparison is made in setting units,
    // before conversion for the message: with auto_quality 3 and a negotiated 2, the converted 2
    // is sent; with a negotiated 4, the 3 stays.
    if (config.quality == 4 && negotiation_ != nullptr) {
        const Negotiation::FrameQualityCapability max =
            negotiation_->getMaxQuality(config.chroma, config.hdr, config.codec);
        const int negotiated = negotiationQualityToSetting(max.max_frame_quality);
        SESSION_LOG_INFO << "result:" << max.result << " nego_video_quality:" << negotiated;
        if (max.result == 0 && negotiated < config.auto_quality) {
            autoQuality = toPbVideoQuality(negotiated);
            SESSION_LOG_INFO << "After negotiation convert auto video quality: " << autoQuality;
        }
    }
    SESSION_LOG_INFO << "auto video quality:" << autoQuality << " width:" << config.width
                     << " height:" << config.height;

    // One number serves as the message's sequence, as the request id and as the caller's
    // outRequestId.
    const int64_t id = nextRequestId();
    zq_pb::Message message;
    message.set_seq(id);
    message.set_timestamp(DataReport::currentTimeMillis());
    zq_pb::RpcRequest *request = message.mutable_rpc_request();
    request->mutable_request_header()->set_request_id(id);
    zq_pb::CaptureSettingRequest *setting = request->mutable_capture_setting();
    setting->set_fps(static_cast<zq_pb::FPS>(fps_));
    setting->set_frame_quality(static_cast<zq_pb::VideoQuality>(frameQuality));
    setting->set_cursor_capture(config.cursor_capture);
    setting->set_screen_id(config.screen_id);
    setting->set_resolution_width(config.width);
    setting->set_resolution_height(config.height);
    // Values outside 1 to 4, such as 0 or 7, are sent as format 1 rather than cast to an
    // enumerator the check does not cover. The resolution type below is treated likewise, with 2
    // to 4 kept and the rest sent as 1.
    const bool knownChroma = config.chroma >= 1 && config.chroma <= 4;
    setting->set_chorma_format(static_cast<zq_pb::ChromaFormat>(knownChroma ? config.chroma : 1));
    setting->set_max_custom_bitrate(config.custom_bitrate);
    setting->set_dpi_scale(config.dpi);
    const bool knownType = config.resolution_type >= 2 && config.resolution_type <= 4;
    setting->set_resolution_type(static_cast<zq_pb::ChooseResolutionType>(knownType ? config.resolution_type : 1));
    setting->set_enable_hdr(config.hdr);
    setting->set_auto_frame_quality(static_cast<zq_pb::VideoQuality>(autoQuality));
    // Whatever is not codec 1 goes out as H265, an unset or unknown value included.
    setting->set_codec_type(config.codec == 1 ? zq_pb::CodecType_H264 : zq_pb::CodecType_H265);
    setting->set_max_scale_width(config.max_width);
    setting->set_max_scale_height(config.max_height);
    setting->set_resolution_pixel_width(config.pixel_width);
    setting->set_resolution_pixel_height(config.pixel_height);
    // Indexed by level: 1 is 30 fps, 4 is 144. The range check keeps the index inside the table,
    // and other levels count as 60.
    static const int kLevelRates[] = {60, 30, 60, 90, 144};
    const int levelRate = (fps_ >= 1 && fps_ <= 4) ? kLevelRates[fps_] : 60;
    // The level sent above stays as chosen, while this count is held to what the hardware reports:
    // level 4 with a hardware maximum of 60 sends a count of 60.
    const int fpsCount = std::min(levelRate, Hardware::getMaxFrameRate());
    SESSION_LOG_INFO << "fps_count:" << fpsCount;
    setting->set_fpscount(fpsCount);
    outRequestId = id;

    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        return;
    }
    wrapper_.sendTextData(handle, bytes);
    SESSION_LOG_INFO << message.ShortDebugString();
}

void ControlConnectionSession::sendCaptureConfig(const VideoRenderConfig &config) {
    const int handle = validHandle();
    if (handle == 0) {
        SESSION_LOG_INFO << "invalid state";
        return;
    }
    // Below 30 the peer has no level; above it the highest level reached.
    fps_ = config.fps >= 30 ? captureFpsLevel(config.fps) : 0;
    zq_pb::CaptureConfig capture;
    capture.set_client(zq_pb::CaptureConfig::Client_WINDOWS);
    // This message numbers its rates one lower than the levels in fps_: 60 fps is level 2 and goes
    // out as 1. Level 0 would become negative, so it is sent as 0, the same as level 1.
    capture.set_fps(static_cast<zq_pb::CaptureConfig::FPSValue>(fps_ > 0 ? fps_ - 1 : 0));
    // Automatic is a plain choice in this message, without a level: auto_quality, chroma, HDR,
    // codec and custom bit rate are not sent on this path. Unknown qualities become General.
    switch (config.quality) {
    case 1:
        capture.set_frame_quality(zq_pb::CaptureConfig::QUALITY_Fast);
        break;
    case 2:
        capture.set_frame_quality(zq_pb::CaptureConfig::QUALITY_HD);
        break;
    case 3:
        capture.set_frame_quality(zq_pb::CaptureConfig::QUALITY_Bluray);
        break;
    case 4:
        capture.set_frame_quality(zq_pb::CaptureConfig::QUALITY_Auto);
        break;
    default:
        capture.set_frame_quality(zq_pb::CaptureConfig::QUALITY_General);
        break;
    }
    capture.set_cursor_capture(config.cursor_capture);
    capture.set_screen_id(config.screen_id);
    capture.set_resolution_width(config.width);
    capture.set_resolution_height(config.height);

    zq_pb::Message message;
    message.set_seq(nextRequestId());
    message.set_timestamp(DataReport::currentTimeMillis());
    *message.mutable_capture_config() = capture;
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        return;
    }
    wrapper_.sendTextData(handle, bytes);
    SESSION_LOG_INFO << message.ShortDebugString();
}

void ControlConnectionSession::sendCacheRenderConfig(bool fromEcho) {
    SESSION_LOG_INFO << "has_send_cache_config_:" << has_send_cache_config_ << " send_from_echo:" << fromEcho;
    ControlSessionScreen *model = sessionScreen();
    // A missing screen model returns before the flag below is touched, so the one echo-driven send
    // is still available later.
    if (has_send_cache_config_ || model == nullptr) {
        return;
    }
    // Only a call from the echo uses up the one-time send; earlier calls from elsewhere may send
    // and leave it open. The flag is set before the limit is asked for, so a second call made
    // while the answer is under way does not send again.
    if (fromEcho) {
        has_send_cache_config_ = true;
    }
    // Stays -1 when no screen is marked primary. The caps below are still applied then, but
    // updateVideoRenderConfig refuses the id and nothing is sent.
    int screenId = -1;
    for (const SessionScreenInfo &screen : model->getScreenInfos()) {
        if (screen.is_primary) {
            screenId = screen.id;
            break;
        }
    }
    // On a connection that is not international the callback runs before this call returns;
    // otherwise it runs later, on the GUI thread.
    getInternationalBitrateConfig(toWeakCallback([this, screenId](std::optional<int> limit) {
        // The model is fetched again because setSessionScreen may have changed it while the answer
        // was awaited; the pointer from above must not be used here.
        ControlSessionScreen *current = sessionScreen();
        if (current == nullptr) {
            return;
        }
        if (limit) {
            const QString group = QString::fromStdString(deviceId_);
            Common::LocalConfig *config = Common::LocalConfig::instance();
            bool found = false;
            // The stored setting counts in the limit's own unit, the model's bit rate in units a
            // million times smaller. With a limit of 45, a stored 60 becomes 45 and a model value
            // of 60000000 becomes 45000000. Both have to be lowered, as the model is not reloaded
            // from the setting here.
            const int stored = config->getLocalSetting<int>(group, "custom_bitrate", 0, &found);
            if (found && stored > *limit) {
                SESSION_LOG_INFO << "custom bitrate:" << stored << " exceed international limit:" << *limit
                                 << ", set to limit";
                config->setLocalSetting(group, "custom_bitrate", *limit, false);
            }
            const int64_t cap = static_cast<int64_t>(*limit) * 1000000;
            // 5 is the custom quality, the only one whose bit rate the user sets, so other
            // qualities are left alone.
            if (current->currentVideoQuality() == 5 && current->getCustomBitrate() > cap) {
                SESSION_LOG_INFO << "bitrate:" << current->getCustomBitrate()
                                 << " exceed international limit:" << *limit << ", set to limit";
                current->setCurrentVideoQualityBitrate(5, static_cast<int>(cap));
            }
        }
        // Built after the cap, so that the first capture message already
        // carries the capped bit rate.
        const VideoRenderConfig config = current->getVideoRenderConfig(screenId, true);
        SESSION_LOG_INFO << "screen_id:" << screenId << " width:" << config.width << " height:" << config.height;
        // The id is dropped: nothing here waits for the peer's answer.
        int64_t requestId = 0;
        updateVideoRenderConfig(screenId, config, requestId);
    }));
}

void ControlConnectionSession::getInternationalBitrateConfig(const std::function<void(std::optional<int>)> &callback) {
    // Hands the callback a limit, or nothing when the connection is not international, the cap is
    // switched off, the text cannot be read or the limit is not positive. Callers therefore go on
    // in those cases as well. If the session ends first, the callback is not run.
    if (!bIsInternetionalConnect_) {
        callback(std::nullopt);
        return;
    }
    auto onUi = toWeakCallback([this, callback](const std::string &text) {
        std::optional<int> limit;
        try {
            // Depth is checked before parsing, and the throw joins the path of malformed text: it
            // is logged and the callback still runs, without a limit.
            if (!platform::jsonNestingWithin(text)) {
                throw std::runtime_error("nesting too deep");
            }
            const nlohmann::json root = nlohmann::json::parse(text);
            // The order of the tests matters: root is const, and operator[] on a const object is
            // undefined for a key that is absent, so contains has to come first.
            if (root.is_object() && root.contains("enable") && jsonTruthy(root["enable"]) &&
                root.contains("bitrate_limit")) {
                const int raw = control_util::jsonNumber<int>(root, "bitrate_limit");
                SESSION_LOG_INFO << "Limit before base: " << raw;
                const int normalized = normalizeBitrateLimit(raw);
                SESSION_LOG_INFO << "Limit after base: " << normalized;
                if (normalized > 0) {
                    // Written only for a usable limit; an answer without one leaves the earlier
                    // value in place.
                    internationalBitrateLimit_ = normalized;
                    limit = normalized;
                } else {
                    // A cap of nothing would drive the custom bit rate to zero or below.
                    SESSION_LOG_WARN << "bitrate limit not positive, ignored";
                }
            }
        } catch (const std::exception &e) {
            SESSION_LOG_ERROR << "Failed to parse bitrate config: " << e.what();
            limit.reset();
        }
        callback(limit);
    });
    // The answer is moved to the GUI thread, since onUi touches the session and leads on to the
    // screen model and the settings. The text is copied because the response is only a reference,
    // which the posted task may outlive. Both steps are weak callbacks, so the session may end
    // before or after the answer arrives.
    auto onAnswer = toWeakCallback([onUi](const QueryConfigureResponse &response) {
        const std::string text = response.data;
        postUiTask([onUi, text] { onUi(text); }, 0, false);
    });
    VrelBusinessFacade::queryConfigure("custom_bitrate_limit", onAnswer);
}

// ---- capture of the peer ----

bool ControlConnectionSession::sendStartVideoCapture(const std::vector<int> &tracks) {
    // False means that nothing was sent, and onEventVideoTrack relies on that to keep the track
    // for later. True means that the request was handed to the engine, not that the peer has
    // started capturing.
    const int handle = validHandle();
    if (handle == 0) {
        SESSION_LOG_INFO << "sentStartVideoCapture failed, session_config_ handle invalid";
        return false;
    }
    if (!isPbConnected_) {
        SESSION_LOG_INFO << "Pb not connect, return";
        return false;
    }
    const int64_t id = nextRequestId();
    zq_pb::Message message;
    message.set_seq(id);
    zq_pb::RpcRequest *request = message.mutable_rpc_request();
    request->mutable_request_header()->set_request_id(id);
    zq_pb::SendVideoTrackRequest *send = request->mutable_send_video_track_req();
    for (int track : tracks) {
        SESSION_LOG_INFO << "video_track:" << track;
        // Negative tracks are left out one by one: {-1, 2} asks for track 2, while {-1} alone
        // leaves the list empty and fails below.
        if (track >= 0) {
            send->add_video_track_index(track);
        }
    }
    if (send->video_track_index_size() == 0) {
        SESSION_LOG_ERROR << "video_track is invalid";
        return false;
    }
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        SESSION_LOG_ERROR << "sendStartVideoCapture failed, message.SerializeToString(&pbMsg) failed";
        return false;
    }
    SESSION_LOG_INFO << "sendStartVideoCapture text len:" << bytes.size();
    wrapper_.sendTextData(handle, bytes);
    return true;
}

static std::string screenArgs(int screenId) {
    // Written by hand as JSON; an integer needs no escaping, which would not hold for text
    // arguments.
    return "{ \"screen_id\":" + std::to_string(screenId) + "}";
}

void ControlConnectionSession::sendRestartCapture(int screenId) {
    sendSimpleAction(zq_pb::SimpleAction::ACTION_TYPE_RESTART_CAPTURE, screenArgs(screenId));
}

void ControlConnectionSession::sendStopCapture(int screenId) {
    sendSimpleAction(zq_pb::SimpleAction::ACTION_TYPE_STOP_CAPTURE, screenArgs(screenId));
}

void ControlConnectionSession::sendCaptureDesktop() {
    sendSimpleAction(zq_pb::SimpleAction::ACTION_TYPE_CAPTURE_DESKTOP, "");
}

// ---- setters ----

void ControlConnectionSession::setAutoVideoQuality(int level) {
    SESSION_LOG_INFO << "write auto_video_quality:" << level;
    // The model follows at once; only the write to the settings is held back.
    if (ControlSessionScreen *model = sessionScreen()) {
        model->setCurrentVideoQuality(4, level);
    }
    // While a store is scheduled, just this value is replaced, and the timer picks up whatever is
    // latest. If 3 is stored at once and 2 and then 4 follow within the interval, only 4 is
    // written at its end.
    pendingAutoQuality_ = level;
    if (!autoQualityStoreScheduled_) {
        storeAutoQuality(true);
    }
}

// Storing rewrites the whole settings file and syncs it to disk, on the GUI
// thread: the peer reports its quality many times a second, so a level equal
// to the stored one is not written, and a change within an interval of the
// last store waits for the interval's end, when only the latest one counts.
void ControlConnectionSession::storeAutoQuality(bool andWait) {
    // Cleared first, so that both early returns below end the chain of timers. The next level
    // reported then finds no store scheduled and is handled at once instead of waiting.
    autoQualityStoreScheduled_ = false;
    if (!pendingAutoQuality_) {
        return;
    }
    const int level = *pendingAutoQuality_;
    pendingAutoQuality_.reset();
    // A level that went away and came back within the interval, such as 3, 2, 3, costs no write.
    if (storedAutoQuality_ == level) {
        return;
    }
    Common::LocalConfig::instance()->setLocalSetting(QString::fromStdString(deviceId_), "auto_quality", level, false);
    storedAutoQuality_ = level;
    // With andWait false the pending level is written and no further timer is started. With true,
    // a timer follows the write; it is weak, so it does nothing once the session is gone.
    if (andWait) {
        autoQualityStoreScheduled_ = true;
        auto task = toWeakCallback([this] { storeAutoQuality(true); });
        postUiTask([task] { task(); }, environment_.autoQualityStoreMs, false);
    }
}

void ControlConnectionSession::setOpenTrueColor(bool on) {
    open_true_color = on;
    SESSION_LOG_INFO << "open_true_color:" << open_true_color;
}

void ControlConnectionSession::setSendCacheConfig() {
    send_cache_config_ = true;
    SESSION_LOG_INFO << "send_cache_config_:" << send_cache_config_;
}

void ControlConnectionSession::setSupportMultiScreen(bool support) {
    SESSION_LOG_INFO << "setSupportMultiScreen: " << support;
    support_multi_screen = support;
}

// ---- stream trouble ----

int ControlConnectionSession::classifyStreamAbnormality(int sendingDelayInterval, int decodeMsInterval,
                                                        const std::u16string &encoder,
                                                        const std::u16string &captureImpl) const {
    // 0 stands both for too little data and for no trouble found, so a caller cannot tell the two
    // apart.
    if (statsCount_ < 9) {
        return 0;
    }
    // These are the message's quality numbers, not the settings': automatic is 5 here but 4 in
    // setAutoVideoQuality, and custom is 6 here but 5 in sendCacheRenderConfig.
    const int quality = toPbVideoQuality(screen_ != nullptr ? screen_->currentVideoQuality() : 0);
    const int bitrate = screen_ != nullptr ? screen_->customBitrate() : 0;
    const bool automatic = quality == 5;
    // The lowest manual choice: frame rate level 1 together with quality 2, or with a custom bit
    // rate of at most 1000000.
    const bool lowest = fps_ == 1 && (quality == 2 || (quality == 6 && bitrate <= 1000000));
    int delay = 0;
    int loss = 0;
    int latency = 0;
    int jank = 0;
    int total = 0;
    // Counts, for each symptom, the samples above its threshold. The limits are strict, so a loss
    // of exactly 0.07 does not count.
    for (const StatsSample &s : statsRing_) {
        delay += s.currentDelay > 100.0 ? 1 : 0;
        loss += s.currentPacketLossRate > 0.07 ? 1 : 0;
        latency += s.frameNetworkLatency > 120 ? 1 : 0;
        jank += s.jank > 0 ? 1 : 0;
        total += s.frameTotalDelay > 150 ? 1 : 0;
    }
    // Network symptoms are judged first and decide alone: once a single sample shows one, the
    // method returns from this block, and jank and total delay are not looked at. With loss at 1
    // and jank at 10 the result is 0.
    if (delay > 0 || loss > 0 || latency > 0) {
        bool network = false;
        // The three branches amount to one test, that some count is above 7: the counts a branch
        // leaves out are 0 there and could not pass it.
        if (delay > 0) {
            network = delay > 7 || loss > 7 || latency > 7;
        } else if (loss > 0) {
            network = loss > 7 || latency > 7;
        } else {
            network = latency > 7;
        }
        if (!network) {
            return 0;
        }
        // Network codes: automatic quality gives 3 at frame rate level 1 and otherwise 2; a manual
        // one gives 3 at the lowest choice and otherwise 1.
        if (automatic) {
            return 2 + (fps_ == 1 ? 1 : 0);
        }
        return lowest ? 3 : 1;
    }
    // Reached only when no sample showed a network symptom. Automatic quality gives 5, or 4 at
    // frame rate level 1, and a manual choice above the lowest gives 6. At the lowest, software
    // encoding or GDI capture gives 7; failing that, the sending delay decides, so 100 gives 9 and
    // 101 gives 8.
    if (jank > 7) {
        if (automatic) {
            return 4 + (fps_ != 1 ? 1 : 0);
        }
        if (!lowest) {
            return 6;
        }
        if (encoder == u"software" || captureImpl == u"GDI") {
            return 7;
        }
        return 8 + (sendingDelayInterval <= 100 ? 1 : 0);
    }
    // Total delay needs only five samples, against eight for jank, and is tried last. The codes
    // match those of jank except at the lowest choice, where decoding time decides and the
    // comparison runs the other way: 101 gives 9 and 100 gives 8.
    if (total > 4) {
        if (automatic) {
            return 4 + (fps_ != 1 ? 1 : 0);
        }
        if (!lowest) {
            return 6;
        }
        return 8 + (decodeMsInterval > 100 ? 1 : 0);
    }
    return 0;
}
