/*
 * Declares a window that presenter tests hand to the presenter in place of a real one. A call made
 * through the view interface lands in a mocked method, whose default action, installed by the
 * constructor, adds a line to `calls` and then runs `afterCall`. Both members are public shared
 * state that lasts as long as the mock, so a test that goes through several cases clears the lines
 * and resets the hook between them. Nothing here locks `calls`, so notices must not arrive on one
 * thread while another reads it.
 */
#pragma once

// A gmock main window. Unless a test sets its own expectation, every call is
// written to `calls` as one line, "<operation> <the arguments that tell it
// apart>", so a table can compare what reached the window with one string.
// The constructor, the destructor and the nice and strict forms are compiled
// once, in mock_main_view.cpp: they instantiate the mock machinery of every
// method, which each test source would otherwise compile again.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "modules/coreapp/mainframe/presenter/imain_view.h"

namespace presenter_test {

// Each method is marked override, so a signature that drifts from the view interface stops
// compiling instead of quietly mocking nothing. A new operation needs a MOCK_METHOD line here, and
// also an ON_CALL in the constructor if its calls are to appear in `calls`.
class MockMainView : public IMainView {
public:
    MOCK_METHOD(void, onLoginInfoReset, (), (override));
    MOCK_METHOD(void, onAllDeviceList, (const AllDevice &), (override));
    MOCK_METHOD(void, onControlledDeviceList, (const AllDevice &), (override));
    MOCK_METHOD(void, onRenameDeviceResult, (bool, const std::string &, const std::u16string &, int32_t), (override));
    MOCK_METHOD(void, onDeleteDeviceResult, (bool, const std::string &, bool), (override));
    MOCK_METHOD(void, onDeviceDetail, (const DeviceInfoDetails &), (override));
    MOCK_METHOD(void, onIpInfo, (const std::string &), (override));
    // The commas inside the parameter list are fine because it has its own parentheses. The
    // recorder writes all five arguments, with the final UTF-16 text converted to UTF-8.
    MOCK_METHOD(void, onSignalServerError, (int32_t, bool, int32_t, const std::string &, const std::u16string &),
                (override));
    MOCK_METHOD(void, onDeviceAppList, (const QueryDeviceAppListResponse &, bool), (override));
    MOCK_METHOD(void, onDevicePinAppList, (const QueryDeviceAppListResponse &, bool), (override));
    MOCK_METHOD(void, onDeviceAppListWithLimit, (const QueryDeviceAppListResponse &), (override));
    MOCK_METHOD(void, onPinDeviceAppResult, (const PinApplicationResponse &), (override));
    MOCK_METHOD(void, onDoApplicationActionResult, (const std::string &), (override));
    MOCK_METHOD(void, onDeviceAppListRefreshTriggered, (const std::string &), (override));
    MOCK_METHOD(void, onThirdFeedbackToken, (const std::string &), (override));
    MOCK_METHOD(void, onDeviceInfoChanged, (const OrvoGuest::DeviceChangeInfo &), (override));
    MOCK_METHOD(void, onSignalServerState, (bool, int32_t), (override));
    MOCK_METHOD(void, onClearRoomByDeviceResult, (const CommonResponse &), (override));
    MOCK_METHOD(void, onReconnectAfterUpgrade, (const UpgradeReconnectResult &, int32_t), (override));
    MOCK_METHOD(void, onServiceCommandNotice, (), (override));
    MOCK_METHOD(void, onDeviceRebootResult, (int32_t, const std::string &), (override));
    MOCK_METHOD(void, onWakeOnLanResult, (const std::string &, const WakeDeviceResponse &), (override));
    MOCK_METHOD(void, onNotifyDeviceShutdownResult, (int32_t, const std::string &), (override));
    MOCK_METHOD(void, onSecondScreenResult, (int32_t, const std::string &), (override));
    // This method and the five after it have no default action in the constructor. A call to them
    // does nothing by default: no line is added and `afterCall` does not run. An empty `calls`
    // therefore says nothing about them, and a test that cares must set an expectation.
    MOCK_METHOD(void, showQualityToast, (const std::u16string &, const std::u16string &), (override));
    MOCK_METHOD(void, showToast, (const std::u16string &), (override));
    MOCK_METHOD(void, onSecondScreenInfoReady, (), (override));
    MOCK_METHOD(void, onSecondScreenConnectTimeout, (const std::string &, const std::u16string &), (override));
    MOCK_METHOD(void, showExtendScreen, (), (override));
    MOCK_METHOD(void, onCreateSecondScreenFailed, (int32_t, const std::string &, const std::u16string &), (override));
    MOCK_METHOD(void, onRemoteAssistCode, (const remote_assist::RemoteAssistSettingInfo &), (override));
    MOCK_METHOD(void, onPartnerListChanged, (), (override));
    MOCK_METHOD(void, onTurnOnWol, (bool), (override));
    MOCK_METHOD(void, onWolSwitch, (bool, bool), (override));
    MOCK_METHOD(void, onReleaseTrigger, (int32_t, const std::string &, const std::string &), (override));
    MOCK_METHOD(void, onMessageCenterUserPush, (), (override));
    MOCK_METHOD(void, onRemoteAssistRequest, (const std::string &, const std::u16string &), (override));
    MOCK_METHOD(void, onRemoteAssistRequestId, (const remote_assist::RemoteAssistRequest &), (override));
    MOCK_METHOD(void, onCloudDeviceQueueInfoChanged, (const OrvoGuest::CloudDeviceQueueInfoChanged &), (override));
    MOCK_METHOD(void, onCloudPcDeviceList, (const OrvoGuest::CloudDeviceListResponse &), (override));
    MOCK_METHOD(void, onDeleteCloudPcResult, (const DeleteCloudPcResponse &), (override));
    // The result holds a type tag and a response behind a base pointer. The default action casts
    // the response by that tag, so a test that calls this directly must supply a non-null response
    // of the matching class.
    MOCK_METHOD(void, onCloudDeviceOperationResult, (const CloudDeviceOperationResult &), (override));
    MOCK_METHOD(void, onCloudDeviceCostInfo, (const QueryCloudDeviceCostInfoResponse &), (override));
    MOCK_METHOD(void, closeControlWindow, (const std::string &), (override));
    MOCK_METHOD(void, onCloudDeviceInfoChanged, (const OrvoGuest::CloudDeviceChangeInfo &), (override));
    MOCK_METHOD(void, onCloudDeviceDataUpdated, (const CloudDeviceData &), (override));
    MOCK_METHOD(void, onCloudDeviceBalanceAlert, (const OrvoGuest::CloudDeviceBalanceAlertInfo &), (override));
    MOCK_METHOD(void, onCloudDeviceInfo, (const QueryCloudDeviceInfoResponse &), (override));
    MOCK_METHOD(void, onCloudDeviceShutdown, (const OrvoGuest::CloudDeviceShutdownInfo &), (override));
    MOCK_METHOD(void, onCloudDevicePersistenceInfoChanged, (const PersistenceConfig &), (override));
    MOCK_METHOD(void, onScheduleShutdownConfig, (const QueryScheduleShutdownConfigResponse &), (override));
    MOCK_METHOD(void, onCloudDeviceScheduleInfoChanged, (const ScheduleShutdownConfigChanged &), (override));
    MOCK_METHOD(void, onCloudDeviceScheduleShutdown, (const ScheduleShutdownCountdownNotify &), (override));
    MOCK_METHOD(void, onCancelScheduleShutdownConfigResult, (const CancelScheduleShutdownConfigResponse &), (override));
    MOCK_METHOD(void, onCheckOrvoAccessResult, (const std::string &), (override));
    MOCK_METHOD(void, onPluginNotify, (const OrvoGuest::PluginNotifyInfo &), (override));
    MOCK_METHOD(void, onCloudDiskMountInfo, (const OrvoGuest::CloudDiskMountInfo &), (override));
    MOCK_METHOD(void, onCloudDiskExpired, (const OrvoGuest::CloudDiskExpiredInfo &), (override));
    MOCK_METHOD(void, onCloudDiskInfoChanged, (const OrvoGuest::CloudDiskInfoChangedInfo &), (override));
    MOCK_METHOD(void, onCloudDiskAboutToExpire, (const OrvoGuest::CloudDiskAboutToExpireInfo &), (override));
    // Recorded as the code, four flags as adjacent digits, and the id of the expired disk.
    MOCK_METHOD(void, onCloudDiskForDevice, (const CloudDisk::DeviceDiskQueryResult &), (override));
    MOCK_METHOD(void, onPluginUpdateConfig, (const PluginUpdateConfig &), (override));
    MOCK_METHOD(void, onPluginInstallResult, (const PluginInstallResult &), (override));

    // Installs the recording defaults, so they are in place before a test can add expectations of
    // its own.
    MockMainView();
    ~MockMainView() override;

    // Lines in order of arrival, repeats included. The mock never empties it, so a test clears it
    // before the step it wants to observe. Comparing the whole vector with a single expected line
    // also proves that no other recorded notice came, before or after.
    std::vector<std::string> calls;
    // Runs inside every recorded call, after it was written down: a window
    // that closes its presenter from a notice.
    std::function<void()> afterCall;
};

} // namespace presenter_test

// Tells each including source not to instantiate these two forms, as mock_main_view.cpp does it
// for them. The declarations stand outside presenter_test because an explicit instantiation has to
// be written in a namespace that encloses the template, here the global one. A wrapper not listed,
// such as NaggyMock, still works but is instantiated in each source that uses it.
extern template class ::testing::NiceMock<presenter_test::MockMainView>;
extern template class ::testing::StrictMock<presenter_test::MockMainView>;
