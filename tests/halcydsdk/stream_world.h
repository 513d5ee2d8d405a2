/*
 * Stands in for the host application in streaming tests. The usual path is registerSinks, which
 * hands host_ to the manager as context, then open, then pumpsWaiting before driver ticks. The
 * callbacks may run on other threads than the test, so HostRecord guards its vectors with a mutex
 * and keeps its counters atomic, and tests read the request and read sizes through copies.
 */
#pragma once

// A machine with the running virtual device and its fake driver, and a
// manager whose data path tests open: real pump threads, driver ticks on
// demand, host sinks that record what they get.
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_world.h"
#include "halcydsdk/interfaces.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/sim/driver.h"
#include "waiting.h"

namespace halcyd::test {

// What the host's sinks saw; the context pointer of every registration.
struct HostRecord {
    std::mutex mutex;
    std::vector<std::uint32_t> microphoneRequests;
    std::vector<std::uint8_t> microphoneFed;
    std::vector<std::uint32_t> speakerReads;
    std::atomic<int> micOpened{0}, micClosed{0}, spkOpened{0}, spkClosed{0}, errors{0};
    std::atomic<std::uint32_t> lastError{0};
    double phase = 0;

    static HostRecord &of(void *context) { return *static_cast<HostRecord *>(context); }
    static void onMicrophoneData(void *buffer, std::uint32_t bytes, void *context) {
        HostRecord &r = of(context);
        std::lock_guard<std::mutex> lock(r.mutex);
        auto *samples = static_cast<std::int16_t *>(buffer);
        // A frame is two 16-bit channels, so 1920 bytes make 480 frames. Both channels get the
        // same sample of a 1000 Hz tone at 48000 Hz, which repeats every 48 frames.
        for (std::uint32_t frame = 0; frame < bytes / 4; ++frame) {
            auto value = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(r.phase)));
            samples[2 * frame] = samples[2 * frame + 1] = value;
            // The phase carries over between calls, so the tone has no jump where one buffer ends
            // and the next begins.
            r.phase += 2.0 * M_PI * 1000.0 / 48000.0;
        }
        auto *bytesIn = static_cast<std::uint8_t *>(buffer);
        // Keeps the exact bytes handed over, so that a test can compare them with what comes out
        // at the other end.
        r.microphoneFed.insert(r.microphoneFed.end(), bytesIn, bytesIn + bytes);
        r.microphoneRequests.push_back(bytes);
    }
    static void onSpeakerData(void *, std::uint32_t bytes, void *context) {
        HostRecord &r = of(context);
        std::lock_guard<std::mutex> lock(r.mutex);
        r.speakerReads.push_back(bytes);
    }
    static void micOpen(void *c) { ++of(c).micOpened; }
    static void micClose(void *c) { ++of(c).micClosed; }
    static void spkOpen(void *c) { ++of(c).spkOpened; }
    static void spkClose(void *c) { ++of(c).spkClosed; }
    static void onError(std::uint32_t code, void *c) {
        // The code is stored before the count rises, so a test that has seen the new count also
        // finds its code.
        of(c).lastError = code;
        ++of(c).errors;
    }
    std::vector<std::uint32_t> requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return microphoneRequests;
    }
    std::vector<std::uint32_t> reads() {
        std::lock_guard<std::mutex> lock(mutex);
        return speakerReads;
    }
};

inline const StreamDataSink kDataSink{&HostRecord::onMicrophoneData, &HostRecord::onSpeakerData};
inline const DeviceEventSink kEventSink{&HostRecord::micOpen, &HostRecord::micClose, &HostRecord::spkOpen,
                                        &HostRecord::spkClose, &HostRecord::onError};

class StreamWorld : public AudioWorld {
protected:
    void SetUp() override {
        AudioWorld::SetUp();
        addVirtualDevice();
    }
    void TearDown() override {
        manager_.closeChannel(); // the pumps end before the system is reset
        AudioWorld::TearDown();
    }
    // Applies the config, finds the endpoints and opens the data path.
    std::uint32_t open() {
        // The config must be in force before discovery looks for endpoints. A failed discovery
        // returns 1 and leaves the channel unopened; otherwise the result is that of openChannel.
        applyConfig();
        if (!manager_.discoverEndpoints()) {
            return 1;
        }
        return manager_.openChannel();
    }
    bool pumpsWaiting() {
        // Flows 0 and 1 must both have a waiter at the same check; one pump alone is not enough.
        return eventually([] { return sim::dataWaiters(0) > 0 && sim::dataWaiters(1) > 0; });
    }
    void registerSinks() {
        ASSERT_TRUE(manager_.setStreamDataSink(&kDataSink, &host_));
        ASSERT_TRUE(manager_.setDeviceEventSink(&kEventSink, &host_));
    }
    std::vector<sim::DriverRequest> requests(int flow, std::uint32_t id) {
        std::vector<sim::DriverRequest> out;
        for (const auto &r : sim::driverRequests(flow)) {
            if (r.id == id) {
                out.push_back(r);
            }
        }
        return out;
    }

    HostRecord host_;
    // Declared after host_ and so destroyed before it: the record outlives the manager that was
    // given its address.
    VirtualAudioManager manager_;
};

} // namespace halcyd::test
