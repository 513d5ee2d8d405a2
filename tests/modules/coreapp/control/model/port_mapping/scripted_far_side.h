#pragma once

// The remote device's side of a port-mapping tunnel, in process: it receives
// the frames the tunnel sends and answers them. In relay mode a SYN opens a real
// connection to the rule's target on 127.0.0.1 and the bytes flow both ways;
// in manual mode frames are only recorded and the test answers them itself.
// Also a loopback TCP echo server to be the target.
//
// Threading: the tunnel's sender queues frames, except that relayed DATA is
// written to its target on the sender's thread; one worker thread answers the
// queue in arrival order, and one reader thread per relayed target connection
// sends its bytes back, as frames from a real peer arrive on another thread.

#include "main.pb.h"
#include "modules/coreapp/control/model/port_mapping/port_mapping_tunnel.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace quillon::test {

// Echoes every byte on every accepted connection until the client closes.
class TcpEchoServer {
public:
    TcpEchoServer() : server_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        thread_ = std::thread([this] { run(); });
    }
    ~TcpEchoServer() {
        stopping_ = true;
        thread_.join();
        server_.close();
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &c : clients_) {
            try {
                c.first.shutdown();
            } catch (...) {
            }
        }
        for (auto &c : clients_) {
            c.second.join();
        }
    }
    uint16_t port() const { return server_.address().port(); }

private:
    void run() {
        while (!stopping_) {
            if (!server_.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) {
                continue;
            }
            try {
                Poco::Net::StreamSocket s = server_.acceptConnection();
                s.setNoDelay(true);
                std::lock_guard<std::mutex> lock(mutex_);
                clients_.emplace_back(s, std::thread([s]() mutable {
                                          std::vector<char> buf(65536);
                                          try {
                                              int n;
                                              while ((n = s.receiveBytes(buf.data(), int(buf.size()))) > 0) {
                                                  s.sendBytes(buf.data(), n);
                                              }
                                          } catch (...) {
                                          }
                                      }));
            } catch (...) {
            }
        }
    }
    Poco::Net::ServerSocket server_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<Poco::Net::StreamSocket, std::thread>> clients_;
};

struct SentFrame {
    uint64_t rule_id = 0;
    uint64_t stream_id = 0;
    zq_pb::PortMappingFrame_FrameType type = zq_pb::PortMappingFrame::SYN;
    std::string payload;
};

inline zq_pb::Message portMappingMessage(uint64_t rule, uint64_t stream, zq_pb::PortMappingFrame_FrameType type,
                                         const std::string &payload = {}) {
    zq_pb::Message message;
    auto *frame = message.mutable_port_mapping_frame();
    frame->set_rule_id(rule);
    frame->set_stream_id(stream);
    frame->set_type(type);
    if (!payload.empty()) {
        frame->set_payload(payload);
    }
    return message;
}

class ScriptedFarSide {
public:
    enum class Mode { Relay, Manual };
    explicit ScriptedFarSide(Mode mode) : mode_(mode) {
        worker_ = std::thread([this] { run(); });
    }
    ~ScriptedFarSide() { shutdown(); }

    // Must be called before the tunnel goes, so that nothing delivers into it.
    void shutdown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
        }
        cv_.notify_all();
        inboxCv_.notify_all();
        worker_.join();
        std::map<uint64_t, Target> targets;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            targets.swap(targets_);
        }
        for (auto &t : targets) {
            try {
                t.second.socket.shutdown();
            } catch (...) {
                // Already closed by a FIN or by the target.
            }
        }
        for (auto &t : targets) {
            if (t.second.reader.joinable()) {
                t.second.reader.join();
            }
        }
    }

    void attach(port_mapping::PortMappingTunnel *tunnel) { tunnel_ = tunnel; }

    port_mapping::FrameSender sender() {
        return
            [this](uint64_t rule, uint64_t stream, zq_pb::PortMappingFrame_FrameType type, std::string_view payload) {
                if (mode_ == Mode::Relay && type == zq_pb::PortMappingFrame::DATA) {
                    return relayData(rule, stream, payload);
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (stopping_) {
                        return false;
                    }
                    SentFrame f{rule, stream, type, std::string(payload)};
                    sent_.push_back(f);
                    inbox_.push_back(std::move(f));
                }
                cv_.notify_all();
                inboxCv_.notify_one();
                return true;
            };
    }

    // Waits (bounded, generous for sanitizers) for the n-th frame of a type.
    bool waitFor(zq_pb::PortMappingFrame_FrameType type, size_t n = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return countLocked(type) >= n; });
    }
    std::vector<SentFrame> sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    size_t count(zq_pb::PortMappingFrame_FrameType type) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(type);
    }
    std::string dataFor(uint64_t stream) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto &f : sent_) {
            if (f.type == zq_pb::PortMappingFrame::DATA && f.stream_id == stream) {
                all += f.payload;
            }
        }
        return all;
    }

    void deliver(uint64_t rule, uint64_t stream, zq_pb::PortMappingFrame_FrameType type,
                 const std::string &payload = {}) {
        tunnel_->onDataChannelMessage(portMappingMessage(rule, stream, type, payload));
    }

