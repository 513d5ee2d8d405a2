/*
 * Checks how DualSense input reports are parsed, how output reports and trigger effects are
 * encoded, and how devices are listed, opened, read, written and freed. The parsing and encoding
 * tests compare plain byte buffers and need no device. The device tests first create a FakeHid,
 * which the functions under test reach without being handed it, and then add pads to it. From
 * there initDeviceContext fills a context from a path and a connection type, reads and writes go
 * through that context, and freeDeviceContext ends its use. What the pad saw is then read back
 * from the fake.
 */
#include <array>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "modules/coreapp/control/presenter/submodule/dualsense.h"
#include "support/fake_gamepads.h"

namespace {

using platform::HidBus;
using quillon::test::FakeHid;

// A USB input report (id 0x01, 64 bytes) with the given data bytes P[0..9].
std::vector<uint8_t> usbReport(std::array<uint8_t, 10> p) {
    std::vector<uint8_t> r(kDualSenseUsbInputLength, 0);
    r[0] = 0x01;
    // P[0] lands in byte 1, so P[7], which holds the hat and the face buttons, is byte 8. Bytes
    // past P[9] stay 0.
    std::copy(p.begin(), p.end(), r.begin() + 1);
    return r;
}

// A Bluetooth input report (id 0x31, 78 bytes): the data start one byte later.
std::vector<uint8_t> btReport(std::array<uint8_t, 10> p) {
    std::vector<uint8_t> r(kDualSenseBtInputLength, 0);
    r[0] = 0x31;
    // Byte 1 stays 0 and P[0] lands in byte 2, so P[7] is byte 9 here.
    std::copy(p.begin(), p.end(), r.begin() + 2);
    return r;
}

// The rest position. X axes are read as P - 128 and Y axes as 127 - P, so 128 and 127 both give 0.
// A hat value of 8 in P[7] means no direction.
constexpr std::array<uint8_t, 10> kCentred = {128, 127, 128, 127, 0, 0, 0, 0x08, 0, 0};

TEST(DualSenseInput, UsbAndBluetoothReportsGiveTheSameState) {
    // Both ends of the sticks: X 0 gives -128, while Y 255 gives 127 - 255 = -128 because Y is
    // turned over. In P[7] the low half, 2, is the hat and becomes the right bit; the high half,
    // 0x20, passes through.
    const std::array<uint8_t, 10> p = {0, 255, 255, 0, 17, 240, 0x55, 0x20 | 2, 0x81, 0x07};
    for (const auto &[type, report] :
         {std::pair{kDualSenseUsb, usbReport(p)}, std::pair{kDualSenseBluetooth, btReport(p)}}) {
        DualSenseInputState s;
        ASSERT_TRUE(parseDualSenseInputReport(report.data(), report.size(), type, &s)) << int(type);
        EXPECT_EQ(s.leftStickX, -128);
        EXPECT_EQ(s.leftStickY, -128);
        EXPECT_EQ(s.rightStickX, 127);
        EXPECT_EQ(s.rightStickY, 127);
        EXPECT_EQ(s.leftTrigger, 17);
        EXPECT_EQ(s.rightTrigger, 240);
        EXPECT_EQ(s.buttonsAndDpad, 0x20 | kDualSenseDpadRight);
        EXPECT_EQ(s.buttonsA, 0x81);
        EXPECT_EQ(s.buttonsB, 0x07);
    }
}

// The hat counts clockwise in eighths from 0, up, to 7, left and up, and becomes one or two
// direction bits. Values from 8 on give none.
TEST(DualSenseInput, DpadValuesZeroToEightAndAbove) {
    const uint8_t U = kDualSenseDpadUp, R = kDualSenseDpadRight, D = kDualSenseDpadDown, L = kDualSenseDpadLeft;
    const uint8_t expected[16] = {
        U, uint8_t(U | R), R, uint8_t(R | D), D, uint8_t(D | L), L, uint8_t(L | U), 0, 0, 0, 0, 0, 0, 0, 0};
    for (uint8_t hat = 0; hat < 16; ++hat) {
        auto p = kCentred;
        // All four high bits are set, so a hat decoding that disturbed the face buttons would show
        // for any of the 16 values.
        p[7] = static_cast<uint8_t>(0xF0 | hat);
        const auto report = usbReport(p);
        DualSenseInputState s;
        ASSERT_TRUE(parseDualSenseInputReport(report.data(), report.size(), kDualSenseUsb, &s));
        EXPECT_EQ(s.buttonsAndDpad, 0xF0 | expected[hat]) << int(hat);
    }
}

TEST(DualSenseInput, ReportsOfAnotherKindOrTooShortAreRefused) {
    DualSenseInputState s;
    auto usb = usbReport(kCentred);
    auto bt = btReport(kCentred);
    EXPECT_FALSE(parseDualSenseInputReport(usb.data(), usb.size(), kDualSenseBluetooth, &s));
    EXPECT_FALSE(parseDualSenseInputReport(bt.data(), bt.size(), kDualSenseUsb, &s));
    // One byte short of the data in both cases: P[9] is byte 10 of a USB report and byte 11 of a
    // Bluetooth one, so 11 and 12 bytes are the least that hold it.
    EXPECT_FALSE(parseDualSenseInputReport(usb.data(), 10, kDualSenseUsb, &s));
    EXPECT_FALSE(parseDualSenseInputReport(bt.data(), 11, kDualSenseBluetooth, &s));
    EXPECT_FALSE(parseDualSenseInputReport(nullptr, 64, kDualSenseUsb, &s));
}

// Paired fields get different values, such as 0x11 and 0x22 for the motors, so that a swap shows
// in the bytes. The player LEDs include bit 0x20, which the fade has to clear: 0x24 becomes 0x04.
DualSenseOutputState richState() {
    DualSenseOutputState s;
    s.leftRumble = 0x11;
    s.rightRumble = 0x22;
    s.microphoneLed = 1;
    s.lightbarFlag = 1;
    s.playerLeds = 0x24;
    s.playerLedFade = 1;
    s.ledBrightness = 2;
    s.red = 0xA0;
    s.green = 0xB0;
    s.blue = 0xC0;
    s.rightTriggerEffect = {0x26, 0x0F, 1, 3, 4, 5, 9};
    s.leftTriggerEffect = {2, 7, 8, 0, 0, 0, 0};
    return s;
}

// The state block of richState(), written out byte by byte from the layout.
std::vector<uint8_t> richBlock() {
    // The 47 bytes follow a one-byte header over USB and a two-byte header over Bluetooth. The
    // right side comes before the left, both for the motors at 2 and 3 and for the 11-byte trigger
    // effects at 10 and 21.
    std::vector<uint8_t> b(47, 0);
    b[0] = 0xFF;
    b[1] = 0xF7;
    b[2] = 0x22;
    b[3] = 0x11;
    b[8] = 1;
    // Encoded from {0x26, 0x0F, 1, 3, 4, 5, 9}: 0xFF - 0x0F is 0xF0, the nonzero 1 becomes 2, and
    // 9 is halved to 4.
    const uint8_t right[11] = {0x26, 0xF0, 2, 0, 3, 4, 5, 0, 0, 4, 0};
    const uint8_t left[11] = {2, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    std::copy(right, right + 11, b.begin() + 10);
    std::copy(left, left + 11, b.begin() + 21);
    b[38] = 0x03;
    b[41] = 1;
    b[42] = 2;
    b[43] = 0x04; // fade set: bit 0x20 cleared
    b[44] = 0xA0;
    b[45] = 0xB0;
    b[46] = 0xC0;
    return b;
}

TEST(DualSenseOutput, UsbReportIsByteExactWithoutChecksum) {
    uint8_t buffer[80];
    // The filler makes a byte the builder leaves unwritten differ from the expected zeros. The
    // length is the id and the 47-byte block, 48.
    std::fill(buffer, buffer + 80, uint8_t(0xEE));
    ASSERT_EQ(buildDualSenseOutputReport(kDualSenseUsb, richState(), buffer), 48u);
    std::vector<uint8_t> expected = {0x02};
    const auto block = richBlock();
    expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 48), expected);
}

