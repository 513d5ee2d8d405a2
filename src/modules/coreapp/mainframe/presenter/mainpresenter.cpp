// The main presenter's life cycle and its event handlers: each model event and
// each of seven service commands becomes one call on the window.
#include "modules/coreapp/mainframe/presenter/mainpresenter.h"

#include <QPointer>

#include <Poco/Delegate.h>

#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/mainframe/model/partner_registry_reader.h"
#include "modules/coreapp/mainframe/presenter/mainpresenter_log.h"

namespace {

// The speed checks that hold back a turn-on carry this task type.
constexpr NetworkSpeedTaskType kTurnOnSpeedCheck = static_cast<NetworkSpeedTaskType>(2);
// The speed check's answers that let the waiting turn-on go ahead, or end the check quietly.
constexpr int32_t kSpeedQueryContinueTurnOn = 4025;
constexpr int32_t kSpeedUploadNothingToDo = 4026;

// Removal works with a freshly built delegate because Poco compares delegates by target object and
// method, not by identity. The same expression can therefore serve for adding and for removing.
template <typename Event, typename Delegate> void link(Event &event, const Delegate &delegate, bool add) {
    if (add) {
        event += delegate;
    } else {
        event -= delegate;
    }
}

} // namespace

// ---- CloudPcTurnOnCache ----

void CloudPcTurnOnCache::store(const CloudPcNetworkSpeedContext &context) {
    // A second store for the same device replaces the first, so a lookup sees the latest context.
    std::lock_guard<std::mutex> guard(lock_);
    entries_[context.deviceId] = context;
}

// Copies the entry out while the lock is held, so the caller never holds a reference into the map
// that a later store could change. On a miss it returns false and leaves the caller's context as
// it was.
bool CloudPcTurnOnCache::find(const std::string &deviceId, CloudPcNetworkSpeedContext &context) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = entries_.find(deviceId);
    if (it == entries_.end()) {
        return false;
    }
    context = it->second;
    return true;
}

// ---- Life cycle ----

MainPresenter::MainPresenter(IMainView *view, QObject *parent) : QObject(parent), view_(view) {
    // Ownership of the new model passes to model_ inside bindModelEvents, which also attaches the
    // service's events.
    bindModelEvents(new MainModel());
    partners_ = std::make_unique<PartnerRegistryReader>();
}

// The event sources hold plain pointers to this presenter, so the handlers come off before
// anything is released. unbindModelEvents reaches the model's events through model_, which is why
// the model goes last.
MainPresenter::~MainPresenter() {
    unbindModelEvents();
    partners_.reset();
    model_.reset();
}

void MainPresenter::setView(IMainView *view) {
    view_ = view;
}

// Takes ownership of the model and attaches the handlers to it and to the service proxy. Passing
// the model already held is allowed and leaves each handler attached once; passing null drops the
// current model and attaches only the service's events.
void MainPresenter::bindModelEvents(MainModel *model) {
    // Each source holds each handler once: a Poco event notifies a delegate
    // as often as it was added, and removal takes away only one of them.
    if (model_ && model_.get() == model) {
        // The same model stays in place, so its handlers are taken off here and put back below.
        // Resetting model_ to the pointer it already owns would destroy the object about to be
        // used.
        linkModelEvents(*model_, false);
    } else {
        model_.reset(model);
    }
    // Going through false first matters: linkServiceEvents ignores a request that matches its
    // flag, so after an earlier bind the call with true below would otherwise do nothing. If
    // nothing was linked, this call returns at once.
    linkServiceEvents(false);
    if (model_) {
        linkModelEvents(*model_, true);
    }
    linkServiceEvents(true);
}

// Detaches without giving up the model, so binding the same pointer again brings the handlers
// back. A second call is harmless: Poco ignores the removal of a delegate it does not hold, and
// the service part returns early.
void MainPresenter::unbindModelEvents() {
    if (model_) {
        linkModelEvents(*model_, false);
    }
    linkServiceEvents(false);
}

