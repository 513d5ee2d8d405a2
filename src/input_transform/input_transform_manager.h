#pragma once

// The registry behind the flat API: devices by id, and the stateless
// transformers, converters and clipboard map that act between them.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "input_transform/clipboard/clipboard_format_map.h"
#include "input_transform/common/input_types.h"
#include "input_transform/converter/label_keycode_converter.h"
#include "input_transform/device/device.h"
#include "input_transform/transformer/transformer.h"

namespace InputTransform {

class InputTransformManager {
public:
    // The process-wide manager, created on first use.
    static InputTransformManager &instance();

    // Public so that tests can use a registry of their own.
    InputTransformManager() = default;
    ~InputTransformManager();
    InputTransformManager(const InputTransformManager &) = delete;
    InputTransformManager &operator=(const InputTransformManager &) = delete;

    int32_t addDevice(bool isSource, PlatformType platformType);
    int32_t removeDevice(int32_t deviceId);
    int32_t setDeviceScreenRect(int32_t deviceId, ScreenRect screenRect);
    int32_t setDeviceScreenCorners(int32_t deviceId, ScreenPoint topLeft, ScreenPoint topRight, ScreenPoint bottomRight,
                                   ScreenPoint bottomLeft);
    ScreenRect getDeviceScreenRect(int32_t deviceId) const;
    std::string readDeviceFile(int32_t deviceId, const std::string &path);
    int32_t writeDeviceFile(int32_t deviceId, const std::string &path, const std::string &jsonText);
    std::string transformInputEvent(int32_t fromDeviceId, int32_t toDeviceId, const std::string &eventJson) const;
    int32_t transformKeycode(int32_t fromDeviceId, int32_t toDeviceId, int32_t keycode) const;
    int32_t keyLabelToKeycode(int32_t deviceId, const std::string &label) const;
    std::string keycodeToKeyLabel(int32_t deviceId, int32_t keycode) const;
    int32_t mouseButtonLabelToCode(int32_t deviceId, const std::string &label) const;
    std::string mouseButtonCodeToLabel(int32_t deviceId, int32_t code) const;
    std::vector<ClipboardFormatEntry> convertClipboardFormats(int32_t fromDeviceId, int32_t toDeviceId,
                                                              const std::vector<ClipboardFormatEntry> &formats) const;
    std::vector<ClipboardFormatEntry> getSupportedClipboardFormats(PlatformType platformType) const;

private:
    using DeviceMap = std::map<int32_t, std::unique_ptr<Device>>;

    // Source devices first, then target devices. Callers hold the mutex.
    Device *findDevice(int32_t deviceId) const;
    static Device *findIn(const DeviceMap &devices, int32_t deviceId);
    const LabelKeycodeConverter *converterOf(int32_t deviceId) const;

    // The session thread registers and moves devices while the clipboard engine
    // converts on its own thread: readers share the lock, writers take it alone.
    mutable std::shared_mutex mutex_;
    DeviceMap sourceDevices_;
    DeviceMap targetDevices_;
    int32_t nextDeviceId_ = 0;
    TransformerFactory transformerFactory_;
    LabelKeycodeConverterFactory converterFactory_;
    ClipboardFormatMap clipboardMap_;
};

} // namespace InputTransform
