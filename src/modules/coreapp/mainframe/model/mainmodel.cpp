#include "modules/coreapp/mainframe/model/mainmodel.h"

#include <exception>
#include <filesystem>
#include <mutex>

#include <Poco/Delegate.h>
#include <Poco/ThreadPool.h>

#include "base/log/log.h"
#include "biz_common/utils/text_utils.h"
#include "biz_common/vrel-business/src/jsonutil.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/data/business_data.h"
#include "modules/coreapp/login/model/login_model.h"
#include "modules/coreapp/mainframe/model/log_archive.h"
#include "modules/coreapp/utils/data_report/crash_report.h"
#include "modules/coreapp/utils/global_config.h"
#include "platform/logged_url.h"

namespace {

std::mutex &installRootMutex() {
    static std::mutex m;
    return m;
}

std::u16string &installRootOverride() {
    static std::u16string root;
    return root;
}

bool reportHttpError(const CommonResponse &response, const std::string &tag) {
    if (response.code == 0 && response.httpStatusCode == 200) {
        return false;
    }
    logPrintfInfo("%s, httpStatusCode: %d, code: %d, error: %s", tag.c_str(), response.httpStatusCode, response.code,
                  logExcerpt(response.msg).c_str());
    return true;
}

// Runs a pool task, logging what escapes it: nothing may end a pool thread.
template <typename F> void guardedRun(const char *what, F &&body) {
    try {
        body();
    } catch (const Poco::Exception &e) {
        LOG_ERROR(LogModule::Global) << what << " failed: " << e.displayText();
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << what << " failed: " << e.what();
    } catch (...) {
        LOG_ERROR(LogModule::Global) << what << " failed";
    }
}

// The collection's archive and upload, on a pool thread.
class UploadLogTask : public Poco::Runnable {
public:
    UploadLogTask(std::weak_ptr<xbase::WeakFlag> model, std::string collectId, std::string userDeviceId,
                  std::string deviceId, std::string token, std::string url)
        : model_(std::move(model)), collectId_(std::move(collectId)), userDeviceId_(std::move(userDeviceId)),
          deviceId_(std::move(deviceId)), token_(std::move(token)), url_(std::move(url)) {}

    void run() override {
        if (!model_.expired()) {
            LOG_INFO(LogModule::Global) << "uploadLogFilePicker collectId:" << collectId_ << ", deviceId:" << deviceId_;
            guardedRun("uploadLogFilePicker",
                       [&] { uploadLogFilePicker(model_, collectId_, userDeviceId_, deviceId_, token_, url_); });
        }
        delete this;
    }

private:
    std::weak_ptr<xbase::WeakFlag> model_;
    std::string collectId_;
    std::string userDeviceId_;
    std::string deviceId_;
    std::string token_;
    std::string url_;
};

void startOnPool(Poco::Runnable *task) {
    try {
        Poco::ThreadPool::defaultPool().start(*task);
    } catch (const Poco::Exception &e) {
        LOG_ERROR(LogModule::Global) << "pool task not started: " << e.displayText();
        delete task;
    }
}

} // namespace

// ---- Life cycle ----

MainModel::MainModel() {
    IpcSvrProxy *proxy = CoreApplication::instance()->getIpcSvrProxy();
    proxy->messagePushEvent += Poco::delegate(this, &MainModel::onEventMessagePush);
    proxy->signalServerStateEvent += Poco::delegate(this, &MainModel::onEventSignalServerState);
    proxy->command15Event += Poco::delegate(this, &MainModel::onEventServiceCommandNotice);
    if (LoginModel *login = CoreApplication::instance()->getLoginModel()) {
        login->logoutEvent += Poco::delegate(this, &MainModel::onEventLoginInfoReset);
    }
    CloudPcNetworkSpeedManager &speed = CloudPcNetworkSpeedManager::getInstance();
    speed.cloudPcNetworkSpeedResultEvent += Poco::delegate(this, &MainModel::onEventCloudPcNetworkSpeedResult);
    speed.networkSpeedTaskTypeEvent += Poco::delegate(this, &MainModel::onEventNetworkSpeedTaskType);
}