TEST(DualSenseOutput, BluetoothReportCarriesTheCrcOfA2AndItsFirst74Bytes) {
    uint8_t buffer[80];
    ASSERT_EQ(buildDualSenseOutputReport(kDualSenseBluetooth, richState(), buffer), 78u);
    std::vector<uint8_t> expected = {0x31, 0x02};
    const auto block = richBlock();
    expected.insert(expected.end(), block.begin(), block.end());
    // Header and block take 2 + 47 = 49 bytes. Zeros fill up to 74, and the four checksum bytes
    // make 78.
    expected.resize(74, 0);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 74), expected);

    // The byte 0xA2 goes into the checksum but is not part of the report itself.
    std::vector<uint8_t> withHeader = {0xA2};
    withHeader.insert(withHeader.end(), buffer, buffer + 74);
    const uLong crc = crc32(0L, withHeader.data(), static_cast<uInt>(withHeader.size()));
    // The same value continued from the CRC of the single byte 0xA2.
    EXPECT_EQ(crc, crc32(0xEADA2D49UL, buffer, 74));
    // The checksum is stored lowest byte first. The top byte is widened to unsigned before the
    // shift by 24, since as an int a value from 0x80 on would reach the sign bit.
    const uint32_t stored = buffer[74] | (buffer[75] << 8) | (buffer[76] << 16) | (uint32_t(buffer[77]) << 24);
    EXPECT_EQ(stored, crc);
}

