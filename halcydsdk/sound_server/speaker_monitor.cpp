#include "halcydsdk/sound_server/speaker_monitor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "halcydsdk/logger.h"
#include "halcydsdk/sim/hardware.h"

namespace halcyd::soundserver {

namespace {
// A busy server has been seen to take over a second to make the stream
// ready; only a server that answers nothing waits this out.
constexpr int kOpenTimeoutMs = 5000;
}

pa_sample_spec streamSpec() {
    return pa_sample_spec{PA_SAMPLE_S16LE, 48000, 2};
}

bool SpeakerMonitor::open(const char *monitorSource) {
    close();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ring_.clear();
        ring_.reserve(kRingBytes);
        broken_ = false;
        overflowLogged_ = false;
    }
    ServerLock lock(connection_);
    pa_sample_spec format = streamSpec();
    stream_ = pa_stream_new(connection_.context(), "Halcydsdk speaker", &format, nullptr);
    if (stream_ == nullptr) {
        HLOG(Error, "sound server: the speaker stream cannot be made: {}", connection_.lastError());
        return false;
    }
    generation_ = connection_.generation();
    pa_stream_set_read_callback(stream_, &SpeakerMonitor::onRead, this);
    pa_stream_set_state_callback(stream_, &SpeakerMonitor::onState, this);
    pa_stream_set_moved_callback(stream_, &SpeakerMonitor::onMoved, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = kRecordFragmentBytes;
    // Never moved: when the monitor goes, the server would carry the stream
    // to its default source, the user's microphone, and the host would send
    // that as the speaker. Unmovable, the stream fails with its source.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    const bool asked = pa_stream_connect_record(stream_, monitorSource, &attr, flags) >= 0;
    const bool answered = asked && connection_.waitUntil(
                                       [this] {
                                           auto state = pa_stream_get_state(stream_);
                                           return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                                       },
                                       kOpenTimeoutMs);
    if (!answered || pa_stream_get_state(stream_) != PA_STREAM_READY) {
        // A time-out leaves the context's error as it was (often none).
        HLOG(Error, "sound server: {} cannot be recorded: {}", monitorSource,
             asked && !answered ? "no answer within " + std::to_string(kOpenTimeoutMs) + " ms"
                                : connection_.lastError());
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        return false;
    }
    HLOG(Info, "sound server: recording {} in fragments of {} bytes", monitorSource, kRecordFragmentBytes);
    return true;
}

void SpeakerMonitor::close() {
    if (stream_ == nullptr) {
        return;
    }
    if (connection_.loop() != nullptr) {
        ServerLock lock(connection_);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        if (connection_.generation() == generation_ && !connection_.lost()) {
            pa_stream_disconnect(stream_);
        }
        pa_stream_unref(stream_);
    }
    stream_ = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    ring_.clear();
}

void SpeakerMonitor::append(const std::uint8_t *data, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_) {
        return;
    }
    if (ring_.size() + bytes > kRingBytes) {
        // The host has not taken a second's worth: the oldest go.
        std::size_t drop = std::min(ring_.size(), ring_.size() + bytes - kRingBytes);
        ring_.erase(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(drop));
        if (!overflowLogged_) {
            HLOG(Warning, "sound server: speaker bytes dropped, the pump does not keep up");
            overflowLogged_ = true;
        }
    }
    if (data) {
        ring_.insert(ring_.end(), data, data + bytes);
    } else {
        ring_.insert(ring_.end(), bytes, 0); // a hole in the stream is silence
    }
}

void SpeakerMonitor::onRead(pa_stream *stream, std::size_t, void *self) {
    auto *m = static_cast<SpeakerMonitor *>(self);
    const void *data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            break;
        }
        m->append(static_cast<const std::uint8_t *>(data), bytes);
        pa_stream_drop(stream);
    }
    bool piece = false;
    {
        std::lock_guard<std::mutex> lock(m->mutex_);
        piece = m->ring_.size() >= kPieceBytes;
    }
    if (piece) {
        sim::signalDriverEvent(0, sim::DriverEvent::Data);
    }
}

void SpeakerMonitor::onState(pa_stream *stream, void *self) {
    auto *m = static_cast<SpeakerMonitor *>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        m->breakOff();
    }
    m->connection_.wake();
}

void SpeakerMonitor::onMoved(pa_stream *stream, void *self) {
    // An unmovable stream is not moved; should a server move it all the
    // same, what it records now is not the speaker.
    HLOG(Error, "sound server: the speaker stream was moved to {}; it ends",
         pa_stream_get_device_name(stream) ? pa_stream_get_device_name(stream) : "another source");
    static_cast<SpeakerMonitor *>(self)->breakOff();
}

void SpeakerMonitor::breakOff() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (broken_) {
            return;
        }
        broken_ = true;
        ring_.clear(); // nothing more of this stream reaches the host
    }
    sim::signalDriverEvent(0, sim::DriverEvent::Data); // the pump's next read reports it
}

bool SpeakerMonitor::take(std::uint8_t *buffer, std::int64_t capacity, std::int64_t &moved, std::uint32_t &held) {
    std::lock_guard<std::mutex> lock(mutex_);
    moved = 0;
    if (broken_ || connection_.lost() || connection_.generation() != generation_) {
        return false;
    }
    std::size_t pieces =
        std::min<std::size_t>(ring_.size(), static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0))) /
        kPieceBytes;
    std::size_t bytes = pieces * kPieceBytes;
    std::memcpy(buffer, ring_.data(), bytes);
    ring_.erase(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(bytes));
    moved = static_cast<std::int64_t>(bytes);
    held = static_cast<std::uint32_t>(ring_.size());
    return true;
}

bool SpeakerMonitor::status(std::uint32_t &held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held = static_cast<std::uint32_t>(ring_.size());
    return !broken_ && !connection_.lost();
}

} // namespace halcyd::soundserver
