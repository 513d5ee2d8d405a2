#include "modules/coreapp/control/model/port_mapping/port_mapping_tunnel.h"

#include "base/log/log.h"
#include "main.pb.h"
#include "modules/coreapp/control/model/port_mapping/rule_readiness.h"
#include "platform/socket_errors.h"

#include <Poco/Delegate.h>
#include <Poco/Net/NetException.h>

#include <algorithm>

namespace port_mapping {

namespace {
constexpr const char *kLog = LogModule::ClientControlled;
constexpr int kListenBacklog = 64;

int listenFailureCode(int winsockError) {
    switch (winsockError) {
    case 10048: // address in use
        return 1;
    case 10013: // access denied
        return 2;
    default:
        return 3;
    }
}
} // namespace

// ---------------------------------------------------------------------------
// GuestRuleState

GuestRuleState::GuestRuleState(uint64_t ruleId, PortMappingRule rule, FrameSender sender, RuleTimings timings,
                               std::shared_ptr<OutboxSender> lane)
    : RuleStateBase(ruleId, std::move(sender), timings, std::move(lane)), rule_(std::move(rule)) {}

GuestRuleState::~GuestRuleState() {
    // The owner stops a rule before deleting it; a thread still running here
    // would read freed members, so it is ended rather than left behind.
    if (io_thread_.joinable()) {
        stop();
    }
}

void GuestRuleState::fireStatus(int32_t status, int32_t code) {
    LOG_INFO(kLog) << "[PM] fireStatus rule=" << rule_id_ << " status=" << status << " code=" << code;
    RuleStatusNotify notify{rule_id_, status, code};
    eventStatus.notify(this, notify);
}

void GuestRuleState::start() {
    if (running_) {
        fireStatus(0, 0);
        return;
    }
    if (io_thread_.joinable()) {
        // A loop that left on its own (never expected) is collected before a new one.
        io_thread_.join();
    }
    try {
        listen_socket_ = Poco::Net::ServerSocket();
        listen_socket_.bind(Poco::Net::SocketAddress("127.0.0.1", rule_.listen_port),
                            platform::kListenSocketReusesAddress, false);
        listen_socket_.listen(kListenBacklog);
        listen_socket_.setBlocking(false);
        LOG_INFO(kLog) << "[PM] listening 127.0.0.1:" << rule_.listen_port << " rule=" << rule_id_;
    } catch (const Poco::Exception &e) {
        // Socket errors carry their native code whatever exception class
        // reports them; anything without one maps to the generic failure.
        LOG_WARN(kLog) << "[PM] listen failed rule=" << rule_id_ << " port=" << rule_.listen_port << " : "
                       << e.displayText();
        listen_socket_.close();
        fireStatus(1, listenFailureCode(platform::toWinsockError(e.code())));
        return;
    }
    fireStatus(0, 0);
    running_ = true;
    try {
        // Its room callback is dropped by close() in stop, before the rule can go.
        outbox_ = lane_->open(rule_id_, sender_, [this] { wakeIoLoop(); });
        io_thread_ = std::thread(&GuestRuleState::ioLoop, this);
    } catch (...) {
        running_ = false;
        listen_socket_.close();
        if (outbox_) {
            outbox_->close();
            outbox_.reset();
        }
        throw;
    }
}

void GuestRuleState::sendFinForEveryStream() {
    // The peer holds a connection to the target for each stream, pending ones
    // included, until it hears that the stream ended.
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        for (const auto &entry : streams_) {
            if (!entry.second->peer_fin) { // the peer ended those itself
                ids.push_back(entry.first);
            }
        }
    }
    for (uint64_t id : ids) {
        send(id, zq_pb::PortMappingFrame::FIN, FramePayload());
    }
}