// The one table of model events, used for both directions. An event listed here is attached and
// detached alike; one attached elsewhere would keep a pointer to the presenter after its
// destruction. Handlers take their argument by non-const reference because that is how a Poco
// event hands it over.
void MainPresenter::linkModelEvents(MainModel &m, bool add) {
    using P = MainPresenter;
    link(m.eventQueryAllDeviceListFinished, Poco::delegate(this, &P::onEventQueryAllDeviceListFinished), add);
    link(m.eventQueryControlledDeviceListFinished, Poco::delegate(this, &P::onEventQueryControlledDeviceListFinished),
         add);
    link(m.eventQueryDeviceDetailFinished, Poco::delegate(this, &P::onEventQueryDeviceDetailFinished), add);
    link(m.eventQueryDeviceAppListFinished, Poco::delegate(this, &P::onEventQueryDeviceAppListFinished), add);
    link(m.eventQueryDeviceAppListWithLimitFinished,
         Poco::delegate(this, &P::onEventQueryDeviceAppListWithLimitFinished), add);
    // Pin list changes and the plain app list carry the same response type, so the compiler would
    // not notice if their two handlers were swapped.
    link(m.eventDevicePinAppListChanged, Poco::delegate(this, &P::onEventDevicePinAppListChanged), add);
    link(m.eventPinDeviceAppFinished, Poco::delegate(this, &P::onEventPinDeviceAppFinished), add);
    link(m.eventQueryIpInfoFinished, Poco::delegate(this, &P::onEventQueryIpInfoFinished), add);
    link(m.eventClearRoomByDeviceFinished, Poco::delegate(this, &P::onEventClearRoomByDeviceFinished), add);
    link(m.eventCheckOrvoAccessFinished, Poco::delegate(this, &P::onEventCheckOrvoAccessFinished), add);
    // This event carries no payload, as do eventServiceCommandNotice and
    // eventMessageCenterUserPush, so their handlers take no argument.
    link(m.eventLoginInfoReset, Poco::delegate(this, &P::onEventLoginInfoReset), add);
    link(m.eventServiceCommandNotice, Poco::delegate(this, &P::onEventServiceCommandNotice), add);
    link(m.eventDeviceInfoChanged, Poco::delegate(this, &P::onEventDeviceInfoChanged), add);
    link(m.eventDoApplicationActionFinished, Poco::delegate(this, &P::onEventDoApplicationActionFinished), add);
    link(m.eventDeviceAppListRefreshTriggered, Poco::delegate(this, &P::onEventDeviceAppListRefreshTriggered), add);
    link(m.eventFetchThirdFeedbackTokenFinished, Poco::delegate(this, &P::onEventFetchThirdFeedbackTokenFinished), add);
    link(m.eventReconnectAfterUpgrade, Poco::delegate(this, &P::onEventReconnectAfterUpgrade), add);
    link(m.eventSignalServerState, Poco::delegate(this, &P::onEventSignalServerState), add);
    link(m.eventReleaseTrigger, Poco::delegate(this, &P::onEventReleaseTrigger), add);
    link(m.eventMessageCenterUserPush, Poco::delegate(this, &P::onEventMessageCenterUserPush), add);
    link(m.eventTurnOnCloudPcFinished, Poco::delegate(this, &P::onEventTurnOnCloudPcFinished), add);
    link(m.eventQueryCloudPcDeviceListFinished, Poco::delegate(this, &P::onEventQueryCloudPcDeviceListFinished), add);
    link(m.eventTurnOffCloudPcFinished, Poco::delegate(this, &P::onEventTurnOffCloudPcFinished), add);
    link(m.eventDeleteCloudPcFinished, Poco::delegate(this, &P::onEventDeleteCloudPcFinished), add);
    // This event and the upload event below are the two steps of the speed check that can hold
    // back a turn-on; their handlers decide whether the turn-on continues.
    link(m.eventQueryCloudPcNetworkSpeedFinished, Poco::delegate(this, &P::onEventQueryCloudPcNetworkSpeedFinished),
         add);
    link(m.eventUploadCloudPcNetworkSpeedResultFinished,
         Poco::delegate(this, &P::onEventUploadCloudPcNetworkSpeedResultFinished), add);
    link(m.eventCancelQueueUpCloudDeviceFinished, Poco::delegate(this, &P::onEventCancelQueueUpCloudDeviceFinished),
         add);
    link(m.eventQueueUpConfirmCloudDeviceFinished, Poco::delegate(this, &P::onEventQueueUpConfirmCloudDeviceFinished),
         add);
    link(m.eventQueryCloudDeviceQueueUpInfoFinished,
         Poco::delegate(this, &P::onEventQueryCloudDeviceQueueUpInfoFinished), add);
    link(m.eventQueryCloudDeviceCostInfoFinished, Poco::delegate(this, &P::onEventQueryCloudDeviceCostInfoFinished),
         add);
    link(m.eventCloudDeviceDataUpdated, Poco::delegate(this, &P::onEventCloudDeviceDataUpdated), add);
    link(m.eventCancelCloudDeviceBootFailedInfoFinished,
         Poco::delegate(this, &P::onEventCancelCloudDeviceBootFailedInfoFinished), add);
    link(m.eventQueryCloudDeviceBootInfoFinished, Poco::delegate(this, &P::onEventQueryCloudDeviceBootInfoFinished),
         add);
    link(m.eventQueryCloudDeviceInfoFinished, Poco::delegate(this, &P::onEventQueryCloudDeviceInfoFinished), add);
    link(m.eventQueryScheduleShutdownConfigFinished,
         Poco::delegate(this, &P::onEventQueryScheduleShutdownConfigFinished), add);
    link(m.eventCancelScheduleShutdownConfigFinished,
         Poco::delegate(this, &P::onEventCancelScheduleShutdownConfigFinished), add);
    link(m.eventSecondScreenResult, Poco::delegate(this, &P::onEventSecondScreenResult), add);
    link(m.eventCloudDeviceQueueInfoChanged, Poco::delegate(this, &P::onEventCloudDeviceQueueInfoChanged), add);
    link(m.eventCloudDeviceInfoChanged, Poco::delegate(this, &P::onEventCloudDeviceInfoChanged), add);
    link(m.eventCloudDeviceBalanceAlert, Poco::delegate(this, &P::onEventCloudDeviceBalanceAlert), add);
    link(m.eventCloudDeviceShutdown, Poco::delegate(this, &P::onEventCloudDeviceShutdown), add);
    link(m.eventCloudDevicePersistenceInfoChanged, Poco::delegate(this, &P::onEventCloudDevicePersistenceInfoChanged),
         add);
    link(m.eventCloudDeviceScheduleInfoChanged, Poco::delegate(this, &P::onEventCloudDeviceScheduleInfoChanged), add);
    link(m.eventCloudDeviceScheduleShutdown, Poco::delegate(this, &P::onEventCloudDeviceScheduleShutdown), add);
    link(m.eventPluginNotify, Poco::delegate(this, &P::onEventPluginNotify), add);
    link(m.eventCloudDiskMountInfo, Poco::delegate(this, &P::onEventCloudDiskMountInfo), add);
    link(m.eventCloudDiskExpired, Poco::delegate(this, &P::onEventCloudDiskExpired), add);
    link(m.eventCloudDiskInfoChanged, Poco::delegate(this, &P::onEventCloudDiskInfoChanged), add);
    link(m.eventCloudDiskAboutToExpire, Poco::delegate(this, &P::onEventCloudDiskAboutToExpire), add);
}

