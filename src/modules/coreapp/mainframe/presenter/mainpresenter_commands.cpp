// The main presenter's commands: most go to the model, whose event brings the
// result back; a few call the business API or the service link themselves
// and hand their result to the window on the GUI thread.
#include <QPointer>

#include "base/log/log_statement.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/data/business_data.h"
#include "modules/coreapp/mainframe/model/partner_registry_reader.h"
#include "modules/coreapp/mainframe/presenter/mainpresenter.h"
#include "modules/coreapp/mainframe/presenter/mainpresenter_log.h"
#include "platform/processes.h"
#include "xbase/string_conv.h"

namespace {

using Guard = QPointer<MainPresenter>;

// The service process as this program names it when it starts the service.
constexpr char kServiceProcessName[] = "QuillonService.exe";

// The link is looked up anew for each command and not kept, so a caller must accept null, either
// because no application object exists or because it has no link to offer.
IpcSvrProxy *serviceLink() {
    CoreApplication *app = CoreApplication::existingInstance();
    return app ? app->getIpcSvrProxy() : nullptr;
}

// Without an application object the name comes from a default-constructed BusinessData. That
// temporary dies at the end of the statement, so the result has to be returned by value, not by
// reference.
std::string productKey() {
    CoreApplication *app = CoreApplication::existingInstance();
    return app ? app->getBusinessData()->getProductName() : BusinessData().getProductName();
}

// The process table is the machine's: only a service of this simulated host counts.
bool serviceProcessRuns(const std::string &name) {
    // One match is enough. A process with the right name that belongs to another sysroot is passed
    // over and the search goes on, so a foreign service listed first does not hide our own.
    for (const platform::ProcessInfo &process : platform::findProcessesByName(name)) {
        if (platform::isProcessOfThisSysroot(process.pid)) {
            return true;
        }
    }
    return false;
}

// Both levels must agree: the HTTP exchange has to end with status 200 and the business code has
// to be 0. An answer with status 200 and code 5 therefore counts as a failure, and so does status
// 500 with code 0.
bool succeeded(const Response &response) {
    return response.code == 0 && response.httpStatusCode == 200;
}

} // namespace

// ---- Forwarded to the model ----

void MainPresenter::cancelCloudDeviceBootFailedInfo(const std::string &deviceId) {
    // The presenter can be without a model, since bindModelEvents accepts null; the command is
    // then dropped and the window gets no notice of it. The same holds for the forwarders below.
    // None of them touches a member after the model call, so they need no check that the presenter
    // survived it.
    if (model_) {
        model_->cancelCloudDeviceBootFailedInfo(deviceId);
    }
}

void MainPresenter::cancelCloudDeviceScheduleShutdownConfig(const std::string &sessionId) {
    if (model_) {
        model_->cancelCloudDeviceScheduleShutdownConfig(sessionId);
    }
}

void MainPresenter::cancelPinDeviceApp(const std::string &appId, const std::string &deviceId) {
    if (model_) {
        model_->cancelPinDeviceApp(appId, deviceId);
    }
}

void MainPresenter::cancelQueueUpCloudDevice(const std::string &deviceId) {
    if (model_) {
        model_->cancelQueueUpCloudDevice(deviceId);
    }
}

void MainPresenter::checkOrvoAccess(const std::string &accessToken) {
    if (model_) {
        model_->checkOrvoAccess(accessToken);
    }
}

void MainPresenter::clearRoomByDevice(const std::string &deviceId) {
    if (model_) {
        model_->clearRoomByDevice(deviceId);
    }
}

void MainPresenter::createCloudPc(const std::string &name, const int32_t &pcType) {
    if (model_) {
        model_->createCloudPc(name, pcType);
    }
}

void MainPresenter::deleteCloudPc(const std::string &deviceId) {
    if (model_) {
        model_->deleteCloudPc(deviceId);
    }
}

void MainPresenter::determineRoomCreateFinished() {
    if (model_) {
        model_->determineRoomCreateFinished();
    }
}

