// The geometry of the remote screens: virtual displays and super screens on
// the peer, what resolutions it offers, the chosen and local sizes, each
// screen's local and remote rectangles registered with the input
// transformation library, local positions turned into the remote side's
// coordinates, and screen lists that arrive on the application-data channel.
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "biz_common/utils/feature_flag_helper.h"
#include "input_transform/input_transform.h"
#include "main.pb.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/clipboard_converter.h"
#include "modules/coreapp/control/model/control_connection_session.h"
#include "modules/coreapp/control/model/control_session_screen.h"
#include "modules/coreapp/control/model/guest_text_message_handler.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"

// Sends display requests to the peer and keeps, under each effective screen id, a pair of input
// device ids: the first for the local side, the second for the remote side. saveLocalDisplayInfo
// has to run before saveRemoteDisplayInfo, because the remote rectangle takes its view size from
// the window size stored there. transformToFractionalCoordinates later reads the same pair to
// convert a point. Screen lists from application data are parsed and passed to applyScreens in a
// UI task; a list that had to wait is replayed by handleCacheScreenInfo.
#define SESSION_LOG_INFO LOG_INFO(LogModule::ClientControlled)
#define SESSION_LOG_WARN LOG_WARN(LogModule::ClientControlled)
#define SESSION_LOG_ERROR LOG_ERROR(LogModule::ClientControlled)

namespace {

// These two numbers are what InputTransform::addDevice gets as the platform of a device.
constexpr int kWindowsPlatform = 0;
constexpr int kMacPlatform = 3;

// The same id goes into the message seq and the request header. Response headers carry a request
// id too, so an answer can be matched to its request.
zq_pb::Message rpcMessage(int64_t id) {
    zq_pb::Message message;
    message.set_seq(id);
    message.mutable_rpc_request()->mutable_request_header()->set_request_id(id);
    return message;
}

} // namespace

// ---- virtual displays and super screens ----

void ControlConnectionSession::createVirtualDisplay(int localWidth, int localHeight, int64_t &outRequestId) {
    // Without a valid handle nothing is sent and outRequestId keeps the value the caller gave it.
    if (validHandle() == 0) {
        SESSION_LOG_WARN << "invalid state";
        return;
    }
    SESSION_LOG_INFO << "local_width:" << localWidth << " local_height:" << localHeight;
    const int64_t id = nextRequestId();
    zq_pb::Message message = rpcMessage(id);
    zq_pb::CreateVirtualDisplayRequest *create = message.mutable_rpc_request()->mutable_create_virtual_display_req();
    create->set_virtual_display_count(1);
    zq_pb::ScreenResolution *resolution = create->add_local_resolution();
    resolution->set_width(localWidth);
    resolution->set_height(localHeight);
    // The id is stored before the send and whatever its result, while removeVirtualDisplay returns
    // an id only for a message that was sent.
    outRequestId = id;
    sendTextMessage(message, "createVirtualDisplay");
}

std::optional<int64_t> ControlConnectionSession::removeVirtualDisplay(int screenId) {
    if (validHandle() == 0) {
        SESSION_LOG_WARN << "invalid state";
        return std::nullopt;
    }
    SESSION_LOG_INFO << "screen_id:" << screenId;
    const int64_t id = nextRequestId();
    zq_pb::Message message = rpcMessage(id);
    // The peer gets the screen id as passed in, not the key that effectiveScreenId would give.
    message.mutable_rpc_request()->mutable_remove_virtual_display_req()->add_screen_id(screenId);
    if (!sendTextMessage(message, "removeVirtualDisplay")) {
        return std::nullopt;
    }
    return id;
}

// The request id is not kept. The answer comes back on the text channel, where dispatchText raises
// eventQuitSuperScreen.
void ControlConnectionSession::quitSuperScreen() {
    if (validHandle() == 0) {
        SESSION_LOG_WARN << "invalid state";
        return;
    }
    SESSION_LOG_INFO;
    zq_pb::Message message = rpcMessage(nextRequestId());
    message.mutable_rpc_request()->mutable_quit_super_screen();
    sendTextMessage(message, "quitSuperScreen");
}

bool ControlConnectionSession::peerSupportManualVirtualDisplay() const {
    const int level = featureHelper_->peer_capture_setting();
    SESSION_LOG_INFO << "peer feature flag:" << level;
    // A level of 5 is the lowest that passes; 4 gives false.
    return level > 4;
}

bool ControlConnectionSession::peerSupportSuperScreen() const {
    return isSupprtFeatureFlag(5);
}

