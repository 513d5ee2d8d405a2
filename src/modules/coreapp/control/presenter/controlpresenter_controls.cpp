// What the views ask of the presenter during a session: which screens show,
// the privacy screen, relay transport, the virtual mouse, auto-lock, sound,
// launching applications, the device's name, screen reports and the session's
// keep-alive, plus the plain pass-throughs to the session and the screen model.
// GUI thread.
#include <cstdio>
#include <sstream>

#include <Poco/JSON/Object.h>

#include "base/log/log.h"
#include "biz_common/utils/feature_flag_helper.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "modules/coreapp/control/presenter/controlpresenter.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "modules/pubmodule/versiontool/featureflagconfig.h"
#include "xbase/string_conv.h"

#define PRESENTER_LOG_INFO LOG_INFO(LogModule::ClientControlled)
#define PRESENTER_LOG_WARN LOG_WARN(LogModule::ClientControlled)
#define PRESENTER_LOG_ERROR LOG_ERROR(LogModule::ClientControlled)

namespace {

// The gap is measured between attempts that got past this check in setUseRelay, in milliseconds.
// The comparison is strict, so an attempt 4999 ms after the last one is refused and one at exactly
// 5000 ms goes through.
constexpr int64_t kRelaySwitchMinGapMs = 5000;

} // namespace

// ---- screens ----

bool ControlPresenter::setScreenActive(int screenId, bool active) {
    PRESENTER_LOG_INFO << "setScreenActive screenId:" << screenId << " active:" << active;
    if (!screen) {
        PRESENTER_LOG_INFO << "screen_ is nullptr";
        return false;
    }
    // The model is updated before rendering starts or stops. When activating, the returned value
    // is that of the render start alone, so a false result still leaves the model having been told
    // the screen is active. Deactivating returns true whatever the stop does.
    screen->setScreenActive(screenId, active);
    if (active) {
        return sessionStartScreenRender(screenId);
    }
    sessionStopScreenRender(screenId);
    return true;
}

// With multi-screen support, the old screen is deactivated and then the new one activated:
// switchTab(1, 2) runs setScreenActive(1, false), then setScreenActive(2, true). Without it, or
// without a session, the old screen is not deactivated here; the render configuration is refreshed
// for the target instead. A fromScreenId of -1 means there is no screen to leave. The result is
// that of the activation only.
bool ControlPresenter::switchTab(int fromScreenId, int toScreenId) {
    const bool multiScreen = session_ && session_->isSupportMultiScreen();
    PRESENTER_LOG_INFO << "support_multi_screen:" << multiScreen << " screen_id_from:" << fromScreenId
                       << " screen_id_to:" << toScreenId;
    if (!multiScreen) {
        refreshScreenRenderConfig(toScreenId);
    } else if (fromScreenId != -1) {
        setScreenActive(fromScreenId, false);
    }
    return setScreenActive(toScreenId, true);
}

void ControlPresenter::markScreenPendingRemove(int screenId) {
    if (!screen) {
        PRESENTER_LOG_INFO << "screen_ is nullptr";
        return;
    }
    screen->markScreenPendingRemove(screenId);
}

void ControlPresenter::clearScreenPendingRemove(int screenId) {
    if (!screen) {
        PRESENTER_LOG_INFO << "screen_ is nullptr";
        return;
    }
    screen->clearScreenPendingRemove(screenId);
}

// An id that is not in the model's list gives false, the same as a screen that is listed but not
// primary.
bool ControlPresenter::isPrimaryScreen(int screenId) {
    if (!screen) {
        PRESENTER_LOG_ERROR << "screen_ is null";
        return false;
    }
    for (const SessionScreenInfo &info : screen->getScreenInfos()) {
        if (info.id == screenId && info.is_primary) {
            return true;
        }
    }
    return false;
}

// Goes straight to the session's rendering and does not set the model's active flag itself, unlike
// setScreenActive. Use setScreenActive when the model must follow.
void ControlPresenter::startVideoRender(int screenId) {
    if (!session_) {
        PRESENTER_LOG_INFO << "session_ is nullptr";
        return;
    }
    sessionStartScreenRender(screenId);
}

