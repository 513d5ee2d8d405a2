#pragma once

// The input and clipboard-format transformation library: registers the local and
// remote devices of a session, turns an input event of one platform into the
// event a Windows or Mac peer expects, converts key and mouse-button labels and
// clipboard format lists. Failures come back as return values only:
//   -1 unknown platform / no transformer for the pair, -2 unknown device id,
//   -10 device file cannot be opened or written, -11 text to store is not JSON,
//   -10000 / -10001 no key / mouse-button code, empty strings and lists.
// Thread-safe: device registration and lookups may run on different threads.

#include <cstdint>
#include <string>
#include <vector>

#include "input_transform/common/input_types.h"

namespace InputTransform {

int32_t addDevice(bool isSource, int32_t platformType);
int32_t removeDevice(int32_t deviceId);
int32_t setDeviceScreenRect(int32_t deviceId, ScreenRect screenRect);
int32_t setDeviceScreenCorners(int32_t deviceId, ScreenPoint topLeft, ScreenPoint topRight, ScreenPoint bottomRight,
                               ScreenPoint bottomLeft);
ScreenRect getDeviceScreenRect(int32_t deviceId);
std::string readDeviceFile(int32_t deviceId, const std::string &path);
int32_t writeDeviceFile(int32_t deviceId, const std::string &path, const std::string &jsonText);
std::string transformInputEvent(int32_t fromDeviceId, int32_t toDeviceId, const std::string &eventJson);
int32_t transformKeycode(int32_t fromDeviceId, int32_t toDeviceId, int32_t keycode);
int32_t keyLabelToKeycode(int32_t deviceId, const std::string &label);
std::string keycodeToKeyLabel(int32_t deviceId, int32_t keycode);
int32_t mouseButtonLabelToCode(int32_t deviceId, const std::string &label);
std::string mouseButtonCodeToLabel(int32_t deviceId, int32_t code);
std::vector<ClipboardFormatEntry> convertClipboardFormats(int32_t fromDeviceId, int32_t toDeviceId,
                                                          const std::vector<ClipboardFormatEntry> &formats);
std::vector<ClipboardFormatEntry> getSupportedClipboardFormats(int32_t platformType);

} // namespace InputTransform