MainModel::~MainModel() {
    if (CoreApplication *app = CoreApplication::existingInstance()) {
        if (IpcSvrProxy *proxy = app->getIpcSvrProxy()) {
            proxy->messagePushEvent -= Poco::delegate(this, &MainModel::onEventMessagePush);
            proxy->signalServerStateEvent -= Poco::delegate(this, &MainModel::onEventSignalServerState);
            proxy->command15Event -= Poco::delegate(this, &MainModel::onEventServiceCommandNotice);
        }
        if (LoginModel *login = app->getLoginModel()) {
            login->logoutEvent -= Poco::delegate(this, &MainModel::onEventLoginInfoReset);
        }
    }
    CloudPcNetworkSpeedManager &speed = CloudPcNetworkSpeedManager::getInstance();
    speed.cloudPcNetworkSpeedResultEvent -= Poco::delegate(this, &MainModel::onEventCloudPcNetworkSpeedResult);
    speed.networkSpeedTaskTypeEvent -= Poco::delegate(this, &MainModel::onEventNetworkSpeedTaskType);
}

void MainModel::postBound(const std::weak_ptr<xbase::WeakFlag> &flag, std::function<void()> task) {
    postUiTask(xbase::WeakCallback<std::function<void()>>(flag, std::move(task)), 0, false);
}

bool MainModel::admitAnswer(const void *list, const std::string &key, AnswerOrder::Ticket ticket,
                            AnswerOrder::Kind kind, const char *what) {
    if (answers_.admit(list, key, ticket, kind)) {
        return true;
    }
    LOG_INFO(LogModule::Global) << what
                                << (kind == AnswerOrder::Kind::List
                                        ? ": answer dropped, a newer request's answer was shown"
                                        : ": failure not shown, the list shown stays")
                                << (key.empty() ? "" : ", key:") << key;
    return false;
}

// ---- Relayed notices ----

void MainModel::onEventSignalServerState(SignalServerState &state) {
    SignalServerState copy;
    copy.state = state.state;
    copy.errorCode = state.errorCode;
    eventSignalServerState.notify(nullptr, copy);
}

void MainModel::onEventLoginInfoReset() {
    eventLoginInfoReset.notify(nullptr);
}

void MainModel::onEventServiceCommandNotice() {
    eventServiceCommandNotice.notify(nullptr);
}

void MainModel::onEventCloudPcNetworkSpeedResult(CloudPcNetworkSpeedResult &result) {
    postBound(getWeakFlag(), [this, result] { uploadCloudPcNetworkSpeedResult(result); });
}

void MainModel::onEventNetworkSpeedTaskType(NetworkSpeedTaskType &type) {
    // The timer thread only posts: the query and everything after it run on the GUI thread.
    const NetworkSpeedTaskType copy = type;
    postBound(getWeakFlag(), [this, copy] {
        CloudPcNetworkSpeedContext context;
        context.strategy = 1;
        queryCloudPcNetworkSpeed(context, false, copy);
    });
}

// ---- Operations of the model itself ----

void MainModel::fetchThirdFeedbackToken() {
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    VrelBusinessFacade::getThirdFeedbackToken(
        xbase::WeakCallback(flag, [this, flag](const ThirdFeedbackToken &response) {
            const int32_t status = response.httpStatusCode;
            const std::string token = response.token;
            postBound(flag, [this, status, token] {
                std::string payload = token;
                if (status != 200) {
                    LOG_INFO(LogModule::Global) << "getThirdFeedbackToken failed!";
                    payload.clear();
                }
                eventFetchThirdFeedbackTokenFinished.notify(nullptr, payload);
            });
        }));
}