void ControlPresenter::stopVideoRender(int screenId) {
    if (!session_) {
        PRESENTER_LOG_INFO << "session_ is nullptr";
        return;
    }
    // By screen, not as a track index: screen ids and track indices differ as
    // soon as the peer shows more than one screen.
    sessionStopScreenRender(screenId);
}

// The result of forEachView can be dropped here only because nothing runs after it. Code that goes
// on to use members after a notice has to check it, as updateDeviceAlias does.
void ControlPresenter::clearViewFocus() {
    forEachView([](IControlView *view) { view->onOtherViewFocused(); });
}

void ControlPresenter::broadcastViewNoticeA(int value) {
    forEachView([value](IControlView *view) { view->viewNoticeA(value); });
}

void ControlPresenter::broadcastViewNoticeB(int value) {
    forEachView([value](IControlView *view) { view->viewNoticeB(value); });
}

// ---- privacy screen ----

bool ControlPresenter::sendPrivateScreen(bool windowsPeer, int type) {
    if (!session_) {
        PRESENTER_LOG_INFO << "session_ is nullptr";
        return false;
    }
    // The peer's platform only chooses which session call carries the type; both results are read
    // alike. 0 means accepted, 3 also brings up the upgrade guide, and other codes are just
    // logged.
    const int code =
        windowsPeer ? session_->sendPrivateScreenTypeForWindows(type) : session_->sendPrivateScreenTypeForOther(type);
    PRESENTER_LOG_INFO << "error_code:" << code;
    if (code == 0) {
        // The type is recorded only once the session has accepted it, so after a failed send
        // getPrivateScreenType still reports the previous one.
        setPrivateScreenType(type);
        return true;
    }
    if (code == 3) {
        // A notice may end the presenter, so the lines after this one use only the local code and
        // no member. The guide gets -1 in the place where sendVirtualDriverStatus passes a real
        // screen id.
        forEachView([](IControlView *view) { view->showUpgradeGuide(-1, 1, 0); });
    }
    PRESENTER_LOG_INFO << "sendPrivateScreenType error code: " << code;
    return false;
}

void ControlPresenter::setPrivateScreenType(int type) {
    PRESENTER_LOG_INFO << "setPrivateScreenType:" << type;
    // Only records the value locally; sendPrivateScreen is the call that also tells the peer.
    system_metrics_.privateScreenType = type;
}

int ControlPresenter::getPrivateScreenType() {
    PRESENTER_LOG_INFO << "privateScreen:" << system_metrics_.privateScreenType;
    return system_metrics_.privateScreenType;
}

// ---- relay ----