// Attaches or detaches the seven service commands. serviceLinked_ makes repeated requests in the
// same direction do nothing, so a handler is not added twice.
void MainPresenter::linkServiceEvents(bool add) {
    if (add == serviceLinked_) {
        return;
    }
    // Removal asks for the existing application and accepts that there may be none; with no
    // application there is no proxy to detach from.
    CoreApplication *app = add ? CoreApplication::instance() : CoreApplication::existingInstance();
    IpcSvrProxy *proxy = app ? app->getIpcSvrProxy() : nullptr;
    // Records the request even when there is no proxy. A later bindModelEvents still tries again,
    // because it asks for false before true.
    serviceLinked_ = add;
    if (!proxy) {
        return;
    }
    using P = MainPresenter;
    link(proxy->remoteAssistCodeEvent, Poco::delegate(this, &P::onEventRemoteAssistCode), add);
    link(proxy->turnOnWolEvent, Poco::delegate(this, &P::onEventTurnOnWol), add);
    link(proxy->wolSwitchEvent, Poco::delegate(this, &P::onEventWolSwitch), add);
    link(proxy->remoteAssistRequestEvent, Poco::delegate(this, &P::onEventRemoteAssistRequest), add);
    // The closed event leads to onEventRemoteAssistRequestId, while the request event above leads
    // to onEventRemoteAssistRequest. Both carry the same payload type, so only this table keeps
    // them apart.
    link(proxy->remoteAssistRequestClosedEvent, Poco::delegate(this, &P::onEventRemoteAssistRequestId), add);
    link(proxy->pluginUpdateConfigEvent, Poco::delegate(this, &P::onEventPluginUpdateConfig), add);
    link(proxy->pluginInstallResultEvent, Poco::delegate(this, &P::onEventPluginInstallResult), add);
}

