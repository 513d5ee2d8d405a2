// A host program of another maker: it includes only the installed header and
// links the library through pkg-config. Exit 0 when the library it loaded
// answers with the version of the header it was built against; with "start",
// also when the virtual device starts, is ready and is removed again.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <halcydsdk/interfaces.h>

namespace {

int startReadyStop() {
    void *table = nullptr;
    if (CreateInterface(&halcyd::IID_VirtualAudioControl, &table) != 0 || table == nullptr) {
        std::printf("no control table\n");
        return 1;
    }
    auto *control = static_cast<halcyd::VirtualAudioControl *>(table);
    const std::uint32_t started = control->start();
    // checkReady until it answers 0, as a host does (10 s at most): a
    // readiness scan that runs out of its time budget on a busy machine
    // answers "not ready" once.
    std::uint32_t ready = started;
    for (int poll = 0; started == 0 && poll < 100; ++poll) {
        if ((ready = control->checkReady()) == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("start 0x%08x ready 0x%08x\n", started, ready);
    if (started == 0) {
        control->stopAndUninstall();
    }
    control->release(control);
    return started == 0 && ready == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    const std::uint32_t version = GetSdkVersion();
    std::printf("Halcydsdk version %u, header %u\n", version, halcyd::kSdkVersion);
    if (version != halcyd::kSdkVersion) {
        return 1;
    }
    return argc > 1 && std::strcmp(argv[1], "start") == 0 ? startReadyStop() : 0;
}
