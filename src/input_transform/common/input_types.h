#pragma once

// Types shared by every stage of the input library and by its callers.

#include <cstdint>
#include <limits>
#include <string>

namespace InputTransform {

// Platform code of a device: which vocabulary and native codes its events use.
using PlatformType = int32_t;
inline constexpr PlatformType kPlatformWindows = 0;
inline constexpr PlatformType kPlatformAndroid = 1;
inline constexpr PlatformType kPlatformIOS = 2;
inline constexpr PlatformType kPlatformMac = 3;

inline bool isKnownPlatform(PlatformType platform) {
    return platform >= kPlatformWindows && platform <= kPlatformMac;
}

// Marks a size, coordinate or fraction that has not been set yet.
inline constexpr int32_t kUnset = std::numeric_limits<int32_t>::min();
inline constexpr double kUnsetFraction = static_cast<double>(kUnset);

// Results of the flat API.
inline constexpr int32_t kResultOk = 0;
inline constexpr int32_t kErrorNoPlatform = -1;   // unknown platform type, or no transformer for the pair
inline constexpr int32_t kErrorNoDevice = -2;     // the device id is not registered
inline constexpr int32_t kErrorFile = -10;        // the device file cannot be opened or written
inline constexpr int32_t kErrorInvalidJson = -11; // the text to store is not JSON; the file is left alone

// Lookup failures of the label converters.
inline constexpr int32_t kNoKeycode = -10000;
inline constexpr int32_t kNoMouseButton = -10001;

// viewWidth/viewHeight: the local area in which input coordinates are given.
// screenWidth/screenHeight: the device's screen as the caller gives it (kept, not used).
struct ScreenRect {
    int32_t viewWidth = kUnset;
    int32_t viewHeight = kUnset;
    int32_t screenWidth = kUnset;
    int32_t screenHeight = kUnset;
};

struct ScreenPoint {
    int32_t x = kUnset;
    int32_t y = kUnset;
};

// The remote screen's rectangle inside the local view, in view coordinates.
struct ScreenCorners {
    ScreenPoint topLeft;
    ScreenPoint topRight;
    ScreenPoint bottomRight;
    ScreenPoint bottomLeft;
};

// One clipboard format: a Windows format (name and number) or a Mac type identifier (id 0).
struct ClipboardFormatEntry {
    std::string name;
    uint32_t id = 0;

    bool operator==(const ClipboardFormatEntry &other) const { return name == other.name && id == other.id; }
};

} // namespace InputTransform
