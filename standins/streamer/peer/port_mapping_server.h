#pragma once

// The controlled device's side of the program's port-mapping tunnel. A SYN
// opens the real connection to the rule's target and is answered with a
// SYN_ACK; from then on the target's bytes go to the program as DATA frames,
// the program's DATA frames are written to the target, and an end on either
// side becomes a FIN on the other.
//
//   streamer_peer::PortMappingServer server([&](std::string_view head, std::string_view payload) { ... },
//                                           [&](const std::string &note, const std::string &reason,
//                                               const port_mapping::FrameView &f) { log(note, reason); });
//   server.onFrame(frameFromProgram, streamer_peer::SynAnswer::Connect);
//
// Frames come from a program the device does not trust: each is checked before
// anything is done with it. Stream id 0, a SYN for a stream that is already
// open, DATA or FIN for an unknown stream, DATA of no or more than 512 KiB
// and the types the program never sends are dropped with a "dropped" note. A
// SYN whose body does not name a numeric target address and a port is refused
// ({"ok":false}) with a "refused" note, so that the program does not wait for
// its time-out; so is a SYN whose target cannot be reached.
//
// Threads: frames are handled on the caller's thread (the room's), which never
// waits for a target: what a target's socket does not take at once waits in
// the stream's queue, and a stream whose target lets more than the program's
// own limit (8 MiB) pile up is ended (FIN) rather than holding up the room's
// other streams. Each accepted stream has a thread of its own that connects,
// answers the SYN, reads the target and writes what waits for it. The sinks
// are called from both, never under the server's lock. The destructor closes
// every target connection and joins the threads; no FIN is sent then.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "biz_common/port_mapping/port_mapping_frame_wire.h"

namespace streamer_peer {

// What the device answers to a SYN (the script's "port_mapping.syn_ack").
enum class SynAnswer {
    Connect, // open the target: {"ok":true,"version":1}, or {"ok":false} when that fails
    Refuse,  // {"ok":false}
    NotJson, // a body that is not JSON
    Silent,  // nothing
};
std::optional<SynAnswer> parseSynAnswer(const std::string &name);

class PortMappingServer {
public:
    // Both sides read at most this much per DATA frame.
    static constexpr size_t kMaxDataBytes = 512 * 1024;
    // A SYN body is one short JSON object.
    static constexpr size_t kMaxSynBytes = 4096;
    // Bytes for one target that may wait for it to read; as on the program's
    // side, since nothing in the protocol slows the sender down.
    static constexpr size_t kMaxQueuedBytes = 8u << 20;

    // The bytes of a zq_pb::Message holding only the frame, as the program
    // reads it from the file channel: the message's head, then the frame's
    // payload where it lies (a stream's thread sends a frame per read of up to
    // 512 KiB, straight from its read buffer). Both are valid during the call.
    using FrameSink = std::function<void(std::string_view head, std::string_view payload)>;
    // note: "dropped" or "refused"; reason: why, in words.
    using NoteSink =
        std::function<void(const std::string &note, const std::string &reason, const port_mapping::FrameView &)>;

    PortMappingServer(FrameSink toProgram, NoteSink notes,
                      std::chrono::milliseconds connectTimeout = std::chrono::seconds(5));
    ~PortMappingServer();
    PortMappingServer(const PortMappingServer &) = delete;
    PortMappingServer &operator=(const PortMappingServer &) = delete;

    // The frame's payload is read where it lies (up to 512 KiB a frame) and
    // only during the call.
    void onFrame(const port_mapping::FrameView &frame, SynAnswer answer);

private:
    using Key = std::pair<uint64_t, uint64_t>; // rule, stream
    struct Stream;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void onSyn(const port_mapping::FrameView &frame, SynAnswer answer);
    void onData(const port_mapping::FrameView &frame);
    void onFin(const port_mapping::FrameView &frame);
    // Connects, answers the SYN and reads the target until it ends.
    void serveStream(const std::shared_ptr<Stream> &stream, const port_mapping::FrameView &syn, std::string host,
                     uint16_t port);
    int connectTarget(const std::string &host, uint16_t port, const Stream &stream, std::string &error);
    // Writes what waits for the target as far as its socket takes it; false on an error.
    static bool flushToTarget(Stream &stream, int fd);
    void send(const Key &key, zq_pb::PortMappingFrame_FrameType type, std::string_view payload = {});
    void answer(const Key &key, const std::string &body) { send(key, zq_pb::PortMappingFrame::SYN_ACK, body); }
    void note(const char *note, const std::string &reason, const port_mapping::FrameView &frame);
    // Takes the stream out of the table when it is still this one.
    bool forget(const std::shared_ptr<Stream> &stream);
    // Joins the threads of streams that have ended (caller holds the lock).
    void reapLocked();

    const FrameSink toProgram_;
    const NoteSink notes_;
    const std::chrono::milliseconds connectTimeout_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<Key, std::shared_ptr<Stream>> streams_;
    std::vector<Worker> workers_;
};

} // namespace streamer_peer
