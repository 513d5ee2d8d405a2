// The presenter's handlers of its session's events (and of the scheduled
// shutdown's query answer): each logs what arrived and turns it into calls on
// the views, requests back to the session, usage events or calls on the main
// window's presenter. GUI thread, except onStreamingConfiguration.
#include <chrono>
#include <exception>

#include <Poco/Delegate.h>
#include <QPointer>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "modules/coreapp/control/presenter/controlpresenter.h"
#include "modules/coreapp/control/presenter/presenter_host.h"
#include "modules/coreapp/control/util/json_number.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/main_presenter_link.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "modules/pubmodule/versiontool/featureflagconfig.h"
#include "xbase/string_conv.h"

#define PRESENTER_LOG_INFO LOG_INFO(LogModule::ClientControlled)
#define PRESENTER_LOG_ERROR LOG_ERROR(LogModule::ClientControlled)
#define PRESENTER_LOG_WARN LOG_WARN(LogModule::ClientControlled)

namespace {

// Limit for the relay check in onEventConnectionStatistics, in milliseconds. It is compared with
// >=, so a check started at 10000 still tests a sample at 12999 and is closed by one at 13000.
constexpr int64_t kRelayCheckMaxMs = 3000;

// Compares every field the presenter cares about, the screen id included. onFrameRectChanged uses
// it to tell a repeated rectangle from a new one.
bool sameRect(const ConnectionFrameRectWithScreen &a, const ConnectionFrameRectWithScreen &b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.screen_id == b.screen_id;
}

} // namespace

// The session's events in the order the handlers are added, and removed.
void ControlPresenter::subscribeHandlers() {
    // session_ is dereferenced without a test, so it must be set before this is called. Call it
    // once per session: Poco keeps a second equal delegate beside the first, and each handler
    // would then run twice per event. A handler added here needs its matching line in
    // unsubscribeHandlers, or the session keeps a delegate to a presenter that may be gone.
    ControlConnectionSession &s = *session_;
    s.eventScreenInfo += Poco::delegate(this, &ControlPresenter::onEventGetScreenSource);
    s.eventReportError += Poco::delegate(this, &ControlPresenter::onEventReportError);
    s.eventStatistics += Poco::delegate(this, &ControlPresenter::onEventConnectionStatistics);
    s.eventConnectionStep += Poco::delegate(this, &ControlPresenter::onEventConnectionStepNotice);
    s.eventServerStartUpgrade += Poco::delegate(this, &ControlPresenter::onServerStartUpgrade);
    s.eventSystemMetrics += Poco::delegate(this, &ControlPresenter::onSystemMetricsRecved);
    s.eventPrivateScreen += Poco::delegate(this, &ControlPresenter::onPrivateScreenRsp);
    s.eventCaptureSetting += Poco::delegate(this, &ControlPresenter::onCaptureSettingRsp);
    s.eventUpdateDecompressed += Poco::delegate(this, &ControlPresenter::onUpdateDecompressed);
    s.eventDualNegotiate += Poco::delegate(this, &ControlPresenter::onDualNegotiateCapability);
    s.eventCreateVirtualDisplay += Poco::delegate(this, &ControlPresenter::onCreateVirtualDisplay);
    s.eventRemoveVirtualDisplay += Poco::delegate(this, &ControlPresenter::onRemoveVirtualDisplay);
    s.eventQuitSuperScreen += Poco::delegate(this, &ControlPresenter::onQuitSuperScreen);
    s.eventConnectError += Poco::delegate(this, &ControlPresenter::onEventNotifyConnectedError);
    s.eventFrameRect += Poco::delegate(this, &ControlPresenter::onFrameRectChanged);
    s.eventControlData += Poco::delegate(this, &ControlPresenter::onReceiveControlData);
    s.eventCustomCursor += Poco::delegate(this, &ControlPresenter::onEventCustomCursorChanged);
    s.eventConnectErrorMessage += Poco::delegate(this, &ControlPresenter::onEventQuerySignalServerError);
    s.eventConnected += Poco::delegate(this, &ControlPresenter::onEventNotifySuccess);
    s.eventMouseDriver += Poco::delegate(this, &ControlPresenter::onMouseDriverRsp);
    s.eventStartReconnect += Poco::delegate(this, &ControlPresenter::onEventStartReconnect);
    s.eventCloudDeviceCostInfo += Poco::delegate(this, &ControlPresenter::onQueryCloudDeviceCostInfo);
    s.eventUserInfo += Poco::delegate(this, &ControlPresenter::onQueryUserInfo);
    s.eventQueryPersistenceConfig += Poco::delegate(this, &ControlPresenter::onQueryCloudDevicePersistenceConfig);
    s.eventUpdatePersistenceConfig += Poco::delegate(this, &ControlPresenter::onUpdateCloudDevicePersistenceConfig);
    s.eventCancelPersistenceConfig += Poco::delegate(this, &ControlPresenter::onCancelCloudDevicePersistenceConfig);
    s.eventPbConnected += Poco::delegate(this, &ControlPresenter::onEchoResponse);
    // The scheduled shutdown object is optional and is not part of the session. Without it the
    // presenter simply gets no query answers.
    if (scheduleShutdown) {
        scheduleShutdown->queryEvent += Poco::delegate(this, &ControlPresenter::onEventQueryScheduleShutdownConfig);
    }
    s.eventPluginSetting += Poco::delegate(this, &ControlPresenter::onPluginSettingRsp);
    s.eventPluginNotify += Poco::delegate(this, &ControlPresenter::onPluginNotifyReq);
    s.eventMicrophoneException += Poco::delegate(this, &ControlPresenter::onEventMicrophoneException);
    s.eventMicrophoneWrongDriver += Poco::delegate(this, &ControlPresenter::onEventMicrophoneAppRunWrongDriver);
    s.eventDeviceBind += Poco::delegate(this, &ControlPresenter::onEventDeviceBind);
}

