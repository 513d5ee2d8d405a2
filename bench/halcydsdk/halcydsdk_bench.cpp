// The virtual speaker and microphone at 48 kHz stereo on a private PulseAudio
// server: bytes the host's sinks exchange against the real-time rate, and the
// CPU the library's process spends, beside the stock clients (parec, pacat)
// moving the same stream at the same time.
//
//   halcydsdk_bench [--duration=SECONDS] [benchmark flags]   (default 5 s; 30 s for the full figure)
//
// Counters: *_rate is delivered bytes over 192,000 bytes a second (1.0: real
// time, nothing lost); *_cpu is CPU seconds per second of audio (1.0 = one core).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include "desktop_program.h"
#include "halcydsdk/interfaces.h"

namespace {

using halcyd::test::Program;
using halcyd::test::run;
namespace fs = std::filesystem;

constexpr double kBytesPerSecond = 192000.0;
double g_seconds = 5.0;

std::atomic<std::uint64_t> g_speakerBytes{0};
std::atomic<std::uint64_t> g_microphoneBytes{0};
std::atomic<int> g_errors{0};

void onMicrophoneData(void *buffer, std::uint32_t bytes, void *) {
    std::memset(buffer, 0x11, bytes);
    g_microphoneBytes += bytes;
}
void onSpeakerData(void *, std::uint32_t bytes, void *) {
    g_speakerBytes += bytes;
}
void onEvent(void *) {}
void onError(std::uint32_t, void *) {
    ++g_errors;
}
const halcyd::StreamDataSink kData{&onMicrophoneData, &onSpeakerData};
const halcyd::DeviceEventSink kEvents{&onEvent, &onEvent, &onEvent, &onEvent, &onError};

double processCpu() {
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
        server_ = std::make_unique<Program>(std::vector<std::string>{
            "sh", "-c",
            "exec pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no -L "
            "'module-native-protocol-unix auth-anonymous=1 socket=" +
                socket +
                "' -L 'module-null-sink sink_name=real_out' -L 'module-null-source source_name=real_in' "
                ">/dev/null 2>&1"});
        for (int i = 0; i < 500 && run("pactl info 2>/dev/null").find("Server Name") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The host beside the driver package the build lays out.
        fs::path bin = fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
        std::ofstream(dir_ / "sim.json") << "{\"clock\": \"real\", \"root\": \"" << (dir_ / "root").string()
                                         << "\", \"hostExecutable\": \"" << (bin / "halcyd_demo_host").string()
                                         << "\"}";
        setenv("HALCYD_SIM_CONFIG", (dir_ / "sim.json").c_str(), 1);
        setenv("HALCYD_SYSTEM", "sound-server", 1);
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
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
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
        fs::remove_all(dir_, ec);
    }
    const fs::path &dir() const { return dir_; }

private:
    fs::path dir_;
    std::unique_ptr<Program> server_;
    void *library_ = nullptr;
    halcyd::VirtualAudioControl *control_ = nullptr;
    halcyd::VirtualAudioStream *stream_ = nullptr;
};

std::unique_ptr<World> g_world; // ended in main: the server and the modules go with it

World *world(benchmark::State &state) {
    static std::string why;
    if (!g_world) {
        g_world = std::make_unique<World>();
        if (!g_world->open(why)) {
            state.SkipWithError(why.c_str());
        }
    }
    return g_world.get();
}

std::string seconds() {
    return std::to_string(g_seconds) + "s";
}

// pacat plays into the virtual speaker (the default sink); the library's
// pump and parec on the sink's monitor both take the same stream.
void BM_Speaker(benchmark::State &state) {
    World *w = world(state);
    for (auto _ : state) {
        Program pacat({"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "/dev/zero"});
        Program parec({"sh", "-c",
                       "exec timeout -s INT " + seconds() +
                           " parec --raw --format=s16le --rate=48000 --channels=2 -d halcyd_speaker.monitor > '" +
                           (w->dir() / "speaker.raw").string() + "'"});
        std::uint64_t before = g_speakerBytes;
        double cpuBefore = processCpu();
        auto begin = std::chrono::steady_clock::now();
        parec.wait(std::chrono::milliseconds(static_cast<int>(g_seconds * 1000) + 5000));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        double cpu = processCpu() - cpuBefore;
        std::uint64_t delivered = g_speakerBytes - before;
        pacat.stop();
        state.SetIterationTime(wall);
        state.counters["library_rate"] = delivered / (wall * kBytesPerSecond);
        state.counters["library_cpu"] = cpu / wall;
        state.counters["parec_rate"] = fs::file_size(w->dir() / "speaker.raw") / (g_seconds * kBytesPerSecond);
        state.counters["parec_cpu"] = parec.cpuSeconds() / g_seconds;
        state.counters["pacat_play_cpu"] = pacat.cpuSeconds() / wall;
        state.counters["errors"] = g_errors.load();
    }
}

// parec records the virtual microphone (the default source) while the
// library's pump fills its FIFO from the host; pacat records a real source
// at the same format beside it.
void BM_Microphone(benchmark::State &state) {
    World *w = world(state);
    for (auto _ : state) {
        Program reference(
            {"sh", "-c",
             "exec timeout -s INT " + seconds() +
                 " pacat --record --raw --format=s16le --rate=48000 --channels=2 -d real_in > /dev/null"});
        Program parec({"sh", "-c",
                       "exec timeout -s INT " + seconds() +
                           " parec --raw --format=s16le --rate=48000 --channels=2 > '" +
                           (w->dir() / "microphone.raw").string() + "'"});
        std::uint64_t before = g_microphoneBytes;
        double cpuBefore = processCpu();
        auto begin = std::chrono::steady_clock::now();
        parec.wait(std::chrono::milliseconds(static_cast<int>(g_seconds * 1000) + 5000));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        double cpu = processCpu() - cpuBefore;
        std::uint64_t produced = g_microphoneBytes - before;
        reference.wait(std::chrono::milliseconds(5000));
        state.SetIterationTime(wall);
        state.counters["host_rate"] = produced / (wall * kBytesPerSecond);
        state.counters["parec_rate"] = fs::file_size(w->dir() / "microphone.raw") / (g_seconds * kBytesPerSecond);
        state.counters["library_cpu"] = cpu / wall;
        state.counters["parec_cpu"] = parec.cpuSeconds() / g_seconds;
        state.counters["pacat_record_cpu"] = reference.cpuSeconds() / g_seconds;
        state.counters["errors"] = g_errors.load();
    }
}

BENCHMARK(BM_Speaker)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Microphone)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--duration=", 11) == 0) {
            g_seconds = std::max(1.0, std::atof(argv[i] + 11));
            for (int j = i; j + 1 < argc; ++j) {
                argv[j] = argv[j + 1];
            }
            --argc;
            --i;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_world.reset();
    return 0;
}