// Width and height must both match one offered entry exactly: 1080 by 1920 does not match 1920 by
// 1080. Without a screen model, or with an empty list, the answer is false.
bool ControlConnectionSession::peerSupportResolution(int screenId, int width, int height) const {
    SESSION_LOG_INFO << "screen_id:" << screenId << " width:" << width << " height:" << height;
    const ControlSessionScreen *model = sessionScreen();
    if (model == nullptr) {
        return false;
    }
    for (const ScreenRect &rect : model->getScreenResolutions(screenId)) {
        if (rect.width == width && rect.height == height) {
            return true;
        }
    }
    return false;
}

// Only stores the four numbers; nothing is sent to the peer from here.
void ControlConnectionSession::setChooseResolution(int configWidth, int configHeight, int localWidth, int localHeight) {
    config_width_ = configWidth;
    config_height_ = configHeight;
    local_width_ = localWidth;
    local_height_ = localHeight;
    SESSION_LOG_INFO << "config_width_:" << config_width_ << " config_height_:" << config_height_
                     << " local_width_:" << local_width_ << " local_height_:" << local_height_;
}

// ---- input geometry ----

void ControlConnectionSession::addInputInfoToScreen(int key) {
    // Devices are registered once for each key. Registering again would replace the ids and lose
    // the rectangles already set on the old ones.
    if (screenInputDevices_.count(key) != 0) {
        return;
    }
    std::pair<int, int> &entry = screenInputDevices_[key];
    const bool mac = ClipboardConverter::isMacClientType(devicePlatform_);
    SESSION_LOG_INFO << "deviceType:" << (mac ? kMacPlatform : kWindowsPlatform);
    // The local device is registered as platform 0. The remote one gets 3 when devicePlatform_
    // counts as a Mac client, otherwise 0.
    entry.first = InputTransform::addDevice(true, kWindowsPlatform);
    entry.second = InputTransform::addDevice(false, mac ? kMacPlatform : kWindowsPlatform);
    if (clipboard_) {
        // This runs for each newly added key, so with several screens the clipboard is told again
        // with the newest pair.
        clipboard_->set_platform_info(entry.first, entry.second, devicePlatform_);
    }
}

int ControlConnectionSession::saveLocalDisplayInfo(int screenId, int width, int height) {
    // The map is keyed by the effective id, so code that stores or looks up a pair must convert
    // the screen id first or it misses the entry.
    const int key = effectiveScreenId(screenId);
    SESSION_LOG_INFO << "[connect] : width " << width << ",height " << height << ",screen_id " << screenId
                     << ", input screed_id:" << key;
    // The window size is kept for saveRemoteDisplayInfo, which uses it as the view of the remote
    // device.
    window_width_ = width;
    window_height_ = height;
    addInputInfoToScreen(key);
    InputTransform::ScreenRect rect;
    // View and screen are the same size on the local side, so local positions are plain window
    // pixels.
    rect.viewWidth = width;
    rect.viewHeight = height;
    rect.screenWidth = width;
    rect.screenHeight = height;
    return InputTransform::setDeviceScreenRect(screenInputDevices_[key].first, rect);
}

void ControlConnectionSession::saveRemoteDisplayInfo(int screenId, int left, int top, int width, int height) {
    const int key = effectiveScreenId(screenId);
    SESSION_LOG_INFO << "[connect] : width " << width << ",height " << height << ",left " << left << ",top " << top
                     << " window_width_ " << window_width_ << ",window_height_ " << window_height_ << ",screen_id "
                     << screenId << ", input screen_id:" << key;
    // An empty size is ignored and geometry set earlier stays in force, so no zero-sized rectangle
    // reaches the library.
    if (width == 0 || height == 0) {
        return;
    }
    addInputInfoToScreen(key);
    const std::pair<int, int> devices = screenInputDevices_[key];
    InputTransform::ScreenRect rect;
    // Here the two sizes differ: for a 1920 by 1080 remote screen in a 1280 by 720 window, the
    // view is 1280 by 720 and the screen 1920 by 1080.
    rect.viewWidth = window_width_;
    rect.viewHeight = window_height_;
    rect.screenWidth = width;
    rect.screenHeight = height;
    InputTransform::setDeviceScreenRect(devices.second, rect);
    // The corners run clockwise from the top left and include the screen's offset. With left 1920,
    // top 0 and a size of 1920 by 1080, the bottom right is (3840, 1080). They are set on the
    // first device, while the rectangle above went to the second.
    const InputTransform::ScreenPoint topLeft{left, top};
    const InputTransform::ScreenPoint topRight{left + width, top};
    const InputTransform::ScreenPoint bottomRight{left + width, top + height};
    const InputTransform::ScreenPoint bottomLeft{left, top + height};
    InputTransform::setDeviceScreenCorners(devices.first, topLeft, topRight, bottomRight, bottomLeft);
}

