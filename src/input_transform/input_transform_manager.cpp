/*
 * Keeps registered devices in a source map and a target map and serves each device request under
 * one shared mutex. An input event passes from the source's preProcess to the transformer for the
 * platform pair, then through the target's postProcess, and leaves as JSON. Both maps draw ids
 * from one counter, so an id sits in one map only and removal does not free it for reuse. The maps
 * own the devices: a pointer from a lookup may be used only while the lock is held.
 */
#include "input_transform/input_transform_manager.h"

#include <mutex>

#include "input_transform/event/common_event.h"

namespace InputTransform {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

InputTransformManager &InputTransformManager::instance() {
    // The language guarantees that a function-local static is initialised once, even when several
    // threads make the first call together.
    static InputTransformManager manager;
    return manager;
}

// Takes no lock, so no other thread may still be using the manager at this point.
InputTransformManager::~InputTransformManager() {
    sourceDevices_.clear();
    targetDevices_.clear();
}

Device *InputTransformManager::findIn(const DeviceMap &devices, int32_t deviceId) {
    auto it = devices.find(deviceId);
    return it == devices.end() ? nullptr : it->second.get();
}

// Hands out a mutable Device even from a const manager, because constness does not reach through
// the unique_ptr. Callers that change the device need the write lock, not the shared one.
Device *InputTransformManager::findDevice(int32_t deviceId) const {
    if (Device *device = findIn(sourceDevices_, deviceId)) {
        return device;
    }
    return findIn(targetDevices_, deviceId);
}

int32_t InputTransformManager::addDevice(bool isSource, PlatformType platformType) {
    // Built before the lock is taken, so construction holds up no other thread and an unknown
    // platform uses up no id.
    std::unique_ptr<Device> device = createDevice(platformType);
    if (!device) {
        return kErrorNoPlatform;
    }
    WriteLock lock(mutex_);
    const int32_t id = nextDeviceId_++;
    (isSource ? sourceDevices_ : targetDevices_).emplace(id, std::move(device));
    return id;
}

int32_t InputTransformManager::removeDevice(int32_t deviceId) {
    // Declared outside the locked block so that the device is destroyed after the mutex is
    // released; inside, its destructor would run while other threads wait.
    std::unique_ptr<Device> removed;
    {
        WriteLock lock(mutex_);
        for (DeviceMap *devices : {&sourceDevices_, &targetDevices_}) {
            auto it = devices->find(deviceId);
            if (it != devices->end()) {
                removed = std::move(it->second);
                devices->erase(it);
                // The erased iterator is no longer valid, and an id is in one map only, so the
                // search ends here.
                break;
            }
        }
    }
    return removed ? kResultOk : kErrorNoDevice;
}

int32_t InputTransformManager::setDeviceScreenRect(int32_t deviceId, ScreenRect screenRect) {
    WriteLock lock(mutex_);
    Device *device = findDevice(deviceId);
    if (device == nullptr) {
        return kErrorNoDevice;
    }
    device->setScreenRect(screenRect);
    return kResultOk;
}

int32_t InputTransformManager::setDeviceScreenCorners(int32_t deviceId, ScreenPoint topLeft, ScreenPoint topRight,
                                                      ScreenPoint bottomRight, ScreenPoint bottomLeft) {
    WriteLock lock(mutex_);
    Device *device = findDevice(deviceId);
    if (device == nullptr) {
        return kErrorNoDevice;
    }
    device->setScreenCorners(topLeft, topRight, bottomRight, bottomLeft);
    return kResultOk;
}

ScreenRect InputTransformManager::getDeviceScreenRect(int32_t deviceId) const {
    ReadLock lock(mutex_);
    Device *device = findDevice(deviceId);
    // The rect is copied into the return value before the lock is released. An unknown id gives a
    // default ScreenRect, not an error code.
    return device == nullptr ? ScreenRect{} : device->screenRect();
}

std::string InputTransformManager::readDeviceFile(int32_t deviceId, const std::string &path) {
    // Loading replaces the device's store, hence the exclusive lock. It is held during the file
    // access too, so other device requests wait until the read is done.
    WriteLock lock(mutex_);
    Device *device = findDevice(deviceId);
    return device == nullptr ? std::string() : device->readFile(path);
}

int32_t InputTransformManager::writeDeviceFile(int32_t deviceId, const std::string &path, const std::string &jsonText) {
    WriteLock lock(mutex_);
    Device *device = findDevice(deviceId);
    return device == nullptr ? kErrorNoDevice : device->writeFile(path, jsonText);
}

std::string InputTransformManager::transformInputEvent(int32_t fromDeviceId, int32_t toDeviceId,
                                                       const std::string &eventJson) const {
    // Held to the end, because the device pointers and the geometry references given to the
    // transformer must outlive the whole conversion.
    ReadLock lock(mutex_);
    // Only a device registered as a source pre-processes.
    std::unique_ptr<StagedEvent> staged;
    if (Device *source = findIn(sourceDevices_, fromDeviceId)) {
        staged = source->preProcess(eventJson);
    }
    // Searches both maps, so an id registered as a target is found here, but staged is still null
    // for it and the event is dropped below.
    const Device *source = findDevice(fromDeviceId);
    const Device *target = findDevice(toDeviceId);
    // The width test comes before the kind of event is known, so key events are dropped too while
    // the source's viewWidth is kUnset.
    if (!staged || source == nullptr || target == nullptr || source->screenRect().viewWidth == kUnset) {
        return {};
    }
    const Transformer *transformer = transformerFactory_.getTransformer(staged->platformType(), target->platformType());
    if (transformer == nullptr) {
        return {};
    }
    // The source's geometry places the pointer; the target's is not needed.
    std::unique_ptr<CommonEvent> event =
        transformer->transform(source->screenRect(), source->screenCorners(), staged.get());
    if (!event) {
        return {};
    }
    // Only a device registered as a target post-processes.
    if (Device *targetDevice = findIn(targetDevices_, toDeviceId)) {
        targetDevice->postProcess(*event);
    }
    // Can still be empty, for example for a pointer outside the source's corners.
    return event->toJson();
}

// Either id may be a source or a target here, and no screen geometry is needed, unlike in
// transformInputEvent.
int32_t InputTransformManager::transformKeycode(int32_t fromDeviceId, int32_t toDeviceId, int32_t keycode) const {
    ReadLock lock(mutex_);
    const Device *source = findDevice(fromDeviceId);
    const Device *target = findDevice(toDeviceId);
    if (source == nullptr || target == nullptr) {
        return kErrorNoDevice;
    }
    const Transformer *transformer = transformerFactory_.getTransformer(source->platformType(), target->platformType());
    if (transformer == nullptr) {
        return kErrorNoPlatform;
    }
    return transformer->transformKeycode(keycode);
}

const LabelKeycodeConverter *InputTransformManager::converterOf(int32_t deviceId) const {
    const Device *device = findDevice(deviceId);
    return device == nullptr ? nullptr : converterFactory_.getConverter(device->platformType());
}

int32_t InputTransformManager::keyLabelToKeycode(int32_t deviceId, const std::string &label) const {
    ReadLock lock(mutex_);
    const LabelKeycodeConverter *converter = converterOf(deviceId);
    // An unknown device id gives kNoKeycode and not kErrorNoDevice, so it looks like a label
    // without a key.
    return converter == nullptr ? kNoKeycode : converter->keyLabelToKeycode(label);
}

std::string InputTransformManager::keycodeToKeyLabel(int32_t deviceId, int32_t keycode) const {
    ReadLock lock(mutex_);
    const LabelKeycodeConverter *converter = converterOf(deviceId);
    return converter == nullptr ? std::string() : converter->keycodeToKeyLabel(keycode);
}

int32_t InputTransformManager::mouseButtonLabelToCode(int32_t deviceId, const std::string &label) const {
    ReadLock lock(mutex_);
    const LabelKeycodeConverter *converter = converterOf(deviceId);
    return converter == nullptr ? kNoMouseButton : converter->mouseButtonLabelToCode(label);
}

std::string InputTransformManager::mouseButtonCodeToLabel(int32_t deviceId, int32_t code) const {
    ReadLock lock(mutex_);
    const LabelKeycodeConverter *converter = converterOf(deviceId);
    return converter == nullptr ? std::string() : converter->mouseButtonCodeToLabel(code);
}

std::vector<ClipboardFormatEntry>
InputTransformManager::convertClipboardFormats(int32_t fromDeviceId, int32_t toDeviceId,
                                               const std::vector<ClipboardFormatEntry> &formats) const {
    PlatformType source = 0;
    PlatformType target = 0;
    {
        // Only the two platform values leave this block. The list is then converted without the
        // lock, so a long one does not delay writers, and removing a device meanwhile does no
        // harm.
        ReadLock lock(mutex_);
        const Device *from = findDevice(fromDeviceId);
        const Device *to = findDevice(toDeviceId);
        if (from == nullptr || to == nullptr) {
            return {};
        }
        source = from->platformType();
        target = to->platformType();
    }
    return clipboardMap_.convert(source, target, formats);
}

// Needs no lock because it reads neither device map.
std::vector<ClipboardFormatEntry> InputTransformManager::getSupportedClipboardFormats(PlatformType platformType) const {
    return clipboardMap_.getSupportedFormats(platformType);
}

} // namespace InputTransform
