// The main model's records, conversions, JSON getters, error report and
// install root: everything that needs no business API.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "modules/coreapp/mainframe/model/mainmodel.h"
#include "modules/coreapp/utils/global_config.h"
#include "platform/user_folders.h"
#include "support/log_capture.h"

namespace {

using quillon::test::LogCapture;

// The three flags are the opposite of the DeviceViewInfo defaults, so a conversion that forgets to
// copy one of them is noticed.
DeviceInfo device(const std::string &id, const std::string &alias) {
    DeviceInfo d;
    d.deviceId = id;
    d.alias = alias;
    d.status = "online";
    d.platform = 51;
    d.wallpaperUrl = "https://w/" + id;
    d.versionName = "4.25";
    d.supportWol = true;
    d.controllable = false;
    d.controlledSupport = true;
    // Filled by position: client id, device id, alias, control mode, platform, user join type and
    // controlled time. Reordering the record's fields would silently swap the two ids or the
    // numbers, which the cloud conversion test checks one by one.
    d.participants.push_back({"client-" + id, "peer-" + id, "Zoë", "view", 2, 3, 44});
    return d;
}

} // namespace

TEST(MainModelRecords, DefaultsCountAsNotYetFilled) {
    const DeviceViewInfo view;
    // A record counts as another device until its id has been compared with the current one, so an
    // uncompared entry is not mistaken for this machine.
    EXPECT_EQ(view.otherDevice, 1);
    EXPECT_TRUE(view.controllable);
    EXPECT_FALSE(view.supportWol);
    EXPECT_FALSE(view.controlledSupport);
    const DeviceInfoDetails details;
    EXPECT_EQ(details.requestTag, 0);
    EXPECT_FALSE(details.failed);
    const OrvoGuest::DeviceChangeInfo change;
    // A push notice that leaves keys out keeps these values; the expected lines of the push table,
    // with platform 1 and flags 010, rest on them.
    EXPECT_EQ(change.platform, 1);
    EXPECT_EQ(change.participantPlatform, 1);
    EXPECT_TRUE(change.controllable);
    const OrvoGuest::CloudDeviceListResponse list;
    // An answer that nobody filled in must read as unsuccessful.
    EXPECT_FALSE(list.success);
    EXPECT_FALSE(list.callback);
}

TEST(MainModelRecords, DeviceListMarksOnlyTheExactCurrentIdAndConvertsNamesToUtf16) {
    QueryDeviceListResponse r;
    r.currentDeviceId = "dev-B";
    r.mobileDevices = {device("m-1", "Phone")};
    // U+00FC (two UTF-8 bytes) and U+1F600 (four UTF-8 bytes).
    r.desktopDevices = {device("dev-b", "J\xC3\xBCrg"), device("dev-B", "Desk\xF0\x9F\x98\x80"), device("dev-C", "")};
    const AllDevice all = MainModel::toAllDevice(r);
    EXPECT_EQ(all.currentDeviceId, "dev-B");
    ASSERT_EQ(all.mobileDevices.size(), 1u);
    ASSERT_EQ(all.desktopDevices.size(), 3u);
    // No television devices were put into the answer, so nothing from the other two lists may end
    // up here.
    EXPECT_TRUE(all.tvDevices.empty());
    EXPECT_EQ(all.desktopDevices[0].otherDevice, 1); // differs only in case
    EXPECT_EQ(all.desktopDevices[1].otherDevice, 0);
    EXPECT_EQ(all.desktopDevices[2].otherDevice, 1);
    EXPECT_EQ(all.desktopDevices[0].alias, u"J\u00FCrg");
    // Sizes count UTF-16 units, not bytes: the first name shrinks from five UTF-8 bytes to four
    // units, and the second from eight bytes to four units plus two for the emoji.
    EXPECT_EQ(all.desktopDevices[0].alias.size(), 4u);
    EXPECT_EQ(all.desktopDevices[1].alias, u"Desk\U0001F600");
    EXPECT_EQ(all.desktopDevices[1].alias.size(), 6u); // a surrogate pair
    // The entry marked as the current device is the one examined in full, showing that the mark
    // does not replace the copying of its other fields.
    const DeviceViewInfo &e = all.desktopDevices[1];
    EXPECT_EQ(e.status, "online");
    EXPECT_EQ(e.platform, 51);
    EXPECT_EQ(e.wallpaperUrl, "https://w/dev-B");
    EXPECT_EQ(e.versionName, "4.25");
    EXPECT_TRUE(e.supportWol);
    EXPECT_FALSE(e.controllable);
    EXPECT_TRUE(e.controlledSupport);
    ASSERT_EQ(e.participants.size(), 1u);
    // The device lists keep the participants' control mode.
    EXPECT_EQ(e.participants[0].controlMode, "view");
    EXPECT_EQ(e.participants[0].alias, u"Zo\u00EB");
    EXPECT_EQ(e.participants[0].controlledTime, 44);
}

