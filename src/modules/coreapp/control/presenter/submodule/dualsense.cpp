/*
 * Finds DualSense controllers over HID and exchanges input and output reports with them by USB or
 * Bluetooth. A path from enumerateDualSense goes to initDeviceContext, which must succeed before
 * reads and writes work; freeDeviceContext ends the use. A failed read or write closes the
 * context, and later calls report it as not open until it is initialised again. Reads and writes
 * share the report buffer in the context, so calls on one context must not overlap.
 */
#include "modules/coreapp/control/presenter/submodule/dualsense.h"

#include <cstring>

#include <zlib.h>

namespace {

constexpr uint8_t kUsbInputReportId = 0x01;
constexpr uint8_t kBtInputReportId = 0x31;
constexpr uint8_t kUsbOutputReportId = 0x02;
constexpr uint8_t kBtOutputReportId = 0x31;
constexpr uint8_t kBtCalibrationReportId = 0x05;
constexpr size_t kStateBlockLength = 47;
constexpr size_t kBtCrcOffset = 74;
// A flush drops at most this many queued reports, so a device that always has
// one ready cannot hold the reader.
constexpr int kMaxFlushReads = 64;

void closeContext(DualSenseContext *context) {
    context->handle.reset();
    context->connected = false;
}

// Writes the part common to both connections; the caller places it after its own header, at byte 1
// for USB and byte 2 for Bluetooth.
void encodeStateBlock(const DualSenseOutputState &s, uint8_t *b) {
    std::memset(b, 0, kStateBlockLength);
    b[0] = 0xFF;
    b[1] = 0xF7;
    b[2] = s.rightRumble;
    b[3] = s.leftRumble;
    b[8] = s.microphoneLed;
    const auto right = encodeDualSenseTriggerEffect(s.rightTriggerEffect);
    const auto left = encodeDualSenseTriggerEffect(s.leftTriggerEffect);
    // Each effect takes 11 bytes, so the right one fills 10 to 20 and the left one 21 to 31.
    std::memcpy(b + 10, right.data(), right.size());
    std::memcpy(b + 21, left.data(), left.size());
    b[38] = 0x03;
    b[41] = s.lightbarFlag ? 1 : 2;
    b[42] = s.ledBrightness;
    // Bit 0x20 is the inverse of the fade flag: LEDs 0x04 are sent as 0x04 with fade and as 0x24
    // without.
    b[43] = s.playerLedFade ? static_cast<uint8_t>(s.playerLeds & ~0x20) : static_cast<uint8_t>(s.playerLeds | 0x20);
    b[44] = s.red;
    b[45] = s.green;
    b[46] = s.blue;
}

} // namespace

// Turns an effect description into the bytes the report carries. An unknown mode gives eleven
// zeros.
std::array<uint8_t, 11> encodeDualSenseTriggerEffect(const DualSenseTriggerEffect &e) {
    std::array<uint8_t, 11> o{};
    switch (e[0]) {
    case 1:
    case 2:
        o[0] = e[0];
        o[1] = e[1];
        o[2] = e[2];
        break;
    case 0x26:
        o[0] = 0x26;
        // Stored inverted: 0 is sent as 0xFF and 0xFF as 0.
        o[1] = static_cast<uint8_t>(~e[1]);
        o[2] = e[2] != 0 ? 2 : 0;
        o[4] = e[3];
        o[5] = e[4];
        o[6] = e[5];
        // Halved but kept at 1 or more: 40 gives 20, while 0, 1 and 3 give 1.
        o[9] = e[6] > 1 ? static_cast<uint8_t>(e[6] / 2) : 1;
        break;
    case 0xFC:
        o[0] = 0xFC;
        break;
    default:
        break;
    }
    return o;
}