// Mode 1 keeps two parameters and 0xFC none, while 0x05 comes out as all zeros. For mode 0x26 the
// last parameter is halved, 255 to 127, but 1 stays 1 instead of falling to 0.
TEST(DualSenseOutput, TriggerEffects) {
    struct Case {
        DualSenseTriggerEffect in;
        std::array<uint8_t, 11> out;
    } cases[] = {
        {{1, 5, 6, 7, 7, 7, 7}, {1, 5, 6}},
        {{0x26, 0x00, 0, 1, 2, 3, 1}, {0x26, 0xFF, 0, 0, 1, 2, 3, 0, 0, 1, 0}},
        {{0x26, 0x0F, 9, 1, 2, 3, 255}, {0x26, 0xF0, 2, 0, 1, 2, 3, 0, 0, 127, 0}},
        {{0xFC, 1, 2, 3, 4, 5, 6}, {0xFC}},
        {{0x05, 1, 2, 3, 4, 5, 6}, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encodeDualSenseTriggerEffect(c.in), c.out) << int(c.in[0]);
    }
}

// The I2C pad, the other product id and the overlong path are left out without failing the call or
// using up a place.
TEST(DualSenseDevices, EnumerationKeepsUsbAndBluetoothUpToTheCapacity) {
    FakeHid hid;
    hid.addDualSense("/dev/hidraw0", HidBus::Usb);
    hid.addDualSense("/dev/hidraw1", HidBus::I2c);
    hid.add("/dev/hidraw2", HidBus::Usb, 0x054C, 0x09CC); // another controller of the maker
    hid.addDualSense("/dev/hidraw3", HidBus::Bluetooth);
    hid.addDualSense(std::string(300, 'x'), HidBus::Usb); // a path no record can hold
    DualSenseEnumInfo found[4];
    // A start value no result here has, so the count must have been written by the call.
    uint32_t count = 99;
    ASSERT_EQ(enumerateDualSense(found, 4, &count), kDualSenseOk);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(found[0].path, "/dev/hidraw0");
    EXPECT_EQ(found[0].connectionType, kDualSenseUsb);
    EXPECT_EQ(found[1].path, "/dev/hidraw3");
    EXPECT_EQ(found[1].connectionType, kDualSenseBluetooth);

    // Six pads now qualify for four places: the array is filled and the code says it was too
    // small. A null array gives the same code with a count of 0.
    for (int i = 4; i < 8; ++i) {
        hid.addDualSense("/dev/hidraw" + std::to_string(i), HidBus::Usb);
    }
    EXPECT_EQ(enumerateDualSense(found, 4, &count), kDualSenseBufferTooSmall);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(enumerateDualSense(nullptr, 4, &count), kDualSenseBufferTooSmall);
    EXPECT_EQ(count, 0u);
}