TEST(MainModelRecords, CloudConversionDropsControlModeAndKeepsTheTargetsMark) {
    CloudDeviceInfo cloud;
    // Assigns just the DeviceInfo base part of the cloud record and leaves its platform block
    // untouched for the lines below.
    static_cast<DeviceInfo &>(cloud) = device("cpc-1", "Cloud \xC3\xBC");
    cloud.cpcPlatformDeviceInfo.cpcStatus = "running";
    cloud.cpcPlatformDeviceInfo.pcType = 3;
    cloud.cpcPlatformDeviceInfo.estimatedQueuingMinutes = 2;
    cloud.cpcPlatformDeviceInfo.costInfo.usedPrice = 120;
    cloud.cpcPlatformDeviceInfo.costInfo.localTimestamp = 1700000000;
    cloud.cpcPlatformDeviceInfo.bootingStatusStartTime = 99;

    CloudDeviceData data;
    data.device.participants.resize(3); // emptied first
    MainModel::toCloudDeviceData(cloud, data);
    // The conversion gets no current id to compare with, so the mark stays as the target had it,
    // here the default 1.
    EXPECT_EQ(data.device.otherDevice, 1);
    EXPECT_EQ(data.device.alias, u"Cloud \u00FC");
    // One and not four: the three stale entries must be gone before the single participant is
    // added.
    ASSERT_EQ(data.device.participants.size(), 1u);
    const ParticipantViewInfo &p = data.device.participants[0];
    // The source participant has the mode "view", and the device list conversion keeps it; this
    // conversion leaves the field empty.
    EXPECT_EQ(p.controlMode, "");
    EXPECT_EQ(p.clientId, "client-cpc-1");
    EXPECT_EQ(p.deviceId, "peer-cpc-1");
    EXPECT_EQ(p.platform, 2);
    EXPECT_EQ(p.userJoinType, 3);
    EXPECT_EQ(p.controlledTime, 44);
    EXPECT_EQ(data.platformInfo.cpcStatus, "running");
    EXPECT_EQ(data.platformInfo.costInfo.usedPrice, 120u);
    EXPECT_EQ(data.platformInfo.costInfo.localTimestamp, 1700000000);
    EXPECT_EQ(data.platformInfo.bootingStatusStartTime, 99u);

    // Onto itself: unchanged.
    MainModel::copyCloudPlatformDeviceInfo(data.platformInfo, data.platformInfo);
    // Source and target were the same object, so a copy that cleared its target first would have
    // lost these values.
    EXPECT_EQ(data.platformInfo.cpcStatus, "running");
    EXPECT_EQ(data.platformInfo.estimatedQueuingMinutes, 2u);
}

TEST(MainModelRecords, CheckHttpErrorWritesOneLineForEveryFailure) {
    struct Case {
        int status;
        int code;
        bool failed;
    } cases[] = {{200, 0, false}, {500, 0, true}, {200, 1001, true}, {0, 0, true}};
    // A call succeeds just with status 200 and code 0 together: 500/0 fails on the status,
    // 200/1001 on the code, and 0/0 fails although its code is fine.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.code));
        LogCapture log;
        QueryDeviceListResponse list;
        list.httpStatusCode = c.status;
        list.code = c.code;
        // Holds a real carriage return and line feed. The expected line has them as visible
        // backslash sequences, so a server message cannot break one log entry into several.
        list.msg = "bad\r\nline";
        EXPECT_EQ(MainModel::checkHttpError(list, "queryDeviceList"), c.failed);
        const std::string line = "queryDeviceList, httpStatusCode: " + std::to_string(c.status) +
                                 ", code: " + std::to_string(c.code) + ", error: bad\\r\\nline";
        EXPECT_EQ(log.count(line), c.failed ? 1 : 0) << log.text();
        // Looks for the bare word as well, so a second line with other wording would also be
        // caught.
        EXPECT_EQ(log.count("httpStatusCode"), c.failed ? 1 : 0);
        // The line goes out without the statement's prefix.
        EXPECT_EQ(log.count("[Global]"), 0);
    }
    PinApplicationResponse pin;
    pin.httpStatusCode = 200;
    pin.code = 0;
    EXPECT_FALSE(MainModel::checkHttpError(pin, "doPinDeviceApp"));
    // Neither status nor code is set here, so forgetting to fill a record cannot pass for success.
    QueryDeviceAppListResponse apps; // a fresh record counts as failed
    EXPECT_TRUE(MainModel::checkHttpError(apps, "queryDeviceAppList"));
}

