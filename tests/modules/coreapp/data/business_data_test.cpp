/*
 * Tests where BusinessData takes its values from: two INI files under the program data folder, a
 * setup key in the machine registry, and its own setters. The helpers put a file or key in place,
 * then a BusinessData object is asked for values, and the source is often changed afterwards to
 * show whether the value was kept or is read again. User, device and setup channel values are held
 * in the object once found, while the overseas switch follows the file. LogCapture shows which
 * path was taken where the returned value alone does not.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "modules/coreapp/data/business_data.h"
#include "platform/registry.h"
#include "platform/sysroot.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using platform::registry::Hive;
using platform::registry::Key;

// A sysroot that holds the installed product's files and setup key.
class BusinessDataTest : public ::testing::Test {
protected:
    // The folder has to exist first, because std::ofstream creates files but not directories.
    void SetUp() override {
        folder_ = platform::knownFolder(platform::KnownFolder::ProgramData) / "Kelvora" / "QuillonLite";
        fs::create_directories(folder_);
    }
    // Replaces the whole file, so a key left out of `body` is gone for the next read rather than
    // keeping its old value.
    void writeUserInfo(const std::string &body) { write("user_info.ini", "[General]\n" + body); }
    void writeConfig(const std::string &body) { write("config.ini", "[General]\n" + body); }
    // The stream is a temporary that closes at the end of the statement, so the bytes are written
    // out before the test's next read. Binary mode keeps "\n" as it is on each platform.
    void write(const char *name, const std::string &bytes) { std::ofstream(folder_ / name, std::ios::binary) << bytes; }
    // A failed ASSERT here returns from this helper only; the calling test is marked failed but
    // goes on.
    void setSetupValue(const char16_t *name, const char16_t *value) {
        Key key;
        ASSERT_EQ(Key::create(Hive::LocalMachine, u"SOFTWARE\\Kelvora\\QuillonLiteSetup", key), 0);
        ASSERT_EQ(key.setString(name, value), 0);
    }

    fs::path folder_;
    quillon::test::LogCapture log_;
};

TEST_F(BusinessDataTest, IdsComeFromUserInfo) {
    // Spacing and quotes differ on purpose: spaces around "=" are dropped, and "dev-42" in quotes
    // reads as dev-42.
    writeUserInfo("userId = 1001\ndeviceId=\"dev-42\"\nuuid=u-1\n");
    BusinessData data;
    EXPECT_EQ(data.getUserId(), "1001");
    EXPECT_EQ(data.getDeviceId(), "dev-42");
    EXPECT_EQ(data.getUuid(), "u-1");
    EXPECT_EQ(data.getGuestId(), "");
    EXPECT_EQ(data.getProductName(), "QuillonLite");

    // Read once: a later change of the file is not seen while the values are set.
    writeUserInfo("userId=2002\ndeviceId=dev-43\nuuid=u-2\n");
    EXPECT_EQ(data.getUserId(), "1001");
    EXPECT_EQ(data.getDeviceId(), "dev-42");
    EXPECT_EQ(data.getUuid(), "u-1");
}

// An empty user id counts as read and sticks: 77 in the second file is ignored, and only setUserId
// changes it. An empty device id or uuid counts as not found yet, so dev-7 and u-7 are picked up
// on the next call.
TEST_F(BusinessDataTest, EmptyDeviceIdAndUuidAreReadAgainButUserIdIsNot) {
    writeUserInfo("deviceId=\nuserId=\n");
    BusinessData data;
    EXPECT_EQ(data.getDeviceId(), "");
    EXPECT_EQ(data.getUuid(), "");
    EXPECT_EQ(data.getUserId(), "");
    EXPECT_TRUE(log_.has("error", "getValue failed with error:")) << log_.text();

    writeUserInfo("deviceId=dev-7\nuserId=77\nuuid=u-7\n");
    EXPECT_EQ(data.getDeviceId(), "dev-7");
    EXPECT_EQ(data.getUuid(), "u-7");
    EXPECT_EQ(data.getUserId(), "");
    data.setUserId("78");
    EXPECT_EQ(data.getUserId(), "78");
}

// The setters run before any getter, so the first get must not load the file over them: 5005 wins
// over the file's 1001.
TEST_F(BusinessDataTest, StoredIdsAreNotReplacedByALaterFirstRead) {
    writeUserInfo("userId=1001\ndeviceId=dev-file\n");
    BusinessData data;
    data.setUserId("5005");
    data.setDeviceId("dev-login");
    data.setUuid("u-login");
    EXPECT_EQ(data.getUserId(), "5005");
    EXPECT_EQ(data.getDeviceId(), "dev-login");
    EXPECT_EQ(data.getUuid(), "u-login");
}

// Setting a non-empty id of one kind clears the other, and setting an empty one clears nothing. So
// 1001 survives an empty guest id, goes when guest-1 arrives, and guest-1 in turn goes when 2002
// is set.
TEST_F(BusinessDataTest, GuestIdAndUserIdExcludeEachOther) {
    writeUserInfo("userId=1001\n");
    BusinessData data;
    EXPECT_EQ(data.getUserId(), "1001");
    data.setGuestId("");
    EXPECT_EQ(data.getUserId(), "1001");
    data.setGuestId("guest-1");
    EXPECT_EQ(data.getUserId(), "");
    EXPECT_EQ(data.getGuestId(), "guest-1");
    EXPECT_TRUE(log_.has("info", "guestId: guest-1")) << log_.text();
    data.setUserId("");
    EXPECT_EQ(data.getGuestId(), "guest-1");
    data.setUserId("2002");
    EXPECT_EQ(data.getGuestId(), "");
}

// Setting the guest also settles the user id as empty, otherwise the first getUserId would load
// 1001 from the file beside an active guest.
TEST_F(BusinessDataTest, GuestLoginBeforeTheFirstUserIdReadKeepsTheUserIdEmpty) {
    writeUserInfo("userId=1001\n");
    BusinessData data;
    data.setGuestId("guest-1");
    EXPECT_EQ(data.getUserId(), "");
    EXPECT_EQ(data.getGuestId(), "guest-1");
}

TEST_F(BusinessDataTest, OverseasSwitch) {
    struct Case {
        const char *config; // nullptr: no key
        bool has;
        bool overseas;
    };
    // The last row separates the two questions: "yes" makes the key present, yet it does not count
    // as switched on.
    const Case cases[] = {{"overseas=1\n", true, true},
                          {"overseas=0\n", true, false},
                          {nullptr, false, false},
                          {"overseas=yes\n", true, false}};
    // One object serves all four rows, so a cached answer from the first row would fail the
    // second.
    BusinessData data;
    for (const Case &c : cases) {
        writeConfig(c.config ? c.config : "other=1\n");
        // Not cached: every call reads the file.
        EXPECT_EQ(data.hasOverseasConfig(), c.has) << (c.config ? c.config : "missing");
        EXPECT_EQ(data.isOverseas(), c.overseas) << (c.config ? c.config : "missing");
    }
    EXPECT_TRUE(log_.has("info", "isOverseas: true")) << log_.text();
    EXPECT_TRUE(log_.has("info", "hasOverseasConfig: false")) << log_.text();
}

TEST_F(BusinessDataTest, ChannelsFromTheSetupKey) {
    setSetupValue(u"Channel", u"store_a");
    setSetupValue(u"LastChannel", u"store_b");
    BusinessData data;
    EXPECT_EQ(data.getChannel(), "store_a");
    EXPECT_EQ(data.getLastChannel(), "store_b");
    setSetupValue(u"Channel", u"store_c");
    EXPECT_EQ(data.getChannel(), "store_a"); // read once
}

// The two channels differ when the key is missing: getChannel gives an empty text without logging
// an error, getLastChannel gives a fixed word. That error is logged once for two calls, so the
// fallback is remembered after the first.
TEST_F(BusinessDataTest, MissingSetupKeyGivesEmptyChannelAndNoChannel) {
    BusinessData data;
    EXPECT_EQ(data.getChannel(), "");
    EXPECT_EQ(data.getChannel(), "");
    EXPECT_EQ(log_.count("error|"), 0) << log_.text();
    EXPECT_EQ(data.getLastChannel(), "nochannel");
    EXPECT_EQ(data.getLastChannel(), "nochannel");
    EXPECT_EQ(log_.count("getLastChannel error: "), 1) << log_.text();
}

TEST_F(BusinessDataTest, CreateUuidGivesNewTextsAndStoresNothing) {
    writeUserInfo("uuid=u-file\n");
    BusinessData data;
    const std::string a = data.createUuid();
    const std::string b = data.createUuid();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    // Had createUuid kept its result, this would return that text instead of the file's.
    EXPECT_EQ(data.getUuid(), "u-file");
}

TEST_F(BusinessDataTest, HardwareUuidIsTheMachines) {
    BusinessData data;
    // The value depends on the machine, so only its stability and its length are checked: 32 hex
    // digits and 4 hyphens make 36.
    const std::string uuid = data.queryHardwareUuid();
    EXPECT_EQ(data.queryHardwareUuid(), uuid);
    EXPECT_EQ(uuid.size(), 36u) << uuid;
}

} // namespace