// ---- Model events passed on as they are ----

void MainPresenter::onEventQueryAllDeviceListFinished(AllDevice &devices) {
    // The lambda captures the event's payload by reference, here and in the other handlers that
    // forward directly. It must therefore run before the handler returns; work that is put off
    // needs its own copy, as the feedback token's handler makes.
    callView([&](IMainView &view) { view.onAllDeviceList(devices); });
}

void MainPresenter::onEventQueryControlledDeviceListFinished(AllDevice &devices) {
    callView([&](IMainView &view) { view.onControlledDeviceList(devices); });
}

void MainPresenter::onEventQueryDeviceDetailFinished(DeviceInfoDetails &details) {
    callView([&](IMainView &view) { view.onDeviceDetail(details); });
}

void MainPresenter::onEventQueryDeviceAppListFinished(QueryDeviceAppListResponse &response) {
    // The flag is fixed at true and says nothing about success: the response is not examined here,
    // so the window has to look at it to tell a failed answer.
    callView([&](IMainView &view) { view.onDeviceAppList(response, true); });
}

void MainPresenter::onEventQueryDeviceAppListWithLimitFinished(QueryDeviceAppListResponse &response) {
    callView([&](IMainView &view) { view.onDeviceAppListWithLimit(response); });
}

void MainPresenter::onEventDevicePinAppListChanged(QueryDeviceAppListResponse &response) {
    // As with the plain app list, the flag is a constant and the response goes through unchecked.
    callView([&](IMainView &view) { view.onDevicePinAppList(response, true); });
}

void MainPresenter::onEventPinDeviceAppFinished(PinApplicationResponse &response) {
    callView([&](IMainView &view) { view.onPinDeviceAppResult(response); });
}

void MainPresenter::onEventQueryIpInfoFinished(std::string &ip) {
    callView([&](IMainView &view) { view.onIpInfo(ip); });
}

void MainPresenter::onEventClearRoomByDeviceFinished(CommonResponse &response) {
    // Passed on whatever the code in it, so the window sees failures as well as successes.
    callView([&](IMainView &view) { view.onClearRoomByDeviceResult(response); });
}

void MainPresenter::onEventCheckOrvoAccessFinished(std::string &result) {
    callView([&](IMainView &view) { view.onCheckOrvoAccessResult(result); });
}

void MainPresenter::onEventLoginInfoReset() {
    callView([&](IMainView &view) { view.onLoginInfoReset(); });
}

void MainPresenter::onEventServiceCommandNotice() {
    callView([&](IMainView &view) { view.onServiceCommandNotice(); });
}

void MainPresenter::onEventDeviceInfoChanged(OrvoGuest::DeviceChangeInfo &info) {
    // Written before the window is called, so the log shows the change ahead of anything the
    // window logs in response to it.
    MAIN_PRESENTER_INFO << "[event] "
                        << "id " << info.deviceId << " status_ " << info.status << " changeType " << info.changeType;
    callView([&](IMainView &view) { view.onDeviceInfoChanged(info); });
}

void MainPresenter::onEventDoApplicationActionFinished(std::string &result) {
    callView([&](IMainView &view) { view.onDoApplicationActionResult(result); });
}

void MainPresenter::onEventDeviceAppListRefreshTriggered(std::string &deviceId) {
    callView([&](IMainView &view) { view.onDeviceAppListRefreshTriggered(deviceId); });
}

