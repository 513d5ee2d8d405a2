/*
 * Offers the library as free functions that pass their arguments unchanged to the one process-wide
 * InputTransformManager and return its result as it is. Callers anywhere in the process therefore
 * share one device registry and one sequence of ids, and addDevice must come first to supply the
 * ids the per-device calls take. Locking and error checks happen in the manager; nothing here
 * keeps state.
 */
#include "input_transform/input_transform.h"

#include "input_transform/input_transform_manager.h"

namespace InputTransform {

// Ids start at 0, so 0 is a valid device and only a negative result means failure.
int32_t addDevice(bool isSource, int32_t platformType) {
    return InputTransformManager::instance().addDevice(isSource, platformType);
}

int32_t removeDevice(int32_t deviceId) {
    return InputTransformManager::instance().removeDevice(deviceId);
}

int32_t setDeviceScreenRect(int32_t deviceId, ScreenRect screenRect) {
    return InputTransformManager::instance().setDeviceScreenRect(deviceId, screenRect);
}

int32_t setDeviceScreenCorners(int32_t deviceId, ScreenPoint topLeft, ScreenPoint topRight, ScreenPoint bottomRight,
                               ScreenPoint bottomLeft) {
    return InputTransformManager::instance().setDeviceScreenCorners(deviceId, topLeft, topRight, bottomRight,
                                                                    bottomLeft);
}

ScreenRect getDeviceScreenRect(int32_t deviceId) {
    return InputTransformManager::instance().getDeviceScreenRect(deviceId);
}

// An empty result can mean an unknown device id as well as a failed read; the two look the same to
// the caller.
std::string readDeviceFile(int32_t deviceId, const std::string &path) {
    return InputTransformManager::instance().readDeviceFile(deviceId, path);
}

int32_t writeDeviceFile(int32_t deviceId, const std::string &path, const std::string &jsonText) {
    return InputTransformManager::instance().writeDeviceFile(deviceId, path, jsonText);
}

// The sending device must have been added with isSource true, or the result is empty; the
// receiving id may come from either kind of registration.
std::string transformInputEvent(int32_t fromDeviceId, int32_t toDeviceId, const std::string &eventJson) {
    return InputTransformManager::instance().transformInputEvent(fromDeviceId, toDeviceId, eventJson);
}

int32_t transformKeycode(int32_t fromDeviceId, int32_t toDeviceId, int32_t keycode) {
    return InputTransformManager::instance().transformKeycode(fromDeviceId, toDeviceId, keycode);
}

int32_t keyLabelToKeycode(int32_t deviceId, const std::string &label) {
    return InputTransformManager::instance().keyLabelToKeycode(deviceId, label);
}

std::string keycodeToKeyLabel(int32_t deviceId, int32_t keycode) {
    return InputTransformManager::instance().keycodeToKeyLabel(deviceId, keycode);
}

int32_t mouseButtonLabelToCode(int32_t deviceId, const std::string &label) {
    return InputTransformManager::instance().mouseButtonLabelToCode(deviceId, label);
}

std::string mouseButtonCodeToLabel(int32_t deviceId, int32_t code) {
    return InputTransformManager::instance().mouseButtonCodeToLabel(deviceId, code);
}

std::vector<ClipboardFormatEntry> convertClipboardFormats(int32_t fromDeviceId, int32_t toDeviceId,
                                                          const std::vector<ClipboardFormatEntry> &formats) {
    return InputTransformManager::instance().convertClipboardFormats(fromDeviceId, toDeviceId, formats);
}

// Takes a platform, not a device id, so it works before any device is registered.
std::vector<ClipboardFormatEntry> getSupportedClipboardFormats(int32_t platformType) {
    return InputTransformManager::instance().getSupportedClipboardFormats(platformType);
}

} // namespace InputTransform