void ControlPresenter::setUseRelay(int screenId, bool relay) {
    // Without a session the platform falls back to 0 and the feature check still runs. The check
    // also depends on peerVersion, so setControlledVersionCode has to have run before the answer
    // means anything.
    const int platform = session_ ? session_->getDevicePlatform() : 0;
    const bool supported = PublicModule::FeatureFlagConfig::getInstance(0)->isFeatureSupported(
        platform, QString::fromStdString(peerVersion), QStringLiteral("manual_transfer"));
    PRESENTER_LOG_INFO << "manual_transfer_support:" << supported << " relay:" << relay << " screen_id:" << screenId;
    if (!supported) {
        forEachView([screenId](IControlView *view) { view->showRelayNotSupported(screenId, 0, 0); });
        return;
    }
    const int64_t now = nowMs();
    // A stored value of 0 lets an attempt through untested. Otherwise, after an attempt at 10000,
    // one at 12000 is refused because 2000 is below 5000. The refusal returns before the stamp is
    // renewed, so it does not lengthen the wait: an attempt at 15000 passes.
    if (relaySwitchValue > 0 && now - relaySwitchValue < kRelaySwitchMinGapMs) {
        forEachView([](IControlView *view) { view->showRelayState(false, false, true); });
        return;
    }
    // Stamped before the session is asked, so an attempt the session turns down, or one that
    // switches relay off, starts the gap as well.
    relaySwitchValue = now;
    const bool accepted = session_ && session_->setUseRelay(relay);
    if (accepted) {
        // use_relay_ holds the last accepted request, while current_is_relay_ is the state tested
        // below. The two can differ while a switch is under way, and getUseRelay returns the
        // former.
        use_relay_ = relay;
    }
    PRESENTER_LOG_INFO << "relay:" << relay << " result:" << accepted << " current_is_relay_:" << current_is_relay_;
    // Only an accepted switch to relay goes on to the notices and the pending check below.
    if (!relay || !accepted) {
        return;
    }
    // The connection is already on relay, so there is no change to wait for: the views are told at
    // once and no check is left pending.
    if (current_is_relay_) {
        forEachView([](IControlView *view) { view->showRelayState(false, true, false); });
        return;
    }
    // The pending flag and its start time are set before the views are told, because a notice may
    // end the presenter and no member may be written after that. The start time is the same
    // instant as the gap stamp.
    relayCheckPending = true;
    check_relay_result_start_time_ = now;
    PRESENTER_LOG_INFO << "check_relay_result_start_time_:" << check_relay_result_start_time_;
    forEachView([](IControlView *view) { view->showRelayState(true, false, false); });
}

bool ControlPresenter::getUseRelay() {
    PRESENTER_LOG_INFO << "use_relay_:" << use_relay_;
    return use_relay_;
}

// ---- virtual mouse, auto-lock and sound ----

void ControlPresenter::setVirtualMouseSwitch(bool enable) {
    PRESENTER_LOG_INFO << "enable:" << enable;
    // Stored as 2 for on and 1 for off, which leaves room for a value that is neither.
    system_metrics_.virtualMouseSwitch = enable ? 2 : 1;
}

bool ControlPresenter::getVirtualMouseSwitch() {
    PRESENTER_LOG_INFO << "VirtualMouseSwitch:" << system_metrics_.virtualMouseSwitch;
    // Any value but 1 counts as on, so a switch that holds neither 1 nor 2 reads as enabled.
    // getAutoLockWhenClose takes the opposite default.
    return system_metrics_.virtualMouseSwitch != 1;
}

bool ControlPresenter::sendVirtualDriverStatus(int screenId, bool status) {
    // A missing session yields -1 and so takes the same path as a failed send: the views show the
    // upgrade guide for this screen. Zero and positive results count as success, and only then is
    // the switch recorded.
    const int result = session_ ? session_->sendVirtualDriverStatus(status) : -1;
    if (result < 0) {
        forEachView([screenId](IControlView *view) { view->showUpgradeGuide(screenId, 0, 0); });
        return false;
    }
    setVirtualMouseSwitch(status);
    return true;
}

void ControlPresenter::setAutoLockWhenClose(bool enable) {
    // Recorded locally as 2 for on and 1 for off, without telling the peer; sendAutoLockWhenClose
    // does both.
    system_metrics_.autoLock = enable ? 2 : 1;
    PRESENTER_LOG_INFO << "setAutoLockWhenClose enable:" << enable
                       << " system_metrics_.autoLockScreen:" << system_metrics_.autoLock;
}

bool ControlPresenter::getAutoLockWhenClose() {
    PRESENTER_LOG_INFO << "getAutoLockWhenClose system_metrics_.autoLockScreen:" << system_metrics_.autoLock;
    // Only an explicit 2 is on, so a value that is neither 1 nor 2 reads as disabled.
    return system_metrics_.autoLock == 2;
}

bool ControlPresenter::sendAutoLockWhenClose(bool enable) {
    const int result = session_ ? session_->sendAutoLockWhenClose(enable) : -1;
    // The setting is stored only after a successful send, so a refusal leaves getAutoLockWhenClose
    // unchanged. A missing session is shown to the views as an unsupported peer.
    if (result < 0) {
        forEachView([](IControlView *view) { view->onPeerNotSupported(); });
        return false;
    }
    setAutoLockWhenClose(enable);
    return true;
}

