// The session's port-mapping tunnel: created when the control channel opens
// (or the port-mapping channel is added), fed with the peer's frames from
// the file channel, and released on the session's clean-up jobs when it closes.
//
// Threads: the tunnel pointer is swapped on the GUI thread and read by the
// file-channel handler on worker thread 1, both under tunnelMutex_; each side
// works on its own shared copy, so replacing the tunnel never frees it under
// that handler. Rule status arrives on whatever thread raised it (the caller
// of startListen, a rule's I/O thread, the frame thread) and is posted to the
// GUI thread, where it reaches the session only while the session lives.
#include <Poco/Delegate.h>

#include "base/log/log.h"
#include "main.pb.h"
#include "modules/coreapp/control/model/control_connection_session.h"
#include "modules/coreapp/control/model/port_mapping/port_mapping_engine_sender.h"
#include "modules/coreapp/control/model/port_mapping/port_mapping_tunnel.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"

#define SESSION_LOG_INFO LOG_INFO(LogModule::ClientControlled)
#define SESSION_LOG_WARN LOG_WARN(LogModule::ClientControlled)

// Subscribed to a tunnel's status event in place of the session: it lives as
// long as the tunnel (the clean-up keeps both), holds nothing of the session
// but a weak callback, and only posts.
struct ControlConnectionSession::TunnelStatusRelay {
    std::function<void(const port_mapping::RuleStatusNotify &)> post;
    void onStatus(const void *, port_mapping::RuleStatusNotify &notify) { post(notify); }
};

void ControlConnectionSession::initPortMappingTunnel() {
    const int handle = validHandle();
    if (handle == 0) {
        return;
    }
    destroyPortMappingTunnel();
    SESSION_LOG_INFO << "initPortMappingTunnel handle=" << handle;
    auto relay = std::make_shared<TunnelStatusRelay>();
    auto onUi = toWeakCallback([this](const port_mapping::RuleStatusNotify &notify) {
        port_mapping::RuleStatusNotify copy = notify;
        onPortMappingRuleStatus(copy);
    });
    relay->post = [onUi](const port_mapping::RuleStatusNotify &notify) {
        postUiTask([onUi, notify] { onUi(notify); }, 0, false);
    };
    port_mapping::RuleTimings timings;
    timings.synAckTimeout = environment_.portMappingSynAckTimeout;
    timings.stopSendWait = environment_.portMappingStopSendWait;
    auto tunnel = std::make_shared<port_mapping::PortMappingTunnel>(
        port_mapping::makeEngineFrameSender(wrapper_, handle), timings);
    tunnel->eventRuleStatus += Poco::delegate(relay.get(), &TunnelStatusRelay::onStatus);
    std::lock_guard<std::mutex> lock(tunnelMutex_);
    tunnel_ = std::move(tunnel);
    tunnelRelay_ = std::move(relay);
}

bool ControlConnectionSession::takePortMappingTunnel(std::shared_ptr<port_mapping::PortMappingTunnel> &tunnel,
                                                     std::shared_ptr<TunnelStatusRelay> &relay) {
    {
        std::lock_guard<std::mutex> lock(tunnelMutex_);
        if (!tunnel_) {
            return false;
        }
        tunnel.swap(tunnel_);
        relay.swap(tunnelRelay_);
    }
    tunnel->eventRuleStatus -= Poco::delegate(relay.get(), &TunnelStatusRelay::onStatus);
    return true;
}

namespace {

// A closed tunnel that stops once, where its clean-up ends: on a job of the
// session's, or at the session's end when that comes first.
struct TunnelCleanup {
    std::shared_ptr<port_mapping::PortMappingTunnel> tunnel;
    std::shared_ptr<void> relay;
    ~TunnelCleanup() {
        SESSION_LOG_INFO << "destroyPortMappingTunnel async cleanup start";
        tunnel->invalidate();
        tunnel.reset();
        relay.reset();
        SESSION_LOG_INFO << "destroyPortMappingTunnel async cleanup done";
    }
};

} // namespace

MultiTask::JobPool &ControlConnectionSession::tunnelCleanupPool() {
    // The process's, so that every session's clean-ups share a few threads;
    // each session waits for its own.
    static MultiTask::JobPool pool("tunnel cleanup", 2);
    return pool;
}

void ControlConnectionSession::destroyPortMappingTunnel() {
    std::shared_ptr<port_mapping::PortMappingTunnel> tunnel;
    std::shared_ptr<TunnelStatusRelay> relay;
    if (!takePortMappingTunnel(tunnel, relay)) {
        return;
    }
    SESSION_LOG_INFO << "destroyPortMappingTunnel";
    // Stopping rules joins their I/O threads: never on the GUI thread.
    auto cleanup = std::make_shared<TunnelCleanup>();
    cleanup->tunnel = std::move(tunnel);
    cleanup->relay = std::move(relay);
    // The job holds the only reference: the tunnel stops where the job ends
    // (or where a refused job is dropped, at the session's end).
    tunnelCleanups_.post([cleanup = std::move(cleanup)](const MultiTask::CancelToken &) mutable { cleanup.reset(); });
}

void ControlConnectionSession::releasePortMappingTunnelNow() {
    std::shared_ptr<port_mapping::PortMappingTunnel> tunnel;
    std::shared_ptr<TunnelStatusRelay> relay;
    if (!takePortMappingTunnel(tunnel, relay)) {
        return;
    }
    SESSION_LOG_INFO << "destroyPortMappingTunnel";
    // The session goes next: its rules stop and their threads end first.
    tunnel->invalidate();
}

std::shared_ptr<port_mapping::PortMappingTunnel> ControlConnectionSession::currentTunnel() const {
    std::lock_guard<std::mutex> lock(tunnelMutex_);
    return tunnel_;
}

bool ControlConnectionSession::hasPortMappingTunnel() const {
    return currentTunnel() != nullptr;
}

void ControlConnectionSession::startPortMappingListen(const std::vector<port_mapping::PortMappingRule> &rules) {
    auto tunnel = currentTunnel();
    if (!tunnel) {
        SESSION_LOG_WARN << "[PM] startPortMappingListen: tunnel not initialized";
        return;
    }
    tunnel->startListen(rules);
}

void ControlConnectionSession::stopPortMappingRule(uint64_t ruleId) {
    auto tunnel = currentTunnel();
    if (!tunnel) {
        SESSION_LOG_WARN << "[PM] stopPortMappingRule: tunnel not initialized";
        return;
    }
    tunnel->stopRule(ruleId);
}

void ControlConnectionSession::onPortMappingRuleStatus(port_mapping::RuleStatusNotify &notify) {
    SESSION_LOG_INFO << "[PM] session::onPortMappingRuleStatus rule=" << notify.rule_id << " status=" << notify.status;
    eventPortMappingRuleStatus.notify(nullptr, notify);
}

void ControlConnectionSession::forwardPortMappingFrame(const port_mapping::FrameView &frame) {
    auto tunnel = currentTunnel();
    if (!tunnel) {
        SESSION_LOG_WARN << "[PM] frame without a tunnel dropped, rule_id=" << frame.rule_id;
        return;
    }
    tunnel->onFrame(frame);
}