void MainModel::uploadCloudPcNetworkSpeedResult(const CloudPcNetworkSpeedResult &result) {
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    VrelBusinessFacade::uploadCloudPcNetworkSpeedResult(
        result,
        xbase::WeakCallback(flag, [this, flag, result](const UploadCloudPcNetworkSpeedResultResponse &response) {
            postBound(flag, [this, result, response] {
                UploadCloudPcNetworkSpeedResultResponse payload = response;
                payload.callerTag = result.type;
                payload.bootRequest = result.context;
                eventUploadCloudPcNetworkSpeedResultFinished.notify(nullptr, payload);
            });
        }));
}

void MainModel::requestLogout() {
    if (LoginModel *login = CoreApplication::instance()->getLoginModel()) {
        login->requestLogout();
    }
}

// ---- Log collection ----

void MainModel::fetchUploadLogUrl(const std::string &collectId, const std::string &userDeviceId,
                                  const std::string &deviceId) {
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    VrelBusinessFacade::getUploadLogToken(
        xbase::WeakCallback(flag, [flag, collectId, userDeviceId, deviceId](const GetUploadFileTokenResponse &reply) {
            LOG_INFO(LogModule::Global) << "url=" << platform::loggedUrl(reply.reqUrl) << ", ttl=" << reply.ttl;
            if (reply.code != 0) {
                LOG_INFO(LogModule::Global) << "getUploadLogToken failed!";
                return;
            }
            // Archiving blocks for as long as the logs take: never on the GUI thread.
            startOnPool(new UploadLogTask(flag, collectId, userDeviceId, deviceId, reply.token, reply.reqUrl));
        }));
}

void MainModel::onEventUploadLogFinished(bool &finished) {
    const bool outcome = finished;
    postBound(getWeakFlag(), [outcome] {
        LOG_INFO(LogModule::Global) << "onEventUploadLogFinished uploadLogFinished:" << (outcome ? 1 : 0);
    });
    startOnPool(new DeleteZipHandle(u"log.zip"));
}

UploadLogHandle::UploadLogHandle() {
    if (CoreApplication *app = CoreApplication::existingInstance()) {
        if (BusinessData *data = app->getBusinessData()) {
            uuid_ = data->getUuid();
        }
    }
}

void UploadLogHandle::run() {
    bool built = false;
    guardedRun("UploadLogHandle", [&] {
        built = createLogZipFile(u"log.zip") == 0;
        if (built) {
            std::vector<std::pair<std::string, std::string>> exception{
                {"type", "user_log"}, {"value", "log"}, {"uuid", uuid_}};
            for (const auto &field : extraFields) {
                exception.push_back(field);
            }
            captureCrashReportEvent(exception);
        }
        uploadLogFinishedEvent.notify(nullptr, built);
    });
    delete this;
}

// ---- Support ----

bool MainModel::checkHttpError(const PinApplicationResponse &response, const std::string &tag) {
    return reportHttpError(response, tag);
}

bool MainModel::checkHttpError(const QueryDeviceAppListResponse &response, const std::string &tag) {
    return reportHttpError(response, tag);
}

bool MainModel::checkHttpError(const QueryDeviceListResponse &response, const std::string &tag) {
    return reportHttpError(response, tag);
}

bool MainModel::checkHttpError(const CommonResponse &response, const std::string &tag) {
    return reportHttpError(response, tag);
}

int32_t MainModel::getJsonIntValue(const Poco::JSON::Object::Ptr &object, const std::string &key) {
    return ::getJsonIntValue(object, key);
}

std::string MainModel::getJsonStringValue(const Poco::JSON::Object::Ptr &object, const std::string &key) {
    return ::getJsonStringValue(object, key);
}

int64_t MainModel::getJsonInt64Value(const Poco::JSON::Object::Ptr &object, const std::string &key) {
    return ::getJsonInt64Value(object, key);
}

std::u16string MainModel::installRootOf(const std::u16string &exeDir) {
    return std::filesystem::path(exeDir).parent_path().u16string() + u"/";
}

std::u16string MainModel::getInstallRootDir() {
    {
        std::lock_guard<std::mutex> lock(installRootMutex());
        if (!installRootOverride().empty()) {
            return installRootOverride();
        }
    }
    // The collected logs live in the person's state folder ("<root>/log/..."),
    // not beside an installed program; archives are written there too.
    return installRootOf(GlobalConfig::getLogDir(u"", false));
}