void ControlPresenter::muteControlledSound(bool mute) {
    // The second argument is taken from permanentMute as it stands before this call; both fields
    // are rewritten only after the session has accepted the request.
    const int result = session_ ? session_->muteControlledSound(mute, system_metrics_.permanentMute == 1) : -1;
    if (result < 0) {
        forEachView([](IControlView *view) { view->onPeerNotSupported(); });
        return;
    }
    system_metrics_.keepMute = mute ? 2 : 1;
    system_metrics_.permanentMute = mute ? 1 : 2;
}

void ControlPresenter::restoreSoundAfterConnect(bool flag) {
    const int result = session_ ? session_->restoreSoundAfterConnect(!flag) : -1;
    if (result < 0) {
        forEachView([](IControlView *view) { view->onPeerNotSupported(); });
        return;
    }
    // The session receives the inverse of the flag. With flag true it is sent false and 2 is
    // stored; with flag false it is sent true and 1 is stored. The 1 is what muteControlledSound
    // later reads as permanent. keepMute is left alone.
    system_metrics_.permanentMute = flag ? 2 : 1;
}

// Hands out the stored numbers, not booleans, and they run in opposite directions: mute is 2 when
// muted and 1 when not, while permanent is 1 for yes and 2 for no.
void ControlPresenter::getControlledMuted(int &mute, int &permanent) {
    mute = system_metrics_.keepMute;
    permanent = system_metrics_.permanentMute;
    PRESENTER_LOG_INFO << "mute: " << mute << ", premanent: " << permanent;
}

// ---- applications ----

void ControlPresenter::sendStartLaunchApp(const CloudPcLaunchInfo &request) {
    if (!session_) {
        PRESENTER_LOG_INFO << "sendStartLaunchApp failed, session_ is nullptr";
        return;
    }
    // A cloud device gets the whole request. Other devices get just the application id and the
    // target path, so the remaining fields have no effect on their launch.
    if (deviceType == kCloudDevice) {
        session_->launchCloudPcApp(request);
    } else {
        session_->launchApp(request.dappId, request.targetPath);
    }
    // The views are told that a launch was requested, not that it succeeded: no launch result is
    // looked at. Without a session the method has already returned and they hear nothing.
    forEachView([&request](IControlView *view) { view->onStartLaunchApp(request.extra); });
}

void ControlPresenter::startAudioCapture() {
    if (session_) {
        session_->StartAudioCapture();
    }
}

void ControlPresenter::stopAudioCapture() {
    if (session_) {
        session_->StopAudioCapture();
    }
}

// ---- device identity ----

void ControlPresenter::updateDeviceAlias(const std::u16string &name) {
    // Kept before the model is checked, so the new name is stored even when there is no screen
    // model to update.
    deviceName = xbase::utf16ToUtf8(name);
    if (!screen) {
        PRESENTER_LOG_ERROR << "screen_ is null";
        return;
    }
    for (const SessionScreenInfo &info : screen->getScreenInfos()) {
        // Only the first primary screen is acted on, since the loop body ends in a return. If no
        // screen is primary, neither the views nor the signal's listeners are told of the new
        // name.
        if (!info.is_primary) {
            continue;
        }
        const bool cloud = deviceType == kCloudDevice;
        // The suffix is added for cloud devices alone and goes into the model and the screen name.
        // The alias notice and the signal carry the plain name.
        const std::u16string suffixed = cloud ? appendCloudDeviceSuffix(name) : name;
        const int screenId = info.id;
        // The screen model first: every notice below may end the presenter.
        if (cloud) {
            screen->setDeviceName(suffixed);
            screen->setScreenFriendlyName(screenId, suffixed);
        }
        // A false result means the presenter must not be used any more, so the method leaves at
        // once without touching a member or emitting.
        if (!forEachView([&name](IControlView *view) { view->setDeviceAlias(name); })) {
            return;
        }
        if (cloud &&
            !forEachView([screenId, &suffixed](IControlView *view) { view->setScreenName(screenId, suffixed); })) {
            return;
        }
        // Emitted last, and only when every notice above reported that the presenter is still
        // there, because emitting uses the object itself.
        emit sigDeviceNameChanged(QString::fromStdU16String(name));
        return;
    }
}