void MainPresenter::doApplicationAction(const std::string &appId, const std::string &deviceId, int32_t action) {
    if (model_) {
        model_->doApplicationAction(appId, deviceId, action);
    }
}

void MainPresenter::doPinDeviceApp(const std::string &appId, const std::string &deviceId,
                                   const std::string &replaceDappId) {
    if (model_) {
        model_->doPinDeviceApp(appId, deviceId, replaceDappId);
    }
}

void MainPresenter::fetchThirdFeedbackToken() {
    if (model_) {
        model_->fetchThirdFeedbackToken();
    }
}

void MainPresenter::queryAllDeviceList() {
    if (model_) {
        model_->queryAllDeviceList();
    }
}

void MainPresenter::queryCloudDeviceBootInfo(const std::string &deviceId) {
    if (model_) {
        model_->queryCloudDeviceBootInfo(deviceId);
    }
}

void MainPresenter::queryCloudDeviceCostInfo(const std::string &deviceId) {
    if (model_) {
        model_->queryCloudDeviceCostInfo(deviceId);
    }
}

void MainPresenter::queryCloudDeviceQueueUpInfo(const std::string &deviceId, const std::string &queueToken) {
    if (model_) {
        model_->queryCloudDeviceQueueUpInfo(deviceId, queueToken);
    }
}

void MainPresenter::queryCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &query) {
    if (model_) {
        model_->queryCloudDeviceScheduleShutdownConfig(query);
    }
}

void MainPresenter::queryCloudPcDeviceList(const std::string &requestTag, const std::function<void()> &callback) {
    // Without a model the callback is not run either, so a caller must not count on it to end a
    // waiting state.
    if (model_) {
        model_->queryCloudPcDeviceList(requestTag, callback);
    }
}

void MainPresenter::queryCloudPcGoods() {
    if (model_) {
        model_->queryCloudPcGoods();
    }
}

void MainPresenter::queryCloudPcNetworkSpeed(const CloudPcNetworkSpeedContext &context, bool useDelete,
                                             NetworkSpeedTaskType type) {
    if (model_) {
        model_->queryCloudPcNetworkSpeed(context, useDelete, type);
    }
}

void MainPresenter::queryControlledDeviceList() {
    if (model_) {
        model_->queryControlledDeviceList();
    }
}

void MainPresenter::queryDeviceAppList(const std::string &deviceId, bool isCloudDevice) {
    if (model_) {
        model_->queryDeviceAppList(deviceId, isCloudDevice);
    }
}

void MainPresenter::queryDeviceDetail(int32_t requestTag, const std::string &deviceId) {
    if (model_) {
        model_->queryDeviceDetail(requestTag, deviceId);
    }
}

void MainPresenter::queryDeviceAppListWithLimit(const std::string &deviceId, int32_t limit) {
    if (model_) {
        model_->queryDeviceAppListWithLimit(deviceId, limit);
    }
}

void MainPresenter::queryDevicePinAppList(const std::string &deviceId, bool isCloudDevice) {
    if (model_) {
        model_->queryDevicePinAppList(deviceId, isCloudDevice);
    }
}

void MainPresenter::queryIpInfo() {
    if (model_) {
        model_->queryIpInfo();
    }
}

void MainPresenter::queueUpConfirmCloudDevice(const std::string &deviceId) {
    if (model_) {
        model_->queueUpConfirmCloudDevice(deviceId);
    }
}

void MainPresenter::requestLogout() {
    if (model_) {
        model_->requestLogout();
    }
}

void MainPresenter::turnOffCloudPc(const std::string &deviceId) {
    // The remembered turn-on parameters stay in turnOnCache_, so restoreCloudPc can still start
    // this cloud PC the way it was last started.
    if (model_) {
        model_->turnOffCloudPc(deviceId);
    }
}

void MainPresenter::updateDevicePinAppList(const std::string &deviceId, const std::vector<PinAppId> &pinned,
                                           bool isCloudDevice) {
    if (model_) {
        model_->updateDevicePinAppList(deviceId, pinned, isCloudDevice);
    }
}

