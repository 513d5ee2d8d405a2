/*
 * Turns the entries of a power_supply folder into one Windows-style PowerStatus.
 * getSystemPowerStatus asks the source installed through setPowerStatusSource or, without one, a
 * built-in host source that scans the sysfs folder anew on each query. The scan folds several
 * system batteries into one answer: the highest readable charge, and charging as soon as one of
 * them charges.
 */
#include "platform/power_status.h"

#include <atomic>
#include <string>
#include <system_error>

#include "platform/sysfs_attribute.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// Not owned here: an installed source must stay alive until it is replaced and running queries
// have ended.
std::atomic<PowerStatusSource *> g_powerStatusSource{nullptr};

// The power_supply attributes read here are a word or a number.
constexpr size_t kMaxAttributeSize = 64;

// -1 when the text is not a percentage.
int parsePercent(const std::string &text) {
    // Three digits are enough for 100 and keep the sum below from overflowing; "101" passes here
    // and is refused at the end.
    if (text.empty() || text.size() > 3) {
        return -1;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value <= 100 ? value : -1;
}

uint8_t levelBits(int percent) {
    // The bits exclude each other: 4 gives critical without low, and 33 to 66 gives no level bit.
    if (percent > 66) {
        return kBatteryHigh;
    }
    if (percent < 5) {
        return kBatteryCritical;
    }
    if (percent < 33) {
        return kBatteryLow;
    }
    return 0;
}

class HostPowerStatus : public PowerStatusSource {
public:
    bool powerStatus(PowerStatus &out) override {
        out = readPowerSupplyFolder("/sys/class/power_supply");
        return true;
    }
};

} // namespace

PowerStatus readPowerSupplyFolder(const fs::path &folder) {
    PowerStatus status;
    // Stays in place when the folder cannot be opened, since ec then ends the loop before its
    // first pass.
    status.batteryFlag = kNoSystemBattery;
    std::error_code ec;
    bool anyBattery = false;
    bool charging = false;
    bool mainsOnline = false;
    bool mainsSeen = false;
    int capacity = -1;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        const std::string type = readSysfsAttribute(entry / "type", kMaxAttributeSize);
        if (type == "Mains") {
            mainsSeen = true;
            mainsOnline = mainsOnline || readSysfsAttribute(entry / "online", kMaxAttributeSize) == "1";
            continue;
        }
        if (type != "Battery") {
            continue;
        }
        // Peripheral batteries (mice, headsets) say "Device" in scope; they do not power the system.
        if (readSysfsAttribute(entry / "scope", kMaxAttributeSize) == "Device") {
            continue;
        }
        anyBattery = true;
        const int percent = parsePercent(readSysfsAttribute(entry / "capacity", kMaxAttributeSize));
        // Batteries at 40 and 80 report 80; an unreadable one (-1) is passed over.
        if (percent >= 0 && (capacity < 0 || percent > capacity)) {
            capacity = percent;
        }
        charging = charging || readSysfsAttribute(entry / "status", kMaxAttributeSize) == "Charging";
    }
    if (mainsSeen) {
        status.acLineStatus = mainsOnline ? 1 : 0;
    }
    if (!anyBattery) {
        return status;
    }
    if (capacity < 0) {
        status.batteryFlag = kBatteryUnknown;
        return status;
    }
    status.batteryLifePercent = static_cast<uint8_t>(capacity);
    // 80 % while charging gives 1 | 8 = 9; 50 % while charging gives just 8.
    status.batteryFlag = static_cast<uint8_t>(levelBits(capacity) | (charging ? kBatteryCharging : 0));
    return status;
}

void setPowerStatusSource(PowerStatusSource *source) {
    g_powerStatusSource.store(source);
}

bool getSystemPowerStatus(PowerStatus &out) {
    static HostPowerStatus host;
    // Loaded once, so the null test and the call see the same pointer.
    PowerStatusSource *source = g_powerStatusSource.load();
    return (source ? source : &host)->powerStatus(out);
}

} // namespace platform