void ControlPresenter::setControlledVersionCode(const std::string &versionCode) {
    // Stored even when empty, so later feature checks see the empty version. The session's
    // multi-screen setting is then left as it was, and the early return keeps front() from being
    // called on an empty string.
    peerVersion = versionCode;
    if (versionCode.empty()) {
        PRESENTER_LOG_INFO << "versionCode is empty";
        return;
    }
    const unsigned char first = static_cast<unsigned char>(versionCode.front());
    // Only the start of the text is examined; no number is parsed. "4.1" passes because '4' is
    // above '3', and "3.9" does not. "255.0" starts with '2' and passes only through the prefix
    // test. The unsigned cast and the 0x80 bound keep non-ASCII bytes from counting as high
    // versions.
    const bool multiScreen = (first > '3' && first < 0x80) || versionCode.rfind("255", 0) == 0;
    PRESENTER_LOG_INFO << "bSupportMultiScreen:" << multiScreen << " versionCode:" << versionCode;
    if (session_) {
        session_->setSupportMultiScreen(multiScreen);
    }
}

// The extra object is serialised first and then stored as a string, not as a nested object, so its
// quotes are escaped in the body. With updateNow true the result is
// {"extra":"{\"updateType\":1}","scene":"","type":1}; with false, updateType is 2.
std::string ControlPresenter::releaseTriggerBody(bool updateNow) {
    // Poco's objects keep their members sorted by key unless told otherwise.
    Poco::JSON::Object extra;
    extra.set("updateType", updateNow ? 1 : 2);
    std::ostringstream extraText;
    extra.stringify(extraText, 0);
    Poco::JSON::Object body;
    body.set("type", 1);
    body.set("scene", std::string());
    body.set("extra", extraText.str());
    std::ostringstream bodyText;
    body.stringify(bodyText, 0);
    return bodyText.str();
}

void ControlPresenter::sendRealseTrigger(bool updateNow) {
    // Goes through the business facade with id_, not through the session, so it is sent even when
    // there is no session.
    VrelBusinessFacade::sendReleaseTrigger(id_, releaseTriggerBody(updateNow), [](const CommonResponse &response) {
        // Only logged: nothing of the presenter is touched, so no guard is needed.
        PRESENTER_LOG_INFO << "retCode:" << response.code << " message:" << response.msg;
    });
}

void ControlPresenter::stopAcquireUpdate() {
    PRESENTER_LOG_INFO << "stop acquire update";
    if (session_) {
        session_->stopAcquireUpdate();
    }
}

// ---- reports ----

void ControlPresenter::reportScreen(const std::string &event) {
    int physical = 0;
    int virtualCount = 0;
    if (screen) {
        for (const SessionScreenInfo &info : screen->getScreenInfos()) {
            // Screens waiting to be removed are left out, so the counts describe what remains once
            // the removal is done. Without a model both counts are reported as 0.
            if (screen->isScreenPendingRemove(info.id)) {
                continue;
            }
            (info.virtual_display_ ? virtualCount : physical) += 1;
        }
    }
    PRESENTER_LOG_INFO << "event_name:" << event << " physics_screen_count:" << physical
                       << " virtual_screen_count:" << virtualCount;
    reportScreen(event, physical, virtualCount);
}

void ControlPresenter::reportScreen(const std::string &event, int physicalCount, int virtualCount) {
    DataReport::reportEvent(event, {{"content_num", int32_t(physicalCount)}, {"content2_num", int32_t(virtualCount)}},
                            false, 3);
}