// The buffer must hold the full report length for the connection type; that length is returned for
// the write.
size_t buildDualSenseOutputReport(uint8_t connectionType, const DualSenseOutputState &state, uint8_t *buffer) {
    if (connectionType == kDualSenseBluetooth) {
        std::memset(buffer, 0, kDualSenseBtOutputLength);
        buffer[0] = kBtOutputReportId;
        buffer[1] = 0x02;
        encodeStateBlock(state, buffer + 2);
        // The controller checks the report with the CRC-32 of the HID output
        // header byte 0xA2 followed by the report.
        const uint8_t header = 0xA2;
        // The second call continues from the first, as if header and report were one run of bytes.
        // It covers bytes 0 to 73, so it has to follow the encoding, and the result is stored low
        // byte first.
        uLong crc = crc32(0L, &header, 1);
        crc = crc32(crc, buffer, static_cast<uInt>(kBtCrcOffset));
        buffer[kBtCrcOffset] = static_cast<uint8_t>(crc);
        buffer[kBtCrcOffset + 1] = static_cast<uint8_t>(crc >> 8);
        buffer[kBtCrcOffset + 2] = static_cast<uint8_t>(crc >> 16);
        buffer[kBtCrcOffset + 3] = static_cast<uint8_t>(crc >> 24);
        return kDualSenseBtOutputLength;
    }
    std::memset(buffer, 0, kDualSenseUsbOutputLength);
    buffer[0] = kUsbOutputReportId;
    encodeStateBlock(state, buffer + 1);
    return kDualSenseUsbOutputLength;
}

// Leaves out untouched on failure. The minimum sizes follow from the last byte read, p[9]: index
// 11 over Bluetooth and index 10 over USB.
bool parseDualSenseInputReport(const uint8_t *data, size_t size, uint8_t connectionType, DualSenseInputState *out) {
    if (!data || !out) {
        return false;
    }
    const uint8_t *p = nullptr;
    if (connectionType == kDualSenseBluetooth) {
        if (size < 12 || data[0] != kBtInputReportId) {
            return false;
        }
        p = data + 2;
    } else {
        if (size < 11 || data[0] != kUsbInputReportId) {
            return false;
        }
        p = data + 1;
    }
    // Moves the centre to zero and turns Y round: a raw X of 0, 128 or 255 gives -128, 0 or 127,
    // and a raw Y of 0 gives 127.
    out->leftStickX = static_cast<int8_t>(p[0] - 128);
    out->leftStickY = static_cast<int8_t>(127 - p[1]);
    out->rightStickX = static_cast<int8_t>(p[2] - 128);
    out->rightStickY = static_cast<int8_t>(127 - p[3]);
    out->leftTrigger = p[4];
    out->rightTrigger = p[5];
    static constexpr uint8_t kHat[8] = {
        kDualSenseDpadUp,    kDualSenseDpadUp | kDualSenseDpadRight,
        kDualSenseDpadRight, kDualSenseDpadRight | kDualSenseDpadDown,
        kDualSenseDpadDown,  kDualSenseDpadDown | kDualSenseDpadLeft,
        kDualSenseDpadLeft,  kDualSenseDpadLeft | kDualSenseDpadUp,
    };
    // The low four bits are a direction counted clockwise from up, so 1 means up and right; 8 and
    // above mean no direction. The high four bits are kept as they are.
    const uint8_t hat = p[7] & 0x0F;
    out->buttonsAndDpad = static_cast<uint8_t>((p[7] & 0xF0) | (hat < 8 ? kHat[hat] : 0));
    out->buttonsA = p[8];
    out->buttonsB = p[9];
    return true;
}

// The count tells how many entries were stored, not how many exist. A null buffer counts as
// capacity 0, so a single usable device already gives kDualSenseBufferTooSmall with a count of 0.
int32_t enumerateDualSense(DualSenseEnumInfo *buffer, uint32_t capacity, uint32_t *count) {
    if (!buffer) {
        capacity = 0;
    }
    uint32_t stored = 0;
    bool more = false;
    for (const platform::HidDeviceInfo &device : platform::hidEnumerate(kDualSenseVendorId, kDualSenseProductId)) {
        if (device.vendorId != kDualSenseVendorId || device.productId != kDualSenseProductId || device.path.empty() ||
            device.path.size() > kDualSenseMaxPath) {
            continue;
        }
        uint8_t type = 0;
        if (device.bus == platform::HidBus::Usb) {
            type = kDualSenseUsb;
        } else if (device.bus == platform::HidBus::Bluetooth) {
            type = kDualSenseBluetooth;
        } else {
            continue;
        }
        if (stored >= capacity) {
            more = true;
            continue;
        }
        buffer[stored].path = device.path;
        buffer[stored].connectionType = type;
        ++stored;
    }
    if (count) {
        *count = stored;
    }
    return more ? kDualSenseBufferTooSmall : kDualSenseOk;
}

