/*
 * Exercises the manager that keeps the registered devices and does its work by device id. A device
 * is added as source or target, the source is given a view and perhaps corners, and event texts
 * are then transformed from the source towards a target. The same ids serve for code and label
 * lookups, clipboard format conversion and a JSON text per device that is written to and read from
 * files. Later tests cover limits and number fidelity of those texts, registry changes while
 * another thread reads, and the free functions that offer the same calls.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "input_transform/device/device.h"
#include "input_transform/input_transform.h"
#include "input_transform/input_transform_manager.h"
#include "support/temp_sysroot.h"

using namespace InputTransform;

namespace {

// The order is view width, view height, screen width, screen height. View and screen have the same
// size here, so the expected fractions involve no scaling between the two.
const ScreenRect kManagerView{1920, 1080, 1920, 1080};
// The corners go clockwise from the top left, the order in which setDeviceScreenCorners takes
// them. They span 800 by 600 and start at (100, 50).
const ScreenPoint kTopLeft{100, 50}, kTopRight{900, 50}, kBottomRight{900, 650}, kBottomLeft{100, 650};
// This one point tells apart which geometry was used. With the corners it gives (500 - 100) / 800
// = 0.5 and (350 - 50) / 600 = 0.5, which is kHalfWay. With the view alone it gives 500 / 1920 =
// 0.2604 and 350 / 1080 = 0.3241.
const std::string kMouseMove = R"({"action":"mouse_move_absolute","abs_x":500,"abs_y":350})";
const std::string kHalfWay = R"({"action":"mouse_move_absolute","abs_x":0.5,"abs_y":0.5})";

// Binary mode keeps line ends as they are on disk, so the exact comparisons hold on every
// platform. A file that cannot be opened reads as an empty string, just like an empty one, so
// absence has to be tested with exists.
std::string readText(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the text is on file before the manager reads it.
void writeText(const std::filesystem::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// True only if all four fields are kUnset, so a rectangle that is partly filled in does not count
// as unset.
bool isUnset(const ScreenRect &r) {
    return r.viewWidth == kUnset && r.viewHeight == kUnset && r.screenWidth == kUnset && r.screenHeight == kUnset;
}

} // namespace

// Sources and targets draw their ids from one counter, so an id names one device whichever
// registry holds it. The first argument of addDevice picks the registry: true for a source, false
// for a target.
TEST(InputTransformManager, HandsOutIdsInOneSequenceAcrossBothMaps) {
    InputTransformManager manager;
    EXPECT_EQ(manager.addDevice(true, kPlatformWindows), 0);
    EXPECT_EQ(manager.addDevice(false, kPlatformMac), 1);
    // Platforms outside 0 to 3 are refused, and a refusal uses up no id: after 0 and 1 the next
    // device gets 2.
    EXPECT_EQ(manager.addDevice(true, 4), kErrorNoPlatform);
    EXPECT_EQ(manager.addDevice(false, -1), kErrorNoPlatform);
    EXPECT_EQ(manager.addDevice(false, kPlatformAndroid), 2);
    EXPECT_EQ(manager.removeDevice(1), kResultOk);
    EXPECT_EQ(manager.removeDevice(1), kErrorNoDevice);
    EXPECT_EQ(manager.addDevice(true, kPlatformIOS), 3); // 1 is never handed out again
    EXPECT_EQ(manager.removeDevice(0), kResultOk);
    EXPECT_EQ(manager.removeDevice(42), kErrorNoDevice);
}

// The getter cannot report an error. An unknown id and a device whose rectangle was never set both
// read as unset, and only the setters answer kErrorNoDevice.
TEST(InputTransformManager, GeometryOfKnownAndUnknownDevices) {
    InputTransformManager manager;
    const int32_t id = manager.addDevice(false, kPlatformMac);
    EXPECT_TRUE(isUnset(manager.getDeviceScreenRect(id)));
    EXPECT_TRUE(isUnset(manager.getDeviceScreenRect(id + 1)));
    // Four different numbers, so that two swapped fields would be noticed.
    EXPECT_EQ(manager.setDeviceScreenRect(id, {1, 2, 3, 4}), kResultOk);
    const ScreenRect rect = manager.getDeviceScreenRect(id);
    EXPECT_EQ(rect.viewWidth, 1);
    EXPECT_EQ(rect.viewHeight, 2);
    EXPECT_EQ(rect.screenWidth, 3);
    EXPECT_EQ(rect.screenHeight, 4);
    EXPECT_EQ(manager.setDeviceScreenRect(id + 1, kManagerView), kErrorNoDevice);
    EXPECT_EQ(manager.setDeviceScreenCorners(id + 1, kTopLeft, kTopRight, kBottomRight, kBottomLeft), kErrorNoDevice);
    EXPECT_EQ(manager.setDeviceScreenCorners(id, kTopLeft, kTopRight, kBottomRight, kBottomLeft), kResultOk);
}

// Follows one pair of devices while its geometry is filled in step by step. The refusals here all
// come back as an empty text and not as an error code, so a caller cannot tell from the result why
// nothing is to be sent.
TEST(InputTransformManager, TransformsOnlyFromARegisteredSourceWithAView) {
    InputTransformManager manager;
    const int32_t local = manager.addDevice(true, kPlatformWindows);
    const int32_t remote = manager.addDevice(false, kPlatformMac);
    // No view yet: nothing to send.
    EXPECT_EQ(manager.transformInputEvent(local, remote, kMouseMove), "");
    ASSERT_EQ(manager.setDeviceScreenRect(local, kManagerView), kResultOk);
    // Corners still unset: the view decides.
    EXPECT_EQ(manager.transformInputEvent(local, remote, kMouseMove),
              R"({"action":"mouse_move_absolute","abs_x":0.2604166666666667,"abs_y":0.32407407407407409})");
    // From here on the corners take precedence over the view set before, and the same move changes
    // from 0.26 and 0.32 to 0.5 and 0.5.
    ASSERT_EQ(manager.setDeviceScreenCorners(local, kTopLeft, kTopRight, kBottomRight, kBottomLeft), kResultOk);
    EXPECT_EQ(manager.transformInputEvent(local, remote, kMouseMove), kHalfWay);
    EXPECT_EQ(manager.transformInputEvent(local, remote, R"({"action":"kbd_press","key":65})"),
              R"({"action":"kbd_press","key":0})");
    // The target's geometry plays no part, the source's pre-processor decides.
    EXPECT_EQ(manager.transformInputEvent(local, remote, R"({"action":"finger_down","button":1})"), "");
    EXPECT_EQ(manager.transformInputEvent(local, remote, "not json"), "");
    // A target device is no source, even with a view.
    ASSERT_EQ(manager.setDeviceScreenRect(remote, kManagerView), kResultOk);
    EXPECT_EQ(manager.transformInputEvent(remote, local, kMouseMove), "");
    // An id that was never handed out, as opposed to the registered device used in the wrong role
    // just before.
    EXPECT_EQ(manager.transformInputEvent(local, remote + 100, kMouseMove), "");
    // A target registered as a source still gets events, without post-processing.
    const int32_t otherSource = manager.addDevice(true, kPlatformMac);
    EXPECT_EQ(manager.transformInputEvent(local, otherSource, kMouseMove), kHalfWay);
    // No transformer towards touch devices.
    const int32_t phone = manager.addDevice(false, kPlatformAndroid);
    EXPECT_EQ(manager.transformInputEvent(local, phone, kMouseMove), "");
}

// A touch source needs a view as well, so the rectangle is set before the first event. The
// finger's button 4 arrives on Windows as mouse button 16.
TEST(InputTransformManager, TransformsFromATouchSource) {
    InputTransformManager manager;
    const int32_t phone = manager.addDevice(true, kPlatformAndroid);
    const int32_t pc = manager.addDevice(false, kPlatformWindows);
    ASSERT_EQ(manager.setDeviceScreenRect(phone, {1080, 2340, 1080, 2340}), kResultOk);
    EXPECT_EQ(manager.transformInputEvent(phone, pc, R"({"action":"finger_down","button":4})"),
              R"({"action":"mouse_press","button":16})");
    // The label CTRL_LEFT+C is split at the plus sign and each part is looked up for the target:
    // 162 and 67. The configuration is JSON kept inside a JSON string, hence the doubled escaping,
    // and the resulting key list is packed into a string in the same way.
    EXPECT_EQ(
        manager.transformInputEvent(
            phone, pc,
            R"({"action":"virtual_keys_press","virtual_keys_config":"{\"type\":\"combination_key\",\"label\":\"CTRL_LEFT+C\"}"})"),
        R"({"action":"combination_keys_press","input_keys":"[{\"input_device\":\"keyboard\",\"input_code\":162},{\"input_device\":\"keyboard\",\"input_code\":67}]"})");
}

// Errors share the return value with real keycodes, and there are three kinds: kNoKeycode if the
// key has no counterpart, kErrorNoPlatform if no transformer exists for the pair, and
// kErrorNoDevice if either id is unknown. No view is set, as keycodes do not depend on geometry.
TEST(InputTransformManager, TransformKeycodeNeedsBothDevicesAndATransformer) {
    InputTransformManager manager;
    const int32_t windows = manager.addDevice(true, kPlatformWindows);
    const int32_t mac = manager.addDevice(false, kPlatformMac);
    const int32_t ios = manager.addDevice(false, kPlatformIOS);
    EXPECT_EQ(manager.transformKeycode(windows, mac, 65), 0);
    EXPECT_EQ(manager.transformKeycode(mac, windows, 0), 65); // the registry a device sits in does not matter
    EXPECT_EQ(manager.transformKeycode(windows, windows, 12345), 12345);
    EXPECT_EQ(manager.transformKeycode(windows, mac, 18), kNoKeycode);
    // The iOS device is registered, so the failure is the missing transformer towards iOS and not
    // a missing device.
    EXPECT_EQ(manager.transformKeycode(windows, ios, 65), kErrorNoPlatform);
    EXPECT_EQ(manager.transformKeycode(windows, 99, 65), kErrorNoDevice);
    EXPECT_EQ(manager.transformKeycode(99, mac, 65), kErrorNoDevice);
}

// Each device answers from the tables of its own platform, so the same label has different codes:
// MOUSE_FORWARD is 16 on Android and 64 on Windows. For an unknown device the lookups return their
// not-found values, kNoKeycode, kNoMouseButton or an empty label, and not kErrorNoDevice.
TEST(InputTransformManager, LabelLookupsByDevice) {
    InputTransformManager manager;
    const int32_t windows = manager.addDevice(true, kPlatformWindows);
    const int32_t android = manager.addDevice(false, kPlatformAndroid);
    const int32_t mac = manager.addDevice(false, kPlatformMac);
    // The three devices above hold ids 0 to 2, so this id names nobody.
    const int32_t unknown = 1000;
    EXPECT_EQ(manager.keyLabelToKeycode(windows, "F5"), 116);
    EXPECT_EQ(manager.keycodeToKeyLabel(windows, 116), "F5");
    EXPECT_EQ(manager.mouseButtonLabelToCode(windows, "MOUSE_BACK"), 32);
    EXPECT_EQ(manager.mouseButtonCodeToLabel(windows, 32), "MOUSE_BACK");
    EXPECT_EQ(manager.keyLabelToKeycode(android, "WINDOW"), 117);
    EXPECT_EQ(manager.mouseButtonCodeToLabel(android, 16), "MOUSE_FORWARD");
    // Mac devices answer from the Mac tables.
    EXPECT_EQ(manager.keyLabelToKeycode(mac, "A"), 0);
    // On the Mac -1 is a keycode with a label of its own, so it must not be taken as a sign that a
    // lookup failed.
    EXPECT_EQ(manager.keycodeToKeyLabel(mac, -1), "UNKNOWN");
    EXPECT_EQ(manager.mouseButtonLabelToCode(mac, "MOUSE_TERTIARY"), 4);
    EXPECT_EQ(manager.keyLabelToKeycode(unknown, "A"), kNoKeycode);
    EXPECT_EQ(manager.keycodeToKeyLabel(unknown, 65), "");
    EXPECT_EQ(manager.mouseButtonLabelToCode(unknown, "MOUSE_PRIMARY"), kNoMouseButton);
    EXPECT_EQ(manager.mouseButtonCodeToLabel(unknown, 1), "");
}

// Conversion between platforms goes by format name and can change the number of entries. It does
// not depend on which registry holds the device.
TEST(InputTransformManager, ConvertsClipboardFormatsBetweenDevices) {
    InputTransformManager manager;
    const int32_t windows = manager.addDevice(true, kPlatformWindows);
    const int32_t windows2 = manager.addDevice(false, kPlatformWindows);
    const int32_t mac = manager.addDevice(false, kPlatformMac);
    const int32_t android = manager.addDevice(false, kPlatformAndroid);
    // Both Windows entries describe copied files and shrink to the single Mac entry. The way back
    // yields two entries again, with ids 5001 and 5002, so the numbers 49158 and 49159 do not
    // survive a round trip.
    const std::vector<ClipboardFormatEntry> files{{"FileGroupDescriptorW", 49158}, {"FileContents", 49159}};
    EXPECT_EQ(manager.convertClipboardFormats(windows, mac, files),
              (std::vector<ClipboardFormatEntry>{{"public.file-url", 0}}));
    EXPECT_EQ(manager.convertClipboardFormats(mac, windows, {{"public.file-url", 0}}),
              (std::vector<ClipboardFormatEntry>{{"FileGroupDescriptorW", 5001}, {"FileContents", 5002}}));
    // Between two devices of one platform the list comes back untouched, with its duplicate and
    // its unknown name. Towards Android or an unknown device the same list gives an empty result.
    const std::vector<ClipboardFormatEntry> odd{{"CF_TEXT", 1}, {"CF_TEXT", 1}, {"nobody knows", 3}};
    EXPECT_EQ(manager.convertClipboardFormats(windows, windows2, odd), odd);
    EXPECT_TRUE(manager.convertClipboardFormats(windows, android, odd).empty());
    EXPECT_TRUE(manager.convertClipboardFormats(windows, 77, odd).empty());
    EXPECT_EQ(manager.getSupportedClipboardFormats(kPlatformMac).size(), 6u);
    EXPECT_TRUE(manager.getSupportedClipboardFormats(kPlatformIOS).empty());
}

// The file gets an indented layout with four spaces, while readDeviceFile returns the compact form
// without spaces. The text therefore changes on its way through, but values, member order and the
// escaped quote are kept.
TEST(InputTransformManager, DeviceFileRoundTrip) {
    InputTransformManager manager;
    const std::filesystem::path dir = quillon::test::makeTempDir("devices");
    const std::string path = (dir / "device.json").string();
    // Both rounds use the same path, so the second write also shows that an existing file is
    // replaced.
    for (PlatformType platform : {kPlatformWindows, kPlatformMac}) {
        SCOPED_TRACE(platform);
        const int32_t id = manager.addDevice(true, platform);
        EXPECT_EQ(manager.writeDeviceFile(id, path, R"( {"layout" : {"keys":[1, 2.5, "x\"y"]}, "on": true} )"),
                  kResultOk);
        EXPECT_EQ(readText(path), "{\n    \"layout\": {\n        \"keys\": [\n            1,\n            2.5,\n"
                                  "            \"x\\\"y\"\n        ]\n    },\n    \"on\": true\n}");
        EXPECT_EQ(manager.readDeviceFile(id, path), R"({"layout":{"keys":[1,2.5,"x\"y"]},"on":true})");
        // Another device reads the same file into its own store.
        const int32_t other = manager.addDevice(false, kPlatformAndroid);
        EXPECT_EQ(manager.readDeviceFile(other, path), R"({"layout":{"keys":[1,2.5,"x\"y"]},"on":true})");
    }
}

// Reading reports each failure as an empty text, whereas writing tells bad JSON, an unusable file
// and an unknown device apart.
TEST(InputTransformManager, DeviceFileFailures) {
    InputTransformManager manager;
    const std::filesystem::path dir = quillon::test::makeTempDir("devices");
    const std::string good = (dir / "good.json").string();
    const std::string bad = (dir / "bad.json").string();
    const std::string null = (dir / "null.json").string();
    // A complete object followed by more characters: the whole text must be one JSON value, and a
    // good beginning is not enough.
    writeText(bad, R"({"a":1} x)");
    // Valid JSON, yet reading it gives an empty text like a failure does. Writing null is
    // accepted, as the copy further down shows.
    writeText(null, " null ");
    const int32_t id = manager.addDevice(false, kPlatformMac);

    EXPECT_EQ(manager.readDeviceFile(id, (dir / "missing.json").string()), "");
    EXPECT_EQ(manager.readDeviceFile(id, bad), "");
    EXPECT_EQ(manager.readDeviceFile(id, null), "");
    EXPECT_EQ(manager.readDeviceFile(id + 1, null), "");

    // Text that does not parse is refused and touches no file.
    EXPECT_EQ(manager.writeDeviceFile(id, good, "{oops"), kErrorInvalidJson);
    EXPECT_FALSE(std::filesystem::exists(good));
    ASSERT_EQ(manager.writeDeviceFile(id, good, R"({"v":1})"), kResultOk);
    // An empty text is no JSON value and is refused. The check after it shows that the file keeps
    // its earlier content, so the text is parsed before the file is opened for writing.
    EXPECT_EQ(manager.writeDeviceFile(id, good, ""), kErrorInvalidJson);
    EXPECT_EQ(readText(good), "{\n    \"v\": 1\n}");
    // A bad file returns nothing and keeps the last good value for the next write.
    EXPECT_EQ(manager.readDeviceFile(id, bad), "");
    EXPECT_EQ(manager.writeDeviceFile(id, (dir / "copy.json").string(), "null"), kResultOk);
    EXPECT_EQ(readText(dir / "copy.json"), "null");

    // Missing parent directories are not created, and a path that is itself a directory fails with
    // the same code.
    EXPECT_EQ(manager.writeDeviceFile(id, (dir / "no" / "such" / "dir.json").string(), "{}"), kErrorFile);
    EXPECT_EQ(manager.writeDeviceFile(id, dir.string(), "{}"), kErrorFile);
    EXPECT_EQ(manager.writeDeviceFile(id + 1, good, "{}"), kErrorNoDevice);
    // On Linux this device can be opened, but writes to it fail as if the disk were full. The
    // error thus appears only when data is written or flushed, and checking the open alone would
    // miss it. Systems without the device skip the case.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(manager.writeDeviceFile(id, "/dev/full", R"({"v":1})"), kErrorFile);
    }
}

// Both limits apply to reading and to writing, and a refusal leaves the files as they were.
TEST(InputTransformManager, DeviceTextsNestedTooDeepOrTooLargeAreRefused) {
    InputTransformManager manager;
    const std::filesystem::path dir = quillon::test::makeTempDir("devices");
    const std::string good = (dir / "good.json").string();
    const std::string deep = (dir / "deep.json").string();
    const int32_t id = manager.addDevice(false, kPlatformWindows);
    ASSERT_EQ(manager.writeDeviceFile(id, good, R"({"v":1})"), kResultOk);
    const std::string before = readText(good);

    // At this depth a recursive parser without a limit could run out of stack, so the text must be
    // refused early and not merely fail.
    const std::string tooDeep = std::string(100000, '[') + std::string(100000, ']');
    // The object counts as a level too: 1 + 64 arrays make 65 levels, one too many, while the next
    // text has 1 + 63 = 64 and is accepted.
    const std::string justTooDeep = "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}";
    const std::string deepest = "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}";
    // The quotes, braces and key add 8 bytes to the filling, so the text is just over the limit.
    const std::string tooLarge = "{\"a\":\"" + std::string(Device::kMaxDeviceTextBytes, 'x') + "\"}";
    // Each text is tried in both directions: handed over for writing, then placed in a file by the
    // test itself and read.
    for (const std::string *text : {&tooDeep, &justTooDeep, &tooLarge}) {
        EXPECT_EQ(manager.writeDeviceFile(id, good, *text), kErrorInvalidJson);
        EXPECT_EQ(readText(good), before);
        writeText(deep, *text);
        EXPECT_EQ(manager.readDeviceFile(id, deep), "");
        EXPECT_EQ(readText(deep), *text);
    }
    // The store kept its last good value.
    ASSERT_EQ(manager.readDeviceFile(id, good), R"({"v":1})");
    ASSERT_EQ(manager.writeDeviceFile(id, good, deepest), kResultOk);
    // The test writes the compact text itself, so the read must return it character for character.
    writeText(deep, deepest);
    EXPECT_EQ(manager.readDeviceFile(id, deep), deepest);
}

// The first read may spell a number differently, as -222E23 becomes -2.22e25, but after that the
// text must stay the same. A value such as 0.1 has no exact binary form and would drift over the
// rounds if printing or parsing lost a digit.
TEST(InputTransformManager, NumbersReadAndWrittenBackStayTheSameDouble) {
    InputTransformManager manager;
    const std::string path = (quillon::test::makeTempDir("devices") / "n.json").string();
    const int32_t id = manager.addDevice(false, kPlatformMac);
    ASSERT_EQ(manager.writeDeviceFile(id, path, R"({"n":-222E23,"m":0.1,"k":1.7976931348623157e308})"), kResultOk);
    const std::string first = manager.readDeviceFile(id, path);
    EXPECT_EQ(first, R"({"n":-2.22e25,"m":0.1,"k":1.7976931348623157e308})");
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(manager.writeDeviceFile(id, path, manager.readDeviceFile(id, path)), kResultOk);
    }
    EXPECT_EQ(manager.readDeviceFile(id, path), first);
}

// A zero spelled with a large exponent came back from the store as some huge
// or tiny number, through undefined behaviour in the number conversion.
TEST(InputTransformManager, ZerosWithAnyExponentReadAsZerosFromTextsAndEvents) {
    InputTransformManager manager;
    const std::string path = (quillon::test::makeTempDir("devices") / "zero.json").string();
    const int32_t local = manager.addDevice(true, kPlatformWindows);
    const int32_t remote = manager.addDevice(false, kPlatformMac);
    manager.setDeviceScreenRect(local, kManagerView);

    ASSERT_EQ(manager.writeDeviceFile(remote, path, R"({"zero":0.000E78})"), kResultOk);
    EXPECT_EQ(manager.readDeviceFile(remote, path), R"({"zero":0.0})");
    // The root may be an array and not just an object. The sign of a zero is part of the value and
    // is kept, even where the exponent is far outside the range of a double.
    ASSERT_EQ(manager.writeDeviceFile(remote, path, "[0.000E78,-0.0e-30,0e400,0.0E-400,-0E+400]"), kResultOk);
    EXPECT_EQ(readText(path), "[\n    0.0,\n    -0.0,\n    0.0,\n    0.0,\n    -0.0\n]");
    EXPECT_EQ(manager.readDeviceFile(remote, path), "[0.0,-0.0,0.0,0.0,-0.0]");

    // In events: a member the event does not read passes, a zero where an
    // int32 is read is refused as any double is.
    EXPECT_EQ(manager.transformInputEvent(local, remote, R"({"action":"mouse_press","button":2,"n":0.0e-30})"),
              R"({"action":"mouse_press","button":2})");
    EXPECT_EQ(manager.transformInputEvent(local, remote, R"({"action":"mouse_press","button":-0.000E78})"), "");
}

// The session thread registers and moves devices while the clipboard engine
// converts and the input path transforms on other threads.
TEST(InputTransformManager, RegistryChangesWhileOtherThreadsReadIt) {
    // The main pair is set up completely before the reader starts and is not changed afterwards.
    // Each transform in the reader must therefore give kHalfWay, however the other devices come
    // and go.
    InputTransformManager manager;
    const int32_t local = manager.addDevice(true, kPlatformWindows);
    const int32_t remote = manager.addDevice(false, kPlatformMac);
    manager.setDeviceScreenRect(local, kManagerView);
    manager.setDeviceScreenCorners(local, kTopLeft, kTopRight, kBottomRight, kBottomLeft);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!stop) {
            const std::string out = manager.transformInputEvent(local, remote, kMouseMove);
            if (out != kHalfWay) {
                ++wrong;
            }
            // The results of this call and the next are not looked at; they are made so that
            // lookups overlap with changes to the registry.
            manager.convertClipboardFormats(local, remote, {{"CF_TEXT", 1}});
            // The main pair has ids 0 and 1, so this is id 4, the source added in the second round
            // of the loop below. It is unknown, then registered, then removed while the reader
            // asks for it, so no fixed answer can be expected.
            manager.keyLabelToKeycode(remote + 3, "A");
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const int32_t source = manager.addDevice(true, kPlatformMac);
        const int32_t target = manager.addDevice(false, kPlatformWindows);
        manager.setDeviceScreenRect(source, kManagerView);
        manager.setDeviceScreenCorners(source, kTopLeft, kTopRight, kBottomRight, kBottomLeft);
        manager.transformInputEvent(source, target, kMouseMove);
        manager.removeDevice(source);
        manager.removeDevice(target);
    }
    // Must come before the join, as the reader leaves its loop only when it sees the flag. The
    // join in turn has to come before the manager goes out of scope.
    stop = true;
    reader.join();
    EXPECT_EQ(wrong, 0);
}

// The flat API forwards to the process-wide manager.
TEST(InputTransformApi, SessionWithAMacPeer) {
    // The manager is shared by the whole process and may have handed out ids before, so the test
    // compares ids with each other and not with 0 and 1.
    const int32_t local = addDevice(true, kPlatformWindows);
    const int32_t remote = addDevice(false, kPlatformMac);
    ASSERT_GE(local, 0);
    EXPECT_EQ(remote, local + 1);
    EXPECT_EQ(addDevice(true, 7), kErrorNoPlatform);
    // The refused platform 7 took no id, so this device follows directly after the remote one.
    EXPECT_EQ(addDevice(true, kPlatformWindows), remote + 1);
    EXPECT_EQ(removeDevice(remote + 1), kResultOk);

    EXPECT_EQ(setDeviceScreenRect(local, kManagerView), kResultOk);
    EXPECT_EQ(getDeviceScreenRect(local).viewHeight, 1080);
    EXPECT_EQ(setDeviceScreenCorners(local, kTopLeft, kTopRight, kBottomRight, kBottomLeft), kResultOk);
    EXPECT_EQ(transformInputEvent(local, remote, kMouseMove), kHalfWay);
    EXPECT_EQ(transformInputEvent(local, remote, R"({"action":"mouse_press","button":2})"),
              R"({"action":"mouse_press","button":2})");
    EXPECT_EQ(transformKeycode(local, remote, 160), 56);
    EXPECT_EQ(keyLabelToKeycode(local, "SPACE"), 32);
    EXPECT_EQ(keycodeToKeyLabel(local, 32), "SPACE");
    EXPECT_EQ(mouseButtonLabelToCode(remote, "MOUSE_FORWARD"), 16);
    EXPECT_EQ(mouseButtonCodeToLabel(local, 64), "MOUSE_FORWARD");
    // The id 5000 is assigned by the conversion, since the incoming Mac entry carries 0.
    EXPECT_EQ(convertClipboardFormats(remote, local, {{"public.html", 0}}),
              (std::vector<ClipboardFormatEntry>{{"HTML Format", 5000}}));
    EXPECT_EQ(getSupportedClipboardFormats(kPlatformWindows).size(), 6u);

    const std::string path = (quillon::test::makeTempDir("api") / "local.json").string();
    EXPECT_EQ(writeDeviceFile(local, path, R"({"k":[]})"), kResultOk);
    EXPECT_EQ(readDeviceFile(local, path), R"({"k":[]})");

    // Devices in the shared manager outlive the test unless they are removed. Afterwards the ids
    // are dead: events give an empty text and a second removal fails.
    EXPECT_EQ(removeDevice(local), kResultOk);
    EXPECT_EQ(removeDevice(remote), kResultOk);
    EXPECT_EQ(transformInputEvent(local, remote, kMouseMove), "");
    EXPECT_EQ(removeDevice(local), kErrorNoDevice);
}
