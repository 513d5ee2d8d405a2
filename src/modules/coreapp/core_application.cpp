/*
 * Holds the process-wide CoreApplication and routes posted tasks to the event sink the shell
 * installed. The constructor publishes the object in g_instance before it builds the models, and
 * posting starts from that pointer, as do the static lookups. Posts hold g_sinkMutex shared from
 * finding the sink until the hand-over is done; the destructor deletes the models first, then
 * takes the mutex alone to withdraw the pointer.
 */
#include "modules/coreapp/core_application.h"

#include <mutex>
#include <shared_mutex>

#include "base/log/log.h"
#include "biz_common/utils/text_utils.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/control/model/safe_lock/pin_manager.h"
#include "modules/coreapp/control/remote_boot_proxy/remote_boot_proxy.h"
#include "modules/coreapp/data/business_data.h"
#include "modules/coreapp/login/model/login_model.h"
#include "modules/coreapp/main_presenter_link.h"
#include "modules/coreapp/mainframe/model/setting_model.h"
#include "modules/coreapp/terminal/terminal_session_registry.h"

namespace {

std::atomic<CoreApplication *> g_instance{nullptr};

constexpr char kApplicationVersion[] = "4.25.0.8100";
constexpr char kStreamerVersionLabel[] = "V3.2.6";

// Every posting function goes through here: the sink of the live object, or a
// logged drop when there is none (before the shell set it, after teardown).
IApplicationEvent *sinkFor(const char *what) {
    // The caller must hold g_sinkMutex for as long as it uses the result; otherwise the sink could
    // be deleted between this lookup and the call.
    CoreApplication *app = g_instance.load();
    IApplicationEvent *sink = app ? app->getApplicationEvent() : nullptr;
    if (!sink) {
        LOG_WARN(LogModule::Global) << what << ": no application event sink, task dropped";
    }
    return sink;
}

// A post holds this shared while it hands its task to the sink; the end of the
// core application takes it alone. So a thread that found the sink (a report
// SDK's own thread logging late, say) is done with it before the shell that
// owns the sink can delete it.
std::shared_mutex g_sinkMutex;

// The lock spans the lookup and the call. A sink must therefore queue the task and not run it
// inline: a task that posts again would lock g_sinkMutex twice on one thread, which
// std::shared_mutex does not allow, and one that deletes the application would wait for itself.
template <typename Post> void postThroughSink(const char *what, Post &&post) {
    std::shared_lock<std::shared_mutex> lock(g_sinkMutex);
    if (IApplicationEvent *sink = sinkFor(what)) {
        post(*sink);
    }
}

} // namespace

void postUiTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) {
    postThroughSink("postUiTask", [&](IApplicationEvent &sink) { sink.postUiTask(task, delayMs, repeat); });
}

void postWorkTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) {
    postThroughSink("postWorkTask", [&](IApplicationEvent &sink) { sink.postWorkTask(task, delayMs, repeat); });
}

void postReportTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) {
    postThroughSink("postReportTask", [&](IApplicationEvent &sink) { sink.postReportTask(task, delayMs, repeat); });
}

void postRenderTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) {
    postThroughSink("postRenderTask", [&](IApplicationEvent &sink) { sink.postRenderTask(task, delayMs, repeat); });
}

void postSpareTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) {
    postThroughSink("postSpareTask", [&](IApplicationEvent &sink) { sink.postSpareTask(task, delayMs, repeat); });
}

// Without the early store, a model that calls instance() while it is being built would find null
// and start building a second application.
CoreApplication::CoreApplication() {
    // Set before any member exists: the models reach the proxy and the business
    // data through instance() while they are being built.
    g_instance.store(this);
    // Recorded before the models are built, so isMainThread() already answers correctly inside
    // their constructors.
    creatorThreadId_ = std::this_thread::get_id();
    // Creation follows use: several of the objects below take raw pointers to earlier ones, and
    // the business entry at the end reads its channel and ids from the business data.
    businessData_ = std::make_unique<BusinessData>();
    ipcSvrProxy_ = std::make_unique<IpcSvrProxy>();
    remoteBootProxy_ = std::make_unique<RemoteBootProxy>(ipcSvrProxy_.get());
    loginModel_ = std::make_unique<LoginModel>(ipcSvrProxy_.get());
    settingModel_ = std::make_unique<SettingModel>();
    pinManager_ = std::make_unique<PinManager>(loginModel_.get());
    terminalSessionRegistry_ = std::make_unique<terminal_connection::TerminalSessionRegistry>();
    VrelBusinessFacade::init(false, businessData_->queryHardwareUuid(), 0, getApplicationVersion(),
                             businessData_->getChannel());
    VrelBusinessFacade::setDeviceInfo(businessData_->getUuid(), businessData_->getDeviceId());
}