int32_t initDeviceContext(const DualSenseEnumInfo *info, DualSenseContext *context) {
    if (!info || !context || info->path.empty()) {
        return kDualSenseInvalidArgument;
    }
    // An earlier connection is dropped first, so a failure further down leaves the context closed
    // rather than on the old device.
    closeContext(context);
    auto handle = platform::hidOpen(info->path);
    if (!handle) {
        return kDualSenseNotOpen;
    }
    // Over Bluetooth the controller sends only a short report until this feature report is read,
    // and the parser accepts just the full 0x31 one.
    if (info->connectionType == kDualSenseBluetooth) {
        uint8_t feature[64] = {kBtCalibrationReportId};
        if (handle->getFeatureReport(feature, sizeof(feature)) < 0) {
            return kDualSenseFeatureFailed;
        }
    }
    context->path = info->path;
    context->handle = std::move(handle);
    context->connectionType = info->connectionType;
    context->connected = true;
    return kDualSenseOk;
}

int32_t readInputState(DualSenseContext *context, DualSenseInputState *out, int readLimitMs) {
    if (!context || !out) {
        return kDualSenseInvalidArgument;
    }
    if (!context->connected || !context->handle) {
        return kDualSenseNotOpen;
    }
    const size_t length =
        context->connectionType == kDualSenseBluetooth ? kDualSenseBtInputLength : kDualSenseUsbInputLength;
    uint8_t *buffer = context->report.data();
    // The newest report is the one that counts: drop what queued up since the last round.
    for (int i = 0; i < kMaxFlushReads; ++i) {
        // A zero timeout returns at once when the queue is empty. The reports read here are
        // dropped, so the read after the loop waits for a new one, up to readLimitMs.
        const int n = context->handle->read(buffer, length, 0);
        if (n < 0) {
            closeContext(context);
            return kDualSenseNotOpen;
        }
        if (n == 0) {
            break;
        }
    }
    const int n = context->handle->read(buffer, length, readLimitMs);
    if (n < 0) {
        closeContext(context);
        return kDualSenseNotOpen;
    }
    // A timeout or a report of another kind is no loss of the device: the context stays open and
    // the caller may try again.
    if (n == 0 || !parseDualSenseInputReport(buffer, static_cast<size_t>(n), context->connectionType, out)) {
        return kDualSenseNoReport;
    }
    return kDualSenseOk;
}

int32_t writeOutputState(DualSenseContext *context, const DualSenseOutputState *state) {
    if (!context || !state) {
        return kDualSenseInvalidArgument;
    }
    if (!context->connected || !context->handle) {
        return kDualSenseNotOpen;
    }
    uint8_t *buffer = context->report.data();
    const size_t length = buildDualSenseOutputReport(context->connectionType, *state, buffer);
    if (context->handle->write(buffer, length) < 0) {
        closeContext(context);
        return kDualSenseNotOpen;
    }
    return kDualSenseOk;
}

void freeDeviceContext(DualSenseContext *context) {
    if (!context) {
        return;
    }
    if (context->handle) {
        // A default state is sent as a farewell. Its result is ignored, since the context is
        // closed next anyway; after an earlier read or write error the handle is already gone and
        // this step is skipped.
        DualSenseOutputState neutral;
        neutral.lightbarFlag = 1;
        uint8_t *buffer = context->report.data();
        const size_t length = buildDualSenseOutputReport(context->connectionType, neutral, buffer);
        context->handle->write(buffer, length);
    }
    closeContext(context);
    context->path.clear();
}