void MainPresenter::onEventFetchThirdFeedbackTokenFinished(std::string &token) {
    // Raised from the answer's thread in older models: the window is reached
    // from a task of the GUI thread, which finds a presenter gone meanwhile.
    QPointer<MainPresenter> self(this);
    // The token is captured by value because the task can run after the event has returned, when
    // the string behind the reference may no longer exist.
    postUiTask(
        [self, token] {
            // QPointer turns null when the QObject it watches is destroyed, so a task that
            // outlives the presenter ends here without touching it.
            if (self) {
                self->callView([&](IMainView &view) { view.onThirdFeedbackToken(token); });
            }
        },
        0, false);
}

void MainPresenter::onEventReconnectAfterUpgrade(UpgradeReconnectResult &result) {
    // The result number travels twice, inside the record and as the separate code: a result of 3
    // reaches the window as result.result 3 and code 3.
    callView([&](IMainView &view) { view.onReconnectAfterUpgrade(result, result.result); });
}

void MainPresenter::onEventSignalServerState(SignalServerState &state) {
    // The record is unpacked here: its state becomes the window's success flag and its error code
    // follows unchanged.
    callView([&](IMainView &view) { view.onSignalServerState(state.state, state.errorCode); });
}

void MainPresenter::onEventReleaseTrigger(ReleaseTrigger &trigger) {
    callView([&](IMainView &view) { view.onReleaseTrigger(trigger.type, trigger.scene, trigger.extra); });
}

void MainPresenter::onEventMessageCenterUserPush() {
    callView([&](IMainView &view) { view.onMessageCenterUserPush(); });
}

void MainPresenter::onEventQueryCloudPcDeviceListFinished(OrvoGuest::CloudDeviceListResponse &list) {
    callView([&](IMainView &view) { view.onCloudPcDeviceList(list); });
}

void MainPresenter::onEventQueryCloudDeviceCostInfoFinished(QueryCloudDeviceCostInfoResponse &response) {
    callView([&](IMainView &view) { view.onCloudDeviceCostInfo(response); });
}

void MainPresenter::onEventCloudDeviceDataUpdated(CloudDeviceData &data) {
    callView([&](IMainView &view) { view.onCloudDeviceDataUpdated(data); });
}

void MainPresenter::onEventQueryCloudDeviceInfoFinished(QueryCloudDeviceInfoResponse &response) {
    // Query answers like this one have a window operation with their own type, so no shared copy
    // is made. The reference is the event's payload, and a window that needs the data later must
    // copy it.
    callView([&](IMainView &view) { view.onCloudDeviceInfo(response); });
}

void MainPresenter::onEventQueryScheduleShutdownConfigFinished(QueryScheduleShutdownConfigResponse &response) {
    callView([&](IMainView &view) { view.onScheduleShutdownConfig(response); });
}

void MainPresenter::onEventCancelScheduleShutdownConfigFinished(CancelScheduleShutdownConfigResponse &response) {
    callView([&](IMainView &view) { view.onCancelScheduleShutdownConfigResult(response); });
}

void MainPresenter::onEventSecondScreenResult(SecondScreenResult &result) {
    // Only the error code and the message are handed over; the window does not receive the record
    // itself.
    callView([&](IMainView &view) { view.onSecondScreenResult(result.errorCode, result.errorMsg); });
}

void MainPresenter::onEventCloudDeviceQueueInfoChanged(OrvoGuest::CloudDeviceQueueInfoChanged &info) {
    callView([&](IMainView &view) { view.onCloudDeviceQueueInfoChanged(info); });
}

void MainPresenter::onEventCloudDeviceInfoChanged(OrvoGuest::CloudDeviceChangeInfo &info) {
    callView([&](IMainView &view) { view.onCloudDeviceInfoChanged(info); });
}

void MainPresenter::onEventCloudDeviceBalanceAlert(OrvoGuest::CloudDeviceBalanceAlertInfo &info) {
    callView([&](IMainView &view) { view.onCloudDeviceBalanceAlert(info); });
}

void MainPresenter::onEventCloudDeviceShutdown(OrvoGuest::CloudDeviceShutdownInfo &info) {
    callView([&](IMainView &view) { view.onCloudDeviceShutdown(info); });
}

