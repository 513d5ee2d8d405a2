#pragma once

// A control window that may do anything from any call it gets, as a real one
// may: `onCall` (when set) runs first on every call of the presenter, and
// answers are what a window without screens of its own would give.
#include <functional>
#include <memory>
#include <string>

#include "mock_control_view.h"
#include "modules/coreapp/control/presenter/controlpresenter.h"

namespace quillon::test {

class ReactingView : public NiceView {
public:
    ReactingView() {
        ON_CALL(*this, onRenderSizeChanged).WillByDefault(react<void>());
        ON_CALL(*this, setViewResolution).WillByDefault(react<void>());
        ON_CALL(*this, updateStatistics).WillByDefault(react<void>());
        ON_CALL(*this, windowHandle).WillByDefault(react<platform::NativeWindow>());
        ON_CALL(*this, windowForScreen).WillByDefault(react<platform::NativeWindow>());
        ON_CALL(*this, onVideoModeChanged).WillByDefault(react<void>());
        ON_CALL(*this, showReportError).WillByDefault(react<void>());
        ON_CALL(*this, onConnectionStep).WillByDefault(react<void>());
        ON_CALL(*this, onServerUpgradeStarted).WillByDefault(react<void>());
        ON_CALL(*this, onPeerNotSupported).WillByDefault(react<void>());
        ON_CALL(*this, onPeerUpdateDecompressed).WillByDefault(react<void>());
        ON_CALL(*this, onPrivateScreenResult).WillByDefault(react<void>());
        ON_CALL(*this, onCaptureSettingResult).WillByDefault(react<void>());
        ON_CALL(*this, showUpgradeGuide).WillByDefault(react<void>());
        ON_CALL(*this, showRelayNotSupported).WillByDefault(react<void>());
        ON_CALL(*this, showToastWithArg).WillByDefault(react<void>());
        ON_CALL(*this, showWarningToast).WillByDefault(react<void>());
        ON_CALL(*this, showSuccessToast).WillByDefault(react<void>());
        ON_CALL(*this, onDpiScaleSetting).WillByDefault(react<void>());
        ON_CALL(*this, updateScreenInfo).WillByDefault(react<void>());
        ON_CALL(*this, addScreen).WillByDefault(react<void>());
        ON_CALL(*this, setScreenSources).WillByDefault(react<void>());
        ON_CALL(*this, showResolutionTip).WillByDefault(react<void>());
        ON_CALL(*this, onCreateVirtualDisplayResult).WillByDefault(react<void>());
        ON_CALL(*this, onOtherViewFocused).WillByDefault(react<void>());
        ON_CALL(*this, onConnectError).WillByDefault(react<void>());
        ON_CALL(*this, onFrameRect).WillByDefault(react<bool>());
        ON_CALL(*this, setCursorType).WillByDefault(react<void>());
        ON_CALL(*this, setCustomCursor).WillByDefault(react<void>());
        ON_CALL(*this, onReconnectAfterUpgrade).WillByDefault(react<void>());
        ON_CALL(*this, onStartLaunchApp).WillByDefault(react<void>());
        ON_CALL(*this, setConnectedSeconds).WillByDefault(react<void>());
        ON_CALL(*this, viewNoticeA).WillByDefault(react<void>());
        ON_CALL(*this, viewNoticeB).WillByDefault(react<void>());
        ON_CALL(*this, onScreenRequestServed).WillByDefault(react<void>());
        ON_CALL(*this, onScreenSourcesSet).WillByDefault(react<void>());
        ON_CALL(*this, onStartReconnect).WillByDefault(react<void>());
        ON_CALL(*this, setMultiScreenEnabled).WillByDefault(react<void>());
        ON_CALL(*this, onFocused).WillByDefault(react<void>());
        ON_CALL(*this, hashCode).WillByDefault(react<std::string>());
        ON_CALL(*this, onDeviceOnline).WillByDefault(react<void>());
        ON_CALL(*this, onMouseDriverResult).WillByDefault(react<void>());
        ON_CALL(*this, setCloudDeviceCostInfo).WillByDefault(react<void>());
        ON_CALL(*this, setUserInfo).WillByDefault(react<void>());
        ON_CALL(*this, onPeerEchoResponse).WillByDefault(react<void>());
        ON_CALL(*this, viewQueryA).WillByDefault(react<bool>());
        ON_CALL(*this, viewQueryC).WillByDefault(react<bool>());
        ON_CALL(*this, viewNoticeG).WillByDefault(react<void>());
        ON_CALL(*this, setScreenName).WillByDefault(react<void>());
        ON_CALL(*this, setDeviceAlias).WillByDefault(react<void>());
        ON_CALL(*this, setSystemMetrics).WillByDefault(react<void>());
        ON_CALL(*this, onNegotiationDegrade).WillByDefault(react<void>());
        ON_CALL(*this, setPersistenceConfig).WillByDefault(react<void>());
        ON_CALL(*this, onPersistenceConfigUpdated).WillByDefault(react<void>());
        ON_CALL(*this, onPersistenceConfigCancelled).WillByDefault(react<void>());
        ON_CALL(*this, viewNoticeC).WillByDefault(react<void>());
        ON_CALL(*this, viewQueryB).WillByDefault(react<bool>());
        ON_CALL(*this, setScheduleShutdownConfig).WillByDefault(react<void>());
        ON_CALL(*this, viewNoticeD).WillByDefault(react<void>());
        ON_CALL(*this, setGameMouseMode).WillByDefault(react<void>());
        ON_CALL(*this, showRelayState).WillByDefault(react<void>());
        ON_CALL(*this, setPluginSetting).WillByDefault(react<void>());
        ON_CALL(*this, onPluginNotify).WillByDefault(react<void>());
        ON_CALL(*this, showMicrophonePermissionTip).WillByDefault(react<void>());
        ON_CALL(*this, setMicrophoneState).WillByDefault(react<void>());
        ON_CALL(*this, showMicrophoneGuide).WillByDefault(react<void>());
        ON_CALL(*this, onMicrophoneError).WillByDefault(react<void>());
        ON_CALL(*this, setMicrophoneOpen).WillByDefault(react<void>());
        ON_CALL(*this, viewNoticeE).WillByDefault(react<void>());
        ON_CALL(*this, viewNoticeF).WillByDefault(react<void>());
        ON_CALL(*this, isMainView).WillByDefault(answer(mainView));
        ON_CALL(*this, pendingScreenRequest).WillByDefault(answer(screenRequest));
    }