void ControlPresenter::unsubscribeHandlers() {
    // Unlike subscribeHandlers, this tolerates a missing session. Each -= builds a fresh delegate;
    // Poco finds the stored one by comparing target object and method, so both must be the same as
    // in the matching +=. Removing a delegate that was never added does nothing.
    if (session_) {
        ControlConnectionSession &s = *session_;
        s.eventScreenInfo -= Poco::delegate(this, &ControlPresenter::onEventGetScreenSource);
        s.eventReportError -= Poco::delegate(this, &ControlPresenter::onEventReportError);
        s.eventStatistics -= Poco::delegate(this, &ControlPresenter::onEventConnectionStatistics);
        s.eventConnectionStep -= Poco::delegate(this, &ControlPresenter::onEventConnectionStepNotice);
        s.eventServerStartUpgrade -= Poco::delegate(this, &ControlPresenter::onServerStartUpgrade);
        s.eventSystemMetrics -= Poco::delegate(this, &ControlPresenter::onSystemMetricsRecved);
        s.eventPrivateScreen -= Poco::delegate(this, &ControlPresenter::onPrivateScreenRsp);
        s.eventCaptureSetting -= Poco::delegate(this, &ControlPresenter::onCaptureSettingRsp);
        s.eventUpdateDecompressed -= Poco::delegate(this, &ControlPresenter::onUpdateDecompressed);
        s.eventDualNegotiate -= Poco::delegate(this, &ControlPresenter::onDualNegotiateCapability);
        s.eventCreateVirtualDisplay -= Poco::delegate(this, &ControlPresenter::onCreateVirtualDisplay);
        s.eventRemoveVirtualDisplay -= Poco::delegate(this, &ControlPresenter::onRemoveVirtualDisplay);
        s.eventQuitSuperScreen -= Poco::delegate(this, &ControlPresenter::onQuitSuperScreen);
        s.eventConnectError -= Poco::delegate(this, &ControlPresenter::onEventNotifyConnectedError);
        s.eventFrameRect -= Poco::delegate(this, &ControlPresenter::onFrameRectChanged);
        s.eventControlData -= Poco::delegate(this, &ControlPresenter::onReceiveControlData);
        s.eventCustomCursor -= Poco::delegate(this, &ControlPresenter::onEventCustomCursorChanged);
        s.eventConnectErrorMessage -= Poco::delegate(this, &ControlPresenter::onEventQuerySignalServerError);
        s.eventConnected -= Poco::delegate(this, &ControlPresenter::onEventNotifySuccess);
        s.eventMouseDriver -= Poco::delegate(this, &ControlPresenter::onMouseDriverRsp);
        s.eventStartReconnect -= Poco::delegate(this, &ControlPresenter::onEventStartReconnect);
        s.eventCloudDeviceCostInfo -= Poco::delegate(this, &ControlPresenter::onQueryCloudDeviceCostInfo);
        s.eventUserInfo -= Poco::delegate(this, &ControlPresenter::onQueryUserInfo);
        s.eventQueryPersistenceConfig -= Poco::delegate(this, &ControlPresenter::onQueryCloudDevicePersistenceConfig);
        s.eventUpdatePersistenceConfig -= Poco::delegate(this, &ControlPresenter::onUpdateCloudDevicePersistenceConfig);
        s.eventCancelPersistenceConfig -= Poco::delegate(this, &ControlPresenter::onCancelCloudDevicePersistenceConfig);
        s.eventPbConnected -= Poco::delegate(this, &ControlPresenter::onEchoResponse);
    }
    // Stands between the two session blocks to keep the order of subscribeHandlers, and outside
    // them so that the delegate is removed even when the session is already gone.
    if (scheduleShutdown) {
        scheduleShutdown->queryEvent -= Poco::delegate(this, &ControlPresenter::onEventQueryScheduleShutdownConfig);
    }
    // session_ is tested again because this block, too, must be skipped when there is no session.
    if (session_) {
        ControlConnectionSession &s = *session_;
        s.eventPluginSetting -= Poco::delegate(this, &ControlPresenter::onPluginSettingRsp);
        s.eventPluginNotify -= Poco::delegate(this, &ControlPresenter::onPluginNotifyReq);
        s.eventMicrophoneException -= Poco::delegate(this, &ControlPresenter::onEventMicrophoneException);
        s.eventMicrophoneWrongDriver -= Poco::delegate(this, &ControlPresenter::onEventMicrophoneAppRunWrongDriver);
        s.eventDeviceBind -= Poco::delegate(this, &ControlPresenter::onEventDeviceBind);
    }
    // The limiter answers on the business thread: once removed, no answer
    // reaches this presenter (a removal waits for a call in progress).
    limiter.streamingConfigurationEvent -= Poco::delegate(this, &ControlPresenter::onStreamingConfiguration);
}

