// Starts that a host makes from several threads at once, on each system
// behind the library: every caller gets the same result, one virtual device
// (and on the sound server one guardian) exists, and the speaker's audio
// reaches the host as after a single start.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream_world.h"
#include "two_systems.h"

namespace halcyd::test {
namespace {

using namespace std::chrono_literals;

void countMicrophone(void *, std::uint32_t, void *) {}
void countSpeaker(void *, std::uint32_t bytes, void *context) {
    *static_cast<std::atomic<std::uint64_t> *>(context) += bytes;
}
const StreamDataSink kCountingSink{&countMicrophone, &countSpeaker};

// Each caller waits for the others before it calls.
std::vector<std::uint32_t> startAtOnce(VirtualAudioControl *control, int callers) {
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    std::vector<std::uint32_t> results(static_cast<std::size_t>(callers), 0xFFFFFFFFu);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            ready.wait();
            results[i] = control->start();
        });
    }
    go.set_value();
    for (auto &thread : threads) {
        thread.join();
    }
    return results;
}

class ConcurrentStart : public TwoSystemsWorld, public ::testing::WithParamInterface<AudioSystem> {};

TEST_P(ConcurrentStart, EveryCallerGetsTheOneStartsResultAndAudioFlows) {
    setUpSystem(GetParam());
    if (IsSkipped()) {
        return;
    }
    LoadedLibrary lib;
    VirtualAudioControl *control = lib.control();
    ASSERT_NE(control, nullptr);
    for (int round = 0; round < 20; ++round) {
        const int callers = 2 + round % 7;
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(callers) + " callers");
        EXPECT_EQ(startAtOnce(control, callers), std::vector<std::uint32_t>(static_cast<std::size_t>(callers), 0u));
        EXPECT_EQ(virtualDevices(), 1);
        if (onSoundServer(GetParam())) {
            // One for the device, not one per caller. The last round's may
            // still be ending: a stop waits for it only a moment.
            EXPECT_TRUE(eventually([] { return childrenRunning("halcyd_guardian").size() == 1u; }, 30000ms))
                << childrenRunning("halcyd_guardian").size() << " guardians";
        }
        // As a host does, until it is 0: on a busy machine one scan of the
        // endpoints may run out of its time budget.
        ASSERT_TRUE(eventually([&] { return control->checkReady() == 0u; }, 5000ms));
        VirtualAudioStream *stream = lib.streamOnceReady();
        ASSERT_NE(stream, nullptr);
        std::atomic<std::uint64_t> speakerBytes{0};
        ASSERT_TRUE(stream->registerStreamSink(&kCountingSink, &speakerBytes));
        EXPECT_TRUE(eventually([&] { return speakerBytes > 19200; }, 5000ms)) << speakerBytes << " speaker bytes";
        control->stopAndUninstall();
        stream->release(stream);
        EXPECT_EQ(virtualDevices(), 0);
    }
    control->release(control);
}

INSTANTIATE_TEST_SUITE_P(Systems, ConcurrentStart, everySystem(),
                         [](const auto &info) { return systemName(info.param); });

} // namespace
} // namespace halcyd::test