void MainModel::setInstallRootDir(const std::u16string &root) {
    std::lock_guard<std::mutex> lock(installRootMutex());
    installRootOverride() = root;
}

// ---- Conversions ----

void MainModel::toParticipantViewInfos(const std::vector<ParticipantInfo> &source,
                                       std::vector<ParticipantViewInfo> &target) {
    target.clear();
    for (const ParticipantInfo &p : source) {
        ParticipantViewInfo view;
        view.clientId = p.clientId;
        view.deviceId = p.deviceId;
        view.alias = towstring(p.alias);
        view.platform = p.platform;
        view.userJoinType = p.userJoinType;
        view.controlledTime = p.controlledTime;
        target.push_back(std::move(view));
    }
}

void MainModel::toDeviceViewInfo(const DeviceInfo &source, DeviceViewInfo &target) {
    target.deviceId = source.deviceId;
    target.status = source.status;
    target.wallpaperUrl = source.wallpaperUrl;
    target.versionName = source.versionName;
    target.alias = towstring(source.alias);
    target.platform = source.platform;
    target.supportWol = source.supportWol;
    target.controllable = source.controllable;
    target.controlledSupport = source.controlledSupport;
}

void MainModel::copyCloudDeviceCostInfo(const CloudDeviceCostInfo &source, CloudDeviceCostInfo &target) {
    target.usedPrice = source.usedPrice;
    target.costStartTime = source.costStartTime;
    target.nowTimestamp = source.nowTimestamp;
    target.pricePerHour = source.pricePerHour;
    target.localTimestamp = source.localTimestamp;
}

void MainModel::copyCloudPlatformDeviceInfo(const CloudPlatformDeviceInfo &source, CloudPlatformDeviceInfo &target) {
    if (&source == &target) {
        return;
    }
    target.cpcStatus = source.cpcStatus;
    target.pcType = source.pcType;
    target.extraTexts = source.extraTexts;
    target.estimatedQueuingMinutes = source.estimatedQueuingMinutes;
    target.bootTriggerDeviceId = source.bootTriggerDeviceId;
    target.isRecentQueueMissed = source.isRecentQueueMissed;
    target.hasBootFailuresUnprocessed = source.hasBootFailuresUnprocessed;
    copyCloudDeviceCostInfo(source.costInfo, target.costInfo);
    target.bootingStatusStartTime = source.bootingStatusStartTime;
}

void MainModel::toCloudDeviceData(const CloudDeviceInfo &source, CloudDeviceData &target) {
    toDeviceViewInfo(source, target.device);
    toParticipantViewInfos(source.participants, target.device.participants);
    copyCloudPlatformDeviceInfo(source.cpcPlatformDeviceInfo, target.platformInfo);
}

DeviceViewInfo MainModel::toDeviceListEntry(const DeviceInfo &source, const std::string &currentDeviceId) {
    DeviceViewInfo entry;
    toDeviceViewInfo(source, entry);
    entry.otherDevice = source.deviceId == currentDeviceId ? 0 : 1;
    for (const ParticipantInfo &p : source.participants) {
        entry.participants.push_back(
            {p.clientId, p.deviceId, towstring(p.alias), p.controlMode, p.platform, p.userJoinType, p.controlledTime});
    }
    return entry;
}

AllDevice MainModel::toAllDevice(const QueryDeviceListResponse &response) {
    AllDevice all;
    all.currentDeviceId = response.currentDeviceId;
    const std::pair<const std::vector<DeviceInfo> *, std::vector<DeviceViewInfo> *> lists[] = {
        {&response.mobileDevices, &all.mobileDevices},
        {&response.desktopDevices, &all.desktopDevices},
        {&response.tvDevices, &all.tvDevices}};
    for (const auto &[from, to] : lists) {
        for (const DeviceInfo &device : *from) {
            to->push_back(toDeviceListEntry(device, response.currentDeviceId));
        }
    }
    return all;
}
