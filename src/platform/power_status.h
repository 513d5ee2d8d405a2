#pragma once

// The machine's power status as GetSystemPowerStatus reports it. Only the
// battery flag is filled from the host; callers test it the Windows way:
//   1 high (> 66 %), 2 low (< 33 %), 4 critical (< 5 %), 8 charging,
//   128 no system battery, 255 unknown status.
#include <cstdint>
#include <filesystem>

namespace platform {

struct PowerStatus {
    uint8_t acLineStatus = 255; // 0 offline, 1 online, 255 unknown
    uint8_t batteryFlag = 0;
    uint8_t batteryLifePercent = 255; // 255 unknown
};

inline constexpr uint8_t kBatteryHigh = 1;
inline constexpr uint8_t kBatteryLow = 2;
inline constexpr uint8_t kBatteryCritical = 4;
inline constexpr uint8_t kBatteryCharging = 8;
inline constexpr uint8_t kNoSystemBattery = 128;
inline constexpr uint8_t kBatteryUnknown = 255;

// What answers the power queries; tests install a fake in its place.
class PowerStatusSource {
public:
    virtual ~PowerStatusSource() = default;
    // False when the status cannot be read; `out` is then left as it was.
    virtual bool powerStatus(PowerStatus &out) = 0;
};

// nullptr restores the host's own source.
void setPowerStatusSource(PowerStatusSource *source);

// GetSystemPowerStatus: fills `out` and returns true, or returns false.
bool getSystemPowerStatus(PowerStatus &out);

// The status read from a power_supply class folder (/sys/class/power_supply on
// the host): batteries are the entries whose "type" is "Battery"; their
// "capacity" gives the charge level and "status" "Charging" adds the charging
// bit. No battery gives 128, a battery without a readable capacity 255.
PowerStatus readPowerSupplyFolder(const std::filesystem::path &folder);

} // namespace platform
