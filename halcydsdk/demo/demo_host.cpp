// Loads the library, runs the host's order of calls, streams for a moment and
// prints what moved: a 1 kHz sine into the virtual microphone, the virtual
// speaker's bytes counted. Exit 0 on success, 2 with the reason otherwise.
//
// It runs against whichever system the library chose when it loaded (see
// HALCYD_SYSTEM): on the desktop's sound server the microphone only moves
// while some program records from it, so there only the speaker must move.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <dlfcn.h>

#include "halcydsdk/interfaces.h"
#include "halcydsdk/sim/driver.h"
#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sim/sim.h"

using namespace halcyd;

namespace {

std::atomic<std::uint64_t> g_micBytes{0};
std::atomic<std::uint64_t> g_speakerBytes{0};
std::atomic<std::uint32_t> g_errors{0};
double g_phase = 0;

void onMicrophoneData(void *buffer, std::uint32_t bytes, void *) {
    auto *samples = static_cast<std::int16_t *>(buffer);
    for (std::uint32_t frame = 0; frame < bytes / 4; ++frame) {
        auto value = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(g_phase)));
        samples[2 * frame] = value;
        samples[2 * frame + 1] = value;
        g_phase += 2.0 * M_PI * 1000.0 / 48000.0;
    }
    g_micBytes += bytes;
}

void onSpeakerData(void *, std::uint32_t bytes, void *) {
    g_speakerBytes += bytes;
}
void onEvent(void *) {}
void onError(std::uint32_t, void *) {
    ++g_errors;
}

int fail(const std::string &reason) {
    std::fprintf(stderr, "halcyd_demo_host: %s\n", reason.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    int streamMs = argc > 1 ? std::atoi(argv[1]) : 300;
    std::string configError = sim::configError();
    if (!configError.empty()) {
        return fail("bad configuration: " + configError);
    }
    std::string self = argv[0];
    std::string dir = self.substr(0, self.find_last_of('/') + 1);
    void *lib = dlopen((dir + "libHalcydsdk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        return fail(std::string("cannot load the library: ") + dlerror());
    }
    auto getVersion = reinterpret_cast<GetSdkVersionFn>(dlsym(lib, "GetSdkVersion"));
    auto createInterface = reinterpret_cast<CreateInterfaceFn>(dlsym(lib, "CreateInterface"));
    std::printf("version %u\n", getVersion());

    void *table = nullptr;
    if (createInterface(&IID_VirtualAudioControl, &table) != 0) {
        return fail("no control table");
    }
    auto *control = static_cast<VirtualAudioControl *>(table);
    std::uint32_t code = control->start();
    if (code != 0) {
        control->release(control);
        dlclose(lib);
        return fail("start failed with " + std::to_string(code));
    }
    code = control->checkReady();
    if (code != 0) {
        control->stopAndUninstall();
        control->release(control);
        dlclose(lib);
        return fail("not ready: " + std::to_string(code));
    }
    void *streamTable = nullptr;
    if (createInterface(&IID_VirtualAudioStream, &streamTable) != 0) {
        return fail("no stream table");
    }
    auto *stream = static_cast<VirtualAudioStream *>(streamTable);
    static const StreamDataSink data{&onMicrophoneData, &onSpeakerData};
    static const DeviceEventSink events{&onEvent, &onEvent, &onEvent, &onEvent, &onError};
    bool registered =
        stream->registerStreamSink(&data, nullptr) && control->registerSink(&IID_DeviceEventSink, &events, nullptr);
    bool speakerSet = control->setVirtualSpeakerDefault();
    bool microphoneSet = control->setVirtualMicrophoneDefault();
    // A sound server's sink may take a moment before its first samples come.
    for (int i = 0; i < 300 && g_speakerBytes == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(streamMs));
    const bool soundServer = sim::realHardware();
    bool microphoneRestored = control->restoreMicrophoneDefault();
    bool speakerRestored = control->restoreSpeakerDefault();
    control->stopAndUninstall();
    stream->release(stream);
    control->release(control);
    dlclose(lib);

    std::printf("sinks %d defaults set %d %d restored %d %d\n", registered, speakerSet, microphoneSet,
                microphoneRestored, speakerRestored);
    std::printf("microphone bytes %llu driver %llu\n", static_cast<unsigned long long>(g_micBytes.load()),
                static_cast<unsigned long long>(sim::microphoneByteCount()));
    std::printf("speaker bytes %llu\n", static_cast<unsigned long long>(g_speakerBytes.load()));
    std::printf("errors %u\n", g_errors.load());
    std::printf("system %s\n", soundServer ? "sound server" : "simulated");
    if (!registered || (g_micBytes == 0 && !soundServer) || g_speakerBytes == 0 || g_errors != 0) {
        return fail("streaming did not work");
    }
    return 0;
}