void MainPresenter::uploadLog(const std::string &collectId) {
    if (model_) {
        model_->uploadLog(collectId);
    }
}

// ---- Cloud PCs and their disks ----

void MainPresenter::queryCloudDeviceInfo(const CloudDeviceInfoQuery &query) {
    // Logged before the model is tested, so the log shows a query even when there is no model to
    // carry it out.
    MAIN_PRESENTER_INFO << "[cpc] "
                        << "query cloud device info, device id:" << query.deviceId;
    if (model_) {
        model_->queryCloudDeviceInfo(query);
    }
}

void MainPresenter::queryCloudDiskForDevice(const std::string &deviceId) {
    if (!model_) {
        MAIN_PRESENTER_INFO << "MainPresenter::queryCloudDiskForDevice model_ is null, skip";
        return;
    }
    // The answer can come after the presenter is gone. The lambda therefore holds a QPointer,
    // which turns null when the QObject is destroyed, and not a bare this.
    const Guard self(this);
    model_->queryCloudDiskForDevice(deviceId, [self](const CloudDisk::DeviceDiskQueryResult &result) {
        // The view is read when the answer arrives, not when the query was sent: after a setView
        // in between, the new window gets the result, and after setView(nullptr) the result is
        // only logged as skipped.
        if (self && self->view_) {
            self->callView([&](IMainView &view) { view.onCloudDiskForDevice(result); });
            return;
        }
        LOG_INFO(LogModule::Global) << "MainPresenter::queryCloudDiskForDevice callback: presenter or window "
                                       "destroyed, skip";
    });
}

void MainPresenter::queryCloudDiskForDevice(
    const std::string &deviceId, const std::function<void(const CloudDisk::DeviceDiskQueryResult &)> &callback) {
    // The failure answer is given inside this call, so the callback can run before the function
    // returns; the caller must have its state ready by then. Only the code is set to -1, the other
    // fields keep their defaults. No member is used afterwards, so the callback may delete the
    // presenter.
    if (!model_) {
        if (callback) {
            CloudDisk::DeviceDiskQueryResult result;
            result.code = -1;
            callback(result);
        }
        return;
    }
    // The wrapper exists for the empty case: calling an empty std::function throws
    // std::bad_function_call. The presenter is not captured, so the callback runs even if the
    // presenter has been destroyed meanwhile, and the caller has to guard whatever its callback
    // uses.
    model_->queryCloudDiskForDevice(deviceId, [callback](const CloudDisk::DeviceDiskQueryResult &result) {
        if (callback) {
            callback(result);
        }
    });
}

void MainPresenter::queryCloudDisks(const std::function<void(int32_t, const std::vector<CloudDiskItem> &)> &callback) {
    // The model serves only as a condition here, the request itself bypasses it. Without a model
    // the callback never runs, unlike in queryCloudDiskForDevice, which answers with code -1.
    if (!model_ || !callback) {
        return;
    }
    VrelBusinessFacade::queryCloudDisks(false, [callback](const QueryCloudDisksResponse &response) {
        // The answer arrives on a pool thread, so the code and the disk list are copied into the
        // task; the response reference must not be relied on once this lambda has returned. The
        // presenter is not captured, so its destruction does not stop the callback.
        postUiTask([callback, code = response.code, disks = response.disks] { callback(code, disks); }, 0, false);
    });
}

void MainPresenter::turnOnCloudPc(const CloudPcNetworkSpeedContext &context) {
    if (!model_) {
        return;
    }
    // The model call may end in the presenter's destruction, and turnOnCache_ is a member, so it
    // is written only when callOut reports that the presenter still lives. The parameters are
    // stored without waiting for the outcome: a turn-on that fails later is remembered too. During
    // the model call the cache still holds the previous parameters.
    if (callOut(this, [&] { model_->turnOnCloudPc(context); })) {
        turnOnCache_.store(context);
    }
}