void MainPresenter::onEventCloudDevicePersistenceInfoChanged(PersistenceConfig &config) {
    callView([&](IMainView &view) { view.onCloudDevicePersistenceInfoChanged(config); });
}

void MainPresenter::onEventCloudDeviceScheduleInfoChanged(ScheduleShutdownConfigChanged &info) {
    callView([&](IMainView &view) { view.onCloudDeviceScheduleInfoChanged(info); });
}

void MainPresenter::onEventCloudDeviceScheduleShutdown(ScheduleShutdownCountdownNotify &notify) {
    callView([&](IMainView &view) { view.onCloudDeviceScheduleShutdown(notify); });
}

void MainPresenter::onEventPluginNotify(OrvoGuest::PluginNotifyInfo &info) {
    callView([&](IMainView &view) { view.onPluginNotify(info); });
}

void MainPresenter::onEventCloudDiskMountInfo(OrvoGuest::CloudDiskMountInfo &info) {
    callView([&](IMainView &view) { view.onCloudDiskMountInfo(info); });
}

void MainPresenter::onEventCloudDiskExpired(OrvoGuest::CloudDiskExpiredInfo &info) {
    callView([&](IMainView &view) { view.onCloudDiskExpired(info); });
}

void MainPresenter::onEventCloudDiskInfoChanged(OrvoGuest::CloudDiskInfoChangedInfo &info) {
    callView([&](IMainView &view) { view.onCloudDiskInfoChanged(info); });
}

void MainPresenter::onEventCloudDiskAboutToExpire(OrvoGuest::CloudDiskAboutToExpireInfo &info) {
    callView([&](IMainView &view) { view.onCloudDiskAboutToExpire(info); });
}

// ---- Cloud-PC operation results ----

template <typename Response>
bool MainPresenter::reportCloudOperation(const char *function, CloudDeviceOperationType type, const char *text,
                                         const Response &response) {
    // Builds the log statement directly so that it can carry the calling handler's name: passing
    // "onEventTurnOnCloudPcFinished" logs as "MainPresenter::onEventTurnOnCloudPcFinished". A
    // macro used here would not know which handler called. Response can be any type with deviceId,
    // httpStatusCode and code.
    LogStatement(false, LOG_LEVEL_INFO, __FILE__, std::string("MainPresenter::") + function, __LINE__,
                 LogModule::Global)
        << "[cpc] " << text << response.deviceId << ", http code:" << response.httpStatusCode
        << ", code:" << response.code;
    // Having no window counts as true, because nothing was called that could have ended the
    // presenter. The return value says whether the caller may go on using its members, not whether
    // a result was delivered.
    if (!view_) {
        return true;
    }
    CloudDeviceOperationResult result;
    result.type = type;
    result.deviceId = response.deviceId;
    // The copy lets the window keep the record after the event's payload is gone, and the shared
    // pointer still destroys it as a Response although it is held as void. The type is lost on the
    // way, so `type` must name the same record: a wrong pair compiles, and the window's cast would
    // then read the wrong type.
    result.response = std::make_shared<Response>(response);
    return callView([&](IMainView &view) { view.onCloudDeviceOperationResult(result); });
}

void MainPresenter::onEventTurnOnCloudPcFinished(TurnOnCloudPcResponse &response) {
    // Success and failure take the same path; the window reads the code in the record. A turn-on
    // stopped by its speed check arrives there in the same form through reportFailedTurnOn.
    reportCloudOperation(__func__, CloudDeviceOperationType::TurnOn, "turn on cloud pc finish, device id:", response);
}

void MainPresenter::onEventTurnOffCloudPcFinished(TurnOffCloudPcResponse &response) {
    // Returns before reading view_ when the call on the window came back false, since the
    // presenter's members may not be used after that.
    if (!reportCloudOperation(__func__, CloudDeviceOperationType::TurnOff,
                              "turn off cloud pc finish, device id:", response)) {
        return;
    }
    // The code alone decides: the service has shut the cloud PC down.
    if (response.code == 0 && view_) {
        MAIN_PRESENTER_INFO << "[cpc] "
                            << "close control window, deviceId:" << response.deviceId;
        callView([&](IMainView &view) { view.closeControlWindow(response.deviceId); });
    }
}

