#pragma once

// One registered endpoint: its platform, geometry, processors and a JSON store
// that the caller fills from and persists to a file.

#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "input_transform/common/input_types.h"
#include "input_transform/processor/post_processor.h"
#include "input_transform/processor/pre_processor.h"

namespace InputTransform {

class CommonEvent;

class Device {
public:
    virtual ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    PlatformType platformType() const { return platformType_; }
    const ScreenRect &screenRect() const { return screenRect_; }
    const ScreenCorners &screenCorners() const { return screenCorners_; }
    void setScreenRect(const ScreenRect &rect) { screenRect_ = rect; }
    void setScreenCorners(ScreenPoint topLeft, ScreenPoint topRight, ScreenPoint bottomRight, ScreenPoint bottomLeft);

    // A staged event of this device's platform, or null.
    std::unique_ptr<StagedEvent> preProcess(const std::string &eventJson) const;
    void postProcess(CommonEvent &event) const;

    // Device texts hold a handful of settings. The pretty form of a deeply
    // nested text grows with the square of its depth, so texts are capped in
    // size and depth (the JSON depth limit).
    static constexpr size_t kMaxDeviceTextBytes = 1024 * 1024;

    // Loads the file into the store and returns the store as compact JSON; empty
    // when the file cannot be opened, does not parse, is over the size cap or
    // nests too deep (the store keeps its last good value), or holds null.
    std::string readFile(const std::string &path);
    // Stores the text and writes the store pretty-printed to the file.
    // kErrorInvalidJson (store and file untouched; also for a text over the
    // caps), kErrorFile, or kResultOk.
    int32_t writeFile(const std::string &path, const std::string &jsonText);

protected:
    Device(PlatformType platform, std::unique_ptr<PreProcessor> preProcessor,
           std::unique_ptr<PostProcessor> postProcessor);

private:
    // The C library's text and binary modes; Windows devices keep the binary one.
    const char *fileMode(bool write) const;

    PlatformType platformType_;
    std::unique_ptr<PreProcessor> preProcessor_;
    std::unique_ptr<PostProcessor> postProcessor_;
    ScreenRect screenRect_;
    ScreenCorners screenCorners_;
    rapidjson::Document configDocument_; // its own allocator, shared with no other device
};

class WindowsDevice : public Device {
public:
    WindowsDevice();
};

class AndroidDevice : public Device {
public:
    AndroidDevice();
};

class IOSDevice : public Device {
public:
    IOSDevice();
};

class MacDevice : public Device {
public:
    MacDevice();
};

// The device class for the platform; null outside 0-3.
std::unique_ptr<Device> createDevice(PlatformType platform);

} // namespace InputTransform