void GuestRuleState::stop() {
    if (io_thread_.joinable() && io_thread_.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "port-mapping rule stopped from its own I/O thread");
    }
    const auto deadline = std::chrono::steady_clock::now() + timings_.stopSendWait;
    running_ = false;
    wakeIoLoop();
    // The loop never waits on the transport, so this join is short.
    if (io_thread_.joinable()) {
        io_thread_.join();
    }
    // Closed only once the loop is gone: the loop waits on this socket, and
    // closing it under a running wait would race with it.
    try {
        listen_socket_.close();
    } catch (...) {
    }
    if (outbox_) {
        sendFinForEveryStream();
    }
    cleanupAllStreams();
    if (!outbox_) {
        return;
    }
    std::shared_ptr<FrameOutbox> outbox = std::move(outbox_);
    const bool sent = outbox->flush(deadline);
    // What is left (the FINs) goes on the tunnel's sending thread, which
    // keeps the closed outbox until then; it holds nothing of the rule.
    outbox->close();
    if (!sent) {
        LOG_WARN(kLog) << "[PM] stop left frames unsent rule=" << rule_id_ << ": the transport takes none";
    }
}

void GuestRuleState::onFrame(const FrameView &frame) {
    if (handleCommonFrame(frame)) {
        return;
    }
    const uint64_t id = frame.stream_id;
    if (frame.type != zq_pb::PortMappingFrame::SYN_ACK) {
        LOG_WARN(kLog) << "[PM] unhandled frame type=" << static_cast<int>(frame.type) << " rule=" << rule_id_;
        return;
    }
    const SynAckBody body = parseSynAckBody(frame.payload);
    if (!body.parsed) {
        LOG_WARN(kLog) << "[PM] SYN_ACK parse error rule=" << rule_id_ << " stream=" << id;
    }
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        auto it = streams_.find(id);
        if (it == streams_.end()) {
            LOG_WARN(kLog) << "[PM] SYN_ACK for unknown stream rule=" << rule_id_ << " stream=" << id;
            return;
        }
        it->second->awaiting_syn_ack = false;
        it->second->accepted = body.ok;
        it->second->peer_version = body.version;
    }
    if (body.ok) {
        LOG_INFO(kLog) << "[PM] SYN_ACK ok rule=" << rule_id_ << " stream=" << id << " version=" << body.version;
        wakeIoLoop();
        return;
    }
    LOG_WARN(kLog) << "[PM] SYN_ACK rejected rule=" << rule_id_ << " stream=" << id;
    fireStatus(1, kStatusPeerRefused);
    removeStream(id);
    wakeIoLoop();
}

void GuestRuleState::acceptStream() {
    try {
        Poco::Net::StreamSocket socket = listen_socket_.acceptConnection();
        socket.setBlocking(false);
        socket.setNoDelay(true);
        uint64_t id = next_stream_id_.fetch_add(1);
        if (id == 0) {
            id = next_stream_id_.fetch_add(1);
        }
        auto stream = std::make_shared<StreamState>();
        stream->stream_id = id;
        stream->socket = socket;
        stream->created_ns = monotonicNs();
        {
            std::lock_guard<std::mutex> lock(streams_mutex_);
            streams_[id] = stream;
        }
        send(id, zq_pb::PortMappingFrame::SYN, buildSynBody(rule_.target_host, rule_.target_port));
        LOG_INFO(kLog) << "[PM] SYN sent rule=" << rule_id_ << " stream=" << id;
    } catch (const Poco::Exception &e) {
        if (platform::toWinsockError(e.code()) == platform::kWsaTooManyOpenSockets) {
            // The listener stays readable while its clients wait: watched, it
            // would fail the same way at once, round after round. They are
            // accepted once descriptors come back.
            accept_paused_until_ns_ =
                monotonicNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.acceptPause).count();
            LOG_WARN(kLog) << "[PM] accept paused rule=" << rule_id_ << ": " << e.displayText();
            return;
        }
        LOG_WARN(kLog) << "[PM] accept failed rule=" << rule_id_ << ": " << e.displayText();
    } catch (...) {
    }
}

bool GuestRuleState::acceptPaused() const {
    return accept_paused_until_ns_ != 0 && monotonicNs() < accept_paused_until_ns_;
}

void GuestRuleState::dropStreamWithFin(const StreamPtr &stream) {
    send(stream->stream_id, zq_pb::PortMappingFrame::FIN, std::string());
    removeStream(stream->stream_id);
}

