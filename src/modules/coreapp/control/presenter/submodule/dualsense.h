#pragma once

// The small HID access layer for DualSense controllers: listing them with
// their bus, opening one into a context, reading its input report as sticks,
// triggers and buttons, and writing rumble, lights and trigger effects as an
// output report. Report layouts and the Bluetooth checksum live here; the
// device I/O goes through the platform's HID facility.
//
//   DualSenseEnumInfo found[4];
//   uint32_t count = 0;
//   enumerateDualSense(found, 4, &count);
//   DualSenseContext ctx;
//   if (count && initDeviceContext(&found[0], &ctx) == kDualSenseOk) {
//       DualSenseInputState in;
//       if (readInputState(&ctx, &in, 50) == kDualSenseOk) { ... }
//       freeDeviceContext(&ctx);
//   }
//
// A context is used by one thread at a time; its owner locks around the calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/gamepad/hid.h"

inline constexpr uint16_t kDualSenseVendorId = 0x054C;
inline constexpr uint16_t kDualSenseProductId = 0x0CE6;

// Result codes of the layer.
inline constexpr int32_t kDualSenseOk = 0;
inline constexpr int32_t kDualSenseBufferTooSmall = 2;
inline constexpr int32_t kDualSenseEnumFailed = 3;
inline constexpr int32_t kDualSenseNoMemory = 4;
inline constexpr int32_t kDualSenseInvalidArgument = 5;
inline constexpr int32_t kDualSenseNotOpen = 7;
inline constexpr int32_t kDualSenseFeatureFailed = 8;
// No input report arrived within the read limit; the device stays open.
inline constexpr int32_t kDualSenseNoReport = 9;

inline constexpr uint8_t kDualSenseUsb = 0;
inline constexpr uint8_t kDualSenseBluetooth = 1;

inline constexpr size_t kDualSenseUsbInputLength = 64;
inline constexpr size_t kDualSenseBtInputLength = 78;
inline constexpr size_t kDualSenseUsbOutputLength = 48;
inline constexpr size_t kDualSenseBtOutputLength = 78;
// Longest device path a record keeps (the system's path limit less its NUL).
inline constexpr size_t kDualSenseMaxPath = 259;

struct DualSenseEnumInfo {
    std::string path;
    uint8_t connectionType = kDualSenseUsb;
};

struct DualSenseContext {
    std::string path;
    std::unique_ptr<platform::HidDevice> handle;
    uint8_t connectionType = kDualSenseUsb;
    bool connected = false;
    // The longest report either way (a Bluetooth input or output report).
    std::array<uint8_t, 78> report{};
};

struct DualSenseInputState {
    int8_t leftStickX = 0; // centred; positive is right
    int8_t leftStickY = 0; // centred; positive is up
    int8_t rightStickX = 0;
    int8_t rightStickY = 0;
    uint8_t leftTrigger = 0;
    uint8_t rightTrigger = 0;
    // Bits 0-3: D-pad left, down, right, up; bits 4-7: square, cross, circle, triangle.
    uint8_t buttonsAndDpad = 0;
    // Bit 0 L1, 1 R1, 2 L2, 3 R2, 4 create, 5 options, 6 L3, 7 R3.
    uint8_t buttonsA = 0;
    uint8_t buttonsB = 0;
};

inline constexpr uint8_t kDualSenseDpadLeft = 0x01;
inline constexpr uint8_t kDualSenseDpadDown = 0x02;
inline constexpr uint8_t kDualSenseDpadRight = 0x04;
inline constexpr uint8_t kDualSenseDpadUp = 0x08;

// Seven bytes: a mode (1, 2, 0x26 or 0xFC) and its parameters.
using DualSenseTriggerEffect = std::array<uint8_t, 7>;

struct DualSenseOutputState {
    uint8_t leftRumble = 0;
    uint8_t rightRumble = 0;
    uint8_t microphoneLed = 0;
    uint8_t lightbarFlag = 0;
    uint8_t playerLeds = 0;
    uint8_t playerLedFade = 0;
    uint8_t ledBrightness = 0;
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    DualSenseTriggerEffect leftTriggerEffect{};
    DualSenseTriggerEffect rightTriggerEffect{};
};

// Lists up to `capacity` controllers (a null buffer has none) with their bus:
// USB or Bluetooth, other buses are not counted. *count is the number stored;
// kDualSenseBufferTooSmall when more were present.
int32_t enumerateDualSense(DualSenseEnumInfo *buffer, uint32_t capacity, uint32_t *count);
// Opens the device into the context; a Bluetooth controller is switched to its
// full reports by reading feature report 0x05. On failure the context stays closed.
int32_t initDeviceContext(const DualSenseEnumInfo *info, DualSenseContext *context);
// Drops queued reports, then waits up to readLimitMs for a fresh one. A failed
// read closes the context (kDualSenseNotOpen); silence gives kDualSenseNoReport.
int32_t readInputState(DualSenseContext *context, DualSenseInputState *out, int readLimitMs);
int32_t writeOutputState(DualSenseContext *context, const DualSenseOutputState *state);
// Sends a neutral state (lightbar on, everything else off), then closes.
void freeDeviceContext(DualSenseContext *context);

// The pure parts, for tests and the benchmark.
// Reads one input report (report id first); false when it is not a full
// report of that bus.
bool parseDualSenseInputReport(const uint8_t *data, size_t size, uint8_t connectionType, DualSenseInputState *out);
// Writes the output report of that bus into `buffer` (at least 78 bytes) and
// returns its length: 48 for USB, 78 for Bluetooth with its CRC at 74-77.
size_t buildDualSenseOutputReport(uint8_t connectionType, const DualSenseOutputState &state, uint8_t *buffer);
// The 11-byte wire form of a trigger effect.
std::array<uint8_t, 11> encodeDualSenseTriggerEffect(const DualSenseTriggerEffect &effect);
