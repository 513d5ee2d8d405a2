#pragma once

// HID devices as the gamepad code needs them: listing the devices of one
// vendor and product with their bus, opening one by path, reading input
// reports with a time limit, writing output reports and reading a feature
// report. The host's source is hidapi over hidraw; tests install a fake.
//
//   for (const auto &info : platform::hidEnumerate(0x054C, 0x0CE6)) {
//       auto device = platform::hidOpen(info.path);
//       uint8_t report[64];
//       int n = device ? device->read(report, sizeof(report), 50) : -1;
//   }
//
// A device object is used by one thread at a time (its owner serialises the
// calls); listing and opening may run on any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class HidBus : int32_t { Unknown = 0, Usb = 1, Bluetooth = 2, I2c = 3, Spi = 4 };

struct HidDeviceInfo {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    HidBus bus = HidBus::Unknown;
};

class HidDevice {
public:
    virtual ~HidDevice() = default;
    // The next input report (its first byte is the report id for devices that
    // number their reports): its length, 0 when none arrived within timeoutMs
    // (0 does not wait), -1 when the device failed or has gone.
    virtual int read(uint8_t *data, size_t size, int timeoutMs) = 0;
    // One output report, data[0] being its id: the bytes written or -1.
    virtual int write(const uint8_t *data, size_t size) = 0;
    // The feature report whose id is in data[0]: its length (with the id) or -1.
    virtual int getFeatureReport(uint8_t *data, size_t size) = 0;
};

class HidSource {
public:
    virtual ~HidSource() = default;
    // The present devices of that vendor and product, in the system's order.
    virtual std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) = 0;
    // The device at `path`, open for reading and writing; null when it cannot be opened.
    virtual std::unique_ptr<HidDevice> open(const std::string &path) = 0;
};

// nullptr restores the host's source (hidapi).
void setHidSource(HidSource *source);

std::vector<HidDeviceInfo> hidEnumerate(uint16_t vendorId, uint16_t productId);
std::unique_ptr<HidDevice> hidOpen(const std::string &path);

} // namespace platform