void GuestRuleState::dropStreamsOverLimit() {
    // Checked for every stream, not only those that were writable: a local
    // reader that never reads leaves its socket unwritable, and its queue
    // would otherwise grow with every DATA frame.
    std::vector<StreamPtr> over;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        for (const auto &entry : streams_) {
            if (pendingOverLimit(entry.second->pending_bytes)) {
                over.push_back(entry.second);
            }
        }
    }
    for (const StreamPtr &stream : over) {
        LOG_WARN(kLog) << "[PM] write_buf over limit rule=" << rule_id_ << " stream=" << stream->stream_id;
        // The client did not get everything: it is reset, so that it sees an
        // error rather than an end that looks like a whole answer, and the
        // owner hears of it.
        if (!stream->peer_fin) {
            send(stream->stream_id, zq_pb::PortMappingFrame::FIN, FramePayload());
        }
        removeStream(stream->stream_id, true);
        fireStatus(1, kStatusClientCutOff);
    }
}

void GuestRuleState::checkSynAckTimeout() {
    const int64_t now = monotonicNs();
    std::vector<uint64_t> late;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        for (const auto &entry : streams_) {
            if (entry.second->awaiting_syn_ack && now - entry.second->created_ns >= timings_.synAckTimeout.count()) {
                late.push_back(entry.first);
            }
        }
    }
    for (uint64_t id : late) {
        LOG_WARN(kLog) << "[PM] SYN_ACK timeout rule=" << rule_id_ << " stream=" << id;
        fireStatus(1, kStatusSynAckTimeout);
        removeStream(id);
    }
}

void GuestRuleState::ioLoop() {
    LOG_INFO(kLog) << "[PM] ioLoop start rule=" << rule_id_;
    const int64_t waitUs = std::chrono::duration_cast<std::chrono::microseconds>(timings_.readinessWait).count();
    // One readiness set for the loop's life; each cycle names what it waits for.
    RuleReadiness readiness;
    while (running_) {
        try {
            // While every read buffer is on its way to the peer no stream is
            // read: the clients' own TCP windows hold them back meanwhile.
            const bool canRead = outbox_->hasFreeBuffer();
            Poco::Timespan wait(waitUs);
            {
                std::lock_guard<std::mutex> lock(streams_mutex_);
                if (wakeup_ready_) {
                    readiness.watch(wake_receiver_, RuleReadiness::kRead);
                }
                if (!acceptPaused()) {
                    readiness.watch(listen_socket_, RuleReadiness::kRead);
                } else {
                    const int64_t leftUs = (accept_paused_until_ns_ - monotonicNs()) / 1000 + 1;
                    wait = Poco::Timespan(std::min(waitUs, leftUs));
                }
                for (const auto &entry : streams_) {
                    const StreamState &stream = *entry.second;
                    const bool read = canRead && !stream.awaiting_syn_ack && !stream.peer_fin;
                    const int mode =
                        (read ? RuleReadiness::kRead : 0) | (stream.pending_bytes != 0 ? RuleReadiness::kWrite : 0);
                    readiness.watch(entry.second->socket, mode);
                }
            }
            RuleReadiness::Ready ready;
            try {
                ready = readiness.wait(wait);
            } catch (...) {
                std::this_thread::sleep_for(timings_.failedWaitPause);
                continue;
            }
            if (!running_) {
                break;
            }
            for (const Poco::Net::Socket &socket : ready.readable) {
                if (wakeup_ready_ && socket == wake_receiver_) {
                    drainWakeup();
                } else if (socket == listen_socket_) {
                    acceptStream();
                } else if (StreamPtr stream = findStreamBySocket(socket)) {
                    if (!handleStreamReadable(stream)) {
                        removeStream(stream->stream_id);
                    }
                }
            }
            for (const Poco::Net::Socket &socket : ready.writable) {
                StreamPtr stream = findStreamBySocket(socket);
                if (!stream) {
                    continue;
                }
                if (!handleStreamWritable(stream)) {
                    if (stream->peer_fin) {
                        removeStream(stream->stream_id); // the peer has forgotten it already
                    } else {
                        dropStreamWithFin(stream);
                    }
                } else if (drainedAfterPeerFin(stream)) {
                    removeStream(stream->stream_id);
                }
            }
            dropStreamsOverLimit();
            checkSynAckTimeout();
        } catch (const std::exception &e) {
            // Nothing may escape the thread; the next cycle starts afresh.
            LOG_ERROR(kLog) << "[PM] ioLoop error rule=" << rule_id_ << ": " << e.what();
            std::this_thread::sleep_for(timings_.failedWaitPause);
        }
    }
    LOG_INFO(kLog) << "[PM] ioLoop exit rule=" << rule_id_;
}

