// A service host as most are written: it finds the library at run time with
// dlopen, looks up the exports by name, runs the host's order of calls and
// ends in one of the ways a host process ends.
//
//   dlopen_host <library> <ending>
//     dlclose      stop, release, dlclose, return from main
//     return       stop, release, return from main without dlclose
//     exit         exit(0) right after start and checkReady, without a stop
//     exit-thread  exit(0) from another thread while the speaker streams
//
// It prints one line per step; the exit status is 0 when every step gave what
// a host expects (start 0, ready 0, the speaker default set and restored),
// 1 otherwise, whatever the ending.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <dlfcn.h>

#include "halcydsdk/interfaces.h"

namespace {

using Clock = std::chrono::steady_clock;

void onMicrophoneData(void *buffer, std::uint32_t bytes, void *) {
    std::memset(buffer, 0, bytes);
}
void onSpeakerData(void *, std::uint32_t, void *) {}

long long millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// checkReady until it answers 0, as a host polls it, for at most five seconds.
std::uint32_t waitReady(halcyd::VirtualAudioControl *control) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    std::uint32_t ready = control->checkReady();
    while (ready != 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ready = control->checkReady();
    }
    return ready;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <library> dlclose|return|exit|exit-thread\n", argv[0]);
        return 2;
    }
    const char *ending = argv[2];
    void *library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("dlopen failed: %s\n", ::dlerror());
        return 1;
    }
    auto createInterface = reinterpret_cast<halcyd::CreateInterfaceFn>(::dlsym(library, "CreateInterface"));
    if (createInterface == nullptr) {
        std::printf("no CreateInterface export\n");
        return 1;
    }
    void *table = nullptr;
    if (createInterface(&halcyd::IID_VirtualAudioControl, &table) != 0 || table == nullptr) {
        std::printf("no control table\n");
        return 1;
    }
    auto *control = static_cast<halcyd::VirtualAudioControl *>(table);

    const auto begun = Clock::now();
    const std::uint32_t started = control->start();
    std::printf("start 0x%08x in %lld ms\n", started, millisSince(begun));
    std::fflush(stdout);
    if (started != 0) {
        control->release(control);
        return 1;
    }
    const std::uint32_t ready = waitReady(control);
    std::printf("ready 0x%08x\n", ready);
    bool ok = ready == 0;
    if (std::strcmp(ending, "exit") == 0) {
        std::fflush(stdout);
        std::exit(ok ? 0 : 1);
    }

    const bool set = control->setVirtualSpeakerDefault();
    const bool isDefault = control->isVirtualSpeakerDefault();
    const bool restored = control->restoreSpeakerDefault();
    std::printf("speaker default set %d is %d restored %d\n", set, isDefault, restored);
    ok = ok && set && isDefault && restored;

    if (std::strcmp(ending, "exit-thread") == 0) {
        void *streamTable = nullptr;
        if (createInterface(&halcyd::IID_VirtualAudioStream, &streamTable) == 0 && streamTable != nullptr) {
            auto *stream = static_cast<halcyd::VirtualAudioStream *>(streamTable);
            static const halcyd::StreamDataSink sink{onMicrophoneData, onSpeakerData};
            stream->registerStreamSink(&sink, nullptr);
        }
        std::fflush(stdout);
        const int status = ok ? 0 : 1;
        std::thread([status] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::exit(status);
        }).join();
        return 1; // not reached: exit() ends the process from the thread
    }

    control->stopAndUninstall();
    control->release(control);
    std::printf("stopped\n");
    std::fflush(stdout);
    if (std::strcmp(ending, "dlclose") == 0 && ::dlclose(library) != 0) {
        std::printf("dlclose failed: %s\n", ::dlerror());
        return 1;
    }
    return ok ? 0 : 1;
}