bool ControlConnectionSession::transformToFractionalCoordinates(int screenId, int x, int y, double &outX,
                                                                double &outY) const {
    // The lookup uses find because an unregistered screen has to fail here; indexing would insert
    // an empty pair, and this method is const.
    auto it = screenInputDevices_.find(effectiveScreenId(screenId));
    if (it == screenInputDevices_.end()) {
        SESSION_LOG_WARN << "Cannot find input_manager info for screen_id=" << screenId;
        return false;
    }
    nlohmann::ordered_json event = nlohmann::ordered_json::object();
    // The point is wrapped as the same absolute move that sendMouseEvent builds, so it is
    // converted like a real mouse position. outX and outY are written only on success.
    event["action"] = "mouse_move_absolute";
    event["abs_x"] = x;
    event["abs_y"] = y;
    const std::string text = InputTransform::transformInputEvent(it->second.first, it->second.second, event.dump());
    if (text.empty()) {
        SESSION_LOG_WARN << "TransformEvent returned empty for coordinates (" << x << ", " << y << ")";
        return false;
    }
    // The library answers JSON objects; anything else counts as a missing answer.
    const nlohmann::json out = nlohmann::json::parse(text, nullptr, false);
    // Text that does not parse gives a discarded value, which is not an object. The contains tests
    // must come before the indexing, since a const JSON object may not be indexed by a missing
    // key, and the number tests keep get from throwing.
    if (!out.is_object() || !out.contains("abs_x") || !out.contains("abs_y") || !out["abs_x"].is_number() ||
        !out["abs_y"].is_number()) {
        SESSION_LOG_WARN << "TransformEvent output missing abs_x/abs_y";
        return false;
    }
    outX = out["abs_x"].get<double>();
    outY = out["abs_y"].get<double>();
    return true;
}

// ---- screen lists on the application-data channel ----

void ControlConnectionSession::onStreamerAppDataEvent(const void *, AppData &data) {
    const int handle = validHandle();
    if (handle == 0) {
        return;
    }
    SESSION_LOG_INFO << "handle:" << data.handle << " session_config handle:" << handle;
    // An event for another handle, such as one from an earlier connection, must not change this
    // session's screens.
    if (data.handle != handle) {
        SESSION_LOG_WARN << "invalid handle";
        return;
    }
    zq_pb::Message message;
    if (!message.ParseFromString(data.data)) {
        SESSION_LOG_INFO << "parse error";
        return;
    }
    if (!message.has_screens()) {
        return;
    }
    // The task runs after this handler has returned, so it holds its own copy of the parsed
    // message and does not refer to data.
    auto task = toWeakCallback([this, message] {
        ConnectionScreenInfo info;
        if (!guest::TextMessageHandler(message).handleScreens(info)) {
            SESSION_LOG_ERROR << "parse screens error";
            return;
        }
        SESSION_LOG_INFO << "handle screens from app data event";
        applyScreens(info);
    });
    postUiTask([task] { task(); }, 0, false);
}

bool ControlConnectionSession::handleCacheScreenInfo() {
    // The exchange reads and clears the flag in one step, so a cached list is replayed once. With
    // nothing cached the result is true, as there was nothing to fail.
    if (!screenInfoCached_.exchange(false)) {
        return true;
    }
    SESSION_LOG_INFO << "handle cache screen info. screen size:" << cachedScreenInfo_.size();
    // The track map is built before the event, in the same order as in applyScreens, so listeners
    // find it up to date. On failure the flag is already cleared and the list is not tried again.
    if (!buildTrackToScreenMap(cachedScreenInfo_, cachedCurrentScreen_)) {
        return false;
    }
    ConnectionScreenInfo info;
    info.screens = cachedScreenInfo_;
    info.current_screen_id = cachedCurrentScreen_;
    return raiseEvent(eventScreenInfo, nullptr, info);
}

// ---- small operations of other topics ----

void ControlConnectionSession::setDeviceId(const std::string &deviceId) {
    deviceId_ = deviceId;
}

void ControlConnectionSession::stopAcquireUpdate() {
    const int handle = validHandle();
    if (handle == 0) {
        return;
    }
    // A simple action needs no request id, so rpcMessage is not used. If it cannot be serialized,
    // nothing is sent.
    zq_pb::Message message;
    message.mutable_simple_action()->set_action(zq_pb::SimpleAction::ACTION_TYPE_STOP_ACQUIRE_UPDATE);
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        return;
    }
    wrapper_.sendCustomData(handle, bytes);
}

void ControlConnectionSession::stopKbHeartTimer() {
    sessionHelper_->stopKbHeartTimer();
}
