// A host program of another maker: it includes only the installed header and
// links the library through pkg-config. Exit 0 when the library it loaded
// answers with the version of the header it was built against; with "start",
// also when the virtual device starts, is ready and is removed again.
#include <cstdio>
#include <cstring>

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
    const std::uint32_t ready = started == 0 ? control->checkReady() : started;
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
