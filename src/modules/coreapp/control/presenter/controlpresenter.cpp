// Construction, the view registry, the connection entry points, timers, reset
// and teardown of the presenter.
#include "modules/coreapp/control/presenter/controlpresenter.h"

#include <algorithm>

#include <QPointer>
#include <QTimer>

#include "base/log/log.h"
#include "biz_common/utils/feature_flag_helper.h"
#include "modules/coreapp/control/presenter/presenter_host.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "modules/pubmodule/versiontool/featureflagconfig.h"
#include "platform/registry.h"
#include "xbase/string_conv.h"
#include "xbase/string_table.h"

#define PRESENTER_LOG_INFO LOG_INFO(LogModule::ClientControlled)
#define PRESENTER_LOG_WARN LOG_WARN(LogModule::ClientControlled)
#define PRESENTER_LOG_ERROR LOG_ERROR(LogModule::ClientControlled)

namespace {

constexpr const char16_t *kSetupKey = u"SOFTWARE\\Kelvora\\QuillonLiteSetup";

// A character beyond U+FFFF takes two UTF-16 units: a high one in D800 to DBFF followed by a low
// one in DC00 to DFFF. Both tests must hold on neighbouring units before they count as one
// character.
bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

// Builds the parts in the order they need each other: the display name goes into the screen model,
// and the screen model, session and negotiation must all exist before subscribeEvents hands the
// first and last to the session.
ControlPresenter::ControlPresenter(std::string id, int deviceType_, std::string deviceName_,
                                   const ControlPresenterEnvironment &environment)
    : QObject(nullptr), environment_(environment), id_(std::move(id)), deviceName(std::move(deviceName_)),
      deviceType(deviceType_) {
    // The name comes from the business API: bytes that are not UTF-8 become
    // U+FFFD rather than failing the construction.
    std::u16string displayName = xbase::toWideString(deviceName, xbase::kCodePageUtf8);
    // Only the text given to the screen model is shortened and suffixed; the deviceName member
    // keeps the full name, which getDeviceName returns.
    if (deviceType == kCloudDevice) {
        displayName = appendCloudDeviceSuffix(displayName);
    }

    const std::u16string screenEx = presenter_host::translate("new_menu_video_menu_screen_ex");
    const std::u16string screenText = presenter_host::translate("new_menu_video_menu_screen");
    const std::u16string virtualTitle = presenter_host::translate("title_bar_virtual_screen");
    const std::u16string superTitle = presenter_host::translate("title_bar_super_screen");

    screen =
        std::make_unique<ControlSessionScreen>(superTitle, virtualTitle, screenText, screenEx, displayName, deviceType);
    screen->setControlPresenter(this);
    session_ = std::make_unique<ControlConnectionSession>(id_, deviceType, environment_.session);
    scheduleShutdown = std::make_unique<ScheduleShutdown::ScheduleShutdownModel>();
    // The callback captures this presenter and sends through the session, so the manager is
    // created and started only once session_ exists.
    gamepadManager = std::make_unique<GamepadManager>([this](const std::string &json) { sendControlDataJson(json); });
    gamepadManager->Start();
    negotiation = std::make_unique<Negotiation::NegotiationHelper>();
    subscribeEvents();

    // Only the exact text "true" turns the debug log on. A missing key or value comes back as an
    // empty string and therefore means off, as would "1" or "TRUE".
    const bool outputDebugLog = getRegString(true, kSetupKey, u"output_debug_log") == "true";
    if (CoreApplication *app = CoreApplication::existingInstance()) {
        app->setOutputDebugLog(outputDebugLog);
    }
    PRESENTER_LOG_INFO << "output_debug_log:" << outputDebugLog;
    microphone_ = std::make_unique<microphone::MicrophoneModel>();
}

ControlPresenter::~ControlPresenter() {
    PRESENTER_LOG_INFO << "destroy  " << destroyed << "  session_=" << static_cast<const void *>(session_.get())
                       << "  id_=" << id_;
    if (gamepadManager) {
        gamepadManager->Stop();
    }
    // Dropped before the teardown goes on, so that a change in the number of microphones no longer
    // reaches the presenter while its members are being freed.
    if (microphone_) {
        microphone_->set_count_callback(nullptr);
    }
    destroy();
    microphone_.reset();
    scheduleShutdown.reset();
    negotiation.reset();
    // The session goes before the screen model it points at.
    session_.reset();
    screen.reset();
    gamepadManager.reset();
}

// The session gets its models before the handlers are bound, so the first event already finds them
// in place.
void ControlPresenter::subscribeEvents() {
    session_->setScreenModel(screen.get());
    session_->setNegotiation(negotiation.get());
    subscribeHandlers();
}

// Quiets the presenter without freeing anything: the flag makes a pending resolution refresh give
// up, the timers stop and the handlers are unbound. It is public and the destructor runs it again,
// so each step added here must bear being repeated.
void ControlPresenter::destroy() {
    destroyed = true;
    PRESENTER_LOG_INFO << "begin ";
    stopConnectClockTimer();
    stopUpdateStreamTimer();
    unsubscribeHandlers();
    PRESENTER_LOG_INFO << "finish ";
}

// ---- view registry ----

bool ControlPresenter::isRegistered(IControlView *view) const {
    // Compares addresses only and never touches the view, which lets forEachView ask about a
    // pointer in its copy whose window may already be gone.
    return std::find(views.begin(), views.end(), view) != views.end();
}

// A null or already registered view leaves the registry as it was, so no view is ever notified
// twice in one walk.
void ControlPresenter::addControlView(IControlView *view) {
    if (view != nullptr && !isRegistered(view)) {
        views.push_back(view);
    }
    PRESENTER_LOG_INFO << "current_count:" << views.size() << " video_view_max_count_:" << video_view_max_count_;
    // Keeps the peak, not the current count: with three views open, closing one and opening
    // another leaves it at 3. afterAllViewClosed reports the peak and sets it back to 1.
    video_view_max_count_ = std::max(video_view_max_count_, static_cast<int>(views.size()));
}

void ControlPresenter::deleteControlView(IControlView *view, bool *allClosed) {
    // The view leaves the registry before any call out, so a walk started from one of the calls
    // below no longer reaches it.
    views.erase(std::remove(views.begin(), views.end(), view), views.end());
    const bool empty = views.empty();
    // Written before the first call out, because the presenter may not survive to do it later and
    // the caller still needs the answer.
    if (allClosed != nullptr) {
        *allClosed = empty;
    }
    if (view != nullptr) {
        platform::NativeWindow window = nullptr;
        if (!callOut([&] { window = view->windowHandle(); })) {
            return;
        }
        sessionRemoveWindowTrack(window);
    }
    // The teardown comes before the signal, so a receiver finds the control connection closed and
    // the results reported.
    if (empty) {
        if (!callOut([this] { afterAllViewClosed(); })) {
            return;
        }
        // Last: a receiver may delete this presenter.
        emit sigAllViewClosed();
    }
}

// Null when no view shows the screen. The result sits in a local, so it can be returned even if a
// view ended the presenter during the walk.
platform::NativeWindow ControlPresenter::getScreenView(int screenId) {
    platform::NativeWindow window = nullptr;
    forEachView([&](IControlView *view) {
        window = view->windowForScreen(screenId);
        return window != nullptr;
    });
    return window;
}

// A null view is allowed: nobody gets onFocused, and every registered view learns that another one
// has the focus.
void ControlPresenter::focusControlView(IControlView *view, int a, int b) {
    if (view != nullptr && !callOut([&] { view->onFocused(a, b); })) {
        return;
    }
    forEachView([view](IControlView *other) {
        if (other != view) {
            other->onOtherViewFocused();
        }
    });
}

// ---- connection entry points ----

void ControlPresenter::controlMyDevice(const ControlDeviceInfo &params) {
    PRESENTER_LOG_INFO << "home_control_session_start: my_device, connect_type=direct, device_id=" << id_;
    if (session_) {
        session_->startControlDevice(params);
    }
}

void ControlPresenter::controlRemoteAssistDevice(bool favorite, const ControlDeviceInfo &connectInfo,
                                                 const ConnectOtherDeviceResponse &assistParams) {
    PRESENTER_LOG_INFO << "home_control_session_start: connect_type=assist, device_id=" << id_
                       << ", from_favorite=" << favorite;
    if (!session_) {
        return;
    }
    // Kept until reportConnectionResult passes it to the session with the outcome of this
    // connection.
    fromFavorite = favorite;
    session_->setConnectInfo(connectInfo);
    session_->realStartRemoteAssist(assistParams);
}

// Without a session the caller's requestId is left untouched, so callers should initialise it.
// With one it is always written, and stays 0 if the session assigns no id.
void ControlPresenter::createVirtualDisplay(int width, int height, int64_t *requestId) {
    PRESENTER_LOG_INFO << "local_width:" << width << " local_height:" << height;
    if (!session_) {
        return;
    }
    int64_t id = 0;
    session_->createVirtualDisplay(width, height, id);
    if (requestId != nullptr) {
        *requestId = id;
    }
}

void ControlPresenter::removeVirtualDisplay(int screenId) {
    if (!session_) {
        return;
    }
    const std::optional<int64_t> requestId = session_->removeVirtualDisplay(screenId);
    // The id ties a later answer to the screen it was for. When the session returns no id, nothing
    // is recorded as pending.
    if (requestId) {
        pendingRemoveRequests[*requestId] = screenId;
    }
}

void ControlPresenter::reconnectServerAfterUpgrade(const std::string &sourceId, int value) {
    if (!session_) {
        PRESENTER_LOG_INFO << "reconnectServerAfterUpgrade failed, session_ is nullptr";
        return;
    }
    // The session tells the views of the reconnection before it returns.
    if (!callOut([&] { session_->reconnectServerAfterUpgrade(sourceId); })) {
        return;
    }
    forEachView([value](IControlView *view) { view->onReconnectAfterUpgrade(value); });
}

// ---- other operations ----

void ControlPresenter::enableSound(bool on) {
    enabledSound_ = on;
    if (on) {
        sessionStartAudioRender();
    } else {
        sessionStopAudioRender();
    }
}

// The flag goes into the screen model first, so that the refresh of each active screen's render
// configuration can take it up. Inactive screens are not refreshed here.
void ControlPresenter::setCursorCapture(bool on) {
    if (!screen) {
        return;
    }
    screen->setCaptureCursor(on);
    for (int id : screen->getActiveScreens()) {
        updateVideoRenderConfig(id);
    }
}

void ControlPresenter::dpiScaleSetting(int screenId, int param) {
    PRESENTER_LOG_INFO << "param:" << param;
    forEachView([screenId, param](IControlView *view) {
        if (param == 1) {
            view->showUpgradeGuide(screenId, 0, 0);
        } else {
            view->onDpiScaleSetting(2);
        }
    });
}

// The answer depends on the peer's platform and version, so this has to run again when either
// changes. Without a session the && stops before the session is used, and the manager is told
// false rather than left with an old answer.
void ControlPresenter::syncGamepadSupport() {
    const bool supported =
        session_ != nullptr &&
        PublicModule::FeatureFlagConfig::getInstance(0)->isFeatureSupported(
            session_->getDevicePlatform(), QString::fromStdString(peerVersion), QStringLiteral("device_gamepad"));
    PRESENTER_LOG_INFO << "support gamepad:" << supported;
    if (gamepadManager) {
        gamepadManager->setSupportGamepad(supported);
    }
}

void ControlPresenter::deviceOnlineUpdate(const QString &versionName) {
    const std::string version = versionName.toStdString();
    // Compared before setControlledVersionCode receives the new version. The first version heard
    // is no change: from empty to "5.1" gives false, from "5.1" to "5.2" gives true.
    const bool changed = !peerVersion.empty() && peerVersion != version;
    PRESENTER_LOG_INFO << "version_name:" << version << " diff with last version:" << changed;
    setControlledVersionCode(version);
    if (!forEachView([&versionName](IControlView *view) { view->onDeviceOnline(versionName); })) {
        return;
    }
    // A peer with another version may differ in what its microphone supports, so the start is
    // repeated, this time without offering the guide.
    if (changed) {
        initMicrophone(false);
    }
}

// Like the forwards that follow, this does nothing without a session and reports nothing back, so
// a caller cannot tell the two cases apart.
void ControlPresenter::setSessionFlag(bool flag) {
    if (session_) {
        session_->setSessionFlag(flag);
    }
}

void ControlPresenter::resetErrorReportData() {
    if (session_) {
        session_->resetErrorReportData();
    }
}

void ControlPresenter::activateControlDevice() {
    if (session_) {
        session_->activateControlDevice();
    }
}

void ControlPresenter::addConnectType(int type) {
    if (session_) {
        session_->addConnectType(type);
    }
}

void ControlPresenter::closeFileTransferConnect() {
    if (session_) {
        session_->closeFileTransferConnect();
    }
}

void ControlPresenter::closePortMappingConnect() {
    if (session_) {
        session_->closePortMappingConnect();
    }
}

void ControlPresenter::closeQuickLaunchConnect() {
    if (session_) {
        session_->closeQuickLaunchConnect();
    }
}

void ControlPresenter::closeTerminalConnect() {
    if (session_) {
        session_->closeTerminalConnect();
    }
}

// The view is called on the left of ||, so each one is asked even when an earlier one said true;
// swapping the operands would skip the rest. The lambda returns nothing, which keeps forEachView
// from ending early.
bool ControlPresenter::anyViewQueryA(int64_t value) {
    bool any = false;
    forEachView([&any, value](IControlView *view) { any = view->viewQueryA(value) || any; });
    return any;
}

bool ControlPresenter::anyViewQueryB(int64_t value) {
    bool any = false;
    forEachView([&any, value](IControlView *view) { any = view->viewQueryB(value) || any; });
    return any;
}

// Here the lambda returns bool, so forEachView ends at the first true and later views are not
// asked.
bool ControlPresenter::firstViewQueryC(int a, int b) {
    bool found = false;
    forEachView([&](IControlView *view) {
        found = view->viewQueryC(a, b);
        return found;
    });
    return found;
}

// The broadcasts take no sender, so a registered view that starts one receives it as well.
void ControlPresenter::broadcastViewNoticeC() {
    forEachView([](IControlView *view) { view->viewNoticeC(); });
}

void ControlPresenter::broadcastViewNoticeD() {
    forEachView([](IControlView *view) { view->viewNoticeD(); });
}

void ControlPresenter::broadcastViewNoticeE(int64_t value) {
    forEachView([value](IControlView *view) { view->viewNoticeE(value); });
}

void ControlPresenter::broadcastViewNoticeF(int64_t value) {
    forEachView([value](IControlView *view) { view->viewNoticeF(value); });
}

void ControlPresenter::broadcastViewNoticeG() {
    forEachView([](IControlView *view) { view->viewNoticeG(); });
}

// ---- reset and teardown ----

void ControlPresenter::resetReconnectData() {
    PRESENTER_LOG_INFO << "resetReconnectData";
    // Much lighter than resetState: the relay state, the timers, the first-frame flag and the
    // cached cloud limits all survive a reconnection.
    frameRects.clear();
    if (screen) {
        screen->resetScreenInfos();
    }
}

// Every connect type clears the destroyed flag, but only the control channel goes further. Opening
// another channel therefore does not wipe the screens and relay state of a running control
// connection.
void ControlPresenter::resetState(int connectType) {
    PRESENTER_LOG_INFO << "connect_type:" << connectType;
    destroyed = false;
    if (connectType != kChannelControl) {
        return;
    }
    if (screen) {
        // Back to false so that afterAllViewClosed judges the new connection on its own picture
        // and not on that of the previous one.
        firstFrameSeen = false;
        frameRects.clear();
        captureParamsInitialised = false;
        screen->clearScreenInfos();
        screen->clearAllPendingRemoveScreens();
        stopConnectClockTimer();
        stopUpdateStreamTimer();
        use_relay_ = false;
        current_is_relay_ = false;
        relayCheckPending = false;
        check_relay_result_start_time_ = 0;
        relaySwitchValue = 0;
    }
    if (session_) {
        session_->resetCacheScreenInfo();
    }
    // Without this the next request for the limits would be answered from the cache instead of by
    // the service.
    limiter.clearCache();
}

// The restore runs for every connect type, also where resetState returns after clearing the
// destroyed flag.
void ControlPresenter::resetStateAndRestore(int connectType, int width, int height) {
    resetState(connectType);
    restoreLastConfig(width, height);
}

void ControlPresenter::afterAllViewClosed() {
    if (session_) {
        session_->closeControlConnect();
    }
    // No first frame means that the connection never showed a picture, so it counts as failed and
    // is reported with the last error code, -1 if none was recorded. The report goes out before
    // the session's error report data is reset below.
    if (!firstFrameSeen) {
        PRESENTER_LOG_INFO << "Connect error, report error result";
        reportConnectionResult(false, lastErrorCode, presenter_host::queryConnectionState());
        if (!callOut([] { presenter_host::onConnectWindowGone(); })) {
            return;
        }
    }
    frameRects.clear();
    resetErrorReportData();
    // From here on a resolution refresh still waiting for its delay finds the flag and does
    // nothing. resetState clears it when the presenter is used again.
    destroyed = true;
    if (session_) {
        if (auto helper = session_->getSessionHelper()) {
            helper->stopStatisticsThread();
            helper->stopKbHeartTimer();
        }
    }
    stopConnectClockTimer();
    stopUpdateStreamTimer();
    DataReport::reportEvent("event_connect_window", {{"content_num", int32_t(video_view_max_count_)}}, false, 3);
    PRESENTER_LOG_INFO << "event_connect_window video_view_max_count_:" << video_view_max_count_;
    // Back to the initial value once it has been reported, so the next round of windows starts its
    // own peak.
    video_view_max_count_ = 1;
    if (microphone_ && microphone_->opened()) {
        stopAudioCapture();
    }
}

// ---- timers ----

void ControlPresenter::startConnectClockTimer() {
    // The timer is created and connected on first use only; connecting again on each start would
    // add several seconds per tick. As a child of this object it is deleted with it. Calling start
    // on a running timer restarts its interval but leaves connectedSeconds alone.
    if (connectClockTimer == nullptr) {
        connectClockTimer = new QTimer(this);
        connectClockTimer->setInterval(environment_.connectClockIntervalMs);
        connect(connectClockTimer, &QTimer::timeout, this, &ControlPresenter::onConnectClockTimeout);
    }
    connectClockTimer->start();
}

void ControlPresenter::stopConnectClockTimer() {
    if (connectClockTimer != nullptr) {
        connectClockTimer->stop();
    }
    // Done even if the timer was never created. Read getConnectDuration before stopping the clock,
    // as it returns 0 afterwards.
    connectedSeconds = 0;
}

void ControlPresenter::startUpdateStreamTimer() {
    if (updateStreamTimer == nullptr) {
        updateStreamTimer = new QTimer(this);
        updateStreamTimer->setInterval(environment_.updateStreamIntervalMs);
        connect(updateStreamTimer, &QTimer::timeout, this, &ControlPresenter::onUpdateStreamTimeout);
    }
    updateStreamTimer->start();
}

void ControlPresenter::stopUpdateStreamTimer() {
    if (updateStreamTimer != nullptr) {
        updateStreamTimer->stop();
    }
}

void ControlPresenter::onConnectClockTimeout() {
    ++connectedSeconds;
    // The walk uses a copy because a view may stop the clock from its notice, which zeroes the
    // member; the remaining views still get the same number.
    const int64_t seconds = connectedSeconds;
    forEachView([seconds](IControlView *view) { view->setConnectedSeconds(seconds); });
}

void ControlPresenter::onUpdateStreamTimeout() {
    if (!screen || !session_) {
        return;
    }
    auto features = session_->featureHelper();
    // Peers that report 2 or less are left alone; from 3 on the inactive streams are looked for at
    // each tick.
    if (!features || features->peer_simple_action() <= 2) {
        return;
    }
    std::vector<int> ids;
    // The screen model fills the list with the streams that are no longer active, and each of
    // these is then told to stop capturing.
    screen->updateInactiveStream(ids);
    for (int id : ids) {
        sessionSendStopCapture(id);
    }
}

// ---- device identity and reporting ----

std::u16string ControlPresenter::appendCloudDeviceSuffix(const std::u16string &name) {
    std::u16string out;
    // Goes on counting characters that are dropped, so a narrow one cannot slip in after the cut.
    // With 19 ASCII letters, one wide character and an "a", the wide one makes 21 and is dropped,
    // the "a" makes 22 and is dropped too, leaving 19 letters and the dots.
    int width = 0;
    bool cut = false;
    for (size_t i = 0; i < name.size();) {
        size_t units = 1;
        // The bounds check comes before the look at the next unit. A surrogate without its partner
        // is taken as a single unit of width 2 and copied unchanged.
        if (isHighSurrogate(name[i]) && i + 1 < name.size() && isLowSurrogate(name[i + 1])) {
            units = 2;
        }
        const int charWidth = (units == 1 && name[i] < 0x80) ? 1 : 2;
        if (!cut && width + charWidth <= kCloudNameWidth) {
            out.append(name, i, units);
        } else {
            cut = true;
        }
        width += charWidth;
        i += units;
    }
    // Ten wide characters make exactly 20 and stay as they are; an eleventh makes 22 and brings
    // the dots. Neither the dots nor the suffix count towards the 20.
    if (width > kCloudNameWidth) {
        out += u"...";
    }
    out += StringTable::getString(u"NEW_UI_CLOUD_DEVICE_APPRENCE_SUFFIX");
    return out;
}

std::string ControlPresenter::getRegString(bool localMachine, const std::u16string &path, const std::u16string &name) {
    using namespace platform::registry;
    Key key;
    long result =
        Key::open(localMachine ? Hive::LocalMachine : Hive::CurrentUser, path, Access::Read, key, View::Registry64);
    std::u16string value;
    // The value is read only from a key that opened. Either failure ends up in result, so the one
    // check below covers both.
    if (result == kSuccess) {
        result = key.getString(name, value);
    }
    if (result != kSuccess) {
        PRESENTER_LOG_INFO << "getRegString error: "
                           << "registry error " << result;
        return std::string();
    }
    return xbase::utf16ToUtf8(value);
}

void ControlPresenter::reportConnectionResult(bool success, int errorCode, int screenNum) {
    if (!session_) {
        PRESENTER_LOG_INFO << "reportConnectionResult failed ";
        return;
    }
    PRESENTER_LOG_INFO << "reportConnectionResult success:" << success << " error_code:" << errorCode
                       << " screen_num:" << screenNum;
    session_->reportConnectionResult(success, errorCode, screenNum, peerVersion, fromFavorite);
}

// ---- posted callbacks ----

void ControlPresenter::postResolutionRefresh() {
    // The task holds this guarded pointer instead of a bare this, because the presenter may be
    // deleted during the delay. Qt sets it to null when that happens.
    QPointer<ControlPresenter> self(this);
    postUiTask(
        [self] {
            // The guard is tested first, since the other conditions read members through it.
            if (!self || self->destroyed || self->views.empty() || !self->screen) {
                return;
            }
            for (const SessionScreenInfo &info : self->screen->getScreenInfos()) {
                const int id = info.id;
                const ScreenRect rect = info.current_resolution;
                // On false the presenter and its screen model are gone, so the loop must be left
                // at once without stepping to the next screen. The id and resolution were copied
                // beforehand, so a view that changes the model does not alter what the remaining
                // views receive.
                if (!self->forEachView([id, &rect](IControlView *view) { view->setViewResolution(id, rect); })) {
                    return;
                }
            }
        },
        environment_.resolutionRefreshDelayMs, false);
}

// The configuration is captured by value, because the caller's object may no longer exist when the
// task runs; a delay of 0 still goes through the post.
void ControlPresenter::postStreamingConfiguration(const GetStreamingConfigurationResponse &config) {
    QPointer<ControlPresenter> self(this);
    postUiTask(
        [self, config] {
            if (self) {
                self->applyStreamingConfiguration(config);
            }
        },
        0, false);
}
