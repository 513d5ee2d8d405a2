#include "platform/gamepad/hid.h"

#include <atomic>
#include <climits>
#include <mutex>

#include <hidapi/hidapi.h>

namespace platform {
namespace {

std::atomic<HidSource *> g_hidSource{nullptr};

HidBus busOf(hid_bus_type type) {
    switch (type) {
    case HID_API_BUS_USB:
        return HidBus::Usb;
    case HID_API_BUS_BLUETOOTH:
        return HidBus::Bluetooth;
    case HID_API_BUS_I2C:
        return HidBus::I2c;
    case HID_API_BUS_SPI:
        return HidBus::Spi;
    default:
        return HidBus::Unknown;
    }
}

// hidapi's initialisation and its enumeration keep library-wide state; one
// lock keeps the threads that list and open devices apart.
std::mutex &libraryMutex() {
    static std::mutex m;
    return m;
}

bool ensureInit() {
    static const bool ok = hid_init() == 0;
    return ok;
}

class HidapiDevice : public HidDevice {
public:
    explicit HidapiDevice(hid_device *device) : device_(device) {}
    ~HidapiDevice() override { hid_close(device_); }
    HidapiDevice(const HidapiDevice &) = delete;
    HidapiDevice &operator=(const HidapiDevice &) = delete;

    int read(uint8_t *data, size_t size, int timeoutMs) override {
        return hid_read_timeout(device_, data, size, timeoutMs);
    }
    int write(const uint8_t *data, size_t size) override { return hid_write(device_, data, size); }
    int getFeatureReport(uint8_t *data, size_t size) override { return hid_get_feature_report(device_, data, size); }

private:
    hid_device *device_;
};

class HidapiSource : public HidSource {
public:
    std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override {
        std::vector<HidDeviceInfo> found;
        std::lock_guard<std::mutex> lock(libraryMutex());
        if (!ensureInit()) {
            return found;
        }
        hid_device_info *list = hid_enumerate(vendorId, productId);
        for (hid_device_info *it = list; it; it = it->next) {
            if (!it->path) {
                continue;
            }
            found.push_back({it->path, it->vendor_id, it->product_id, busOf(it->bus_type)});
        }
        hid_free_enumeration(list);
        return found;
    }

    std::unique_ptr<HidDevice> open(const std::string &path) override {
        if (path.empty()) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(libraryMutex());
        if (!ensureInit()) {
            return nullptr;
        }
        hid_device *device = hid_open_path(path.c_str());
        if (!device) {
            return nullptr;
        }
        return std::make_unique<HidapiDevice>(device);
    }
};

HidSource &hostSource() {
    static HidapiSource source;
    return source;
}

HidSource &hidSource() {
    HidSource *source = g_hidSource.load();
    return source ? *source : hostSource();
}

} // namespace

void setHidSource(HidSource *source) {
    g_hidSource.store(source);
}

std::vector<HidDeviceInfo> hidEnumerate(uint16_t vendorId, uint16_t productId) {
    return hidSource().enumerate(vendorId, productId);
}

std::unique_ptr<HidDevice> hidOpen(const std::string &path) {
    return hidSource().open(path);
}

} // namespace platform