TEST(MainModelRecords, JsonGettersReadOptionalKeysAndLetRefusedConversionsThrow) {
    // The value of big is 2 to the power of 32, too large for a 32-bit int but fine for int64, so
    // the same key throws through one getter and reads through the other.
    Poco::JSON::Object::Ptr o = Poco::JSON::Parser()
                                    .parse(R"({"null":null,"text12":"12","five":5,"object":{"a":1},"word":"abc",
                                               "big":4294967296,"array":[1]})")
                                    .extract<Poco::JSON::Object::Ptr>();
    enum Kind { Int, Int64, Text };
    struct Case {
        Kind kind;
        const char *key;
        std::optional<std::string> want; // nullopt: throws
    } cases[] = {
        {Int, "missing", "0"},         {Int, "null", "0"},           {Int, "text12", "12"},
        {Int, "object", std::nullopt}, {Int, "array", std::nullopt}, {Int, "word", std::nullopt},
        {Int, "big", std::nullopt},    {Int64, "big", "4294967296"}, {Int64, "missing", "0"},
        {Text, "missing", ""},         {Text, "null", ""},           {Text, "five", "5"},
        {Text, "text12", "12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " as " + std::to_string(c.kind));
        // Turns each getter's result into text, so one table can hold the expectations for all
        // three return types.
        auto read = [&]() -> std::string {
            switch (c.kind) {
            case Int:
                return std::to_string(MainModel::getJsonIntValue(o, c.key));
            case Int64:
                return std::to_string(MainModel::getJsonInt64Value(o, c.key));
            case Text:
                return MainModel::getJsonStringValue(o, c.key);
            }
            // The switch covers each enumerator, so this is reached by none of the rows; it gives
            // the function a return value on every path.
            return {};
        };
        if (c.want) {
            EXPECT_EQ(read(), *c.want);
        } else {
            EXPECT_THROW(read(), Poco::Exception);
        }
    }
    // A null object is not treated like a missing key: the key would read as 0 or empty text, the
    // object throws.
    EXPECT_THROW(MainModel::getJsonIntValue(nullptr, "a"), Poco::NullPointerException);
    EXPECT_THROW(MainModel::getJsonStringValue(nullptr, "a"), Poco::NullPointerException);
}

TEST(MainModelRecords, InstallRootOfTheLogsIsTheStateFolderWithASeparator) {
    // The result is the parent folder with a separator appended regardless: the parent of /bin is
    // already /, which gives the double slash below.
    EXPECT_EQ(MainModel::installRootOf(u"/Programs/App/bin"), u"/Programs/App/");
    EXPECT_EQ(MainModel::installRootOf(u""), u"/");
    EXPECT_EQ(MainModel::installRootOf(u"/bin"), u"//");
    // The collected logs (and the archives made of them) live in the person's
    // state folder, never beside the installed program.
    const std::u16string state = (platform::xdgStateHome() / "quillon" / "").u16string();
    // The empty last component in the path above makes std::filesystem end it with a separator, in
    // the same form as the folder set below.
    EXPECT_EQ(MainModel::getInstallRootDir(), state);
    MainModel::setInstallRootDir(u"/srv/app/");
    EXPECT_EQ(MainModel::getInstallRootDir(), u"/srv/app/");
    // An empty value removes the override instead of becoming the root, which also leaves the
    // static setting at its default for other tests.
    MainModel::setInstallRootDir(u"");
    EXPECT_EQ(MainModel::getInstallRootDir(), state);
}