void MainPresenter::restoreCloudPc(const std::string &deviceId) {
    if (!model_) {
        return;
    }
    CloudPcNetworkSpeedContext context;
    if (turnOnCache_.find(deviceId, context)) {
        MAIN_PRESENTER_INFO << "restoreCloudPc, has config, device id:" << deviceId;
    } else {
        MAIN_PRESENTER_INFO << "restoreCloudPc, no config, device id:" << deviceId;
        // Starts from a fresh context, so that nothing find may have left in it gets through. The
        // defaults are the device id and strategy 1, with the other fields as constructed.
        context = CloudPcNetworkSpeedContext();
        context.deviceId = deviceId;
        context.strategy = 1;
    }
    // Goes straight to the model and not through turnOnCloudPc, so the cache stays as it was: a
    // device restored with the defaults still has no entry, and the next restore uses the defaults
    // again.
    model_->turnOnCloudPc(context);
}

// ---- Devices ----

void MainPresenter::deleteDevice(const std::string &deviceId, bool flag) {
    if (!model_) {
        return;
    }
    const Guard self(this);
    // The device id and the flag are captured by value because the caller's string may be gone
    // when the answer comes, and the window needs both to tell which deletion the result belongs
    // to.
    model_->deleteDevice(deviceId, flag, [self, deviceId, flag](const Response &response) {
        if (!self) {
            return;
        }
        const bool success = succeeded(response);
        if (!success) {
            logPrintfInfo("%s, deleteDevice httpStatusCode: %d, code: %d, error: %s", deviceId.c_str(),
                          response.httpStatusCode, response.code, logExcerpt(response.msg).c_str());
        }
        // The window is called directly, without a post, so this relies on the model delivering
        // its answer on the GUI thread. It is the last step, so the result of callView can be
        // ignored.
        self->callView([&](IMainView &view) { view.onDeleteDeviceResult(success, deviceId, flag); });
    });
}

void MainPresenter::renameDevice(const std::string &deviceId, const std::u16string &name, int32_t value) {
    if (!model_) {
        return;
    }
    const Guard self(this);
    // The name travels with the callback and returns to the window as it was requested, on failure
    // as well; the window must look at the success flag before showing it.
    model_->renameDevice(deviceId, name, [self, deviceId, name, value](const Response &response) {
        if (!self) {
            return;
        }
        const bool success = succeeded(response);
        if (!success) {
            // The printf-style log takes narrow text, so the UTF-16 name is converted first, and
            // only when there is a failure to log.
            const std::string utf8 = xbase::toNarrowString(name, xbase::kCodePageUtf8);
            logPrintfInfo("%s, renameDevice httpStatusCode: %d, code: %d, error: %s", utf8.c_str(),
                          response.httpStatusCode, response.code, logExcerpt(response.msg).c_str());
        }
        self->callView([&](IMainView &view) { view.onRenameDeviceResult(success, deviceId, name, value); });
    });
}

// ---- Direct business calls: tested on the pool thread, shown from the GUI thread ----

void MainPresenter::sendDeviceReboot(const std::string &deviceId) {
    const Guard self(this);
    // Needs no model, unlike deleteDevice and renameDevice, so it works after the model has been
    // unbound.
    VrelBusinessFacade::sendNotifyDeviceReboot(deviceId, [self](const CommonResponse &response) {
        if (!self) {
            return;
        }
        postUiTask(
            [self, code = response.code, msg = response.msg] {
                // The presenter can be destroyed while the task waits in the queue, so the earlier
                // test proves nothing here. Destruction happens on this same thread, which is why
                // the test and the call after it cannot be split by it. The earlier test merely
                // saves a pointless post.
                if (self) {
                    self->callView([&](IMainView &view) { view.onDeviceRebootResult(code, msg); });
                }
            },
            0, false);
    });
}

void MainPresenter::sendWakeOnLanRequest(const std::string &deviceId) {
    const Guard self(this);
    VrelBusinessFacade::sendWakingDevice(deviceId, [self, deviceId](const WakeDeviceResponse &response) {
        if (!self) {
            return;
        }
        // The whole response is copied into the task because the window receives it as it is,
        // together with the device id it was asked for.
        postUiTask(
            [self, deviceId, response] {
                if (self) {
                    self->callView([&](IMainView &view) { view.onWakeOnLanResult(deviceId, response); });
                }
            },
            0, false);
    });
}