TEST(DualSenseDevices, OpeningChecksArgumentsAndSwitchesBluetoothToFullReports) {
    FakeHid hid;
    auto usb = hid.addDualSense("/dev/hidraw0", HidBus::Usb);
    auto bt = hid.addDualSense("/dev/hidraw1", HidBus::Bluetooth);
    DualSenseContext ctx;
    DualSenseEnumInfo empty;
    EXPECT_EQ(initDeviceContext(nullptr, &ctx), kDualSenseInvalidArgument);
    EXPECT_EQ(initDeviceContext(&empty, &ctx), kDualSenseInvalidArgument);
    DualSenseEnumInfo missing{"/dev/hidraw9", kDualSenseUsb};
    EXPECT_EQ(initDeviceContext(&missing, &ctx), kDualSenseNotOpen);

    DualSenseEnumInfo usbInfo{"/dev/hidraw0", kDualSenseUsb};
    ASSERT_EQ(initDeviceContext(&usbInfo, &ctx), kDualSenseOk);
    EXPECT_TRUE(ctx.connected);
    // Only the Bluetooth pad gets a feature request on opening; the USB pad is opened without one.
    EXPECT_TRUE(usb->featureRequests().empty());
    freeDeviceContext(&ctx);

    DualSenseEnumInfo btInfo{"/dev/hidraw1", kDualSenseBluetooth};
    ASSERT_EQ(initDeviceContext(&btInfo, &ctx), kDualSenseOk);
    EXPECT_EQ(bt->featureRequests(), std::vector<uint8_t>{0x05});
    freeDeviceContext(&ctx);

    // A failed switch leaves nothing open.
    bt->failFeature(true);
    EXPECT_EQ(initDeviceContext(&btInfo, &ctx), kDualSenseFeatureFailed);
    EXPECT_FALSE(ctx.connected);
    EXPECT_EQ(bt->openHandles(), 0);
}

TEST(DualSenseDevices, ReadsTakeTheNewestReportAndSeparateSilenceFromFailure) {
    FakeHid hid;
    auto pad = hid.addDualSense("/dev/hidraw0", HidBus::Usb);
    DualSenseContext ctx;
    DualSenseInputState in;
    EXPECT_EQ(readInputState(&ctx, &in, 10), kDualSenseNotOpen);
    EXPECT_EQ(readInputState(nullptr, &in, 10), kDualSenseInvalidArgument);
    DualSenseEnumInfo info{"/dev/hidraw0", kDualSenseUsb};
    ASSERT_EQ(initDeviceContext(&info, &ctx), kDualSenseOk);

    auto old = kCentred;
    old[4] = 1;
    // Two older reports with the trigger at 1 wait ahead of the current one with 200, so a read
    // that took the first in line would answer 1.
    pad->queueReport(usbReport(old));
    pad->queueReport(usbReport(old));
    auto fresh = kCentred;
    fresh[4] = 200;
    pad->setInputReport(usbReport(fresh));
    ASSERT_EQ(readInputState(&ctx, &in, 10), kDualSenseOk);
    EXPECT_EQ(in.leftTrigger, 200) << "queued reports are dropped first";

    // Silence leaves the context connected for another try, while a vanished device closes the
    // handle, and later writes are refused.
    pad->stopReporting();
    EXPECT_EQ(readInputState(&ctx, &in, 10), kDualSenseNoReport);
    EXPECT_TRUE(ctx.connected);

    hid.vanish(pad);
    EXPECT_EQ(readInputState(&ctx, &in, 10), kDualSenseNotOpen);
    EXPECT_FALSE(ctx.connected);
    EXPECT_EQ(pad->openHandles(), 0);
    DualSenseOutputState out;
    EXPECT_EQ(writeOutputState(&ctx, &out), kDualSenseNotOpen);
}

TEST(DualSenseDevices, FreeingSendsTheNeutralStateWithTheLightbarOn) {
    FakeHid hid;
    auto pad = hid.addDualSense("/dev/hidraw0", HidBus::Bluetooth);
    DualSenseContext ctx;
    DualSenseEnumInfo info{"/dev/hidraw0", kDualSenseBluetooth};
    ASSERT_EQ(initDeviceContext(&info, &ctx), kDualSenseOk);
    freeDeviceContext(&ctx);
    const auto writes = pad->writes();
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(writes[0].size(), 78u);
    EXPECT_EQ(writes[0][0], 0x31);
    // The two added is the Bluetooth header, so 3, 41 and 43 are the same block positions as in
    // richBlock().
    EXPECT_EQ(writes[0][2 + 3], 0) << "left rumble off";
    EXPECT_EQ(writes[0][2 + 41], 1) << "lightbar flag";
    EXPECT_EQ(writes[0][2 + 43], 0x20) << "no fade";
    EXPECT_FALSE(ctx.connected);
    EXPECT_TRUE(ctx.path.empty());
    EXPECT_EQ(pad->openHandles(), 0);
    freeDeviceContext(&ctx); // a second free writes nothing
    EXPECT_EQ(pad->writes().size(), 1u);
}

} // namespace