void MainPresenter::onEventCancelQueueUpCloudDeviceFinished(CancelQueueUpCloudDeviceResponse &response) {
    // The enumerator and the response type must stay the pair that CloudDeviceOperationType lists;
    // the template takes the type from the argument and cannot check it against the enumerator.
    reportCloudOperation(__func__, CloudDeviceOperationType::CancelQueueUp,
                         "cancel queue up cloud device finish, device id:", response);
}

void MainPresenter::onEventQueueUpConfirmCloudDeviceFinished(QueueUpConfirmCloudDeviceResponse &response) {
    reportCloudOperation(__func__, CloudDeviceOperationType::QueueUpConfirm,
                         "queue up confirm cloud device finish, device id:", response);
}

void MainPresenter::onEventQueryCloudDeviceQueueUpInfoFinished(QueryCloudDeviceQueueUpInfoResponse &response) {
    reportCloudOperation(__func__, CloudDeviceOperationType::QueueUpInfo,
                         "query cloud device queue up info finish, device id:", response);
}

void MainPresenter::onEventCancelCloudDeviceBootFailedInfoFinished(CancelCloudDeviceBootFailedInfoResponse &response) {
    // Nothing here uses a member after the call, so the returned bool can be ignored; the same
    // holds for the other handlers that only report.
    reportCloudOperation(__func__, CloudDeviceOperationType::CancelBootFailedInfo,
                         "cancel boot cloud device failed info finish, device id:", response);
}

void MainPresenter::onEventQueryCloudDeviceBootInfoFinished(QueryCloudDeviceBootInfoResponse &response) {
    reportCloudOperation(__func__, CloudDeviceOperationType::BootInfo,
                         "query cloud device boot info finish, device id:", response);
}

void MainPresenter::onEventDeleteCloudPcFinished(DeleteCloudPcResponse &response) {
    // Deletion has its own window operation and no entry in CloudDeviceOperationType, so it does
    // not go through reportCloudOperation.
    callView([&](IMainView &view) { view.onDeleteCloudPcResult(response); });
    // Logging after the window call is possible because the values come from the event's payload
    // and not from the presenter, which the call may have ended.
    MAIN_PRESENTER_INFO << "[cpc] "
                        << "delete cloud pc finish, device id:" << response.deviceId
                        << ", http code:" << response.httpStatusCode << ", code:" << response.code;
}

// ---- A turn-on that waits for its speed check ----

void MainPresenter::continueTurnOn(const char *function, const CloudPcNetworkSpeedContext &context) {
    // The context is the model's payload, not the presenter's: the line is
    // written also when the turn-on's call out ended the presenter.
    if (model_) {
        (void)callOut(this, [&] { model_->turnOnCloudPc(context); });
    }
    // Both speed-check handlers arrive here, so the line carries the name passed in `function` to
    // show which answer released the turn-on. The result of the call out is dropped because no
    // member is used after it.
    LogStatement(false, LOG_LEVEL_INFO, __FILE__, std::string("MainPresenter::") + function, __LINE__,
                 LogModule::Global)
        << "[cpc] "
        << "continue turn on cloud device, device id:" << context.deviceId;
}

// Presents a failed speed check to the window as a failed turn-on, so the window needs no separate
// case for it. Both speed responses can be passed because only their common part is read.
void MainPresenter::reportFailedTurnOn(const CommonResponse &response, const std::string &deviceId) {
    if (!view_) {
        return;
    }
    // The fields not copied below keep their defaults. A query answer with status 200 and code 7
    // for device "a" becomes a TurnOn result for "a" with that same status, code and message.
    TurnOnCloudPcResponse failed;
    failed.httpStatusCode = response.httpStatusCode;
    failed.code = response.code;
    failed.msg = response.msg;
    failed.deviceId = deviceId;
    CloudDeviceOperationResult result;
    result.type = CloudDeviceOperationType::TurnOn;
    result.deviceId = deviceId;
    // Must be a TurnOnCloudPcResponse, the record the window casts to for TurnOn, and not the
    // speed check's own response.
    result.response = std::make_shared<TurnOnCloudPcResponse>(failed);
    callView([&](IMainView &view) { view.onCloudDeviceOperationResult(result); });
}

