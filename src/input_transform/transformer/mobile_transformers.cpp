/*
 * Rewrites finger, keyboard and virtual-key events of a touch device as mouse, keyboard or
 * combination events for a desktop target. transform() branches on the staged action: finger
 * actions are renamed to their mouse counterparts, button and key codes are mapped through the
 * converter pair, and what remains goes to transformVirtualKey. That method parses the JSON kept
 * in the staged fields and hands its label to the single-key or the combination path, which look
 * labels up in the target table alone. A null result means that nothing is to be sent.
 */
#include "input_transform/transformer/mobile_transformers.h"

#include <sstream>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "input_transform/common/input_config_keys.h"
#include "input_transform/common/json_util.h"
#include "input_transform/converter/label_keycode_converter.h"

namespace InputTransform {
namespace {

// The action a virtual key event turns into; empty when the staged action is
// no virtual-key action, in which case nothing is sent: an "unknown" action
// would only confuse the peer.
std::string virtualKeyAction(const std::string &stagedAction, std::string_view press, std::string_view release) {
    if (stagedAction == keys::kVirtualKeysPress) {
        return std::string(press);
    }
    if (stagedAction == keys::kVirtualKeysRelease) {
        return std::string(release);
    }
    return {};
}

// finger_down/up/click -> mouse_press/release/click; empty for other actions.
std::string_view fingerToMouseAction(const std::string &action) {
    if (action == keys::kFingerDown) {
        return keys::kMousePress;
    }
    if (action == keys::kFingerUp) {
        return keys::kMouseRelease;
    }
    if (action == keys::kFingerClick) {
        return keys::kMouseClick;
    }
    return {};
}

} // namespace

std::vector<std::string> splitString(const std::string &text, char delimiter) {
    std::vector<std::string> pieces;
    std::istringstream stream(text);
    std::string piece;
    // getline fails only once it can extract nothing, which is why a trailing delimiter adds no
    // piece: "a+b" gives two pieces, "a++b" gives "a", "" and "b", and "a+" gives just "a".
    while (std::getline(stream, piece, delimiter)) {
        pieces.push_back(piece);
    }
    return pieces;
}

std::unique_ptr<CommonEvent> MobileCommonTransformer::transform(ScreenRect screenRect, ScreenCorners screenCorners,
                                                                const StagedEvent *stagedEvent) const {
    if (stagedEvent == nullptr) {
        return nullptr;
    }
    const StagedFields &in = stagedEvent->fields();
    const std::string &action = in.action;
    std::string_view mouseAction = fingerToMouseAction(action);
    if (!mouseAction.empty()) {
        int32_t code = transformMouseButton(in.button);
        // The virtual-key path gives null for a finger action, as virtualKeyAction finds no
        // virtual press or release in it, so an unmapped button sends nothing.
        if (code == kNoMouseButton) {
            return transformVirtualKey(*stagedEvent);
        }
        return std::make_unique<MouseButtonCommonEvent>(target_, std::string(mouseAction), code);
    }
    if (action == keys::kTwoFingersScroll) {
        return std::make_unique<MouseScrollCommonEvent>(target_, std::string(keys::kMouseScroll), in.deltaX, in.deltaY);
    }
    if (action == keys::kFingerMoveAbsolute) {
        auto event =
            std::make_unique<MouseMoveCommonEvent>(target_, std::string(keys::kMouseMoveAbsolute), in.absX, in.absY);
        // Placement is chosen per kind of move once the event is built: rect and corners for an
        // absolute move, raw values for a relative one, the rect alone for a variety-relative one.
        event->fractionOfCorners(screenRect, screenCorners);
        return event;
    }
    if (action == keys::kFingerMoveRelative) {
        auto event = std::make_unique<MouseMoveCommonEvent>(target_, std::string(keys::kMouseMoveRelative), in.deltaX,
                                                            in.deltaY);
        event->rawValues();
        return event;
    }
    if (action == keys::kFingerMoveVarietyRelative) {
        auto event = std::make_unique<MouseMoveCommonEvent>(target_, std::string(keys::kMouseMoveVarietyRelative),
                                                            in.relX, in.relY);
        event->fractionOfRect(screenRect);
        return event;
    }
    if (action == keys::kKbdPress || action == keys::kKbdRelease || action == keys::kKbdClick) {
        // Keyboard actions keep their names on the way to the target, so only the code is mapped,
        // from source keycode to label to target keycode.
        int32_t code = transformKeycode(in.key);
        if (code == kNoKeycode) {
            return transformVirtualKey(*stagedEvent);
        }
        return std::make_unique<KeyboardEvent>(target_, action, code);
    }
    // Virtual-key actions arrive here, and so does the initial "unknown" of a refused event, for
    // which the virtual-key path returns null.
    return transformVirtualKey(*stagedEvent);
}

// Type and label come from the JSON, but press or release comes from the staged action. Both
// strings are required, and a type other than the single or combination kind gives null.
std::unique_ptr<CommonEvent> MobileCommonTransformer::transformVirtualKey(const StagedEvent &stagedEvent) const {
    const StagedFields &in = stagedEvent.fields();
    rapidjson::Document doc;
    if (!json::parse(doc, in.virtualKeysConfig) || !doc.IsObject()) {
        return nullptr;
    }
    std::string type;
    std::string label;
    if (!json::readString(doc, keys::kType, type) || !json::readString(doc, keys::kLabel, label)) {
        return nullptr;
    }
    if (type == keys::kSingleKey) {
        return transformSingleKey(in.action, label);
    }
    if (type == keys::kCombinationKey) {
        return transformCombinationKeys(in.action, label);
    }
    return nullptr;
}

std::unique_ptr<CommonEvent> MobileCommonTransformer::transformSingleKey(const std::string &action,
                                                                         const std::string &label) const {
    // Mouse and key labels have separate lookups with separate "none" values, so the kind of label
    // must be settled before the code is fetched.
    if (keys::isMouseLabel(label)) {
        std::string mouseAction = virtualKeyAction(action, keys::kMousePress, keys::kMouseRelease);
        int32_t code = targetConverter()->mouseButtonLabelToCode(label);
        if (mouseAction.empty() || code == kNoMouseButton) {
            return nullptr;
        }
        return std::make_unique<MouseButtonCommonEvent>(target_, std::move(mouseAction), code);
    }
    std::string keyAction = virtualKeyAction(action, keys::kKbdPress, keys::kKbdRelease);
    int32_t code = targetConverter()->keyLabelToKeycode(label);
    if (keyAction.empty() || code == kNoKeycode) {
        return nullptr;
    }
    return std::make_unique<KeyboardEvent>(target_, std::move(keyAction), code);
}

// Builds a JSON array with one object per mapped key, in label order. For a label "A+B+C" whose
// middle key the target lacks, the array holds two objects, for A and C; if no key maps, the
// result is null and no empty combination goes out.
std::unique_ptr<CommonEvent> MobileCommonTransformer::transformCombinationKeys(const std::string &action,
                                                                               const std::string &label) const {
    std::string comboAction = virtualKeyAction(action, keys::kCombinationKeysPress, keys::kCombinationKeysRelease);
    if (comboAction.empty()) {
        return nullptr;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartArray();
    bool any = false;
    for (const std::string &piece : splitString(label, '+')) {
        const bool mouse = keys::isMouseLabel(piece);
        const int32_t code =
            mouse ? targetConverter()->mouseButtonLabelToCode(piece) : targetConverter()->keyLabelToKeycode(piece);
        if (code == kNoKeycode || code == kNoMouseButton) {
            continue; // a key the target lacks; the others still go
        }
        std::string_view device = mouse ? keys::kMouse : keys::kKeyboard;
        writer.StartObject();
        // Lengths are passed explicitly since a string_view does not promise a terminating zero.
        writer.Key(keys::kInputDevice.data(), static_cast<rapidjson::SizeType>(keys::kInputDevice.size()));
        writer.String(device.data(), static_cast<rapidjson::SizeType>(device.size()));
        writer.Key(keys::kInputCode.data(), static_cast<rapidjson::SizeType>(keys::kInputCode.size()));
        writer.Int(code);
        writer.EndObject();
        any = true;
    }
    writer.EndArray();
    if (!any) {
        return nullptr;
    }
    return std::make_unique<CombinationKeysCommonEvent>(target_, std::move(comboAction),
                                                        std::string(buffer.GetString(), buffer.GetSize()));
}

// The source table comes first and the target table second; both parameters have the same type, so
// a swap would compile and look codes up in the wrong tables. The second must match the target
// platform fixed by the base class.
AndroidToWindowsTransformer::AndroidToWindowsTransformer()
    : MobileCommonToWindowsTransformer(platformConverter(kPlatformAndroid), platformConverter(kPlatformWindows)) {}

IOSToWindowsTransformer::IOSToWindowsTransformer()
    : MobileCommonToWindowsTransformer(platformConverter(kPlatformIOS), platformConverter(kPlatformWindows)) {}

AndroidToMacTransformer::AndroidToMacTransformer()
    : MobileCommonToMacTransformer(platformConverter(kPlatformAndroid), platformConverter(kPlatformMac)) {}

IOSToMacTransformer::IOSToMacTransformer()
    : MobileCommonToMacTransformer(platformConverter(kPlatformIOS), platformConverter(kPlatformMac)) {}

} // namespace InputTransform