void ControlPresenter::reportScreens(int count) {
    if (!screen) {
        PRESENTER_LOG_WARN << "screen_ is null";
        return;
    }
    // One copy of the list serves the counts, the total and the resolutions, so the figures in the
    // report agree with each other.
    const std::vector<SessionScreenInfo> screens = screen->getScreenInfos();
    int virtualCount = 0;
    int physical = 0;
    bool superScreen = false;
    Poco::JSON::Object resolutions;
    int number = 0;
    for (const SessionScreenInfo &info : screens) {
        // A super screen counts as virtual here even if it is not flagged as a virtual display,
        // and screens pending removal are included. Both differ from reportScreen, so the two
        // reports can give different counts for the same screens. Each screen lands in exactly one
        // count, so the two add up to the total.
        if (info.super_screen_ || info.virtual_display_) {
            ++virtualCount;
            superScreen = superScreen || info.super_screen_;
        } else {
            ++physical;
        }
        char key[32];
        // Keys number the screens from 1 in list order and do not carry the screen id. Two screens
        // give, for example, screen1 as "1920x1080" and screen2 as "2560x1440". As the keys are
        // sorted as text, screen10 would come before screen2.
        std::snprintf(key, sizeof(key), "screen%d", ++number);
        char value[32];
        // Two ints of up to 11 characters, the x and the terminator need at most 24 bytes, so the
        // 32-byte buffer cannot cut the text short.
        std::snprintf(value, sizeof(value), "%dx%d", info.current_resolution.width, info.current_resolution.height);
        resolutions.set(key, std::string(value));
    }
    std::ostringstream text;
    resolutions.stringify(text, 2);
    const std::string resolutionText = text.str();
    DataReport::reportEvent("event_control_end",
                            {{"content4_num", int32_t(count)},
                             {"content5_num", int32_t(screens.size())},
                             {"content6_num", int32_t(virtualCount)},
                             {"content7_num", int32_t(physical)},
                             {"content8_string", resolutionText},
                             {"type_bool", superScreen}},
                            false, 3);
    PRESENTER_LOG_INFO << "screen_count:" << screens.size() << " virtual_screen_count:" << virtualCount
                       << " physics_screen_count:" << physical << " screens_resolution:" << resolutionText
                       << " super_screen:" << superScreen;
}

// ---- keep-alive ----

void ControlPresenter::startKbHeartTimer() {
    if (session_) {
        // The timer belongs to the session's helper, which may be absent even when a session
        // exists; in either case the call does nothing.
        if (auto helper = session_->getSessionHelper()) {
            helper->startKbHeartTimer();
        }
    }
}

void ControlPresenter::stopKbHeartTimer() {
    if (session_) {
        if (auto helper = session_->getSessionHelper()) {
            helper->stopKbHeartTimer();
        }
    }
}

void ControlPresenter::startAudioRender() {
    sessionStartAudioRender();
}

void ControlPresenter::stopAudioRender() {
    sessionStopAudioRender();
}

// ---- pass-throughs ----

void ControlPresenter::exitRoom() {
    // When there is no session the call is dropped without a log or a result, so the caller cannot
    // tell. The other session pass-throughs that return nothing behave the same way.
    if (session_) {
        session_->exitRoom();
    }
}

void ControlPresenter::cancelCloudDevicePersistenceConfig(const PersistenceConfig &request) {
    if (session_) {
        session_->cancelCloudDevicePersistenceConfig(request);
    }
}

void ControlPresenter::queryCloudDevicePersistenceConfig(const PersistenceConfig &request) {
    if (session_) {
        session_->queryCloudDevicePersistenceConfig(request);
    }
}

void ControlPresenter::updateCloudDevicePersistenceConfig(const PersistenceConfig &request) {
    if (session_) {
        session_->updateCloudDevicePersistenceConfig(request);
    }
}

void ControlPresenter::queryCloudDeviceCostInfo(const std::string &deviceId) {
    if (session_) {
        session_->queryCloudDeviceCostInfo(deviceId);
    }
}

void ControlPresenter::queryUserInfo() {
    if (session_) {
        session_->queryUserInfo();
    }
}

