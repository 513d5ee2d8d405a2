/*
 * Turns calls on the mocked window into lines of text that a test can compare. The constructor
 * gives most operations a default action that formats the arguments and passes the finished line
 * to one shared recorder, which appends it to `calls` and then runs `afterCall` if a test has set
 * it. Two helpers serve the formatting: one converts UTF-16 text, the other spells out the
 * response carried by a cloud-PC operation. Because a line is complete before `afterCall` runs,
 * that hook may destroy whatever owns the arguments. The last lines compile the nice and strict
 * forms of the mock for the test sources to link against.
 */
#include "mock_main_view.h"

#include <sstream>

#include "xbase/string_conv.h"

namespace presenter_test {
namespace {

// Names and messages reach the window as UTF-16 while a recorded line is a std::string, so they
// are converted before being joined. A rename to u"N" shows up as a plain N in the line.
std::string utf8(const std::u16string &text) {
    return xbase::toNarrowString(text, xbase::kCodePageUtf8);
}

// The fields of a cloud-PC operation's record, read back through its type.
std::string describe(const CloudDeviceOperationResult &r) {
    std::ostringstream s;
    // The type is written as its number: 0 for a turn-on and 1 for a turn-off, as the teardown
    // table expects. A type that no case below handles would leave just this prefix, ending in a
    // space.
    s << static_cast<int>(r.type) << " " << r.deviceId << " ";
    switch (r.type) {
    case CloudDeviceOperationType::TurnOn: {
        // The cast is unchecked and rests on the type tag alone, so whoever builds the result must
        // pair the tag with the matching response class. The pointer is dereferenced at once and
        // must not be null. Both rules hold for the other cases too.
        auto p = std::static_pointer_cast<TurnOnCloudPcResponse>(r.response);
        // Slashes keep an empty field visible. For pc-4 answered with HTTP 200, code 0, message ok
        // and no alert text, this part is on:pc-4/200/0/ok/ and the final slash stands before the
        // empty alert.
        s << "on:" << p->deviceId << "/" << p->httpStatusCode << "/" << p->code << "/" << p->msg << "/"
          << p->balanceAlertText;
        break;
    }
    case CloudDeviceOperationType::TurnOff:
        // Only the code is kept here, so a successful turn-off of pc-1 reads "1 pc-1 off:0" in
        // full.
        s << "off:" << std::static_pointer_cast<TurnOffCloudPcResponse>(r.response)->code;
        break;
    case CloudDeviceOperationType::CancelQueueUp:
        s << "cancel:" << std::static_pointer_cast<CancelQueueUpCloudDeviceResponse>(r.response)->code;
        break;
    case CloudDeviceOperationType::QueueUpConfirm:
        s << "confirm:" << std::static_pointer_cast<QueueUpConfirmCloudDeviceResponse>(r.response)->code;
        break;
    case CloudDeviceOperationType::QueueUpInfo: {
        auto p = std::static_pointer_cast<QueryCloudDeviceQueueUpInfoResponse>(r.response);
        // With code 0, position 3 and token t this gives queue:0/3/t.
        s << "queue:" << p->code << "/" << p->position << "/" << p->token;
        break;
    }
    case CloudDeviceOperationType::CancelBootFailedInfo:
        s << "bootFailed:" << std::static_pointer_cast<CancelCloudDeviceBootFailedInfoResponse>(r.response)->code;
        break;
    case CloudDeviceOperationType::BootInfo:
        s << "boot:" << std::static_pointer_cast<QueryCloudDeviceBootInfoResponse>(r.response)->code;
        break;
    }
    return s.str();
}

} // namespace

// ON_CALL sets what a call does without demanding that it happens. An EXPECT_CALL with no action
// of its own still falls back to these defaults and is recorded; one with WillOnce or
// WillRepeatedly replaces the recording for the calls that action handles, and `afterCall` does
// not run for them.
MockMainView::MockMainView() {
    using ::testing::_;
    using ::testing::Invoke;
    // The recorder behind all the defaults below. They capture it by value because gmock keeps the
    // actions long after this constructor has returned, when a reference to the local would
    // dangle. The captured `this` stays valid as the actions belong to the mock itself.
    auto put = [this](std::string line) {
        // Recorded before the hook runs, so the line is there even if the hook deletes the
        // presenter. If the hook causes another notice, this lambda is entered again and the inner
        // line follows the outer one.
        calls.push_back(std::move(line));
        // An empty std::function throws when called, hence the test. The hook should not reassign
        // `afterCall` from inside itself, as that would destroy the callable while it is running.
        if (afterCall) {
            afterCall();
        }
    };
    // std::to_string promotes a bool to int, so flags appear as 1 or 0, never as true or false.
    auto n = [](auto value) { return std::to_string(value); };
    ON_CALL(*this, onLoginInfoReset()).WillByDefault([put] { put("onLoginInfoReset"); });
    // Only the current device's id is written. The device groups are not, so a test about their
    // contents needs an expectation of its own.
    ON_CALL(*this, onAllDeviceList(_)).WillByDefault([put](const AllDevice &d) {
        put("onAllDeviceList " + d.currentDeviceId);
    });
    ON_CALL(*this, onControlledDeviceList(_)).WillByDefault([put](const AllDevice &d) {
        put("onControlledDeviceList " + d.currentDeviceId);
    });
    // Outcome, id, new name and the caller's number, in that order: renaming dev-2 to N with 4
    // gives "onRenameDeviceResult 1 dev-2 N 4".
    ON_CALL(*this, onRenameDeviceResult(_, _, _, _))
        .WillByDefault([put, n](bool ok, const std::string &id, const std::u16string &name, int32_t v) {
            put("onRenameDeviceResult " + n(ok) + " " + id + " " + utf8(name) + " " + n(v));
        });
    ON_CALL(*this, onDeleteDeviceResult(_, _, _)).WillByDefault([put, n](bool ok, const std::string &id, bool f) {
        put("onDeleteDeviceResult " + n(ok) + " " + id + " " + n(f));
    });
    ON_CALL(*this, onDeviceDetail(_)).WillByDefault([put, n](const DeviceInfoDetails &d) {
        put("onDeviceDetail " + n(d.requestTag) + " " + d.deviceId);
    });
    ON_CALL(*this, onIpInfo(_)).WillByDefault([put](const std::string &ip) { put("onIpInfo " + ip); });
    // The presenter's showConnectError(true, 5, "dev", u"lost") is expected as
    // "onSignalServerError 0 1 5 dev lost": the leading 0 is the first argument the window gets,
    // the 1 is the flag.
    ON_CALL(*this, onSignalServerError(_, _, _, _, _))
        .WillByDefault([put, n](int32_t from, bool f, int32_t code, const std::string &id, const std::u16string &text) {
            put("onSignalServerError " + n(from) + " " + n(f) + " " + n(code) + " " + id + " " + utf8(text));
        });
    ON_CALL(*this, onDeviceAppList(_, _)).WillByDefault([put, n](const QueryDeviceAppListResponse &r, bool f) {
        put("onDeviceAppList " + r.deviceId + " " + n(f));
    });
    // The last number is the flag as the window receives it, not the one given to the command: the
    // pinned rows of the teardown table pass false and still expect "onDevicePinAppList dev-1 1".
    // The applications themselves are not recorded.
    ON_CALL(*this, onDevicePinAppList(_, _)).WillByDefault([put, n](const QueryDeviceAppListResponse &r, bool f) {
        put("onDevicePinAppList " + r.deviceId + " " + n(f));
    });
    ON_CALL(*this, onDeviceAppListWithLimit(_)).WillByDefault([put](const QueryDeviceAppListResponse &r) {
        put("onDeviceAppListWithLimit " + r.deviceId);
    });
    ON_CALL(*this, onPinDeviceAppResult(_)).WillByDefault([put](const PinApplicationResponse &r) {
        put("onPinDeviceAppResult " + r.dappId);
    });
    ON_CALL(*this, onDoApplicationActionResult(_)).WillByDefault([put](const std::string &s) {
        put("onDoApplicationActionResult " + s);
    });
    ON_CALL(*this, onDeviceAppListRefreshTriggered(_)).WillByDefault([put](const std::string &s) {
        put("onDeviceAppListRefreshTriggered " + s);
    });
    ON_CALL(*this, onThirdFeedbackToken(_)).WillByDefault([put](const std::string &s) {
        put("onThirdFeedbackToken " + s);
    });
    // The change type is written as a number; a device_unbind push for the device gone is expected
    // as "onDeviceInfoChanged gone 2".
    ON_CALL(*this, onDeviceInfoChanged(_)).WillByDefault([put, n](const OrvoGuest::DeviceChangeInfo &i) {
        put("onDeviceInfoChanged " + i.deviceId + " " + n(i.changeType));
    });
    ON_CALL(*this, onSignalServerState(_, _)).WillByDefault([put, n](bool ok, int32_t code) {
        put("onSignalServerState " + n(ok) + " " + n(code));
    });
    ON_CALL(*this, onClearRoomByDeviceResult(_)).WillByDefault([put, n](const CommonResponse &r) {
        put("onClearRoomByDeviceResult " + n(r.code));
    });
    ON_CALL(*this, onReconnectAfterUpgrade(_, _))
        .WillByDefault([put, n](const UpgradeReconnectResult &r, int32_t code) {
            put("onReconnectAfterUpgrade " + r.targetDeviceId + " " + n(r.result) + " " + n(code));
        });
    ON_CALL(*this, onServiceCommandNotice()).WillByDefault([put] { put("onServiceCommandNotice"); });
    ON_CALL(*this, onDeviceRebootResult(_, _)).WillByDefault([put, n](int32_t code, const std::string &m) {
        put("onDeviceRebootResult " + n(code) + " " + m);
    });
    // The id comes from the separate first argument, not from the response.
    ON_CALL(*this, onWakeOnLanResult(_, _)).WillByDefault([put, n](const std::string &id, const WakeDeviceResponse &r) {
        put("onWakeOnLanResult " + id + " " + n(r.code) + " " + n(r.assistCount));
    });
    ON_CALL(*this, onNotifyDeviceShutdownResult(_, _)).WillByDefault([put, n](int32_t code, const std::string &m) {
        put("onNotifyDeviceShutdownResult " + n(code) + " " + m);
    });
    ON_CALL(*this, onSecondScreenResult(_, _)).WillByDefault([put, n](int32_t code, const std::string &m) {
        put("onSecondScreenResult " + n(code) + " " + m);
    });
    ON_CALL(*this, onRemoteAssistCode(_)).WillByDefault([put](const remote_assist::RemoteAssistSettingInfo &i) {
        put("onRemoteAssistCode " + i.code + " " + i.remote_device_id);
    });
    ON_CALL(*this, onPartnerListChanged()).WillByDefault([put] { put("onPartnerListChanged"); });
    ON_CALL(*this, onTurnOnWol(_)).WillByDefault([put, n](bool on) { put("onTurnOnWol " + n(on)); });
    ON_CALL(*this, onWolSwitch(_, _)).WillByDefault([put, n](bool a, bool b) {
        put("onWolSwitch " + n(a) + " " + n(b));
    });
    // Strings are joined without quoting, so an empty `extra` leaves a trailing space that an
    // expected line must contain as well.
    ON_CALL(*this, onReleaseTrigger(_, _, _))
        .WillByDefault([put, n](int32_t type, const std::string &scene, const std::string &extra) {
            put("onReleaseTrigger " + n(type) + " " + scene + " " + extra);
        });
    ON_CALL(*this, onMessageCenterUserPush()).WillByDefault([put] { put("onMessageCenterUserPush"); });
    ON_CALL(*this, onRemoteAssistRequest(_, _)).WillByDefault([put](const std::string &id, const std::u16string &name) {
        put("onRemoteAssistRequest " + id + " " + utf8(name));
    });
    ON_CALL(*this, onRemoteAssistRequestId(_)).WillByDefault([put](const remote_assist::RemoteAssistRequest &r) {
        put("onRemoteAssistRequestId " + r.control_id + " " + utf8(r.control_name));
    });
    ON_CALL(*this, onCloudDeviceQueueInfoChanged(_))
        .WillByDefault([put, n](const OrvoGuest::CloudDeviceQueueInfoChanged &i) {
            put("onCloudDeviceQueueInfoChanged " + i.deviceId + " " + n(i.status));
        });
    // The list is reduced to its request tag and length: an empty answer to a query tagged "tag"
    // gives "onCloudPcDeviceList tag 0".
    ON_CALL(*this, onCloudPcDeviceList(_)).WillByDefault([put, n](const OrvoGuest::CloudDeviceListResponse &l) {
        put("onCloudPcDeviceList " + l.requestTag + " " + n(l.devices.size()));
    });
    ON_CALL(*this, onDeleteCloudPcResult(_)).WillByDefault([put, n](const DeleteCloudPcResponse &r) {
        put("onDeleteCloudPcResult " + r.deviceId + " " + n(r.code));
    });
    ON_CALL(*this, onCloudDeviceOperationResult(_)).WillByDefault([put](const CloudDeviceOperationResult &r) {
        put("onCloudDeviceOperationResult " + describe(r));
    });
    ON_CALL(*this, onCloudDeviceCostInfo(_)).WillByDefault([put, n](const QueryCloudDeviceCostInfoResponse &r) {
        put("onCloudDeviceCostInfo " + r.deviceId + " " + n(r.costInfo.usedPrice));
    });
    // Being recorded like any notice, a close that still arrived after the presenter was deleted
    // would add a second line and fail the turn-off row, which expects the result line alone.
    ON_CALL(*this, closeControlWindow(_)).WillByDefault([put](const std::string &id) {
        put("closeControlWindow " + id);
    });
    ON_CALL(*this, onCloudDeviceInfoChanged(_)).WillByDefault([put, n](const OrvoGuest::CloudDeviceChangeInfo &i) {
        put("onCloudDeviceInfoChanged " + i.deviceId + " " + n(i.platform));
    });
    // The id is read from the device nested in the data, so the line shows which device was
    // updated but not what changed.
    ON_CALL(*this, onCloudDeviceDataUpdated(_)).WillByDefault([put](const CloudDeviceData &d) {
        put("onCloudDeviceDataUpdated " + d.device.deviceId);
    });
    ON_CALL(*this, onCloudDeviceBalanceAlert(_))
        .WillByDefault([put, n](const OrvoGuest::CloudDeviceBalanceAlertInfo &i) {
            put("onCloudDeviceBalanceAlert " + n(i.alertBalance));
        });
    // The flag tells the raw-answer query apart: asking for pc-2 with true gives
    // "onCloudDeviceInfo pc-2 1".
    ON_CALL(*this, onCloudDeviceInfo(_)).WillByDefault([put, n](const QueryCloudDeviceInfoResponse &r) {
        put("onCloudDeviceInfo " + r.deviceId + " " + n(r.extraFlag));
    });
    ON_CALL(*this, onCloudDeviceShutdown(_)).WillByDefault([put](const OrvoGuest::CloudDeviceShutdownInfo &i) {
        put("onCloudDeviceShutdown " + i.deviceId + " " + i.reason);
    });
    ON_CALL(*this, onCloudDevicePersistenceInfoChanged(_)).WillByDefault([put](const PersistenceConfig &c) {
        put("onCloudDevicePersistenceInfoChanged " + c.deviceId + " " + c.mode);
    });
    ON_CALL(*this, onScheduleShutdownConfig(_)).WillByDefault([put, n](const QueryScheduleShutdownConfigResponse &r) {
        put("onScheduleShutdownConfig " + r.deviceId + " " + n(r.callerTag));
    });
    // The delay sits in the nested schedule configuration; it is the only part of that
    // configuration written out.
    ON_CALL(*this, onCloudDeviceScheduleInfoChanged(_)).WillByDefault([put, n](const ScheduleShutdownConfigChanged &i) {
        put("onCloudDeviceScheduleInfoChanged " + i.deviceId + " " + n(i.scheduleConfig.delay));
    });
    ON_CALL(*this, onCloudDeviceScheduleShutdown(_)).WillByDefault([put, n](const ScheduleShutdownCountdownNotify &i) {
        put("onCloudDeviceScheduleShutdown " + i.deviceId + " " + n(i.countdown));
    });
    ON_CALL(*this, onCancelScheduleShutdownConfigResult(_))
        .WillByDefault([put, n](const CancelScheduleShutdownConfigResponse &r) {
            put("onCancelScheduleShutdownConfigResult " + r.deviceId + " " + n(r.code));
        });
    ON_CALL(*this, onCheckOrvoAccessResult(_)).WillByDefault([put](const std::string &s) {
        put("onCheckOrvoAccessResult " + s);
    });
    ON_CALL(*this, onPluginNotify(_)).WillByDefault([put](const OrvoGuest::PluginNotifyInfo &i) {
        put("onPluginNotify " + i.pluginId + " " + i.notifyEvent);
    });
    ON_CALL(*this, onCloudDiskMountInfo(_)).WillByDefault([put, n](const OrvoGuest::CloudDiskMountInfo &i) {
        put("onCloudDiskMountInfo " + i.diskId + " " + n(i.type));
    });
    ON_CALL(*this, onCloudDiskExpired(_)).WillByDefault([put, n](const OrvoGuest::CloudDiskExpiredInfo &i) {
        put("onCloudDiskExpired " + i.diskId + " " + n(i.expiredAt));
    });
    ON_CALL(*this, onCloudDiskInfoChanged(_)).WillByDefault([put](const OrvoGuest::CloudDiskInfoChangedInfo &i) {
        put("onCloudDiskInfoChanged " + i.diskId + " " + i.name);
    });
    ON_CALL(*this, onCloudDiskAboutToExpire(_)).WillByDefault([put, n](const OrvoGuest::CloudDiskAboutToExpireInfo &i) {
        put("onCloudDiskAboutToExpire " + i.diskId + " " + n(i.expiredAt));
    });
    ON_CALL(*this, onCloudDiskForDevice(_)).WillByDefault([put, n](const CloudDisk::DeviceDiskQueryResult &r) {
        // The four flags are run together as one group of digits, in this order: has disks, bound
        // disk expired, has bound disk, mapped disk about to expire. Code 0 with only the first
        // and third set gives "0 1010 " and then the expired disk's id, which may be empty.
        // Reordering them would silently change what expected strings mean.
        put("onCloudDiskForDevice " + n(r.code) + " " + n(r.hasDisks) + n(r.boundDiskExpired) + n(r.hasBoundDisk) +
            n(r.mappedDiskAboutToExpire) + " " + r.expiredDiskId);
    });
    ON_CALL(*this, onPluginUpdateConfig(_)).WillByDefault([put](const PluginUpdateConfig &c) {
        put("onPluginUpdateConfig " + c.plugin_id + " " + c.md5);
    });
    ON_CALL(*this, onPluginInstallResult(_)).WillByDefault([put, n](const PluginInstallResult &r) {
        put("onPluginInstallResult " + r.plugin_id + " " + n(r.state));
    });
}

MockMainView::~MockMainView() = default;

} // namespace presenter_test

// These definitions match the extern declarations at the end of the header. Without them, test
// sources that use either form could fail to link, since they are told not to instantiate it
// themselves.
template class ::testing::NiceMock<presenter_test::MockMainView>;
template class ::testing::StrictMock<presenter_test::MockMainView>;