CoreApplication::~CoreApplication() {
    // Reset by hand while g_instance still points here: a model that calls instance() as it is
    // deleted would otherwise create a new application. Users go before what they point to, such
    // as PinManager before LoginModel and RemoteBootProxy before IpcSvrProxy.
    terminalSessionRegistry_.reset();
    pinManager_.reset();
    settingModel_.reset();
    loginModel_.reset();
    remoteBootProxy_.reset();
    ipcSvrProxy_.reset();
    businessData_.reset();
    CoreApplication *self = this;
    // Taken after the resets, because a model that posts while being deleted needs this mutex
    // shared on the same thread. It waits for posts in progress to finish.
    std::unique_lock<std::shared_mutex> lock(g_sinkMutex);
    // Clears the pointer only if it still names this object; another object registered since then
    // stays in place.
    g_instance.compare_exchange_strong(self, nullptr);
}

void CoreApplication::syncAutoRunSetting() {
    ipcSvrProxy_->sendReqAutoRunSetting(settingModel_->isAutoRunEnabled());
}

void CoreApplication::uninit() {
    VrelBusinessFacade::uninit();
}

CoreApplication *CoreApplication::instance() {
    // The thread whose call builds the object becomes the one isMainThread() recognises.
    // g_instance does not own the object, so deleting it is up to the code that ends the
    // application.
    if (CoreApplication *app = g_instance.load()) {
        return app;
    }
    // The constructor registers the object itself.
    new CoreApplication();
    return g_instance.load();
}

CoreApplication *CoreApplication::existingInstance() {
    return g_instance.load();
}

IHostInterface *CoreApplication::getHostInterface() {
    CoreApplication *app = g_instance.load();
    return app ? app->hostInterface_.load() : nullptr;
}

std::weak_ptr<IMainPresenter> CoreApplication::getMainPresenter() {
    CoreApplication *app = g_instance.load();
    if (!app) {
        return {};
    }
    // A weak_ptr must not be copied while another thread assigns it, so this and the setter share
    // the mutex. Callers have to lock() the result and handle an empty one.
    std::lock_guard<std::mutex> lock(app->mainPresenterMutex_);
    return app->mainPresenter_;
}

void CoreApplication::setMainPresenter(std::weak_ptr<IMainPresenter> presenter) {
    std::lock_guard<std::mutex> lock(mainPresenterMutex_);
    mainPresenter_ = std::move(presenter);
}

bool CoreApplication::isMainThread() {
    CoreApplication *app = g_instance.load();
    return app && app->creatorThreadId_ == std::this_thread::get_id();
}

std::string CoreApplication::getDeviceId() const {
    return businessData_->getDeviceId();
}

std::string CoreApplication::getChannel() const {
    return businessData_->getChannel();
}

std::string CoreApplication::getUserId() const {
    return businessData_->getUserId();
}

std::string CoreApplication::getLastChannel() {
    CoreApplication *app = g_instance.load();
    // Gives empty text when there is no object; the three getters above need a live one with its
    // business data.
    return app ? app->businessData_->getLastChannel() : std::string();
}

std::string CoreApplication::getApplicationVersion() {
    return kApplicationVersion;
}

std::string CoreApplication::getStreamerVersionLabel() {
    return kStreamerVersionLabel;
}

std::string CoreApplication::getApplicationShortVersion() {
    static std::once_flag once;
    static std::string shortVersion;
    // Concurrent first callers wait here until the text is written. It does not change afterwards,
    // so the return can copy it without a lock.
    std::call_once(once, [] {
        const std::string full = getApplicationVersion();
        shortVersion = getShortVersionString(full);
        LOG_INFO(LogModule::Global) << "version:" << full << " short_version:" << shortVersion;
    });
    return shortVersion;
}