void MainPresenter::sendNotifyDeviceShutdown(const std::string &deviceId) {
    TransportRpcRequest request;
    request.deviceId = deviceId;
    request.p = "shutdown";
    request.needResponse = false;
    const Guard self(this);
    // The callback is passed although needResponse is false; whatever code and message it brings
    // go on to the window.
    VrelBusinessFacade::sendTransportRpcRequest(request, [self](const TransportRpcRequestRsp &response) {
        if (!self) {
            LOG_ERROR(LogModule::Global) << "ptrThis is null";
            return;
        }
        postUiTask(
            [self, code = response.code, msg = response.msg] {
                if (!self) {
                    LOG_ERROR(LogModule::Global) << "ptrThis is null";
                    return;
                }
                self->callView([&](IMainView &view) { view.onNotifyDeviceShutdownResult(code, msg); });
            },
            0, false);
    });
}

// No callback is passed, so neither the window nor the caller learns how the call ended.
void MainPresenter::sendNotifyUser(const std::string &body) {
    CoreApplication *app = CoreApplication::existingInstance();
    const std::string userId = app ? app->getBusinessData()->getUserId() : std::string();
    VrelBusinessFacade::sendNotifyMessageByUser(userId, body);
}

// ---- The local service ----

void MainPresenter::reconnectSignalServer() {
    const std::u16string product = xbase::toWideString(productKey(), xbase::kCodePageUtf8);
    // The name is built from the product name: a product called "Abc" gives "AbcService.exe". The
    // conversions take and give UTF-8, so a product name outside ASCII keeps its characters.
    const std::string liteName = xbase::toNarrowString(product + u"Service.exe", xbase::kCodePageUtf8);
    IpcSvrProxy *link = serviceLink();
    // This program starts and looks for the service under its own name; the
    // product's name for it counts as well.
    if (serviceProcessRuns(liteName) || serviceProcessRuns(kServiceProcessName)) {
        // A running service ends the function even when there is no link to ask through, so a
        // second instance is not started beside it.
        if (link) {
            link->sendReqReconnectSignalServer();
        }
        return;
    }
    MAIN_PRESENTER_ERROR << "Failed to find server, start service.";
    if (link) {
        link->startService();
    }
}

void MainPresenter::terminateControlledConnection() {
    // Without a link the request is dropped silently.
    if (IpcSvrProxy *link = serviceLink()) {
        link->sendReqTerminateControlledConnection();
    }
}

// ---- Recent partners ----

std::vector<std::pair<std::u16string, std::u16string>> MainPresenter::getPartnerList() {
    // Unlike model_, partners_ is used without a null test here and in the methods below, so it
    // must be set for as long as the presenter can be called.
    return partners_->getPartnerList();
}

void MainPresenter::removePartner(const std::string &name) {
    // The window is not told of a removal, nor of an updatePartner; a caller that shows the list
    // has to read it again itself.
    partners_->removePartner(name);
}

void MainPresenter::updatePartner(const std::string &name, const std::string &code) {
    partners_->addPartner(name, code);
}

void MainPresenter::onPartnerConnected(const std::string &name, const std::string &code) {
    // The registry is written before the notice, so a window that answers onPartnerListChanged by
    // calling getPartnerList already finds the new partner. The notice comes last because the
    // window may delete the presenter in it.
    partners_->addPartner(name, code);
    callView([](IMainView &view) { view.onPartnerListChanged(); });
}

void MainPresenter::onQuerySignalServerError(bool flag, int32_t errorCode, const std::string &deviceId,
                                             const std::u16string &errorMessage) {
    // Also the end of the control presenter's showConnectError, whose remoteAssist arrives here as
    // flag. With no window set the error is dropped without a log entry.
    callView([&](IMainView &view) { view.onSignalServerError(0, flag, errorCode, deviceId, errorMessage); });
}