// ---------------------------------------------------------------------------
// PortMappingTunnel

PortMappingTunnel::PortMappingTunnel(FrameSender sender, RuleTimings timings)
    : sender_(std::move(sender)), timings_(timings), lane_(std::make_shared<OutboxSender>()) {}

PortMappingTunnel::~PortMappingTunnel() {
    valid_ = false;
    stopAllRules();
    // The lane goes with the last member: its end waits for sends still
    // blocked in the transport. The session lets its tunnel go on a clean-up
    // job, or at its own end once it has left the room, whose link then takes
    // or refuses what is sent.
}

void PortMappingTunnel::startListen(const std::vector<PortMappingRule> &rules) {
    if (!valid_) {
        return;
    }
    std::lock_guard<std::mutex> lock(rules_mutex_);
    for (const PortMappingRule &record : rules) {
        auto it = rules_.find(record.rule_id);
        if (it != rules_.end()) {
            it->second->start();
            continue;
        }
        auto rule = std::make_unique<GuestRuleState>(record.rule_id, record, sender_, timings_, lane_);
        rule->eventStatus += Poco::delegate(this, &PortMappingTunnel::onRuleStatusFromState);
        GuestRuleState &started = *rule;
        // Inserted before starting so that a failed listen leaves it for a retry.
        rules_.emplace(record.rule_id, std::move(rule));
        started.start();
    }
}

void PortMappingTunnel::stopRule(uint64_t ruleId) {
    std::unique_ptr<GuestRuleState> rule;
    {
        std::lock_guard<std::mutex> lock(rules_mutex_);
        auto it = rules_.find(ruleId);
        if (it == rules_.end()) {
            return;
        }
        rule = std::move(it->second);
        rules_.erase(it);
    }
    rule->stop();
}

void PortMappingTunnel::stopAllRules() {
    std::map<uint64_t, std::unique_ptr<GuestRuleState>> taken;
    {
        std::lock_guard<std::mutex> lock(rules_mutex_);
        taken.swap(rules_);
    }
    for (auto &entry : taken) {
        entry.second->stop();
    }
}

void PortMappingTunnel::invalidate() {
    if (!valid_.exchange(false)) {
        return;
    }
    LOG_INFO(kLog) << "[PM] invalidate";
    stopAllRules();
}

void PortMappingTunnel::onDataChannelMessage(const zq_pb::Message &message) {
    if (!valid_ || message.which_case() != zq_pb::Message::kPortMappingFrame) {
        return;
    }
    onFrame(message.port_mapping_frame());
}

void PortMappingTunnel::onFrame(const FrameView &frame) {
    if (!valid_) {
        return;
    }
    std::lock_guard<std::mutex> lock(rules_mutex_);
    auto it = rules_.find(frame.rule_id);
    if (it == rules_.end()) {
        LOG_WARN(kLog) << "[PM] frame for unknown rule_id=" << frame.rule_id;
        return;
    }
    it->second->onFrame(frame);
}

bool PortMappingTunnel::hasRule(uint64_t ruleId) const {
    std::lock_guard<std::mutex> lock(rules_mutex_);
    return rules_.count(ruleId) != 0;
}

size_t PortMappingTunnel::ruleCount() const {
    std::lock_guard<std::mutex> lock(rules_mutex_);
    return rules_.size();
}

void PortMappingTunnel::onRuleStatusFromState(RuleStatusNotify &notify) {
    LOG_INFO(kLog) << "[PM] tunnel::onRuleStatusFromState rule=" << notify.rule_id << " status=" << notify.status;
    eventRuleStatus.notify(this, notify);
}

} // namespace port_mapping
