#include "input_transform/device/device.h"

#include <cstdio>

#include <rapidjson/filewritestream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "input_transform/common/json_util.h"
#include "input_transform/event/common_event.h"
#include "platform/json_depth.h"

namespace InputTransform {
namespace {

// Device files are small; a small stream buffer keeps a device cheap.
constexpr size_t kFileBufferSize = 128;

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The store is written back (compact or pretty) by recursive writers, and the
// pretty form grows with the square of the depth: both caps apply before parsing.
bool isStorableText(std::string_view text) {
    return text.size() <= Device::kMaxDeviceTextBytes && platform::jsonNestingWithin(text);
}

} // namespace

Device::Device(PlatformType platform, std::unique_ptr<PreProcessor> preProcessor,
               std::unique_ptr<PostProcessor> postProcessor)
    : platformType_(platform), preProcessor_(std::move(preProcessor)), postProcessor_(std::move(postProcessor)) {}

Device::~Device() {
    preProcessor_.reset();
    postProcessor_.reset();
}

void Device::setScreenCorners(ScreenPoint topLeft, ScreenPoint topRight, ScreenPoint bottomRight,
                              ScreenPoint bottomLeft) {
    screenCorners_ = ScreenCorners{topLeft, topRight, bottomRight, bottomLeft};
}

std::unique_ptr<StagedEvent> Device::preProcess(const std::string &eventJson) const {
    if (!preProcessor_) {
        return nullptr;
    }
    return preProcessor_->process(eventJson);
}

void Device::postProcess(CommonEvent &event) const {
    if (postProcessor_) {
        postProcessor_->process(event);
    }
}

const char *Device::fileMode(bool write) const {
    if (platformType_ == kPlatformWindows) {
        return write ? "wb" : "rb";
    }
    return write ? "w" : "r";
}

std::string Device::readFile(const std::string &path) {
    FilePtr file(std::fopen(path.c_str(), fileMode(false)));
    if (!file) {
        return {};
    }
    // The whole text is read first (up to the size cap), so that its depth is
    // checked before anything parses it or writes it back.
    std::string text;
    char buffer[kFileBufferSize];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0;) {
        if (text.size() + n > kMaxDeviceTextBytes) {
            return {};
        }
        text.append(buffer, n);
    }
    file.reset();
    // Parse aside, so that a bad file leaves the stored value as it was.
    rapidjson::Document parsed;
    if (!isStorableText(text) || !json::parse(parsed, text)) {
        return {};
    }
    configDocument_.Swap(parsed);
    if (configDocument_.IsNull()) {
        return {};
    }
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    configDocument_.Accept(writer);
    return std::string(out.GetString(), out.GetSize());
}

int32_t Device::writeFile(const std::string &path, const std::string &jsonText) {
    // Text that does not parse is refused before the file is opened, so an
    // existing file is never replaced by a stale or null value.
    rapidjson::Document parsed;
    if (!isStorableText(jsonText) || !json::parse(parsed, jsonText)) {
        return kErrorInvalidJson;
    }
    configDocument_.Swap(parsed);

    FilePtr file(std::fopen(path.c_str(), fileMode(true)));
    if (!file) {
        return kErrorFile;
    }
    char buffer[kFileBufferSize];
    rapidjson::FileWriteStream stream(file.get(), buffer, sizeof(buffer));
    rapidjson::PrettyWriter<rapidjson::FileWriteStream> writer(stream);
    configDocument_.Accept(writer);
    stream.Flush();
    // A full disk shows only here; report it rather than claim success.
    const bool writeFailed = std::ferror(file.get()) != 0;
    const bool closeFailed = std::fclose(file.release()) != 0;
    return writeFailed || closeFailed ? kErrorFile : kResultOk;
}

WindowsDevice::WindowsDevice()
    : Device(kPlatformWindows, std::make_unique<WindowsPreProcessor>(), std::make_unique<WindowsPostProcessor>()) {}

AndroidDevice::AndroidDevice() : Device(kPlatformAndroid, std::make_unique<AndroidPreProcessor>(), nullptr) {}

IOSDevice::IOSDevice() : Device(kPlatformIOS, std::make_unique<IOSPreProcessor>(), nullptr) {}

MacDevice::MacDevice()
    : Device(kPlatformMac, std::make_unique<MacPreProcessor>(), std::make_unique<MacPostProcessor>()) {}

std::unique_ptr<Device> createDevice(PlatformType platform) {
    switch (platform) {
    case kPlatformWindows:
        return std::make_unique<WindowsDevice>();
    case kPlatformAndroid:
        return std::make_unique<AndroidDevice>();
    case kPlatformIOS:
        return std::make_unique<IOSDevice>();
    case kPlatformMac:
        return std::make_unique<MacDevice>();
    default:
        return nullptr;
    }
}

} // namespace InputTransform
