/*
 * Builds, on first request, one shared test rig per benchmark process and hands it to each
 * benchmark that asks. The rig redirects the process's environment, brings up the sound server,
 * loads the library at run time, and registers callbacks that add to global counters. Benchmarks
 * then let time pass and compare counter and CPU readings taken before and after. The environment
 * must be in place before the library is loaded, and teardown runs roughly in reverse.
 */
#pragma once

// A private PulseAudio server with the user's speaker and microphone, and the
// library loaded on it and started with a host's calls: its speaker and
// microphone are the defaults, and the host's sinks count what moves.
// HALCYD_BENCH_PULSE_SERVER=<server> uses a server already running instead.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include "desktop_program.h"
#include "halcydsdk/interfaces.h"

namespace halcyd::bench {

using halcyd::test::Program;
using halcyd::test::run;
namespace fs = std::filesystem;

// Raised by the callbacks and read by the benchmark thread, hence atomic. They are never reset, so
// a reading means something only as a difference between two moments.
inline std::atomic<std::uint64_t> g_speakerBytes{0};
inline std::atomic<std::uint64_t> g_microphoneBytes{0};
inline std::atomic<int> g_errors{0};

inline void onMicrophoneData(void *buffer, std::uint32_t bytes, void *) {
    std::memset(buffer, 0x11, bytes);
    g_microphoneBytes += bytes;
}
inline void onSpeakerData(void *, std::uint32_t bytes, void *) {
    g_speakerBytes += bytes;
}
inline void onEvent(void *) {}
inline void onError(std::uint32_t, void *) {
    ++g_errors;
}
// The microphone callback comes first, the speaker's second. Both tables are registered by
// address, so they live at namespace scope and not inside a function.
inline const halcyd::StreamDataSink kData{&onMicrophoneData, &onSpeakerData};
inline const halcyd::DeviceEventSink kEvents{&onEvent, &onEvent, &onEvent, &onEvent, &onError};

// User plus system time of all threads of this process, so the library's threads count but the
// server and the client programs do not. For example, 1.25 s user and 0.5 s system give 1 + 750000
// / 1e6 = 1.75.
inline double processCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A private server, the library loaded on it and started with the host's calls.
class World {
public:
    bool open(std::string &why) {
        char pattern[] = "/tmp/halcyd-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            why = "no temporary folder";
            return false;
        }
        dir_ = pattern;
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "runtime");
        std::string socket = (dir_ / "pa.sock").string();
        setenv("HOME", (dir_ / "home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        // A given server replaces the private socket address set just above; the private home and
        // runtime folders stay in force either way.
        if (const char *given = std::getenv("HALCYD_BENCH_PULSE_SERVER")) {
            setenv("PULSE_SERVER", given, 1);
            run("pactl load-module module-null-sink sink_name=real_out >/dev/null; pactl load-module "
                "module-null-source source_name=real_in >/dev/null; pactl set-default-sink real_out; pactl "
                "set-default-source real_in");
        } else {
            // The shell's exec keeps the process number, so serverPid() names pulseaudio itself
            // and its CPU time can be read from /proc. An idle time of -1 keeps the server up
            // while no client is connected.
            server_ = std::make_unique<Program>(std::vector<std::string>{
                "sh", "-c",
                "exec pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no -L "
                "'module-native-protocol-unix auth-anonymous=1 socket=" +
                    socket +
                    "' -L 'module-null-sink sink_name=real_out' -L 'module-null-source source_name=real_in' "
                    ">/dev/null 2>&1"});
            // The socket answers only some time after the process starts, so a reply from pactl is
            // the sign that the server is ready.
            for (int i = 0; i < 500 && run("pactl info 2>/dev/null").find("Server Name") == std::string::npos; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // The host beside the driver package the build lays out.
        fs::path bin = fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
        // The unnamed stream closes at the end of this statement, so the whole file is on disk
        // before the library is loaded.
        std::ofstream(dir_ / "sim.json") << "{\"clock\": \"real\", \"root\": \"" << (dir_ / "root").string()
                                         << "\", \"hostExecutable\": \"" << (bin / "halcyd_demo_host").string()
                                         << "\"}";
        setenv("HALCYD_SIM_CONFIG", (dir_ / "sim.json").c_str(), 1);
        setenv("HALCYD_SYSTEM", "sound-server", 1);
        // RTLD_NOW resolves every symbol here, so a missing one fails the load with a message
        // instead of surfacing during a measurement.
        library_ = dlopen((bin / "libHalcydsdk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) {
            why = dlerror();
            return false;
        }
        auto create = reinterpret_cast<halcyd::CreateInterfaceFn>(dlsym(library_, "CreateInterface"));
        void *table = nullptr;
        create(&halcyd::IID_VirtualAudioControl, &table);
        control_ = static_cast<halcyd::VirtualAudioControl *>(table);
        std::uint32_t code = control_->start();
        if (code != 0) {
            why = "start failed: " + std::to_string(code);
            return false;
        }
        create(&halcyd::IID_VirtualAudioStream, &table);
        stream_ = static_cast<halcyd::VirtualAudioStream *>(table);
        stream_->registerStreamSink(&kData, nullptr);
        control_->registerSink(&halcyd::IID_DeviceEventSink, &kEvents, nullptr);
        control_->setVirtualSpeakerDefault();
        control_->setVirtualMicrophoneDefault();
        // The sink's first samples take a moment; measure the steady stream.
        for (int i = 0; i < 500 && g_speakerBytes < 19200; ++i) {
            // 19200 bytes are 0.1 s of sound at 192,000 bytes a second; the wait ends after 500
            // pauses at the latest.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // The library's calls come before dlclose, since their code lives in it, and the server ends
    // after them so that they still reach it.
    ~World() {
        if (control_) {
            control_->restoreMicrophoneDefault();
            control_->restoreSpeakerDefault();
            control_->stopAndUninstall();
            stream_->release(stream_);
            control_->release(control_);
        }
        if (library_) {
            dlclose(library_);
        }
        server_.reset();
        std::error_code ec;
        // The error code overload reports failure without throwing, which would end the program
        // from a destructor.
        fs::remove_all(dir_, ec);
    }
    const fs::path &dir() const { return dir_; }
    // Null until open() has obtained the interface. The World keeps ownership and releases it
    // itself.
    halcyd::VirtualAudioControl *control() const { return control_; }
    // The private server's process; 0 on a server given from outside.
    int serverPid() const { return server_ ? server_->pid() : 0; }

private:
    fs::path dir_;
    std::unique_ptr<Program> server_;
    void *library_ = nullptr;
    halcyd::VirtualAudioControl *control_ = nullptr;
    halcyd::VirtualAudioStream *stream_ = nullptr;
};

inline std::unique_ptr<World> g_world; // ended in main: the server and the modules go with it

// Benchmark functions are entered again for each repetition, so the World is kept outside them and
// startup is paid once.
inline World *world(benchmark::State &state) {
    static std::string why;
    if (!g_world) {
        g_world = std::make_unique<World>();
        if (!g_world->open(why)) {
            state.SkipWithError(why.c_str());
        }
    }
    return g_world.get();
}

} // namespace halcyd::bench
