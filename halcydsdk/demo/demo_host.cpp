// Loads the library, runs the host's order of calls, streams for a moment and
// prints what moved: a 1 kHz sine into the virtual microphone, the virtual
// speaker's bytes counted. Exit 0 on success, 2 with the reason otherwise.
//
// It runs against whichever system the library chose when it loaded (see
// HALCYD_SYSTEM): on the desktop's sound server the microphone only moves
// while some program records from it, so there only the speaker must move.
//
// The simulated system is the one HALCYD_SIM_CONFIG names, else the sample
// machine shipped with the program (beside it in a build, in
// ../share/halcydsdk when installed), whose files then live in the user's
// state folder. A failed start prints the library's reason from its log.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include "halcydsdk/interfaces.h"
#include "halcydsdk/sim/driver.h"
#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sim/sim.h"
#include "halcydsdk/sim/user_folders.h"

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

namespace fs = std::filesystem;

int fail(const std::string &reason) {
    std::fprintf(stderr, "halcyd_demo_host: %s\n", reason.c_str());
    return 2;
}

fs::path programFolder() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

// Points HALCYD_SIM_CONFIG at the sample machine unless it names one. The
// simulated system keeps its files beside its configuration, so the sample
// is copied into the user's state folder first: the program's own folder
// may not be writable, and is shared by every user.
std::string chooseConfiguration() {
    if (const char *named = std::getenv("HALCYD_SIM_CONFIG"); named && *named) {
        return {};
    }
    fs::path folder = programFolder();
    fs::path sample;
    for (const fs::path &candidate :
         {folder / "halcyd_demo_config.json", folder / ".." / "share" / "halcydsdk" / "halcyd_demo_config.json"}) {
        if (fs::is_regular_file(candidate)) {
            sample = candidate;
            break;
        }
    }
    if (sample.empty()) {
        return "no configuration: HALCYD_SIM_CONFIG is unset and no halcyd_demo_config.json lies beside the "
               "program or in ../share/halcydsdk";
    }
    if (halcyd::sim::stateFolder().empty()) {
        return "no folder for the simulated machine: neither XDG_STATE_HOME nor HOME is known";
    }
    std::ifstream in(sample, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        return "the sample machine " + sample.string() + " cannot be read";
    }
    // Written through the library's own folder, checked as the library
    // checks it: the state folder may be one that other users share.
    std::string why;
    halcyd::sim::Folder demo = halcyd::sim::openStateFolder(&why);
    if (demo) {
        demo = demo.privateSubfolder("demo", &why);
    }
    const std::string name = "halcyd_demo_config.json";
    if (!demo || !demo.writeFile(name, text.data(), text.size(), &why)) {
        return "the sample machine cannot be set up: " + why;
    }
    setenv("HALCYD_SIM_CONFIG", (demo.path() / name).c_str(), 1);
    return {};
}

// The error lines of the library's newest log file, the reason of a failed start.
std::string loggedErrors() {
    fs::path folder = halcyd::sim::logFolder();
    fs::path newest;
    fs::file_time_type newestTime{};
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        auto when = entry.last_write_time(ec);
        if (!ec && name.rfind("Halcydsdk_", 0) == 0 && (newest.empty() || when > newestTime)) {
            newest = entry.path();
            newestTime = when;
        }
    }
    std::ifstream in(newest);
    std::string line, errors;
    while (std::getline(in, line)) {
        auto level = line.find("][ERROR][");
        auto text = line.find("] ", level == std::string::npos ? 0 : level + 9);
        if (level != std::string::npos && text != std::string::npos) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            errors += (errors.empty() ? "" : "; ") + line.substr(text + 2);
        }
    }
    if (errors.empty()) {
        return newest.empty() ? "no log in " + folder.string() : "see " + newest.string();
    }
    return errors + " (log: " + newest.string() + ")";
}

std::string hex(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%#010x", code);
    return text;
}

// Asks until the answer is 0, for ten seconds at most; the last answer.
template <class Call> std::uint32_t untilZero(Call call) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::uint32_t code = 0;
    while ((code = call()) != 0 && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return code;
}

} // namespace

int main(int argc, char **argv) {
    int streamMs = argc > 1 ? std::atoi(argv[1]) : 300;
    std::string why = chooseConfiguration();
    if (!why.empty()) {
        return fail(why);
    }
    std::string configError = sim::configError();
    if (!configError.empty()) {
        return fail("bad configuration: " + configError);
    }
    // The library beside the program in a build, else where the loader finds it.
    fs::path beside = programFolder() / "libHalcydsdk.so";
    void *lib = dlopen(fs::exists(beside) ? beside.c_str() : "libHalcydsdk.so", RTLD_NOW | RTLD_LOCAL);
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
        return fail("start failed with " + std::to_string(code) + " (" + hex(code) + "): " + loggedErrors());
    }
    // A failure after the start: the device goes again and what is ours is released.
    auto stopAndFail = [&](const std::string &what) {
        control->stopAndUninstall();
        control->release(control);
        dlclose(lib);
        return fail(what + ": " + std::to_string(code) + " (" + hex(code) + "): " + loggedErrors());
    };
    // checkReady until it answers 0, as a host does: on a busy machine the
    // endpoints may be listed a moment late.
    if ((code = untilZero([&] { return control->checkReady(); })) != 0) {
        return stopAndFail("not ready");
    }
    // The stream table likewise: it is refused while a readiness scan runs
    // out of its time budget.
    void *streamTable = nullptr;
    if ((code = untilZero([&] { return createInterface(&IID_VirtualAudioStream, &streamTable); })) != 0) {
        return stopAndFail("no stream table");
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
