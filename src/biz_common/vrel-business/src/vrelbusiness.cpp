/*
 * Creates the process-wide entry object on first use, starts and stops its transport and report
 * timer, and stores the client identity. Callers reach it through instance(), then call init()
 * before relying on the identity or the periodic reports, and uninit() at shut-down. Identity
 * fields and the code-1120 handler share one mutex, and the getters return copies, so no caller
 * keeps a reference into guarded state.
 */
#include "biz_common/vrel-business/src/vrelbusiness.h"

#include <mutex>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrelclouddevice.h"
#include "biz_common/vrel-business/src/vreldevice.h"
#include "biz_common/vrel-business/src/vrelhttpmanager.h"
#include "biz_common/vrel-business/src/vrelipcclient.h"
#include "biz_common/vrel-business/src/vrellogin.h"
#include "biz_common/vrel-business/src/vrelplugin.h"

namespace {
std::once_flag g_once;
// Never deleted: the class deletes its destructor, so the pointer stays valid until the process
// ends.
VrelBusinessEntry *g_entry = nullptr;
} // namespace

// Runs inside call_once, so none of the constructors called here may call instance(): re-entering
// the same flag can deadlock.
VrelBusinessEntry::VrelBusinessEntry() : reportTimer_(std::make_unique<Poco::Util::Timer>()) {
    httpManager_ = std::make_unique<VrelHttpManager>();
    login_ = std::make_unique<VrelLogin>();
    device_ = std::make_unique<VrelDevice>();
    cloudDevice_ = std::make_unique<VrelCloudDevice>();
    ipcClient_ = std::make_unique<VrelIpcClient>();
    plugin_ = std::make_unique<VrelPlugin>();
}

VrelBusinessEntry *VrelBusinessEntry::instance() {
    // A throwing construction leaves the flag unset, so the next caller retries.
    std::call_once(g_once, [] { g_entry = new VrelBusinessEntry(); });
    return g_entry;
}

VrelHttpManager *VrelBusinessEntry::getHttpManager() {
    return instance()->httpManager_.get();
}

void VrelBusinessEntry::init(bool disibleNetworkSwitch, const std::string &systemId, uint32_t lcid,
                             const std::string &versionName, const std::string &channel) {
    LOG_INFO(LogModule::Global) << "disibleNetworkSwitch: " << (disibleNetworkSwitch ? 1 : 0) << "channel: " << channel
                                << ", systemId: " << systemId;
    httpManager_->init(disibleNetworkSwitch);
    {
        std::lock_guard<std::mutex> lock(identityMutex_);
        systemId_ = systemId;
        lcid_ = lcid;
        versionName_ = versionName;
        channel_ = channel;
    }
    stopped_ = false;
    // The timer takes ownership of the task. The first run is due at once, which is why the
    // identity and stopped_ are set beforehand. Every init() adds another task, so call uninit()
    // before calling it again.
    reportTimer_->schedule(new ReportTask(this), 0, reportIntervalMs_); // fixed delay
}

void VrelBusinessEntry::uninit() {
    stopped_.exchange(true);
    // Drops pending runs without waiting for one already in progress.
    reportTimer_->cancel(false);
    // Flush before the transport is shut down, or the last batch could no longer be sent.
    flushReportQueue(true);
    httpManager_->uninit();
}

void VrelBusinessEntry::setDeviceInfo(const std::string &clientId, const std::string &deviceId) {
    LOG_INFO(LogModule::Global) << "clientId: " << clientId << ", deviceId: " << deviceId;
    std::lock_guard<std::mutex> lock(identityMutex_);
    clientId_ = clientId;
    deviceId_ = deviceId;
}

void VrelBusinessEntry::setDeviceId(const std::string &deviceId) {
    std::lock_guard<std::mutex> lock(identityMutex_);
    deviceId_ = deviceId;
}

std::string VrelBusinessEntry::getClientId() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return clientId_;
}
std::string VrelBusinessEntry::getDeviceId() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return deviceId_;
}
std::string VrelBusinessEntry::getSystemId() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return systemId_;
}
std::string VrelBusinessEntry::getChannel() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return channel_;
}
std::string VrelBusinessEntry::getVersionName() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return versionName_;
}
uint32_t VrelBusinessEntry::getLcid() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return lcid_;
}

// Takes the text after the last dot: "1.2.345" gives "345", "345" stays whole, and "1.2." gives an
// empty string. The lock is already released when the parsing starts.
std::string VrelBusinessEntry::getVersionCode() const {
    std::string version = getVersionName();
    auto dot = version.rfind('.');
    return dot == std::string::npos ? version : version.substr(dot + 1);
}

void VrelBusinessEntry::setCode1120Handler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(identityMutex_);
    code1120Handler_ = std::move(handler);
}

// Returns a copy so the caller can run the handler without holding the non-recursive mutex; a
// handler may then use the getters. The copy is empty until a handler is set, and calling an empty
// std::function throws.
std::function<void()> VrelBusinessEntry::getCode1120Handler() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return code1120Handler_;
}
