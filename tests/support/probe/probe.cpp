// Commands (first argument):
//   sleep                      sleep until killed
//   exit <code>                exit with the code
//   echo <args...>             print the arguments, one a line
//   regwrite <HKLM|HKCU> <key> <prefix> <count>
//                              set the DWORD values <prefix>0 .. <prefix><count-1>
//   mutex <name>               create the named mutex, print "created" or
//                              "existed", then sleep until killed
//   launcher [never]           play the lite launcher: create the ready and the
//                              show event, print "events", wait for the ready
//                              event, print "ready", set the show event (not
//                              with "never") and print "shown", then sleep
//                              until killed
//   startup <document>         start up as the program does (the host's
//                              decision), print "own <bus address>" (the
//                              process's own, "(unset)" when unset), open the
//                              document with the desktop's handler and print
//                              "opened <error>"
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/host_desktop.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "platform/shell_open.h"
#include "platform/text.h"

namespace {

[[noreturn]] void sleepForever() {
    for (;;) {
        pause();
    }
}

int regwrite(int argc, char **argv) {
    if (argc < 6) {
        return 2;
    }
    platform::registry::Hive hive;
    if (!platform::registry::hiveFromName(platform::utf8ToUtf16(argv[2]), hive)) {
        return 2;
    }
    platform::registry::Key key;
    if (platform::registry::Key::create(hive, platform::utf8ToUtf16(argv[3]), key) != 0) {
        return 3;
    }
    const int count = std::atoi(argv[5]);
    for (int i = 0; i < count; ++i) {
        if (key.setDword(platform::utf8ToUtf16(std::string(argv[4]) + std::to_string(i)), static_cast<uint32_t>(i)) !=
            0) {
            return 4;
        }
    }
    return 0;
}

int launcher(bool neverShow) {
    platform::NamedEvent::Result result;
    auto ready = platform::NamedEvent::create("Global\\ZqLiteReadyEvent", false, false, result);
    auto show = platform::NamedEvent::create("Global\\ZqLiteShowEvent", false, false, result);
    if (!ready || !show) {
        std::printf("failed\n");
        return 3;
    }
    std::printf("events\n");
    std::fflush(stdout);
    while (!ready->wait(std::chrono::hours(1))) {
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (!neverShow) {
        show->set();
        std::printf("shown\n");
        std::fflush(stdout);
    }
    sleepForever();
}

int startUp(const char *document) {
    platform::decideHostAtStartUp();
    const char *own = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::printf("own %s\n", own ? own : "(unset)");
    std::printf("opened %u\n", platform::shellExecuteEx({"open", document, "", "", platform::kSwShowNormal}));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "sleep") {
        sleepForever();
    }
    if (command == "exit" && argc > 2) {
        return std::atoi(argv[2]);
    }
    if (command == "echo") {
        for (int i = 2; i < argc; ++i) {
            std::printf("%s\n", argv[i]);
        }
        return 0;
    }
    if (command == "mutex" && argc > 2) {
        platform::NamedMutex::Result result;
        auto mutex = platform::NamedMutex::create(argv[2], result);
        if (!mutex) {
            std::printf("failed\n");
            return 3;
        }
        std::printf("%s\n", result == platform::NamedMutex::Result::Created ? "created" : "existed");
        std::fflush(stdout);
        sleepForever();
    }
    if (command == "launcher") {
        return launcher(argc > 2 && std::string(argv[2]) == "never");
    }
    if (command == "startup" && argc > 2) {
        return startUp(argv[2]);
    }
    if (command == "regwrite") {
        return regwrite(argc, argv);
    }
    std::fprintf(stderr, "unknown command\n");
    return 2;
}
