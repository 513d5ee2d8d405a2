/*
 * Stands in for a control view in presenter tests: calls made through IControlView land in gmock,
 * where a test can expect them, script their results or ignore them. Tests normally use the
 * NiceView alias, which keeps calls without an expectation from printing warnings. Methods that
 * return a value give gmock's default until a test sets an action, so a presenter sees false, 0 or
 * an empty string from an unprepared view. The template declaration at the end ties users of the
 * header to the instantiation in the source file, so that file has to be linked in.
 */
#pragma once

#include <gmock/gmock.h>

#include "modules/coreapp/control/presenter/control_view.h"

namespace quillon::test {

// The constructor, the destructor and the nice form are compiled once, in
// mock_control_view.cpp: they instantiate the mock machinery of every method,
// which each test source would otherwise compile again.
class MockControlView : public IControlView {
public:
    // Both are only declared here; defaulting them in the class would bring their code back into
    // each test source that creates or destroys a mock.
    MockControlView();
    ~MockControlView() override;

    // The override qualifier makes the compiler reject a mock method whose signature no longer
    // matches the interface, instead of leaving it as an unrelated method that is never called.
    MOCK_METHOD(void, onRenderSizeChanged, (int, int, int, int, int), (override));
    MOCK_METHOD(void, setViewResolution, (int, const ScreenRect &), (override));
    MOCK_METHOD(void, updateStatistics, (const ConnectionStatistics &), (override));
    MOCK_METHOD(platform::NativeWindow, windowHandle, (), (override));
    MOCK_METHOD(platform::NativeWindow, windowForScreen, (int), (override));
    MOCK_METHOD(void, onVideoModeChanged, (), (override));
    MOCK_METHOD(void, showReportError, (int, int, const std::string &), (override));
    MOCK_METHOD(void, onConnectionStep, (int, OrvoGuest::ConnectionStepNotice), (override));
    MOCK_METHOD(void, onServerUpgradeStarted, (), (override));
    MOCK_METHOD(void, onPeerNotSupported, (), (override));
    MOCK_METHOD(void, onPeerUpdateDecompressed, (), (override));
    MOCK_METHOD(void, onPrivateScreenResult, (int, int, int, int), (override));
    MOCK_METHOD(void, onCaptureSettingResult, (const RpcErrorCode &), (override));
    MOCK_METHOD(void, showUpgradeGuide, (int, int, int), (override));
    MOCK_METHOD(void, showRelayNotSupported, (int, int, int), (override));
    MOCK_METHOD(void, showToastWithArg, (int, const std::u16string &, const std::u16string &), (override));
    MOCK_METHOD(void, showWarningToast, (int, const std::u16string &), (override));
    MOCK_METHOD(void, showSuccessToast, (int, const std::u16string &), (override));
    MOCK_METHOD(void, onDpiScaleSetting, (int), (override));
    // The second vector is a non-const reference that a view may write to. The default action
    // leaves it untouched, so a test that needs it changed must supply an action, for example
    // SetArgReferee<1>.
    MOCK_METHOD(void, updateScreenInfo, (const std::vector<SessionScreenInfo> &, std::vector<SessionScreenInfo> &),
                (override));
    MOCK_METHOD(void, addScreen, (const SessionScreenInfo &), (override));
    MOCK_METHOD(void, setScreenSources, (bool, std::vector<SessionScreenInfo> &), (override));
    MOCK_METHOD(void, showResolutionTip, (int, int, const ResolutionRequest &), (override));
    MOCK_METHOD(void, onCreateVirtualDisplayResult, (int), (override));
    MOCK_METHOD(void, onOtherViewFocused, (), (override));
    MOCK_METHOD(void, onConnectError, (int, int), (override));
    // Returns false unless a test sets an action, as the other bool methods here do.
    MOCK_METHOD(bool, onFrameRect, (bool, int, const ConnectionFrameRectWithScreen &), (override));
    MOCK_METHOD(void, setCursorType, (int), (override));
    MOCK_METHOD(void, setCustomCursor, (ConnectionCustomCursor), (override));
    MOCK_METHOD(void, onReconnectAfterUpgrade, (int), (override));
    MOCK_METHOD(void, onStartLaunchApp, (const std::string &), (override));
    MOCK_METHOD(void, setConnectedSeconds, (int64_t), (override));
    MOCK_METHOD(void, viewNoticeA, (int), (override));
    MOCK_METHOD(void, viewNoticeB, (int), (override));
    // The default result is 0, so a test that depends on another value has to set it with ON_CALL
    // or EXPECT_CALL.
    MOCK_METHOD(int, pendingScreenRequest, (), (override));
    MOCK_METHOD(void, onScreenRequestServed, (), (override));
    MOCK_METHOD(void, onScreenSourcesSet, (int), (override));
    // An unprepared mock answers false, so a test that needs a main view must say so explicitly.
    MOCK_METHOD(bool, isMainView, (), (override));
    MOCK_METHOD(void, onStartReconnect, (), (override));
    MOCK_METHOD(void, setMultiScreenEnabled, (bool), (override));
    MOCK_METHOD(void, onFocused, (int, int), (override));
    // Without an action, each mock returns the same empty string; a test with several views that
    // must be told apart has to give them different values.
    MOCK_METHOD(std::string, hashCode, (), (override));
    MOCK_METHOD(void, onDeviceOnline, (const QString &), (override));
    MOCK_METHOD(void, onMouseDriverResult, (int), (override));
    MOCK_METHOD(void, setCloudDeviceCostInfo, (const CloudDeviceCostInfo &), (override));
    MOCK_METHOD(void, setUserInfo, (const GetUserInfoResponse &), (override));
    MOCK_METHOD(void, onPeerEchoResponse, (), (override));
    MOCK_METHOD(bool, viewQueryA, (int64_t), (override));
    MOCK_METHOD(bool, viewQueryC, (int, int), (override));
    MOCK_METHOD(void, viewNoticeG, (), (override));
    MOCK_METHOD(void, setScreenName, (int, const std::u16string &), (override));
    MOCK_METHOD(void, setDeviceAlias, (const std::u16string &), (override));
    MOCK_METHOD(void, setSystemMetrics, (bool, bool, bool, bool), (override));
    MOCK_METHOD(void, onNegotiationDegrade, (bool, bool, bool, int), (override));
    MOCK_METHOD(void, setPersistenceConfig, (const QueryCloudDevicePersistenceConfigResponse &), (override));
    MOCK_METHOD(void, onPersistenceConfigUpdated, (const UpdateCloudDevicePersistenceConfigResponse &), (override));
    MOCK_METHOD(void, onPersistenceConfigCancelled, (const CommonResponse &), (override));
    MOCK_METHOD(void, viewNoticeC, (), (override));
    MOCK_METHOD(bool, viewQueryB, (int64_t), (override));
    MOCK_METHOD(void, setScheduleShutdownConfig, (const QueryScheduleShutdownConfigResponse &), (override));
    MOCK_METHOD(void, viewNoticeD, (), (override));
    MOCK_METHOD(void, setGameMouseMode, (int, bool, float, float), (override));
    MOCK_METHOD(void, showRelayState, (bool, bool, bool), (override));
    MOCK_METHOD(void, setPluginSetting, (const orvo_remote_plugin::PluginSettingRsp &), (override));
    MOCK_METHOD(void, onPluginNotify, (const orvo_remote_plugin::PluginNotifyReq &), (override));
    MOCK_METHOD(void, showMicrophonePermissionTip, (), (override));
    MOCK_METHOD(void, setMicrophoneState, (int), (override));
    MOCK_METHOD(void, showMicrophoneGuide, (), (override));
    MOCK_METHOD(void, onMicrophoneError, (int), (override));
    MOCK_METHOD(void, setMicrophoneOpen, (bool), (override));
    MOCK_METHOD(void, viewNoticeE, (int64_t), (override));
    MOCK_METHOD(void, viewNoticeF, (int64_t), (override));
};

using NiceView = ::testing::NiceMock<MockControlView>;

} // namespace quillon::test

// This must follow the class definition and name the same type as the explicit instantiation in
// the source file. If that one is removed while this stays, tests using NiceView can fail to link;
// if this one is removed, each test source instantiates the template itself again.
extern template class ::testing::NiceMock<quillon::test::MockControlView>;