int64_t ControlPresenter::nowMs() const {
    // A clock supplied by the environment takes precedence, which lets the caller control time. It
    // has to count milliseconds like the fallback below.
    if (environment_.clockMs) {
        return environment_.clockMs();
    }
    // The steady clock does not jump when the system time is changed. Its starting point is
    // arbitrary, so values of nowMs only make sense as differences between each other.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Hands the peer's screens out in stages, with newList holding those not yet placed. A main view
// takes the whole list; without one, each view picks its own, then views waiting for a screen are
// served, and the first view gets the rest. Calls into views can end the presenter, so each
// forEachView, callView or callOut result is checked, and on false the handler returns without
// touching a member again.
void ControlPresenter::onEventGetScreenSource(const void *, ConnectionScreenInfo &info) {
    PRESENTER_LOG_INFO << "[event] "
                       << " id " << info.current_screen_id << " size " << info.screens.size()
                       << " enabledSound_:" << enabledSound_;
    // An empty list is dropped before the stored one is replaced, so the views keep the screens
    // they have.
    if (info.screens.empty()) {
        PRESENTER_LOG_INFO << "screen_sources_.empty()";
        return;
    }
    if (destroyed || views.empty() || !screen) {
        return;
    }
    // The old list has to be copied before setScreenInfos replaces it: updateScreenInfo below gets
    // both lists, so that a view can compare its former screens with the new ones.
    const std::vector<SessionScreenInfo> oldList = screen->getScreenInfos();
    screen->setScreenInfos(info);
    // Read back from screen instead of being taken from info, because the views work with
    // SessionScreenInfo entries. This copy is the working list that the stages below use up.
    std::vector<SessionScreenInfo> newList = screen->getScreenInfos();
    PRESENTER_LOG_INFO << "onEventGetScreenSource screens_origin.size:" << oldList.size();
    for (const SessionScreenInfo &s : oldList) {
        PRESENTER_LOG_INFO << "origin screen id:" << s.id << ", video_track_index:" << s.video_track_index
                           << ", virtual_display:" << s.virtual_display_;
    }
    PRESENTER_LOG_INFO << "onEventGetScreenSource screens.size:" << newList.size();
    for (const SessionScreenInfo &s : newList) {
        PRESENTER_LOG_INFO << "new screen id:" << s.id << ", video_track_index:" << s.video_track_index
                           << ", virtual_display:" << s.virtual_display_
                           << ", pending_remove:" << screen->isScreenPendingRemove(s.id);
    }

    // Holds only for a list of exactly one entry that carries the flag. Two entries with the first
    // one flagged still count as ordinary screens.
    const bool superScreen = info.screens.size() == 1 && info.screens.front().super_screen_;
    PRESENTER_LOG_INFO << "super_screen:" << superScreen;

    IControlView *mainView = nullptr;
    const bool alive = forEachView([&](IControlView *view) {
        // With a super screen the first view visited is taken, whether or not it is the main one;
        // otherwise the view must say that it is the main view. The lambda returns true once a
        // view is chosen, as there is no need to look further.
        if (superScreen || view->isMainView()) {
            mainView = view;
        }
        return mainView != nullptr;
    });
    if (!alive) {
        return;
    }
    // No main view is a normal outcome, not an error: newList then stays full and the next stages
    // place its screens one by one.
    if (mainView) {
        for (const SessionScreenInfo &s : newList) {
            PRESENTER_LOG_INFO << "screen_id:" << s.id << " pending_remove:" << screen->isScreenPendingRemove(s.id);
        }
        // The main view gets the list as it was read back; screens pending removal are not
        // filtered out here, only logged above.
        if (!callView(mainView, [&](IControlView *view) { view->setScreenSources(superScreen, newList); })) {
            return;
        }
        // The main view has taken everything. Emptying the list makes the three later stages skip
        // themselves, so that no screen is shown by a second view as well.
        newList.clear();
        if (!callView(mainView, [](IControlView *view) { view->onScreenSourcesSet(0); })) {
            return;
        }
    }
    PRESENTER_LOG_INFO << "unconsume after updateScreenInfo size:" << newList.size();

    // The same newList goes from view to view, so each is offered what the earlier ones left. The
    // count logged after each view shows how many screens are still without a place.
    if (!newList.empty()) {
        const bool stillAlive = forEachView([&](IControlView *view) {
            // Asked first: the view may close itself when it takes its screens.
            const std::string hash = view->hashCode();
            view->updateScreenInfo(oldList, newList);
            PRESENTER_LOG_INFO << "hashCode:" << hash << " left:" << newList.size();
        });
        if (!stillAlive) {
            return;
        }
    }
    PRESENTER_LOG_INFO << "unconsume after super screen size:" << newList.size();

    // Serves the views that asked for a screen. The views are asked again for every screen,
    // because serving a request may change the answer. With screens 5 and 6 left and one view
    // waiting for a single screen, 5 goes to that view and, once its request reads 0, 6 ends up in
    // remaining.
    if (!newList.empty()) {
        std::vector<SessionScreenInfo> remaining;
        for (const SessionScreenInfo &s : newList) {
            // A screen whose removal is under way is dropped for good here, not put into
            // remaining; otherwise it would come back in some view just before it disappears.
            // screen is tested again because the calls into views in earlier rounds may have
            // changed the presenter's state.
            if (!screen || screen->isScreenPendingRemove(s.id)) {
                continue;
            }
            IControlView *taker = nullptr;
            const bool asked = forEachView([&](IControlView *view) {
                const int flag = view->pendingScreenRequest();
                PRESENTER_LOG_INFO << "flag:" << flag << " hashCode:" << view->hashCode();
                // Only a value above zero is a request; zero and negative values mean the view
                // wants nothing. The first view that asks gets the screen.
                if (flag > 0) {
                    taker = view;
                }
                return taker != nullptr;
            });
            // This is about the presenter still being usable, not about a taker being found. A
            // missing taker is handled next.
            if (!asked) {
                return;
            }
            if (taker == nullptr) {
                remaining.push_back(s);
                continue;
            }
            // The screen is added before the request is marked as served, and the second call is
            // skipped if the first one fails.
            if (!callView(taker, [&s](IControlView *view) { view->addScreen(s); }) ||
                !callView(taker, [](IControlView *view) { view->onScreenRequestServed(); })) {
                return;
            }
        }
        newList = std::move(remaining);
    }
    PRESENTER_LOG_INFO << "unconsume after virtual screen size:" << newList.size();
    // Last resort, so that no usable screen stays invisible: the first view takes whatever is
    // left. views and screen are tested again since the earlier stages may have closed views.
    if (!newList.empty() && !views.empty() && screen) {
        IControlView *first = views.front();
        for (const SessionScreenInfo &s : newList) {
            // Screens pending removal are skipped here too, because the preceding stage is the
            // only one before this that filters them.
            if (!screen->isScreenPendingRemove(s.id) &&
                !callView(first, [&s](IControlView *view) { view->addScreen(s); })) {
                return;
            }
        }
    }

    // Runs after the screens are placed. The || stops at the first failure, so the views are not
    // called if initCaptureParam ended the presenter. A super screen is a single picture, hence
    // multi-screen is switched off for it in every view.
    if (!callOut([this] { initCaptureParam(); }) ||
        !forEachView([superScreen](IControlView *view) { view->setMultiScreenEnabled(!superScreen); })) {
        return;
    }
    // Counts the entries in the peer's message, not newList, which the stages above have used up
    // or moved.
    DataReport::reportEvent("show_screen_list", {{"content_num", int32_t(info.screens.size())}}, false, 3);
    // Cloud devices only. The handler is added before the request goes out, so that an answer
    // arriving at once on the business thread is not missed.
    if (deviceType == kCloudDevice) {
        limiter.streamingConfigurationEvent += Poco::delegate(this, &ControlPresenter::onStreamingConfiguration);
        limiter.requestStreamingConfiguration(id_);
    }
    syncMicrophoneState();
}

void ControlPresenter::onEventReportError(const void *, ReportErrorInfo &info) {
    PRESENTER_LOG_INFO << "error_code:" << info.errorCode << " type_value:" << info.typeValue
                       << " erorr_msg:" << info.message;
    // Not limited to one view: every open view is told of the error.
    forEachView([&info](IControlView *view) { view->showReportError(-1, info.errorCode, info.message); });
}

// Passes each sample to the views, then uses it to settle a pending relay check. That check is
// opened elsewhere by setting relayCheckPending and a start time; here it ends either by running
// out of time or by a sample that shows a relay.
void ControlPresenter::onEventConnectionStatistics(const void *, ConnectionStatistics &stats) {
    if (destroyed || views.empty()) {
        return;
    }
    if (!forEachView([&stats](IControlView *view) { view->updateStatistics(stats); })) {
        return;
    }
    // Updated with every sample, also when no check is pending, so it reflects the latest
    // candidate type.
    current_is_relay_ = stats.candidate_type == u"relay";
    // A start time of zero or less means that no check is running, even if the flag is set.
    if (!relayCheckPending || check_relay_result_start_time_ <= 0) {
        return;
    }
    // Time is tested before the result, so a relay sample that arrives at or after the limit
    // closes the check without the views being told.
    if (nowMs() - check_relay_result_start_time_ >= kRelayCheckMaxMs) {
        relayCheckPending = false;
        check_relay_result_start_time_ = 0;
        PRESENTER_LOG_INFO << "check relay result reach max duration";
        return;
    }
    PRESENTER_LOG_INFO << "candidate_type_:" << xbase::utf16ToUtf8(stats.candidate_type);
    // A sample without relay does not end the check; later samples within the limit can still do
    // so. Flag and start time are cleared before the views are called, so the notice is given once
    // per check.
    if (current_is_relay_) {
        relayCheckPending = false;
        check_relay_result_start_time_ = 0;
        forEachView([](IControlView *view) { view->showRelayState(false, true, false); });
    }
}

void ControlPresenter::onEventConnectionStepNotice(const void *, OrvoGuest::ConnectionStepNotice &step) {
    if (destroyed || views.empty()) {
        return;
    }
    forEachView([step](IControlView *view) { view->onConnectionStep(-1, step); });
}

void ControlPresenter::onServerStartUpgrade(const void *) {
    if (destroyed || views.empty()) {
        PRESENTER_LOG_INFO << "Pb connect fail";
        return;
    }
    // Forgetting the rectangles makes the first one for each screen after the upgrade count as
    // changed in onFrameRectChanged, even if it equals the last one before it.
    frameRects.clear();
    forEachView([](IControlView *view) { view->onServerUpgradeStarted(); });
}

void ControlPresenter::onSystemMetricsRecved(const void *, SystemMetricsData &metrics) {
    // Stored before the views are called, so that the presenter already holds the new state if a
    // view calls back into it.
    system_metrics_ = metrics;
    // In these four fields only the value 1 means no; everything else counts as yes. A
    // capturePermissionState of 1 gives allowCapture false, while 0 or 2 gives true.
    const bool controllable = metrics.controlAllowedState != 1;
    const bool allowCapture = metrics.capturePermissionState != 1;
    const bool allowOperate = metrics.operationPermissionState != 1;
    const bool supportSound = metrics.systemSoundSupport != 1;
    PRESENTER_LOG_INFO << "home_control_session_lifecycle: system_metrics_received"
                       << ", device_id=" << id_ << ", controllable=" << controllable
                       << ", allow_capture=" << allowCapture << ", allow_operate=" << allowOperate
                       << ", support_sound=" << supportSound;
    // Only logged. The views are still called below and learn of it from the controllable
    // argument.
    if (!controllable) {
        PRESENTER_LOG_ERROR << "home_control_session_end: failed"
                            << ", reason=system_not_controllable"
                            << ", device_id=" << id_ << ", allow_capture=" << allowCapture
                            << ", allow_operate=" << allowOperate;
    }
    forEachView(
        [=](IControlView *view) { view->setSystemMetrics(controllable, allowCapture, allowOperate, supportSound); });
}

void ControlPresenter::onPrivateScreenRsp(const void *, PrivateScreenResponse &rsp) {
    PRESENTER_LOG_INFO << "error_code:" << rsp.errorCode << " privacy_type:" << rsp.reqPrivacyType
                       << " cur_privacy_type:" << rsp.curPrivacyType;
    // Copied because the answer is needed again after the views have run, and the event's argument
    // belongs to the sender.
    const PrivateScreenResponse answer = rsp;
    const bool alive = forEachView([&answer](IControlView *view) {
        view->onPrivateScreenResult(-1, answer.errorCode, answer.curPrivacyType, answer.reqPrivacyType);
    });
    if (!alive) {
        return;
    }
    if (answer.errorCode != 0) {
        // The request failed, so the type is set from what the peer reports as current, with 0
        // replaced by 1. If type 2 was asked for and the peer answers with an error and current
        // type 0, 1 is set; with current type 3, 3 is set.
        setPrivateScreenType(answer.curPrivacyType == 0 ? 1 : answer.curPrivacyType);
    } else {
        postResolutionRefresh();
    }
}

void ControlPresenter::onCaptureSettingRsp(const void *, RpcErrorCode &rsp) {
    forEachView([&rsp](IControlView *view) { view->onCaptureSettingResult(rsp); });
}

void ControlPresenter::onUpdateDecompressed(const void *) {
    forEachView([](IControlView *view) { view->onPeerUpdateDecompressed(); });
}

void ControlPresenter::onDualNegotiateCapability(const void *, DualNegotiateCapability &cap) {
    PRESENTER_LOG_INFO << "negotiate:" << cap.capability;
    // An empty capability is ignored, as is one that arrives while there is no negotiation object.
    if (!cap.capability.empty() && negotiation) {
        negotiation->onDualNegotiateCapability(cap.capability);
    }
}

void ControlPresenter::onCreateVirtualDisplay(const void *, int &errorCode) {
    PRESENTER_LOG_INFO << "error_code:" << errorCode;
    const int code = errorCode;
    // Only the first view with an open request gets the result, success or failure alike. The
    // request is not marked as served here: that happens in onEventGetScreenSource once the new
    // screen arrives in a list. If no view is waiting, the result is dropped.
    forEachView([code](IControlView *view) {
        const int flag = view->pendingScreenRequest();
        PRESENTER_LOG_INFO << "flag:" << flag << " hashCode:" << view->hashCode();
        if (flag <= 0) {
            return false;
        }
        view->onCreateVirtualDisplayResult(code);
        return true;
    });
}

void ControlPresenter::onRemoveVirtualDisplay(const void *, RpcErrorCode &rsp) {
    // The answer is matched to its request by sequence number. An unknown number, such as a
    // repeated answer, is ignored.
    auto it = pendingRemoveRequests.find(rsp.seq_);
    if (it == pendingRemoveRequests.end() || !screen) {
        return;
    }
    // The mark is cleared on any answer without looking at its errors. From then on
    // onEventGetScreenSource no longer skips this screen when it places screens.
    screen->clearScreenPendingRemove(it->second);
    pendingRemoveRequests.erase(it);
}

void ControlPresenter::onQuitSuperScreen(const void *, int &errorCode) {
    PRESENTER_LOG_INFO << "error_code:" << errorCode;
    // Done whatever the error code is.
    postResolutionRefresh();
}

void ControlPresenter::onEventNotifyConnectedError(const void *, NotifyConnectedError &err) {
    PRESENTER_LOG_ERROR << "home_control_session_end: failed, [event] "
                        << ", reason=streamer_connect_error"
                        << ", device_id=" << err.deviceId << ", error_code=" << err.errorCode << ", fromType" << 1;
    const int code = err.errorCode;
    // Set before the views are called, so that a view asking for the last error during its
    // callback finds this one.
    lastErrorCode = code;
    if (!forEachView([code](IControlView *view) { view->onConnectError(-1, code); })) {
        return;
    }
    // The room is left after the views have been told, and only if the presenter survived that;
    // otherwise session_ must not be touched.
    if (session_) {
        session_->exitRoom();
    }
}

void ControlPresenter::onFrameRectChanged(const void *, ConnectionFrameRectWithScreen &rect) {
    auto stored = frameRects.find(rect.screen_id);
    // A rectangle is new if its screen has none stored or any field differs. For one screen,
    // 1920x1080 at 0,0 sent twice gives true, then false; the same size at 100,0 gives true again.
    const bool changed = stored == frameRects.end() || !sameRect(stored.value(), rect);
    if (changed) {
        frameRects.insert(rect.screen_id, rect);
    }
    // The views are called for unchanged rectangles as well, with the flag telling them apart. The
    // copy keeps the values independent of the event's argument while they run.
    const ConnectionFrameRectWithScreen copy = rect;
    if (!forEachView([changed, &copy](IControlView *view) { view->onFrameRect(changed, copy.screen_id, copy); })) {
        return;
    }
    // The first rectangle is taken as proof that the connection works. The flag keeps later ones
    // from starting the timers again or reporting a second success.
    if (!firstFrameSeen) {
        startConnectClockTimer();
        startUpdateStreamTimer();
        firstFrameSeen = true;
        reportConnectionResult(true, 0, presenter_host::queryConnectionState());
        if (session_) {
            session_->sendVirtualDriverStatus(true);
        }
    }
}

void ControlPresenter::onReceiveControlData(const void *, ConnectionData &data) {
    // Control data comes from the peer: anything malformed is refused with a log line.
    try {
        // Parsing, a missing key, a wrong type and a view that throws all end in the catch below,
        // so one bad message cannot break the event delivery. An action that matches none of the
        // branches is ignored.
        const nlohmann::json object = nlohmann::json::parse(data.data);
        if (!object.is_object()) {
            return;
        }
        const std::string action = object.at("action").get<std::string>();
        if (action == "cursor_change") {
            const int cursorType = control_util::jsonNumber<int>(object, "cursor_type");
            // Two channels can deliver the cursor type. A message without the key comes from the
            // old one and is used, as is one with obsoleted set to false; only true makes the
            // message void.
            if (!object.contains("obsoleted")) {
                PRESENTER_LOG_INFO << "Receive cursor type from server, old channel";
            } else if (!object.at("obsoleted").get<bool>()) {
                PRESENTER_LOG_INFO << "Receive cursor type from server, not obsoleted, new channel";
            } else {
                return;
            }
            forEachView([cursorType](IControlView *view) { view->setCursorType(cursorType); });
        } else if (action == "gpd_vibration") {
            if (gamepadManager) {
                // The manager gets the raw text, not the parsed object, and does its own reading.
                gamepadManager->onEventReceiveVibrationData(data.data);
            }
        } else if (action == "special_game_mouse") {
            const int mode = control_util::jsonNumber<int>(object, "mouse_mode");
            const bool force = object.at("force_mode").get<bool>();
            // The scales are optional and become 0 when absent, so a view has to treat 0 as not
            // given. mouse_mode and force_mode are required: without them the message is refused.
            const float xScale = object.contains("coordinate_x_scale")
                                     ? control_util::jsonNumber<float>(object, "coordinate_x_scale")
                                     : 0;
            const float yScale = object.contains("coordinate_y_scale")
                                     ? control_util::jsonNumber<float>(object, "coordinate_y_scale")
                                     : 0;
            PRESENTER_LOG_INFO << "Receive cursor type from server mode:" << mode << "force_mode :" << force;
            forEachView([=](IControlView *view) { view->setGameMouseMode(mode, force, xScale, yScale); });
        }
    } catch (const std::exception &e) {
        PRESENTER_LOG_WARN << "control data refused: " << e.what();
    }
}

void ControlPresenter::onEventCustomCursorChanged(const void *, ConnectionCustomCursor &cursor) {
    forEachView([&cursor](IControlView *view) { view->setCustomCursor(cursor); });
}

void ControlPresenter::onEventQuerySignalServerError(const void *, ConnectErrorMessage &err) {
    PRESENTER_LOG_INFO << "home_control_session_end: failed, reason=signal_http_error, [event] "
                       << "errorMessage " << err.errorMsg << ", error_code_: " << err.errorCode
                       << ", device_id: " << err.deviceId << ", fromType" << 0;
    const std::u16string message = xbase::toWideString(err.errorMsg, xbase::kCodePageUtf8);
    // The main window's presenter is held weakly and may be gone, in which case the error is only
    // logged. The views are not called from here.
    if (auto main = CoreApplication::getMainPresenter().lock()) {
        main->showConnectError(err.bRemoteAssist != 0, err.errorCode, err.deviceId, message);
    }
}

void ControlPresenter::onEventNotifySuccess(const void *, NotifyConnected &info) {
    // The conversion needs a UTF-32 string, so the name's characters are first widened one by one.
    // The result is used for the log only.
    const std::string name = xbase::utf32ToUtf8(std::u32string(info.name.begin(), info.name.end()));
    PRESENTER_LOG_INFO << "onEventNotifySuccess "
                       << ", device_id_: " << info.deviceId << ", device_name_: " << name
                       << ", connection_id_: " << info.handle;
    // Partners are recorded for remote assistance sessions only. The id comes from the session,
    // not from the event, and fills both arguments.
    if (session_ && session_->isRemoteAssist()) {
        if (auto main = CoreApplication::getMainPresenter().lock()) {
            const std::string deviceId = session_->getDeviceId();
            main->recordPartner(deviceId, deviceId);
        }
    }
}

void ControlPresenter::onMouseDriverRsp(const void *, int &errorCode) {
    PRESENTER_LOG_INFO << "error_code:" << errorCode;
    if (errorCode != 0) {
        // Changes only the stored metrics, before the views are told. The next
        // onSystemMetricsRecved overwrites it with the peer's value.
        system_metrics_.virtualMouseSwitch = 1;
    }
    const int code = errorCode;
    forEachView([code](IControlView *view) { view->onMouseDriverResult(code); });
}

void ControlPresenter::onEventStartReconnect(const void *) {
    PRESENTER_LOG_INFO << "onEventStartReconnect";
    // The old reconnect data is cleared first, so the views start from a clean state when they
    // react.
    resetReconnectData();
    forEachView([](IControlView *view) { view->onStartReconnect(); });
}

void ControlPresenter::onQueryCloudDeviceCostInfo(const void *, QueryCloudDeviceCostInfoResponse &rsp) {
    // Both levels must succeed: an HTTP status of 200 with a service code other than 0 is a
    // failure too. The views are not told of failures and keep the values they have.
    if (rsp.code == 0 && rsp.httpStatusCode == 200) {
        forEachView([&rsp](IControlView *view) { view->setCloudDeviceCostInfo(rsp.costInfo); });
    } else {
        PRESENTER_LOG_ERROR << "query cloud device cost info failed, code:" << rsp.code
                            << ", httpStatusCode:" << rsp.httpStatusCode;
    }
}

void ControlPresenter::onQueryUserInfo(const void *, GetUserInfoResponse &rsp) {
    // Same rule as for the cost info: a failed answer is logged and never reaches the views.
    if (rsp.code == 0 && rsp.httpStatusCode == 200) {
        forEachView([&rsp](IControlView *view) { view->setUserInfo(rsp); });
    } else {
        PRESENTER_LOG_ERROR << "query user info failed, code:" << rsp.code << ", httpStatusCode:" << rsp.httpStatusCode;
    }
}

void ControlPresenter::onQueryCloudDevicePersistenceConfig(const void *,
                                                           QueryCloudDevicePersistenceConfigResponse &rsp) {
    // Passed on without a look at its code, unlike the two answers above, so the views must handle
    // failures themselves. The update and cancel answers below work the same way.
    forEachView([&rsp](IControlView *view) { view->setPersistenceConfig(rsp); });
}

void ControlPresenter::onUpdateCloudDevicePersistenceConfig(const void *,
                                                            UpdateCloudDevicePersistenceConfigResponse &rsp) {
    forEachView([&rsp](IControlView *view) { view->onPersistenceConfigUpdated(rsp); });
}

void ControlPresenter::onCancelCloudDevicePersistenceConfig(const void *, CommonResponse &rsp) {
    forEachView([&rsp](IControlView *view) { view->onPersistenceConfigCancelled(rsp); });
}

void ControlPresenter::onEchoResponse(const void *) {
    // The microphone is set up only after the views have handled the echo, and not at all if that
    // ended the presenter.
    if (forEachView([](IControlView *view) { view->onPeerEchoResponse(); })) {
        initMicrophone(true);
    }
}

void ControlPresenter::onEventQueryScheduleShutdownConfig(const void *, QueryScheduleShutdownConfigResponse &rsp) {
    forEachView([&rsp](IControlView *view) { view->setScheduleShutdownConfig(rsp); });
}

void ControlPresenter::onPluginSettingRsp(const void *, orvo_remote_plugin::PluginSettingRsp &rsp) {
    forEachView([&rsp](IControlView *view) { view->setPluginSetting(rsp); });
}

void ControlPresenter::onPluginNotifyReq(const void *, orvo_remote_plugin::PluginNotifyReq &req) {
    forEachView([&req](IControlView *view) { view->onPluginNotify(req); });
}

bool ControlPresenter::microphoneAvailable() const {
    // Without a session the answer is no, and the && keeps the platform from being read through a
    // null pointer. Support depends on the peer's platform and version together.
    return session_ &&
           PublicModule::FeatureFlagConfig::getInstance(0)->isFeatureSupported(
               session_->getDevicePlatform(), QString::fromStdString(peerVersion), QStringLiteral("device_microphone"));
}

// Answers a microphone request. The pending callback with the same sequence number is completed
// first, with 1 for success and 0 otherwise; the error notice to the views follows only on
// failure.
void ControlPresenter::onEventMicrophoneException(const void *, RpcErrorCode &rsp) {
    if (!microphoneAvailable()) {
        PRESENTER_LOG_INFO << "microphone feature not available!";
        return;
    }
    // The peer always answers with one entry; an empty list is a failure.
    const int code = rsp.errors.empty() ? -1 : rsp.errors.front().errorCode;
    // The completion tells the views.
    if (microphone_ && !callOut([&] { microphone_->finish_pending_callback(rsp.seq_, code == 0 ? 1 : 0); })) {
        return;
    }
    // Reached without a microphone_ object as well, so the views hear of an error even when there
    // is no callback to complete. An empty answer arrives here as -1.
    if (code != 0) {
        PRESENTER_LOG_ERROR << "microphone error:" << code;
        forEachView([code](IControlView *view) { view->onMicrophoneError(code); });
    } else {
        PRESENTER_LOG_INFO << "microphone success!";
    }
}

void ControlPresenter::onEventMicrophoneAppRunWrongDriver(const void *) {
    if (!microphoneAvailable()) {
        PRESENTER_LOG_INFO << "microphone feature not available!";
        return;
    }
    PRESENTER_LOG_ERROR << "microphone app error remind!";
    // Uses -1, the same code as an empty answer in onEventMicrophoneException, so the views cannot
    // tell these two cases apart by the code.
    forEachView([](IControlView *view) { view->onMicrophoneError(-1); });
}

void ControlPresenter::onEventDeviceBind(const void *, NotifyDeviceBind &bind) {
    PRESENTER_LOG_INFO << "Device bind event received. device_id: " << bind.deviceId
                       << " alias_name: " << bind.aliasName;
    // The push names any device bound to the account: only this window's
    // device takes the alias.
    const bool ours =
        bind.deviceId == id_ || (session_ && !bind.deviceId.empty() && bind.deviceId == session_->getReportDeviceId());
    // Either id is enough: this window's own or the one the session reports. The report id is not
    // compared when the pushed id is empty, so two blanks do not match there.
    if (!ours) {
        return;
    }
    // The alias is checked as a whole before it is converted. Invalid bytes anywhere in it discard
    // the push, and the previous alias stays.
    if (!xbase::isUtf8(reinterpret_cast<const unsigned char *>(bind.aliasName.data()),
                       static_cast<uint32_t>(bind.aliasName.size()))) {
        PRESENTER_LOG_INFO << "Invalid UTF-8 sequence in alias_name: " << bind.aliasName;
        return;
    }
    updateDeviceAlias(xbase::toWideString(bind.aliasName, xbase::kCodePageUtf8));
}

void ControlPresenter::onStreamingConfiguration(const void *, GetStreamingConfigurationResponse &config) {
    // Runs on the limiter's business thread, so it must not touch views or other GUI-thread state;
    // it only posts the answer on.
    postStreamingConfiguration(config);
}
