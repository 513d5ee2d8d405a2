// The input library's outside texts: device files and the texts stored in
// them, and input events from the peer. The first byte chooses which.
#include <string>

#include "fuzz_support.h"
#include "input_transform/input_transform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string input(quillon::fuzz::asText(data + 1, size - 1));
    static const int32_t source = InputTransform::addDevice(true, data[0] % 4);
    static const int32_t target = InputTransform::addDevice(false, 0);
    const std::string path = (quillon::fuzz::sysroot() / "device.json").string();
    switch ((data[0] >> 2) % 3) {
    case 0:
        quillon::fuzz::writeInput("device.json", input);
        InputTransform::readDeviceFile(target, path);
        break;
    case 1:
        InputTransform::writeDeviceFile(target, path, input);
        InputTransform::readDeviceFile(target, path);
        break;
    default:
        InputTransform::transformInputEvent(source, target, input);
        break;
    }
    return 0;
}