private:
    struct Target {
        Poco::Net::StreamSocket socket;
        std::thread reader;
    };

    // Relayed bytes go to the target from the sender's thread, as the device
    // writes what it reads: no copy and no queue, so that the far side costs
    // little beside the tunnel it measures. They are recorded without their
    // bytes (a throughput run would keep them all); the stream's SYN went
    // through the queue before and opened the target.
    bool relayData(uint64_t rule, uint64_t stream, std::string_view payload) {
        Poco::Net::StreamSocket target;
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return false;
            }
            sent_.push_back(SentFrame{rule, stream, zq_pb::PortMappingFrame::DATA, {}});
            auto it = targets_.find(stream);
            if (it != targets_.end()) {
                target = it->second.socket;
                known = true;
            }
        }
        cv_.notify_all();
        try {
            for (size_t sent = 0; known && sent < payload.size();) {
                const int n = target.sendBytes(payload.data() + sent, int(payload.size() - sent));
                if (n <= 0) {
                    break;
                }
                sent += size_t(n);
            }
        } catch (...) {
        }
        return true;
    }

    size_t countLocked(zq_pb::PortMappingFrame_FrameType type) const {
        size_t n = 0;
        for (const auto &f : sent_) {
            n += f.type == type ? 1 : 0;
        }
        return n;
    }

    void run() {
        for (;;) {
            SentFrame f;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                inboxCv_.wait(lock, [this] { return stopping_ || !inbox_.empty(); });
                if (stopping_) {
                    return;
                }
                f = std::move(inbox_.front());
                inbox_.pop_front();
            }
            if (mode_ == Mode::Relay) {
                relay(f);
            }
        }
    }

    void relay(const SentFrame &f) {
        if (f.type == zq_pb::PortMappingFrame::SYN) {
            const auto body = nlohmann::json::parse(f.payload);
            Poco::Net::StreamSocket socket;
            try {
                socket.connect(Poco::Net::SocketAddress(body.at("target_host").get<std::string>(),
                                                        body.at("target_port").get<uint16_t>()));
                socket.setNoDelay(true);
            } catch (...) {
                deliver(f.rule_id, f.stream_id, zq_pb::PortMappingFrame::SYN_ACK, R"({"ok":false})");
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                Target &t = targets_[f.stream_id];
                t.socket = socket;
                t.reader = std::thread([this, socket, f]() mutable {
                    std::vector<char> buf(port_mapping::kReadChunkBytes);
                    try {
                        int n;
                        while ((n = socket.receiveBytes(buf.data(), int(buf.size()))) > 0) {
                            // Handed over where they were read, as the session hands
                            // over a frame's payload from the engine's bytes.
                            tunnel_->onFrame(port_mapping::FrameView{f.rule_id, f.stream_id,
                                                                     zq_pb::PortMappingFrame::DATA,
                                                                     std::string_view(buf.data(), size_t(n))});
                        }
                    } catch (...) {
                    }
                    deliver(f.rule_id, f.stream_id, zq_pb::PortMappingFrame::FIN);
                });
            }
            deliver(f.rule_id, f.stream_id, zq_pb::PortMappingFrame::SYN_ACK, R"({"ok":true,"version":1})");
            return;
        }
        Poco::Net::StreamSocket target;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = targets_.find(f.stream_id);
            if (it == targets_.end()) {
                return;
            }
            target = it->second.socket;
        }
        try {
            if (f.type == zq_pb::PortMappingFrame::FIN) {
                target.shutdown();
            }
        } catch (...) {
        }
    }

    const Mode mode_;
    port_mapping::PortMappingTunnel *tunnel_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable cv_; // a frame was sent (for the waiting test)
    // The inbox has frames: the worker alone waits on it, so that relayed DATA,
    // which never enters the inbox, does not wake it on every frame.
    std::condition_variable inboxCv_;
    bool stopping_ = false;
    std::deque<SentFrame> inbox_;
    std::vector<SentFrame> sent_;
    std::map<uint64_t, Target> targets_;
    std::thread worker_;
};

} // namespace quillon::test
