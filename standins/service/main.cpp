// QuillonLiteService: the stand-in local service.
//
//   QuillonLiteService --install [options]   registers itself (with the options)
//                                            as the service "QuillonLiteService"
//   QuillonLiteService [options]             runs as the service
// Options:
//   --script <file>       scripted replies and pushes (see stand_in_service.h)
//   --record <file>       JSON lines of every command and control code received
//   --ready-delay-ms <n>  waits before it creates the pipe and the ready mutex
//   --verify-clients      checks the signature of connecting programs
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "platform/heap_slack.h"
#include "platform/service_control.h"
#include "platform/sysroot.h"
#include "stand_in_service.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: QuillonLiteService [--install] [--script <file>] [--record <file>] "
                         "[--ready-delay-ms <n>] [--verify-clients]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    bool install = false;
    StandInOptions options;
    std::vector<std::string> serviceArgs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--install") {
            install = true;
            continue;
        }
        if (arg == "--verify-clients") {
            options.verifyClients = true;
        } else if (arg == "--script" && hasValue) {
            options.script = std::filesystem::absolute(argv[++i]);
        } else if (arg == "--record" && hasValue) {
            options.record = std::filesystem::absolute(argv[++i]);
        } else if (arg == "--ready-delay-ms" && hasValue) {
            char *end = nullptr;
            const unsigned long ms = std::strtoul(argv[++i], &end, 10);
            if (!end || *end || ms > 600000) {
                return usage();
            }
            options.readyDelayMs = static_cast<uint32_t>(ms);
        } else {
            return usage();
        }
        serviceArgs.push_back(arg);
        if (arg == "--script") {
            serviceArgs.push_back(options.script.string());
        } else if (arg == "--record") {
            serviceArgs.push_back(options.record.string());
        } else if (arg == "--ready-delay-ms") {
            serviceArgs.push_back(argv[i]);
        }
    }
    if (install) {
        platform::ensureSysrootFolders();
        platform::ServiceConfig config;
        config.name = StandInService::kServiceName;
        config.executable = platform::executablePath();
        config.arguments = serviceArgs;
        const uint32_t error = platform::serviceControlManager().registerService(config);
        if (error != 0) {
            std::fprintf(stderr, "QuillonLiteService: registration failed, error %u\n", error);
            return 1;
        }
        return 0;
    }
    // The peer's blocks and file ranges are messages of a few hundred KiB each,
    // made and freed one after another: they reuse the heap.
    platform::keepTransferBuffersOnHeap();
    QCoreApplication app(argc, argv);
    platform::ensureSysrootFolders();
    StandInService service(options);
    if (!service.start()) {
        return 1;
    }
    return app.exec();
}
