/*
 * Gives compile-time string views for the words of event documents, together with one test that
 * sorts labels into mouse buttons and keys by their prefix. Being inline, each constant is one
 * object shared by all sources that include it. The views point at string literals, which live as
 * long as the program, so a view can be kept or handed to the json helpers without copying its
 * bytes. Changing a value changes the exchanged text itself, not just a name in the code.
 */
#pragma once

// The words of the input event exchange: action names, member names and marker
// values. Everything that reads or writes an event document uses these, so a
// word is spelled in one place only. Comparisons are byte for byte.

#include <string_view>

namespace InputTransform::keys {

// Also the beginning of "mouse_click", "mouse_scroll" and other words below, so it has to be
// compared as a whole word, not as a prefix.
inline constexpr std::string_view kMouse = "mouse";
inline constexpr std::string_view kGlobal = "global";
// Upper case and with the underscore included: isMouseLabel compares exactly these six characters,
// so lower-case words such as "mouse_press" do not match.
inline constexpr std::string_view kMousePrefix = "MOUSE_";
inline constexpr std::string_view kCombinationKey = "combination_key";
inline constexpr std::string_view kDirectionSwipehold = "direction_swipehold";
inline constexpr std::string_view kDirectionalMouseScroll = "directional_mouse_scroll";
inline constexpr std::string_view kOnewayMouseScroll = "oneway_mouse_scroll";
inline constexpr std::string_view kSingleKey = "single_key";
inline constexpr std::string_view kViewpointRotate = "viewpoint_rotate";
inline constexpr std::string_view kCombinationKeysPress = "combination_keys_press";
inline constexpr std::string_view kCombinationKeysRelease = "combination_keys_release";
inline constexpr std::string_view kFingerClick = "finger_click";
inline constexpr std::string_view kFingerDown = "finger_down";
inline constexpr std::string_view kFingerMoveAbsolute = "finger_move_absolute";
inline constexpr std::string_view kFingerMoveRelative = "finger_move_relative";
// Differs from "finger_move_relative" only by the inserted "variety_", so a test on the shared
// start "finger_move_" cannot tell the two apart.
inline constexpr std::string_view kFingerMoveVarietyRelative = "finger_move_variety_relative";
inline constexpr std::string_view kFingerUp = "finger_up";
inline constexpr std::string_view kKbdClick = "kbd_click";
inline constexpr std::string_view kKbdPress = "kbd_press";
inline constexpr std::string_view kKbdRelease = "kbd_release";
inline constexpr std::string_view kMouseClick = "mouse_click";
inline constexpr std::string_view kMouseMoveAbsolute = "mouse_move_absolute";
inline constexpr std::string_view kMouseMoveRelative = "mouse_move_relative";
inline constexpr std::string_view kMouseMoveVarietyRelative = "mouse_move_variety_relative";
inline constexpr std::string_view kMousePress = "mouse_press";
inline constexpr std::string_view kMouseRelease = "mouse_release";
inline constexpr std::string_view kMouseScroll = "mouse_scroll";
inline constexpr std::string_view kTwoFingersScroll = "two_fingers_scroll";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kVirtualKeysPress = "virtual_keys_press";
inline constexpr std::string_view kVirtualKeysRelease = "virtual_keys_release";
inline constexpr std::string_view kAbsX = "abs_x";
inline constexpr std::string_view kAbsY = "abs_y";
inline constexpr std::string_view kAction = "action";
inline constexpr std::string_view kButton = "button";
inline constexpr std::string_view kDeltaX = "delta_x";
inline constexpr std::string_view kDeltaY = "delta_y";
inline constexpr std::string_view kDescription = "description";
inline constexpr std::string_view kDirection = "direction";
inline constexpr std::string_view kExtra = "extra";
inline constexpr std::string_view kIcon = "icon";
inline constexpr std::string_view kInputCode = "input_code";
inline constexpr std::string_view kInputDevice = "input_device";
inline constexpr std::string_view kInputKeys = "input_keys";
// "keyboard" starts with this word too; a view comparison keeps them apart because it takes the
// length into account.
inline constexpr std::string_view kKey = "key";
inline constexpr std::string_view kLabel = "label";
inline constexpr std::string_view kLayout = "layout";
inline constexpr std::string_view kPosition = "position";
inline constexpr std::string_view kPressAndLock = "press_and_lock";
inline constexpr std::string_view kPressCanBeDragged = "press_can_be_dragged";
inline constexpr std::string_view kRadius = "radius";
inline constexpr std::string_view kRelX = "rel_x";
inline constexpr std::string_view kRelY = "rel_y";
inline constexpr std::string_view kSensitivity = "sensitivity";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kValue = "value";
inline constexpr std::string_view kVirtualKeysConfig = "virtual_keys_config";
inline constexpr std::string_view kVisibility = "visibility";
inline constexpr std::string_view kKeyboard = "keyboard";

// A label that starts with the mouse prefix names a mouse button, any other a key.
inline bool isMouseLabel(std::string_view label) {
    // substr cuts the count down to the label's length, so a short or empty label needs no check
    // of its own: "MOUSE" gives five characters and compares unequal, while "MOUSE_LEFT" gives
    // "MOUSE_" and matches. The bare prefix matches as well.
    return label.substr(0, kMousePrefix.size()) == kMousePrefix;
}

} // namespace InputTransform::keys
