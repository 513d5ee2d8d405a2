#pragma once

// The virtual speaker's data side: a record stream on the null sink's monitor
// at the library's stream format, whose bytes wait in a ring of one second
// until the speaker pump takes them in whole 10 ms pieces. The stream stays
// on the monitor: when that goes, the stream ends rather than follow the
// server to another source.
//
// Threading: open/close on the library's threads with the loop unlocked; the
// loop's thread appends and signals the speaker's data event; take() runs on
// the pump under the driver's lock and only touches the ring.
#include <cstdint>
#include <mutex>
#include <vector>

#include <pulse/pulseaudio.h>

#include "halcydsdk/sound_server/server_connection.h"

namespace halcyd::soundserver {

constexpr std::uint32_t kPieceBytes = 1920;         // 10 ms at 48 kHz, 16-bit stereo
constexpr std::uint32_t kDriverBufferBytes = 19200; // what the pumps are told to hold
constexpr std::uint32_t kRingBytes = 192000;        // one second
// How much the server gathers of the monitor before it hands it over. It is
// also the latency the stream asks for, and PipeWire runs the sink's whole
// graph, the user's own players with it, in cycles no longer than the
// shortest latency any of its streams asks for. At 10 ms those are 256-frame
// cycles, and a busy machine made the server drop whole ones for every
// recorder of the monitor, most plays of a tone beside busy loops; at 40 ms
// the graph keeps PipeWire's usual 1024-frame cycle and such drops became
// rare, no rarer at 100 ms. The speaker's bytes reach the host up to a
// fragment later.
constexpr std::uint32_t kRecordFragmentBytes = 4 * kPieceBytes; // 40 ms
// Data events the pump missed leave more than a fragment for its next read,
// which takes up to two and a half: it catches up with the server.
static_assert(kDriverBufferBytes >= 2 * kRecordFragmentBytes, "the pump catches up after missed data events");

pa_sample_spec streamSpec();

class SpeakerMonitor {
public:
    explicit SpeakerMonitor(ServerConnection &connection) : connection_(connection) {}
    ~SpeakerMonitor() { close(); }

    bool open(const char *monitorSource);
    void close();
    // Whole pieces, at most `capacity` bytes; false when the stream broke.
    bool take(std::uint8_t *buffer, std::int64_t capacity, std::int64_t &moved, std::uint32_t &held);
    bool status(std::uint32_t &held);

private:
    static void onRead(pa_stream *stream, std::size_t bytes, void *self);
    static void onState(pa_stream *stream, void *self);
    static void onMoved(pa_stream *stream, void *self);
    // The stream is over: the next take() fails, and so the pump reports it.
    void breakOff();
    void append(const std::uint8_t *data, std::size_t bytes);

    ServerConnection &connection_;
    pa_stream *stream_ = nullptr;
    std::uint64_t generation_ = 0;
    std::mutex mutex_;
    std::vector<std::uint8_t> ring_;
    bool broken_ = false;
    bool overflowLogged_ = false;
};

} // namespace halcyd::soundserver
