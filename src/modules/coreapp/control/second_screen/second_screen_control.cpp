/*
 * Turns GUI choices for the second stream into protobuf requests and folds the service's events
 * back into the control's state. A change starts from currentCaptureConfig, has one or two fields
 * replaced, and goes through changeCaptureSetting and sendRequest as Base64 text; the settings
 * themselves change when the service's sync event arrives. A connection attempt completes when
 * both a successful result and the screen information are in, in either order. Two quality scales
 * are in use, the GUI's code and the frame quality of the capability lists, and values must be
 * converted before they are compared.
 */
#include "modules/coreapp/control/second_screen/second_screen_control.h"

#include <memory>

#include <Poco/Delegate.h>
#include <QTimer>
#include <google/protobuf/text_format.h>

#include "base/log/log.h"
#include "biz_common/utils/text_utils.h"
#include "connect.pb.h"
#include "main.pb.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/control/model/control_session_types.h"
#include "modules/coreapp/control/model/guest_text_message_handler.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/utils/data_report/data_report.h"

#define SS_LOG_INFO LOG_INFO(LogModule::Global)
#define SS_LOG_WARN LOG_WARN(LogModule::Global)
#define SS_LOG_ERROR LOG_ERROR(LogModule::Global)

namespace second_screen {
namespace {

// Service payloads are Base64 of a serialised message. The decoder answers
// both an empty text and a malformed one with no bytes; only the first is an
// (empty) message.
bool decodePayload(const std::string &data, std::string &bytes) {
    bytes = decodeBase64ToBinary(data);
    return !bytes.empty() || data.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Blank text gives zero bytes, which protobuf reads as a message with no field set, so it counts
// as parsed. Malformed Base64 stops at decodePayload and leaves the message untouched.
template <typename Message> bool parseServiceMessage(const std::string &data, Message &message) {
    std::string bytes;
    return decodePayload(data, bytes) && message.ParseFromString(bytes);
}

} // namespace

// Takes the GUI code: 0 general, 1 fast, 2 HD, 3 Blu-ray, 4 automatic, 5 custom. An unknown code
// falls back to general.
int32_t qualityToPb(int32_t quality) {
    switch (quality) {
    case 0:
        return zq_pb::VideoQuality_General;
    case 1:
        return zq_pb::VideoQuality_Fast;
    case 2:
        return zq_pb::VideoQuality_HD;
    case 3:
        return zq_pb::VideoQuality_Bluray;
    case 4:
        return zq_pb::VideoQuality_Auto;
    case 5:
        return zq_pb::VideoQuality_Custom;
    default:
        return zq_pb::VideoQuality_General;
    }
}

// The GUI codes are not in order of quality, since 1 (fast) ranks below 0 (general). The result is
// ordered: fast 1, general 2, HD 3, Blu-ray 4, custom 5, so the capability checks can compare
// levels with less-than. Automatic (4) and unknown codes give 0, which names no fixed level.
int32_t translateQuality(int32_t quality) {
    int32_t frame = 0;
    switch (quality) {
    case 0:
        frame = 2;
        break;
    case 1:
        frame = 1;
        break;
    case 2:
        frame = 3;
        break;
    case 3:
        frame = 4;
        break;
    case 5:
        frame = 5;
        break;
    default:
        frame = 0;
        break;
    }
    SS_LOG_INFO << "quality:" << quality << " frame_quality:" << frame;
    return frame;
}

int32_t qualityFromPb(int32_t videoQuality) {
    return fromPbVideoQuality(videoQuality);
}

// Inverse of translateQuality, indexed by frame quality: 3 gives GUI code 2 (HD) and 4 gives 3
// (Blu-ray). Both 0 and anything out of range give 4, automatic.
int32_t qualityFromNegotiation(int32_t frameQuality) {
    static constexpr int32_t kMap[] = {4, 1, 0, 2, 3, 5};
    return frameQuality >= 0 && frameQuality <= 5 ? kMap[frameQuality] : 4;
}

// Value 2 and unknown values both come out as 60.
int32_t fpsFromPb(int32_t fps) {
    switch (fps) {
    case 1:
        return 30;
    case 3:
        return 90;
    case 4:
        return 144;
    default:
        return 60;
    }
}

int32_t orientationFromPb(int32_t orientation) {
    return orientation == zq_pb::SO_PORTRAIT ? 1 : 0;
}

// Takes the ordered frame quality, not the GUI code, so pass a capability result directly. Both 0
// and 5 get the automatic text.
std::u16string qualityTextKey(int32_t frameQuality) {
    switch (frameQuality) {
    case 1:
        return u"new_menu_quality_extremely_fast";
    case 2:
        return u"new_menu_quality_generally";
    case 3:
        return u"new_menu_quality_hd";
    case 4:
        return u"new_menu_quality_bluray";
    default:
        return u"new_menu_quality_auto_default";
    }
}

void handleCaptureSettingSync(SecondScreenSettings &settings, const zq_pb::CaptureSettingSync &sync) {
    settings.fps = fpsFromPb(sync.fps());
    settings.quality = qualityFromPb(sync.frame_quality());
    settings.true_color = sync.chroma_format() == zq_pb::ChromaFormat_444;
    settings.orientation = orientationFromPb(sync.screen_orientation());
    // The wire carries bits per second and the settings hold whole megabits, so 8500000 is stored
    // as 8. For other qualities the last custom bitrate is kept. The test reads the quality
    // assigned just above, so it has to come after it.
    if (settings.quality == 5) {
        settings.custom_bitrate = sync.max_custom_bitrate() / 1000000;
    }
    SS_LOG_INFO << "fps:" << settings.fps << " quality:" << settings.quality << " true_color:" << settings.true_color
                << " syn max_custom_bitrate:" << sync.max_custom_bitrate()
                << " max_custom_bitrate:" << settings.custom_bitrate;
}

SecondScreenControl::SecondScreenControl(QObject *parent, IpcSvrProxy *proxy)
    : QObject(parent), virtualScreen_(std::make_unique<SessionScreenInfo>()), proxy_(proxy) {
    // Gives getScreenInfo a usable scale before the service has reported any screen.
    virtualScreen_->dpi.cur_dpi = 100;
    virtualScreen_->dpi.recommend_dpi = 100;
    // Without a given proxy the core application's is used, if that application exists. With
    // neither, the control still works on its own state, and sendRequest logs requests without
    // sending them.
    if (!proxy_) {
        if (CoreApplication *app = CoreApplication::existingInstance()) {
            proxy_ = app->getIpcSvrProxy();
        }
    }
    if (proxy_) {
        // Each subscription here needs its counterpart in the destructor.
        proxy_->screenInfoEvent += Poco::delegate(this, &SecondScreenControl::onEventScreenInfo);
        proxy_->negotiationEvent += Poco::delegate(this, &SecondScreenControl::onEventNegotiation);
        proxy_->captureSettingSyncEvent += Poco::delegate(this, &SecondScreenControl::onEventCaptureSettingSync);
        proxy_->qosStatsSyncEvent += Poco::delegate(this, &SecondScreenControl::onEventQosStatsSync);
        proxy_->captureSettingRspEvent += Poco::delegate(this, &SecondScreenControl::onEventCaptureSettingRsp);
        proxy_->showExtendScreenEvent += Poco::delegate(this, &SecondScreenControl::onEventShowExtendScreen);
        proxy_->createSecondScreenResultEvent +=
            Poco::delegate(this, &SecondScreenControl::onEventCreateSecondScreenResult);
    } else {
        SS_LOG_WARN << "no service proxy: service events are not followed";
    }
    // The negotiation handler and the capability checks use helper_ without a null test, so it has
    // to exist before the first event or request.
    helper_ = std::make_unique<Negotiation::NegotiationHelper>();
    view_ = viewOf(parent);
}

SecondScreenControl::~SecondScreenControl() {
    // A delegate left behind would call into a destroyed object. The proxy must still be alive at
    // this point, because the control holds a plain pointer and has no detach.
    if (proxy_) {
        proxy_->screenInfoEvent -= Poco::delegate(this, &SecondScreenControl::onEventScreenInfo);
        proxy_->negotiationEvent -= Poco::delegate(this, &SecondScreenControl::onEventNegotiation);
        proxy_->captureSettingSyncEvent -= Poco::delegate(this, &SecondScreenControl::onEventCaptureSettingSync);
        proxy_->qosStatsSyncEvent -= Poco::delegate(this, &SecondScreenControl::onEventQosStatsSync);
        proxy_->captureSettingRspEvent -= Poco::delegate(this, &SecondScreenControl::onEventCaptureSettingRsp);
        proxy_->showExtendScreenEvent -= Poco::delegate(this, &SecondScreenControl::onEventShowExtendScreen);
        proxy_->createSecondScreenResultEvent -=
            Poco::delegate(this, &SecondScreenControl::onEventCreateSecondScreenResult);
    }
}

SessionScreenInfo SecondScreenControl::getScreenInfo() const {
    return *virtualScreen_;
}

SecondScreenDeviceList SecondScreenControl::getDeviceList() const {
    // The values are matched by position, so their order has to follow the declaration of
    // SecondScreenDeviceList.
    return {available_,          offline_, unsupported_, controlling_, secondScreenElsewhere_, connectedDeviceId_,
            connectedDeviceName_};
}

// ---- one connection attempt ----

void SecondScreenControl::setConnectingDevice(const std::string &deviceId, const std::u16string &deviceName) {
    SS_LOG_INFO << "connecting_device_id:" << deviceId;
    connectingDeviceId_ = deviceId;
    // An empty name keeps the previous one, so clearing the attempt with two empty strings drops
    // the id but not the name.
    if (!deviceName.empty()) {
        connectingDeviceName_ = deviceName;
    }
    // A real id begins a new attempt and wipes the outcome of the last one. An empty id ends an
    // attempt and leaves the outcome readable: after a failure getResultType still answers 2.
    if (!deviceId.empty()) {
        result_type_ = 0;
        createResult_ = 0;
    }
}

void SecondScreenControl::setConnectedDevice(const std::string &deviceId, const std::u16string &deviceName) {
    connectedDeviceId_ = deviceId;
    connectedDeviceName_ = deviceName;
}

void SecondScreenControl::setRecScreenInfo(bool received) {
    // Just stores the flag. Passing true here does not complete an attempt; handleScreenInfo and
    // onSecondScreenResult do that through updateConnectedDeviceId.
    SS_LOG_INFO << "recv:" << received;
    recv_screen_info_ = received;
}

void SecondScreenControl::startSecondScreenTimer() {
    SS_LOG_INFO << "start timer";
    // Created on first use and owned by this object through Qt parenting, so it needs no deletion
    // and cannot fire after the control is gone.
    if (!connectTimer_) {
        connectTimer_ = new QTimer(this);
        connectTimer_->setSingleShot(true);
        connect(connectTimer_, &QTimer::timeout, this, &SecondScreenControl::onSecondScreenTimeout);
    }
    // A new attempt gets the full time-out and not the remainder of the previous one.
    if (connectTimer_->isActive()) {
        SS_LOG_WARN << "timer is active, stop it first";
        connectTimer_->stop();
    }
    connectTimer_->start(connectTimeoutMs_);
}

void SecondScreenControl::stopSecondScreenTimer() {
    SS_LOG_INFO << "stop timer";
    if (connectTimer_ && connectTimer_->isActive()) {
        SS_LOG_INFO << "stop timer. isActive";
        connectTimer_->stop();
    }
}

bool SecondScreenControl::isTimerActive() const {
    return connectTimer_ && connectTimer_->isActive();
}

void SecondScreenControl::onSecondScreenTimeout() {
    SS_LOG_INFO << "timeout connecting_device_id:" << connectingDeviceId_
                << " connecting_device_name:" << tostring(connectingDeviceName_);
    // Copies: a view that ends the control in the notice still reads its arguments.
    const std::string id = connectingDeviceId_;
    const std::u16string name = connectingDeviceName_;
    // The attempt's state is changed after the notice, so the view can still query the connecting
    // device while it handles it. A false answer means the control was deleted, and then no member
    // may be touched.
    if (!notifyConnectTimeout(id, name)) {
        return;
    }
    connectingDeviceId_.clear();
    // Result types: 0 pending, 1 success, 2 failure, 3 time-out.
    result_type_ = 3;
}

void SecondScreenControl::onSecondScreenResult(int32_t errorCode, const std::string &errorMessage) {
    SS_LOG_INFO << "error_code:" << errorCode << " error_msg:" << errorMessage;
    // The final result ends the wait whether it is good or bad, so the time-out cannot be reported
    // on top of it.
    stopSecondScreenTimer();
    result_type_ = errorCode != 0 ? 2 : 1;
    // A failure also forgets the connected device and resets the screen flag, so the next attempt
    // has to wait for fresh screen information.
    if (errorCode != 0) {
        connectedDeviceId_.clear();
        connectedDeviceName_.clear();
        setConnectingDevice(std::string(), std::u16string());
        setRecScreenInfo(false);
    }
    // If the screen information is still to come, nothing more happens now and handleScreenInfo
    // completes the attempt later.
    if (result_type_ == 1 && recv_screen_info_) {
        updateConnectedDeviceId();
    }
}

void SecondScreenControl::updateConnectedDeviceId() {
    SS_LOG_INFO << "result_type_:" << result_type_ << " recv_screen_info_:" << recv_screen_info_;
    // Both halves are required. If the screen information arrives first, the call from
    // handleScreenInfo stops here with result type 0, and the one from onSecondScreenResult goes
    // through.
    if (result_type_ != 1 || !recv_screen_info_) {
        return;
    }
    // Must run once per attempt: the connecting id is emptied below, so a second pass with both
    // conditions still true would overwrite the connected id with an empty one.
    connectedDeviceId_ = connectingDeviceId_;
    connectedDeviceName_ = connectingDeviceName_;
    SS_LOG_INFO << "connected_device_id_:" << connectedDeviceId_
                << " connected_device_name_:" << tostring(connectedDeviceName_);
    setConnectingDevice(std::string(), std::u16string());
}

// ---- capability checks ----

bool SecondScreenControl::canChangeVideoQuality(int32_t quality, Negotiation::FrameQualityCapability &result,
                                                bool &useNegotiated) {
    // Set first so that the early returns below leave the caller's codec and size limits alone.
    // The result is filled in just where this flag becomes true.
    useNegotiated = false;
    // Custom quality is governed by its bitrate, so no level is checked.
    if (quality == 5) {
        return true;
    }
    const int32_t target = translateQuality(quality);
    SS_LOG_INFO << "current_true_color:" << settings_.true_color << " current_quality:" << settings_.quality
                << " target_quality:" << target;
    // With nothing to negotiate against, a change is allowed as long as true colour is off. With
    // true colour on, the checks below still run.
    if (!helper_->supportNegotiate() && !settings_.true_color) {
        SS_LOG_INFO << "vec_capability_ is empty";
        return true;
    }
    // Asks with chroma format 1 whatever the current setting is, to find the highest level without
    // true colour. If even that is below the target, the toast names the level that can be
    // reached.
    const auto highest = helper_->negotiationSupport(1, false, target);
    SS_LOG_INFO << "hightest_result:" << highest.result << " frame_quality:" << highest.max_frame_quality;
    if (highest.max_frame_quality < target) {
        // The view may delete the control during the toast. The answer can be dropped because this
        // function and changeQuality then return without touching a member.
        static_cast<void>(notifyQualityToast(u"video_toast_negotiation_set_quality_degrade_quality",
                                             qualityTextKey(highest.max_frame_quality)));
        return false;
    }
    // Asks again with the chroma format in use, since true colour can lower the reachable level.
    const auto current = helper_->negotiationSupport(settings_.true_color ? 3 : 1, false, target);
    SS_LOG_INFO << "result:" << current.result << " frame_quality:" << current.max_frame_quality;
    if (current.result == 0 && current.max_frame_quality >= target) {
        result = current;
        useNegotiated = true;
        return true;
    }
    // Finds out whether true colour is what stands in the way. With Blu-ray as target (4), a limit
    // of 3 in format 3 but 4 in format 1 leads to the sampling toast, and the change is refused,
    // not made by silently turning true colour off.
    if (settings_.true_color) {
        const auto sampled = helper_->negotiationSupport(1, false, target);
        SS_LOG_INFO << "degrade_sampling result:" << sampled.result << " frame_quality:" << sampled.max_frame_quality;
        if (sampled.result == 0 && sampled.max_frame_quality >= target) {
            static_cast<void>(notifyToast(u"video_toast_negotiation_set_quality_degrade_sampling"));
            return false;
        }
    }
    // Reached when the level is high enough but the negotiation reports an error; the user sees no
    // toast for this.
    SS_LOG_ERROR << "change quality failed";
    return false;
}

bool SecondScreenControl::supportOpenChroma(int32_t frameQuality, Negotiation::FrameQualityCapability &result) {
    SS_LOG_INFO << "quality:" << frameQuality;
    const auto r = helper_->negotiationSupport(3, false, frameQuality);
    SS_LOG_INFO << "result:" << r.result << " frame_quality:" << r.max_frame_quality;
    // The two failures blame different ends: -1 the controlling side, any other non-zero value the
    // controlled side.
    if (r.result == -1) {
        static_cast<void>(notifyToast(u"video_toast_controller_not_support_true_color"));
        return false;
    }
    if (r.result != 0) {
        static_cast<void>(notifyToast(u"video_toast_controlled_not_support_true_color"));
        return false;
    }
    // Levels 0 (automatic) and 5 (custom) demand no fixed level, so any supported one will do.
    // Otherwise true colour must not cost quality: level 4 against a limit of 3 is refused with a
    // toast naming HD.
    if (r.max_frame_quality >= frameQuality || frameQuality == 0 || frameQuality == 5) {
        result = r;
        return true;
    }
    static_cast<void>(
        notifyQualityToast(u"video_toast_negotiation_setting_degrade_quality", qualityTextKey(r.max_frame_quality)));
    return false;
}

// ---- requests ----

SecondScreenCaptureConfig SecondScreenControl::currentCaptureConfig() const {
    // A request carries the complete configuration, so the callers take this snapshot and replace
    // the fields they change. It combines confirmed settings, the last reported virtual screen and
    // the negotiated codec and size limits.
    SecondScreenCaptureConfig c;
    c.screen_id = virtualScreen_->id;
    c.fps = settings_.fps;
    c.width = virtualScreen_->current_resolution.width;
    c.height = virtualScreen_->current_resolution.height;
    c.quality = settings_.quality;
    c.cursor_capture = true;
    c.chroma_format = settings_.true_color ? 3 : 1;
    c.hdr = false;
    // The stored bitrate can be left over from an earlier custom setting, so it is sent for
    // quality 5 alone.
    c.custom_bitrate = settings_.quality == 5 ? settings_.custom_bitrate : 0;
    c.dpi_scale = 0;
    c.resolution_type = 1;
    c.max_scale_width = maxWidth_;
    c.max_scale_height = maxHeight_;
    c.pixel_width = 0;
    c.pixel_height = 0;
    c.codec_type = codecType_;
    return c;
}

bool SecondScreenControl::changeQuality(int32_t quality, int32_t customBitrateMbps) {
    Negotiation::FrameQualityCapability negotiated;
    bool useNegotiated = false;
    const bool ok = canChangeVideoQuality(quality, negotiated, useNegotiated);
    SS_LOG_INFO << "is_ok:" << ok << " change_nego_param:" << useNegotiated;
    // A toast may have ended the control, so nothing but the return may follow a refusal.
    if (!ok) {
        return false;
    }
    // Going to automatic keeps a hint of the level the user came from. HD (2) and Blu-ray (3) are
    // kept as they are, while general, fast and custom become 0. If automatic is already set, the
    // earlier hint stays.
    if (quality == 4) {
        const int32_t current = settings_.quality;
        if (current == 2 || current == 3) {
            autoQuality_ = current;
        } else if (current != 4) {
            autoQuality_ = 0;
        }
        SS_LOG_INFO << "auto_video_quality_:" << autoQuality_ << " orig_quality:" << current;
    }
    // These must be stored before currentCaptureConfig is called, because it copies them into the
    // request.
    if (useNegotiated) {
        codecType_ = negotiated.codec_type;
        maxWidth_ = negotiated.max_width;
        maxHeight_ = negotiated.max_height;
    }
    // The new quality goes into the request and not into settings_, so getVideoQuality answers the
    // old value until the service confirms.
    SecondScreenCaptureConfig c = currentCaptureConfig();
    c.quality = quality;
    c.custom_bitrate = customBitrateMbps;
    changeCaptureSetting(c, true);
    return true;
}

void SecondScreenControl::changeResolution(int32_t resolutionType, const ScreenRect &size) {
    SS_LOG_INFO << "resolution_type:" << resolutionType << " width:" << size.width << " height:" << size.height;
    SecondScreenCaptureConfig c = currentCaptureConfig();
    c.width = size.width;
    c.height = size.height;
    // The type travels with the size, and values outside 2 to 4 are sent as 1.
    c.resolution_type = resolutionType;
    changeCaptureSetting(c, false);
}

void SecondScreenControl::changeFrameRate(int32_t fps) {
    SecondScreenCaptureConfig c = currentCaptureConfig();
    c.fps = fps;
    changeCaptureSetting(c, true);
}

void SecondScreenControl::changeDpiScale(int32_t dpiScale) {
    SecondScreenCaptureConfig c = currentCaptureConfig();
    c.dpi_scale = dpiScale;
    changeCaptureSetting(c, false);
}

void SecondScreenControl::openTrueColor(bool open) {
    SS_LOG_INFO << "open:" << open;
    // The capability lists use the ordered frame quality, so the GUI code is converted before
    // asking.
    const int32_t level = translateQuality(settings_.quality);
    SS_LOG_INFO << "current_quality:" << level << ", current hdr stat: " << 0;
    if (open) {
        Negotiation::FrameQualityCapability r;
        const bool ok = supportOpenChroma(level, r);
        SS_LOG_INFO << "support:" << ok;
        // The refusal may have shown a toast that deleted the control, so return without touching
        // a member.
        if (!ok) {
            return;
        }
        SecondScreenCaptureConfig c = currentCaptureConfig();
        c.chroma_format = 3;
        changeCaptureSetting(c, true);
        return;
    }
    // Without true colour another codec or a larger size may be possible, so the best parameters
    // are looked up again. If the lookup fails, the previous ones stay in use.
    const auto best = helper_->getBestParam(1, false, level);
    SS_LOG_INFO << "result:" << best.result;
    if (best.result == 0) {
        codecType_ = best.codec_type;
        maxWidth_ = best.max_width;
        maxHeight_ = best.max_height;
    }
    SecondScreenCaptureConfig c = currentCaptureConfig();
    c.chroma_format = 1;
    changeCaptureSetting(c, true);
}

// Orientation has its own request type and goes through flipScreen, where the sync flag is not
// used. Any value other than 1 means landscape. The stored orientation changes when a later
// capture-setting sync reports it.
void SecondScreenControl::changeOrientation(int32_t orientation) {
    SS_LOG_INFO << "orientation:" << orientation;
    zq_pb::Message message;
    message.mutable_rpc_request()->mutable_flip_screen_req()->set_screen_orientation(
        orientation == 1 ? zq_pb::SO_PORTRAIT : zq_pb::SO_LANDSCAPE);
    sendRequest(message, true, false);
}

void SecondScreenControl::changeCaptureSetting(const SecondScreenCaptureConfig &c, bool needSync) {
    // A rate that matches none of the cases below is sent as 30.
    int32_t fps = zq_pb::FPS_30;
    if (c.fps == 60) {
        fps = zq_pb::FPS_60;
    } else if (c.fps == 90) {
        fps = zq_pb::FPS_90;
    } else if (c.fps == 144 || c.fps == 2147483647) {
        fps = zq_pb::FPS_144;
    }
    int32_t frameQuality = 0;
    int64_t maxCustomBitrate = 0;
    // Sent with any quality, as the level for automatic mode. It starts from the remembered hint
    // and may be replaced below by a negotiated level.
    int32_t autoQuality = qualityToPb(autoQuality_);
    // Fast is sent as custom quality with a fixed bitrate of 1 Mbit/s, and the caller's bitrate is
    // ignored.
    if (c.quality == 1) {
        frameQuality = zq_pb::VideoQuality_Custom;
        maxCustomBitrate = 1000000;
    } else {
        frameQuality = qualityToPb(c.quality);
        // Widened before the multiplication: 3000 Mbit/s is 3000000000, which does not fit 32 bits
        // and is cut to 2147483647 further down.
        maxCustomBitrate = int64_t(c.custom_bitrate) * 1000000;
        // For automatic mode the highest level for this chroma format and codec is looked up. A
        // limit of 4 becomes GUI code 3 and is sent as Blu-ray.
        if (frameQuality == zq_pb::VideoQuality_Auto && helper_) {
            const auto max = helper_->getMaxQuality(c.chroma_format, c.hdr, c.codec_type);
            const int32_t negotiated = qualityFromNegotiation(max.max_frame_quality);
            SS_LOG_INFO << "result:" << max.result << " nego_quality:" << negotiated;
            // Code 5 is custom and no level for automatic mode, so the remembered hint is kept
            // then, as it is when the lookup fails.
            if (max.result == 0 && 5 > negotiated) {
                autoQuality = qualityToPb(negotiated);
            }
        }
    }
    SS_LOG_INFO << "auto_video_quality_pb:" << autoQuality;
    // The wire field is 32 bits; a bitrate beyond it is capped, never wrapped.
    if (maxCustomBitrate > INT32_MAX) {
        maxCustomBitrate = INT32_MAX;
    } else if (maxCustomBitrate < 0) {
        maxCustomBitrate = 0;
    }

    zq_pb::Message message;
    zq_pb::CaptureSettingRequest *r = message.mutable_rpc_request()->mutable_capture_setting();
    r->set_fps(static_cast<zq_pb::FPS>(fps));
    r->set_frame_quality(static_cast<zq_pb::VideoQuality>(frameQuality));
    r->set_cursor_capture(c.cursor_capture);
    r->set_screen_id(c.screen_id);
    r->set_resolution_width(c.width);
    r->set_resolution_height(c.height);
    // Values outside 1 to 4 are replaced by 1 before the cast, so the message does not carry an
    // undefined enum value.
    r->set_chorma_format(
        static_cast<zq_pb::ChromaFormat>(c.chroma_format >= 1 && c.chroma_format <= 4 ? c.chroma_format : 1));
    r->set_max_custom_bitrate(static_cast<int32_t>(maxCustomBitrate));
    r->set_dpi_scale(c.dpi_scale);
    r->set_resolution_type(static_cast<zq_pb::ChooseResolutionType>(
        c.resolution_type >= 2 && c.resolution_type <= 4 ? c.resolution_type : 1));
    r->set_enable_hdr(c.hdr);
    r->set_auto_frame_quality(static_cast<zq_pb::VideoQuality>(autoQuality));
    // Any codec type other than 1 is sent as H.265, including the control's initial value of 2.
    r->set_codec_type(c.codec_type == 1 ? zq_pb::CodecType_H264 : zq_pb::CodecType_H265);
    r->set_max_scale_width(c.max_scale_width);
    r->set_max_scale_height(c.max_scale_height);
    r->set_resolution_pixel_width(c.pixel_width);
    r->set_resolution_pixel_height(c.pixel_height);
    // Indexed by the wire value, with the numbering fpsFromPb reads: 1 is 30, 2 is 60, 3 is 90 and
    // 4 is 144. The plain number is sent beside the enum, so a new rate has to be added in all
    // three places.
    static constexpr int32_t kFpsCount[5] = {60, 30, 60, 90, 144};
    const int32_t fpsCount = fps >= 1 && fps <= 4 ? kFpsCount[fps] : 60;
    r->set_fpscount(fpsCount);
    SS_LOG_INFO << "fps_count:" << fpsCount << " fps:" << fps << " config.fps:" << c.fps;
    sendRequest(message, false, needSync);
}

void SecondScreenControl::sendRequest(zq_pb::Message &message, bool flip, bool needSync) {
    // One counter serves capture and flip requests, so their numbers do not collide within this
    // control. The first request gets 1.
    message.set_seq(++requestSeq_);
    message.set_timestamp(DataReport::currentTimeMillis());
    // Reuses the sequence number as request id, so it has to follow set_seq. Both must be set
    // before serialising, or they would be absent from the bytes sent.
    message.mutable_rpc_request()->mutable_request_header()->set_request_id(message.seq());
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        return;
    }
    const std::string data = encodeBinaryToBase64(bytes, false);
    // Without a proxy the request is just logged, and its sequence number is used up all the same.
    if (proxy_) {
        if (flip) {
            proxy_->flipScreen(data);
        } else {
            proxy_->changeCaptureSetting(data, needSync);
        }
    }
    std::string text;
    google::protobuf::TextFormat::PrintToString(message, &text);
    SS_LOG_INFO << text;
}

// ---- service events ----

void SecondScreenControl::onEventScreenInfo(const std::string &data) {
    auto message = std::make_shared<zq_pb::Message>();
    if (!parseServiceMessage(data, *message)) {
        SS_LOG_INFO << "parse error";
        return;
    }
    // The task shares ownership of the parsed message, which therefore lives until the task has
    // run or been discarded.
    postUiTask(toWeakCallback([this, message] { handleScreenInfo(*message); }), 0, false);
}

void SecondScreenControl::handleScreenInfo(const zq_pb::Message &message) {
    ConnectionScreenInfo info;
    if (!guest::TextMessageHandler(message).handleScreens(info)) {
        SS_LOG_ERROR << "parse screens error";
        return;
    }
    // The first virtual display in the list is taken. If there is none, the previous screen stays,
    // yet the information still counts as received below.
    for (const SessionScreenInfo &screen : info.screens) {
        SS_LOG_INFO << "screen_id:" << screen.id << " virtual_display:" << screen.virtual_display_;
        if (screen.virtual_display_) {
            *virtualScreen_ = screen;
            break;
        }
    }
    // Acts on the first report after the flag was reset. Later ones still refresh the screen
    // above, but must not run the completion again, because the connecting id has been cleared by
    // then.
    if (!recv_screen_info_) {
        recv_screen_info_ = true;
        updateConnectedDeviceId();
    }
    // Has to stay last, since the view may delete the control in this notice.
    static_cast<void>(notifyInfoReady());
}

void SecondScreenControl::onEventNegotiation(IpcNegotiation &negotiation) {
    SS_LOG_INFO << "nego:" << logExcerpt(negotiation.negotiation);
    // The capabilities are taken over before the options are parsed, so a bad options payload does
    // not lose them.
    helper_->onDualNegotiateCapability(negotiation.negotiation);
    zq_pb::ConnectOptions options;
    if (!parseServiceMessage(negotiation.data, options)) {
        SS_LOG_ERROR << "Failed to parse message.";
        return;
    }
    // Starts from the default so that a missing or invalid resolution does not leave the one of an
    // earlier negotiation. Width and height are accepted together: 0 by 1080 gives 1920 by 1080.
    localWidth_ = 1920;
    localHeight_ = 1080;
    if (options.has_capture_params() && options.capture_params().has_local_resolution()) {
        const auto &r = options.capture_params().local_resolution();
        if (r.width() >= 1 && r.height() >= 1) {
            localWidth_ = r.width();
            localHeight_ = r.height();
        } else {
            SS_LOG_WARN << "local resolution is invalid width:" << r.width() << " heigth:" << r.height();
        }
    } else {
        SS_LOG_WARN << "has not local resolution";
    }
    SS_LOG_INFO << "local_width:" << localWidth_ << " local_height:" << localHeight_;
}

void SecondScreenControl::onEventCaptureSettingSync(const std::string &data) {
    auto message = std::make_shared<zq_pb::Message>();
    if (!parseServiceMessage(data, *message)) {
        SS_LOG_INFO << "parse error";
        return;
    }
    // Confirmed settings enter the getters here, and the next request is built from them. A
    // message of another kind is ignored.
    postUiTask(toWeakCallback([this, message] {
                   if (message->which_case() == zq_pb::Message::kCaptureSettingSync) {
                       handleCaptureSettingSync(settings_, message->capture_setting_sync());
                   }
               }),
               0, false);
}

void SecondScreenControl::onEventQosStatsSync(const std::string &data) {
    auto message = std::make_shared<zq_pb::Message>();
    if (!parseServiceMessage(data, *message)) {
        SS_LOG_INFO << "parse error";
        return;
    }
    postUiTask(toWeakCallback([this, message] {
                   if (message->which_case() == zq_pb::Message::kReportQosStats) {
                       const int32_t v = message->report_qos_stats().video_quality();
                       // Records the level the service reports for the stream, converted to the
                       // GUI code. changeCaptureSetting sends it as the automatic level of the
                       // next request unless a negotiated one replaces it.
                       autoQuality_ = qualityFromPb(v);
                       SS_LOG_INFO << "pb_video_quality:" << v << " auto_video_quality_:" << autoQuality_;
                   }
               }),
               0, false);
}

void SecondScreenControl::onEventCaptureSettingRsp(const std::string &data) {
    zq_pb::Message message;
    // The response is checked for readability and nothing is taken from it; settings come in
    // through the sync event.
    if (!parseServiceMessage(data, message)) {
        SS_LOG_INFO << "parse error";
    }
}

void SecondScreenControl::onEventShowExtendScreen() {
    SS_LOG_INFO << "onEventShowExtendScreen";
    // Nothing may follow this call, because the view may delete the control in it.
    static_cast<void>(notifyExtendScreen());
}

void SecondScreenControl::onEventCreateSecondScreenResult(int &errorCode) {
    SS_LOG_INFO << "error_code:" << errorCode;
    // Success leaves the timer running, since creating the display is one step and
    // onSecondScreenResult is what ends the wait.
    createResult_ = errorCode;
    if (errorCode != 0) {
        // Stopped before the notice, so that a view that runs a nested event loop there does not
        // also get a time-out for the same attempt.
        stopSecondScreenTimer();
        // Copies, so the view's arguments stay valid even if it deletes the control or starts
        // another attempt.
        const std::string id = connectingDeviceId_;
        const std::u16string name = connectingDeviceName_;
        if (!notifyCreateFailed(errorCode, id, name)) {
            return;
        }
        // Ends the attempt but leaves result_type_ as it was; the reason for this failure is read
        // through getCreateResult.
        connectingDeviceId_.clear();
    }
}

} // namespace second_screen
