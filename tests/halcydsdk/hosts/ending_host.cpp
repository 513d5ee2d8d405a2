// A host that ends the way service processes end, to show that the library
// ends cleanly with it whatever the way. It loads the library from its own
// folder with dlopen, starts it, makes the virtual speaker the default,
// registers a speaker sink, waits until the speaker's audio reaches it and
// prints "speaker flows", then ends (restoring the default before a stop):
//
//   ending_host dlclose        stop, release, dlclose, return from main
//   ending_host return         stop, release, return from main without dlclose
//   ending_host stop-exit      stop, release, exit() without dlclose
//   ending_host exit           exit() from main, no stop, nothing released
//   ending_host exit-thread    exit() from another thread while the pumps stream
//   ending_host exit-in-sink   exit() from inside the speaker sink, on a pump thread
//
// With "silent" after the ending, nothing is taken to play on the machine
// (the simulated one without a configuration): the host does not wait for the
// speaker's audio.
//
// Exit status 0 after any ending; 2 with a line on stderr when the library
// could not be brought to stream first.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <dlfcn.h>

#include "halcydsdk/interfaces.h"

namespace {

using namespace std::chrono_literals;

// Plain atomics: they stay usable while exit() runs the host's and the
// library's handlers on another thread.
std::atomic<std::uint64_t> g_speakerBytes{0};
std::atomic<bool> g_exitInSink{false};

void onMicrophoneData(void *buffer, std::uint32_t bytes, void *) {
    std::memset(buffer, 0x11, bytes);
}

void onSpeakerData(void *, std::uint32_t bytes, void *) {
    g_speakerBytes += bytes;
    if (g_exitInSink.load()) {
        std::exit(0);
    }
}

const halcyd::StreamDataSink kSink{&onMicrophoneData, &onSpeakerData};

int fail(const char *what) {
    std::fprintf(stderr, "ending_host: %s\n", what);
    return 2;
}

bool speakerFlows() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (g_speakerBytes.load() == 0) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const std::string ending = argc > 1 ? argv[1] : "";
    const bool silent = argc > 2 && std::strcmp(argv[2], "silent") == 0;
    std::error_code ec;
    const auto library = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "libHalcydsdk.so";
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return fail(dlerror());
    }
    auto createInterface = reinterpret_cast<halcyd::CreateInterfaceFn>(dlsym(handle, "CreateInterface"));
    if (createInterface == nullptr) {
        return fail("no CreateInterface");
    }
    void *table = nullptr;
    if (createInterface(&halcyd::IID_VirtualAudioControl, &table) != 0) {
        return fail("no control table");
    }
    auto *control = static_cast<halcyd::VirtualAudioControl *>(table);
    const auto begun = std::chrono::steady_clock::now();
    const std::uint32_t started = control->start();
    std::printf(
        "start 0x%08x in %lld ms\n", started,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count()));
    std::fflush(stdout);
    if (started != 0) {
        return fail("start failed");
    }
    if (control->checkReady() != 0 || createInterface(&halcyd::IID_VirtualAudioStream, &table) != 0) {
        return fail("not ready");
    }
    auto *stream = static_cast<halcyd::VirtualAudioStream *>(table);
    if (!stream->registerStreamSink(&kSink, nullptr)) {
        return fail("sink refused");
    }
    if (!control->setVirtualSpeakerDefault()) {
        return fail("the virtual speaker does not become the default");
    }
    if (!silent) {
        if (!speakerFlows()) {
            return fail("no speaker audio");
        }
        std::printf("speaker flows\n");
    }
    std::fflush(stdout);

    if (ending == "exit") {
        std::exit(0);
    }
    if (ending == "exit-thread") {
        std::thread ender([] { std::exit(0); });
        ender.join(); // never returns: the process ends on the other thread
        return fail("exit returned");
    }
    if (ending == "exit-in-sink") {
        g_exitInSink = true;
        std::this_thread::sleep_for(10s);
        return fail("the sink was not called again");
    }
    if (!control->restoreSpeakerDefault()) {
        return fail("the default speaker is not restored");
    }
    control->stopAndUninstall();
    stream->release(stream);
    control->release(control);
    if (ending == "stop-exit") {
        std::exit(0);
    }
    if (ending == "dlclose") {
        dlclose(handle);
    } else if (ending != "return") {
        return fail("unknown ending");
    }
    return 0;
}