void ControlPresenter::queryScheduleShutdownConfig(const ScheduleShutdownRequest &request) {
    // Depends on the shutdown scheduler and not on the session, so it can work while session_ is
    // null.
    if (scheduleShutdown) {
        scheduleShutdown->queryScheduleShutdownConfig(request);
    }
}

bool ControlPresenter::queryPluginSetting(const orvo_remote_plugin::PluginSettingReq &request) {
    // False covers both a missing session and a session that answered no; the two plugin calls
    // below follow the same rule.
    return session_ && session_->queryPluginSetting(request);
}

bool ControlPresenter::updatePluginSetting(const orvo_remote_plugin::PluginSettingReq &request) {
    return session_ && session_->updatePluginSetting(request);
}

bool ControlPresenter::startDownloadAndInstallPlugin(const orvo_remote_plugin::PluginSettingReq &request) {
    return session_ && session_->startDownloadAndInstallPlugin(request);
}

std::optional<int64_t> ControlPresenter::sendQuickLaunchAppIconRequest(const std::string &appKey) {
    // An empty optional means no id to match a reply against, whether the session is missing or
    // returned none itself.
    return session_ ? session_->sendQuickLaunchAppIconRequest(appKey) : std::nullopt;
}

std::optional<int64_t> ControlPresenter::sendQuickLaunchScanRequest() {
    return session_ ? session_->sendQuickLaunchScanRequest() : std::nullopt;
}

void ControlPresenter::quitSuperScreen() {
    if (session_) {
        session_->quitSuperScreen();
    }
}

void ControlPresenter::saveLocalDisplayInfo(int screenId, int width, int height) {
    if (session_) {
        session_->saveLocalDisplayInfo(screenId, width, height);
    }
}

void ControlPresenter::saveRemoteDisplayInfo(int screenId, int left, int top, int width, int height) {
    if (session_) {
        session_->saveRemoteDisplayInfo(screenId, left, top, width, height);
    }
}

void ControlPresenter::startPortMappingListen(const std::vector<port_mapping::PortMappingRule> &rules) {
    if (session_) {
        session_->startPortMappingListen(rules);
    }
}

void ControlPresenter::sendControlDataJson(const std::string &json) {
    if (session_) {
        session_->sendControlDataJson(json);
    }
}

void ControlPresenter::sendKbdHeartbeat() {
    if (session_) {
        // Sends through the session directly, whereas startKbHeartTimer and stopKbHeartTimer work
        // on the helper's timer.
        session_->sendKbHeartbeat();
    }
}

void ControlPresenter::sendKeyboardEvent(bool release, int virtualKey, bool interrupt, int screenId) {
    if (session_) {
        session_->sendKeyboardEvent(release, virtualKey, interrupt, screenId);
    }
}

void ControlPresenter::sendMouseEvent(int type, int button, int x, int y, uint64_t value, int screenId, int mouseType) {
    if (session_) {
        session_->sendMouseEvent(type, button, x, y, value, screenId, mouseType);
    }
}

void ControlPresenter::sendMouseWheel(int screenId, int deltaX, int deltaY) {
    if (session_) {
        session_->sendMouseWheel(screenId, deltaX, deltaY);
    }
}

void ControlPresenter::syncKeyStatus(int virtualKey) {
    if (session_) {
        session_->syncKeyStatus(virtualKey);
    }
}

std::optional<int64_t> ControlPresenter::sendVirtualAudioPolicy(int policy) {
    return session_ ? session_->sendVirtualAudioPolicy(policy) : std::nullopt;
}

void ControlPresenter::setDevicePlatform(int platform) {
    if (session_) {
        session_->setDevicePlatform(platform);
    }
}

void ControlPresenter::setRemoteAssist(bool remoteAssist) {
    if (session_) {
        session_->setRemoteAssist(remoteAssist);
    }
}

void ControlPresenter::updateTrueColor(bool open) {
    // The setting goes to the screen model only; nothing is sent through the session here.
    if (screen) {
        screen->setOpenTrueColor(open);
    }
}

