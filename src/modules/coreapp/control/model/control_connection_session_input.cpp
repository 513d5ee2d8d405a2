// Input messages to the peer on the engine's custom data channel: keyboard,
// mouse and wheel JSON, the keyboard heartbeat, the lock-key toggles and JSON
// built by callers.
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "input_transform/input_transform.h"
#include "main.pb.h"
#include "modules/coreapp/control/model/control_connection_session.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"
#include "platform/lock_keys.h"

// Turns local input into JSON text and sends it to the peer as custom data. Mouse and wheel events
// normally pass through InputTransform with the device pair of their screen, so that screen must
// be registered first; relative moves skip this step, and keys take it only when devicePlatform_
// is 4. Mouse and wheel also wait for isPbConnected_, while keys and the heartbeat need just a
// valid handle. Lock-key states travel as a protobuf action instead of JSON.
#define SESSION_LOG_INFO LOG_INFO(LogModule::ClientControlled)
#define SESSION_LOG_WARN LOG_WARN(LogModule::ClientControlled)
#define SESSION_LOG_ERROR LOG_ERROR(LogModule::ClientControlled)

namespace {

using json = nlohmann::ordered_json;

// The on state is written as 128, which is bit 7 alone, and not as 1.
int toggleBit(int virtualKey) {
    return platform::lockKeys().isToggled(virtualKey) ? 128 : 0;
}

// Writes compact JSON. Invalid UTF-8 is replaced, where the default handler would throw out of the
// send methods.
std::string dump(const json &object) {
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

// Reads the handle without a check of its own, so callers test validHandle() first.
void ControlConnectionSession::sendCustom(const std::string &bytes) {
    wrapper_.sendCustomData(session_config_->handle, bytes);
}

void ControlConnectionSession::sendKeyboardEvent(bool release, int virtualKey, bool interrupt, int screenId) {
    if (validHandle() == 0) {
        return;
    }
    // The ordered JSON type keeps insertion order, so action comes first in the text.
    json key = json::object();
    key["action"] = release ? "kbd_release" : "kbd_press";
    key["key"] = virtualKey;
    // The field is present only for an interrupt; an ordinary key leaves it out and does not send
    // a false value.
    if (interrupt) {
        key["interrept"] = "i";
    }
    // Num Lock reports its state in a field of its own, while Caps Lock and Scroll Lock share
    // another. The value is the local toggle state at this moment: a Caps Lock that is on gives
    // status_key_value 128. Other keys carry neither field.
    if (virtualKey == platform::kVkNumLock) {
        key["lockkeysstatus"] = toggleBit(virtualKey);
    } else if (virtualKey == platform::kVkCapital || virtualKey == platform::kVkScroll) {
        key["status_key_value"] = toggleBit(virtualKey);
    }
    const std::string text = dump(key);
    // For other platforms the key goes out as built and screenId plays no part. Platform 4 needs
    // the transform, and with it a registered screen.
    if (devicePlatform_ != 4) {
        sendCustom(text);
        return;
    }
    if (virtualKey == 0) {
        SESSION_LOG_ERROR << "Unxpected key code 0";
    }
    std::pair<int, int> devices;
    if (!getInputDevicePair(screenId, devices)) {
        SESSION_LOG_WARN << "cannot find input info for screen. screen_id:" << screenId;
        return;
    }
    const std::string transformed = InputTransform::transformInputEvent(devices.first, devices.second, text);
    // An empty answer means there is no event to send; the key is dropped and not sent in its
    // untransformed form.
    if (transformed.empty()) {
        SESSION_LOG_ERROR << "cannot find input info for screen. screen_id:" << screenId << ", code: " << virtualKey;
        return;
    }
    sendCustom(transformed);
}

// The meaning of x and y depends on type: a position for 1, distances for 5 and 6, and ignored for
// 2, 3 and 4, which use button instead. The unnamed argument is not used.
void ControlConnectionSession::sendMouseEvent(int type, int button, int x, int y, uint64_t, int screenId,
                                              int mouseType) {
    if (validHandle() == 0) {
        return;
    }
    json mouse = json::object();
    switch (type) {
    case 1:
        mouse["action"] = "mouse_move_absolute";
        mouse["abs_x"] = x;
        mouse["abs_y"] = y;
        break;
    case 2:
        mouse["action"] = "mouse_press";
        mouse["button"] = button;
        break;
    case 3:
        mouse["action"] = "mouse_release";
        mouse["button"] = button;
        break;
    case 4:
        mouse["action"] = "mouse_click";
        mouse["button"] = button;
        break;
    case 5:
        mouse["action"] = "mouse_scroll";
        mouse["delta_x"] = x;
        mouse["delta_y"] = y;
        break;
    case 6:
        mouse["action"] = "mouse_move_relative";
        mouse["delta_x"] = x;
        mouse["delta_y"] = y;
        break;
    default:
        break;
    }
    mouse["mousetype"] = mouseType;
    if (mouse.empty()) {
        SESSION_LOG_ERROR << "[control] mouseObj size 0";
        return;
    }
    if (!isPbConnected_) {
        SESSION_LOG_INFO << "Pb is not connect";
        return;
    }
    const std::string text = dump(mouse);
    // A relative move holds distances, which do not depend on where a screen lies, so it goes out
    // without a device pair and without screen_id. Type 6 with x 5, y -3 and mouseType 0 sends
    // delta_x 5, delta_y -3 and mousetype 0.
    if (type == 6) {
        if (!text.empty()) {
            sendCustom(text);
        }
        return;
    }
    std::pair<int, int> devices;
    if (!getInputDevicePair(screenId, devices)) {
        return;
    }
    const std::string transformed = InputTransform::transformInputEvent(devices.first, devices.second, text);
    if (transformed.empty()) {
        return;
    }
    // With exceptions turned off, text that is not JSON becomes a discarded value and fails the
    // object test below.
    json event = json::parse(transformed, nullptr, false);
    if (!event.is_object()) {
        // The library answers JSON objects; anything else is not an event to send.
        SESSION_LOG_WARN << "transformed mouse event is not a JSON object, dropped";
        return;
    }
    // The screen id is added after the transform, so it is in the sent event whatever fields the
    // library returns.
    event["screen_id"] = screenId;
    const std::string out = dump(event);
    CoreApplication *app = CoreApplication::existingInstance();
    // Mouse moves come in large numbers, so single events are logged only when debug output is
    // switched on and the application object exists.
    if (app != nullptr && app->isOutputDebugLog()) {
        SESSION_LOG_INFO << "event:" << out;
    }
    sendCustom(out);
}

void ControlConnectionSession::sendMouseWheel(int screenId, int deltaX, int deltaY) {
    if (validHandle() == 0) {
        SESSION_LOG_INFO << "sendMouseWheel failed, session_config_ handle invalid";
        return;
    }
    if (!isPbConnected_) {
        SESSION_LOG_INFO << "Pb is not connect";
        return;
    }
    std::pair<int, int> devices;
    if (!getInputDevicePair(screenId, devices)) {
        SESSION_LOG_WARN << "cannot find input info for screen. screen_id:" << screenId;
        return;
    }
    // Unlike type 5 of sendMouseEvent, this event carries neither mousetype nor screen_id.
    const json wheel = {{"action", "mouse_scroll"}, {"delta_x", deltaX}, {"delta_y", deltaY}};
    const std::string transformed = InputTransform::transformInputEvent(devices.first, devices.second, dump(wheel));
    if (!transformed.empty()) {
        sendCustom(transformed);
    }
}

void ControlConnectionSession::sendKbHeartbeat() {
    if (validHandle() == 0) {
        return;
    }
    // The nested braces build an object with one member, not an array of two strings.
    sendCustom(dump(json{{"heartbeat", "kbd_heartbeat"}}));
}

void ControlConnectionSession::syncKeyStatus(int virtualKey) {
    if (validHandle() == 0) {
        return;
    }
    // Zero marks a key that is not a lock key, and nothing is sent for it. Other results are cast
    // straight to KeyType below, so lockKeyIndex must keep to the numbers of that enum.
    const int keyType = lockKeyIndex(virtualKey);
    if (keyType == 0) {
        return;
    }
    SESSION_LOG_INFO << "syncKeyStatus, virtual_key:" << virtualKey;
    zq_pb::Message message;
    auto *action = message.mutable_simple_action();
    action->set_action(zq_pb::SimpleAction::ACTION_TYPE_KEY_TOGGLE);
    auto *toggle = action->mutable_key_toggle();
    toggle->set_key_type(static_cast<zq_pb::ActionKeyToggle::KeyType>(keyType));
    // The message states whether the key is on or off, not that it was pressed, so sending it
    // twice does not mean toggling twice.
    toggle->set_toggle(platform::lockKeys().isToggled(virtualKey) ? zq_pb::ActionKeyToggle::ON
                                                                  : zq_pb::ActionKeyToggle::OFF);
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        bytes.clear();
    }
    sendCustom(bytes);
}

void ControlConnectionSession::syncKeysStatus() {
    SESSION_LOG_INFO << __func__;
    syncKeyStatus(platform::kVkCapital);
    syncKeyStatus(platform::kVkNumLock);
    syncKeyStatus(platform::kVkScroll);
}

void ControlConnectionSession::sendControlDataJson(const std::string &text) {
    // Handle and connection flag come from the atomic copies, not from session_config_ and
    // isPbConnected_. The handle is read once, so the value tested is the one sent to. The
    // caller's text goes out unchanged, without a transform.
    const int handle = atomicHandle_.load();
    if (handle == 0) {
        return;
    }
    if (!atomicPbConnected_.load()) {
        SESSION_LOG_INFO << "Pb is not connect";
        return;
    }
    wrapper_.sendCustomData(handle, text);
}

void ControlConnectionSession::startKbHeartTimer() {
    sessionHelper_->startKbHeartTimer();
}