    std::function<void()> onCall;
    bool mainView = false;
    int screenRequest = 0;

private:
    void heard() {
        if (onCall) {
            onCall();
        }
    }
    // An action for a method answering R: a value-initialised answer.
    template <typename R> std::function<R()> react() {
        return [this] {
            heard();
            return R();
        };
    }
    // An action answering what `value` holds when the call comes.
    template <typename R> std::function<R()> answer(const R &value) {
        return [this, &value] {
            heard();
            return value;
        };
    }
};

// What the two windows answer when asked.
struct WindowsShape {
    bool firstIsMain = false;
    int screenRequest = 0;
};

// Drives `act` once for every call it makes to the windows: in run k, the k-th
// call (to either of two windows) closes both, and the receiver of
// sigAllViewClosed deletes the presenter, as a front end may. `make` creates
// the presenter in `presenter`; `settle` runs what the presenter posted. Ends
// with the first run whose calls do not reach k, and answers how many calls
// that run made. A use after free shows under the sanitizers.
template <typename Make, typename Act, typename Settle>
int closeFromEveryCall(std::unique_ptr<ControlPresenter> &presenter, const Make &make, const Act &act,
                       const Settle &settle, WindowsShape shape = {}) {
    constexpr int kMostCalls = 300;
    for (int k = 1; k <= kMostCalls; ++k) {
        SCOPED_TRACE("both windows close from call " + std::to_string(k));
        ReactingView first;
        ReactingView second;
        first.mainView = shape.firstIsMain;
        first.screenRequest = shape.screenRequest;
        second.screenRequest = shape.screenRequest;
        make();
        presenter->addControlView(&first);
        presenter->addControlView(&second);
        QObject::connect(presenter.get(), &ControlPresenter::sigAllViewClosed, [&presenter] { presenter.reset(); });
        int calls = 0;
        bool closed = false;
        const auto closeBoth = [&] {
            if (++calls != k || closed) {
                return;
            }
            closed = true;
            // Closing the first may already end the presenter when the second left before.
            presenter->deleteControlView(&first, nullptr);
            if (presenter) {
                presenter->deleteControlView(&second, nullptr);
            }
        };
        first.onCall = closeBoth;
        second.onCall = closeBoth;
        act(*presenter);
        settle();
        if (!closed) {
            presenter.reset();
            return calls;
        }
        EXPECT_EQ(presenter, nullptr);
        presenter.reset();
    }
    ADD_FAILURE() << "more than " << kMostCalls << " calls";
    return kMostCalls;
}

} // namespace quillon::test