// ---- accessors ----

std::string ControlPresenter::getRemoteDeviceId() const {
    return session_ ? session_->getReportDeviceId() : std::string();
}

std::vector<SessionScreenInfo> ControlPresenter::getScreenInfos() const {
    // An empty list can mean either no screen model or a model without screens.
    return screen ? screen->getScreenInfos() : std::vector<SessionScreenInfo>();
}

std::pair<int, int> ControlPresenter::getScreenSize(int screenId) const {
    // The fallback is 0 by 0, as it is for the pixel size, so check for zero before dividing by a
    // side.
    return screen ? screen->getScreenSize(screenId) : std::pair<int, int>(0, 0);
}

std::pair<int, int> ControlPresenter::getScreenPixelSize(int screenId) const {
    return screen ? screen->getScreenPixelSize(screenId) : std::pair<int, int>(0, 0);
}

ScreenRect ControlPresenter::getScreenResolution(int screenId) const {
    return screen ? screen->getScreenResolution(screenId) : ScreenRect();
}

bool ControlPresenter::isScreenActive(int screenId) const {
    return screen && screen->isScreenActive(screenId);
}

bool ControlPresenter::isScreenPendingRemove(int screenId) const {
    return screen && screen->isScreenPendingRemove(screenId);
}

bool ControlPresenter::isSuperScreen(int screenId) const {
    return screen && screen->isSuperScreen(screenId);
}

bool ControlPresenter::isVirtualScreen(int screenId) const {
    return screen && screen->isVirtualDisplay(screenId);
}

int ControlPresenter::getCurrentVideoMode() {
    // The 0 returned without a model cannot be told apart from a 0 that the model reports; the
    // quality and bitrate getters below share this.
    return screen ? screen->getCurrentVideoMode() : 0;
}

int ControlPresenter::getVideoQuality() const {
    return screen ? screen->getCurrentVideoQuality() : 0;
}

int ControlPresenter::getAutoVideoQuality() const {
    return screen ? screen->autoVideoQuality() : 0;
}

int ControlPresenter::getCustomBitrate() const {
    return screen ? screen->getCustomBitrate() : 0;
}

bool ControlPresenter::getSupportPrivateScreen() const {
    auto features = session_ ? session_->featureHelper() : nullptr;
    // The peer's value has to be above 1: both 0 and 1 are treated as no support, as is a missing
    // session or feature helper.
    return features && features->peer_private_screen() > 1;
}

std::optional<int> ControlPresenter::getInternationalBitrateLimit() const {
    return session_ ? session_->internationalBitrateLimit() : std::nullopt;
}

std::string ControlPresenter::getSourceId() const {
    return session_ ? session_->sourceId() : std::string();
}

bool ControlPresenter::hasTerminalChannel() const {
    return session_ && session_->hasTerminalConnect();
}

bool ControlPresenter::isFeatureSupported(int kind, const std::string &feature) const {
    // Without a session there is no platform to ask about, so the answer is false; setUseRelay
    // instead asks with platform 0. The kind selects the flag configuration to consult, and the
    // answer also depends on the version last given to setControlledVersionCode.
    if (!session_) {
        return false;
    }
    return PublicModule::FeatureFlagConfig::getInstance(kind)->isFeatureSupported(
        session_->getDevicePlatform(), QString::fromStdString(peerVersion), QString::fromStdString(feature));
}

bool ControlPresenter::isP2PConnected() const {
    return session_ && session_->isP2pConnected();
}

bool ControlPresenter::isPbConnected() const {
    return session_ && session_->isPbConnected();
}

bool ControlPresenter::isRemoteAssist() const {
    return session_ && session_->isRemoteAssist();
}

bool ControlPresenter::isSupprtFeatureFlag(int level) const {
    // Asks the session by numeric level, whereas isFeatureSupported looks a feature name up in the
    // flag configuration.
    return session_ && session_->isSupprtFeatureFlag(level);
}