void MainPresenter::onEventQueryCloudPcNetworkSpeedFinished(QueryCloudPcNetworkSpeedResponse &response) {
    // Speed checks started for other purposes raise the same event; only the ones holding back a
    // turn-on are handled here.
    if (response.callerTag != kTurnOnSpeedCheck) {
        return;
    }
    // A reference into the response, valid only while the handler runs. It is the boot request
    // that travelled with the check, so the turn-on resumes with its original data.
    const CloudPcNetworkSpeedContext &context = response.bootRequest;
    // A continue code without a device id cannot start anything, so it falls through to the
    // failure report at the end.
    if (response.code == kSpeedQueryContinueTurnOn && !context.deviceId.empty()) {
        continueTurnOn(__func__, context);
        return;
    }
    // Both values are needed: code 0 with status 200 waits for the upload, while code 0 with
    // status 500 is reported as a failed turn-on.
    if (response.code == 0 && response.httpStatusCode == 200) {
        // The check goes on; its upload's answer decides.
        return;
    }
    // Reached by every answer that neither releases the turn-on nor lets the check continue, so
    // the window is not left waiting for a result.
    reportFailedTurnOn(response, context.deviceId);
}

void MainPresenter::onEventUploadCloudPcNetworkSpeedResultFinished(UploadCloudPcNetworkSpeedResultResponse &response) {
    // The nothing-to-do code neither starts the turn-on nor reports a failure; the window hears
    // nothing from this answer.
    if (response.callerTag != kTurnOnSpeedCheck || response.code == kSpeedUploadNothingToDo) {
        return;
    }
    const CloudPcNetworkSpeedContext &context = response.bootRequest;
    // Here code 0 releases the turn-on, whereas for the query it only means that the check goes
    // on. The HTTP status is not consulted.
    if (response.code == 0 && !context.deviceId.empty()) {
        continueTurnOn(__func__, context);
        return;
    }
    // An upload that fails ends the turn-on as well: code 7 reaches the window as a TurnOn result
    // with code 7.
    reportFailedTurnOn(response, context.deviceId);
}

// ---- Service commands ----

void MainPresenter::onEventRemoteAssistCode(remote_assist::RemoteAssistSettingInfo &info) {
    // Logs only that the code changed, not the code itself.
    MAIN_PRESENTER_INFO << "Remote Assist Code updated";
    callView([&](IMainView &view) { view.onRemoteAssistCode(info); });
}

void MainPresenter::onEventTurnOnWol(bool &on) {
    MAIN_PRESENTER_INFO << "turn_on_wol = " << (on ? 1 : 0);
    callView([&](IMainView &view) { view.onTurnOnWol(on); });
}

void MainPresenter::onEventWolSwitch(WolSwitch &state) {
    // The two switches are independent of each other, and both are sent to the window each time,
    // whichever of them changed.
    MAIN_PRESENTER_INFO << "motherboard_wol = " << (state.motherboard_wol ? 1 : 0)
                        << ", networkcard_wol = " << (state.networkcard_wol ? 1 : 0);
    callView([&](IMainView &view) { view.onWolSwitch(state.motherboard_wol, state.networkcard_wol); });
}

void MainPresenter::onEventRemoteAssistRequest(remote_assist::RemoteAssistRequest &request) {
    // Passes on just the id and the name of the requesting side; the handler below hands over the
    // whole request.
    callView([&](IMainView &view) { view.onRemoteAssistRequest(request.control_id, request.control_name); });
}

void MainPresenter::onEventRemoteAssistRequestId(remote_assist::RemoteAssistRequest &request) {
    // Attached to remoteAssistRequestClosedEvent in linkServiceEvents, so it runs for a closed
    // request and not for a new one.
    callView([&](IMainView &view) { view.onRemoteAssistRequestId(request); });
}

void MainPresenter::onEventPluginUpdateConfig(PluginUpdateConfig &config) {
    callView([&](IMainView &view) { view.onPluginUpdateConfig(config); });
}

void MainPresenter::onEventPluginInstallResult(PluginInstallResult &result) {
    // Forwarded without checking the outcome, so the window must handle failed installs too.
    callView([&](IMainView &view) { view.onPluginInstallResult(result); });
}
