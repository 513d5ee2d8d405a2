// A host whose calls into the library are the steps on its command line, run
// in order, each answered by a line on standard output, so that a test can
// put a host through what happens around it (a fork, a server that goes) at
// the moment it chooses. The library's log lines come on standard output too,
// as "log <level> <text>"; the guardian's lines go to the standard error that
// it inherits.
//
//   stepping_host start speaker flows fork-sleep hold
//
// Before the first step the host sets its log sink and asks for the control
// table; with "bare" as the first argument it calls nothing until a step does
// (the table is asked for by the first step that needs it).
//
// Steps:
//   start          start; when it gave 0 also checkReady until it answers 0, the stream table
//                  and a speaker sink: "start 0x<code>"
//   speaker        makes the virtual speaker the default: "speaker default <0|1>"
//   microphone     makes the virtual microphone the default: "microphone default <0|1>"
//   restore        gives the user's defaults back: "restored <speaker 0|1> <microphone 0|1>"
//   sink           sets the log sink: "sink set"
//   version        GetSdkVersion: "version <n>"
//   idle           IsVirtualAudioIdle: "idle <0|1>"
//   daemonize      daemonizes as daemon(3) does: forks, the parent says "daemon <pid>"
//                  and ends at once with _exit(0); the child calls setsid and goes
//                  on with the next steps, and says "daemon unloaded" at its end
//   worker         forks a long-lived worker that does not exec: "worker <pid>". The worker
//                  takes the next steps, up to "parent", as a host's commands (its lines, the
//                  library's too, begin with "worker "), then ends with exit(); the host
//                  skips them and goes on at "parent", once the worker ended (at most 120 s):
//                  "worker ended <status>"
//   ask            asks every question the control table answers: "asked speaker-default <0|1>
//                  microphone-default <0|1> idle <0|1> sessions <0|1> speaker-state <0|1>
//                  microphone-state <0|1> ready 0x<code>" (sessions: whether the speaker's
//                  session list was given; the states: the driver's stream flags)
//   flows          waits (at most 10 s) until more of the speaker's audio reaches the sink: "speaker flows"
//   fork-<end>     forks a child that does not exec: "child <pid>". The child
//                  then sleeps until it is killed (sleep), ends with _exit
//                  (quick-exit), ends with exit(), which runs the exit handlers
//                  of the library it inherited (exit); for the ends but sleep the
//                  host waits (at most 10 s) for it: "child ended <status>".
//                  With unload the child logs two lines of its own, releases
//                  the tables, unloads the library and calls exit(); with
//                  stop-unload it calls stop and start first, and ends with 4
//                  when that start answered 0 (the device is its parent's). With
//                  defaults the child asks the control table what a child of a
//                  streaming host may ask: "child asked <answers> slowest <ms> ms",
//                  the answers being is-speaker-default five times, is-microphone-
//                  default, IsVirtualAudioIdle (each 0 or 1) and checkReady
//                  (0x<code>), the slowest of those calls and of the session
//                  and driver-state queries, then ends with exit()
//   poll           another thread asks IsVirtualAudioIdle again and again until the host ends
//                  (as a host's idle watch does): "polling" once the first call returned
//   clock          another thread reads the local time again and again until the host ends
//                  (as a host that stamps its own lines does): "clock runs"
//   forks-<end> <n>
//                  forks n children that do not exec, one after another, each ending
//                  with exit() (exit), after a start (start) or after an
//                  IsVirtualAudioIdle (idle); each is waited for at most 20 s, and one
//                  that has not ended by then hangs: it is killed, and after the
//                  second one no more are forked. "forks <n>: <k> ended with 0, <k>
//                  otherwise, <k> hung"
//   await <file>   waits (at most 60 s) until the file exists: "<file> is there"
//   stop           stopAndUninstall: "stopped"
//   ready          checkReady once: "ready 0x<code>"
//   hold           waits (at most 60 s) to be killed
//   second <path>  loads another copy of the library, from <path>, as a
//                  plug-in of the host that brings its own would: "second loaded";
//                  its log lines come as "second log <level> <text>"
//   second-start   its start; when it gave 0 also checkReady until 0: "second start 0x<code>"
//   second-stop    its stopAndUninstall: "second stopped"
//   second-unload  releases its table and unloads it: "second unloaded"
// After the last step the tables are released and the library unloaded;
// exit status 0, or 2 with the reason on standard error when a step fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <ctime>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "halcydsdk/interfaces.h"

namespace {

using namespace std::chrono_literals;

std::atomic<std::uint64_t> g_speakerBytes{0};
std::atomic<bool> g_forkedChild{false};
bool g_daemon = false;
// What begins each line of this process: "worker " in a worker.
const char *g_who = "";

// What a forked child inherits and uses of its own (see childEnds).
void *g_handle = nullptr;
halcyd::VirtualAudioControl *g_control = nullptr;
halcyd::VirtualAudioStream *g_stream = nullptr;

void onMicrophoneData(void *buffer, std::uint32_t bytes, void *) {
    std::memset(buffer, 0x11, bytes);
}

void onSpeakerData(void *, std::uint32_t bytes, void *) {
    g_speakerBytes += bytes;
}

const halcyd::StreamDataSink kSink{&onMicrophoneData, &onSpeakerData};

void say(const std::string &line) {
    std::printf("%s%s\n", g_who, line.c_str());
    std::fflush(stdout);
}

std::atomic<std::chrono::steady_clock::rep> g_lastLine{0};

void onLog(std::int32_t level, const char *line, std::uint32_t length) {
    std::printf("%slog %d %.*s\n", g_who, level, static_cast<int>(length), line);
    std::fflush(stdout);
    g_lastLine = std::chrono::steady_clock::now().time_since_epoch().count();
}

void onSecondLog(std::int32_t level, const char *line, std::uint32_t length) {
    std::printf("second log %d %.*s\n", level, static_cast<int>(length), line);
    std::fflush(stdout);
}

// One loaded copy of the library with its control table.
struct Copy {
    void *handle = nullptr;
    halcyd::CreateInterfaceFn createInterface = nullptr;
    halcyd::VirtualAudioControl *control = nullptr;

    // Empty when loaded, else why not.
    std::string load(const std::filesystem::path &library, halcyd::LogSink sink) {
        handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return dlerror();
        }
        createInterface = reinterpret_cast<halcyd::CreateInterfaceFn>(dlsym(handle, "CreateInterface"));
        auto setLogSink = reinterpret_cast<halcyd::SetLogSinkFn>(dlsym(handle, "SetLogSink"));
        if (createInterface == nullptr || setLogSink == nullptr) {
            return "the library's exports are missing";
        }
        setLogSink(halcyd::Debug, sink);
        void *table = nullptr;
        if (createInterface(&halcyd::IID_VirtualAudioControl, &table) != 0) {
            return "no control table";
        }
        control = static_cast<halcyd::VirtualAudioControl *>(table);
        return {};
    }
    void unload() {
        if (control) {
            control->release(control);
            control = nullptr;
        }
        if (handle) {
            dlclose(handle);
            handle = nullptr;
        }
    }
};

int fail(const std::string &what) {
    std::fprintf(stderr, "stepping_host: %s\n", what.c_str());
    return 2;
}

template <class Condition> bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// checkReady until it answers 0, paced as a host polls; false after 10 s.
bool ready(halcyd::VirtualAudioControl *control) {
    return within(10s, [control] {
        if (control->checkReady() == 0) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
        return false;
    });
}

// The child's part of fork-<end>; never returns.
[[noreturn]] void childEnds(const std::string &end) {
    g_forkedChild = true;
    if (end == "exit") {
        std::exit(0);
    }
    if (end == "unload" || end == "stop-unload") {
        int status = 0;
        if (end == "stop-unload") {
            g_control->stopAndUninstall();
            status = g_control->start() == 0 ? 4 : 0;
        }
        // Right before the unload: the child's logger thread still hands them over.
        auto version = reinterpret_cast<halcyd::GetSdkVersionFn>(dlsym(g_handle, "GetSdkVersion"));
        version();
        version();
        if (g_stream) {
            g_stream->release(g_stream);
        }
        g_control->release(g_control);
        dlclose(g_handle);
        std::exit(status);
    }
    if (end == "defaults") {
        auto idle = reinterpret_cast<halcyd::IsVirtualAudioIdleFn>(dlsym(g_handle, "IsVirtualAudioIdle"));
        std::string answers;
        std::chrono::steady_clock::duration slowest{};
        auto timed = [&](auto call) {
            const auto begun = std::chrono::steady_clock::now();
            auto answer = call();
            slowest = std::max(slowest, std::chrono::steady_clock::now() - begun);
            return answer;
        };
        for (int i = 0; i < 5; ++i) {
            answers += timed([] { return g_control->isVirtualSpeakerDefault(); }) ? "1 " : "0 ";
        }
        answers += timed([] { return g_control->isVirtualMicrophoneDefault(); }) ? "1 " : "0 ";
        answers += timed(idle) ? "1 " : "0 ";
        // Asked too, only for how long they take: the sessions and the driver's state.
        timed([] {
            std::uint32_t count = 0;
            return g_control->getSessionProcessIds(0, nullptr, &count) && g_control->readDriverFlag5() &&
                   g_control->readDriverFlag11();
        });
        char ready[16];
        std::snprintf(ready, sizeof ready, "0x%08x", timed([] { return g_control->checkReady(); }));
        answers += ready;
        say("child asked " + answers + " slowest " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()) + " ms");
        std::exit(0); // the child's log lines are handed over at its end
    }
    if (end == "sleep") {
        for (;;) {
            ::pause();
        }
    }
    ::_exit(end == "quick-exit" ? 0 : 3);
}

// The ask step's line.
std::string askEverything(void *handle) {
    auto idle = reinterpret_cast<halcyd::IsVirtualAudioIdleFn>(dlsym(handle, "IsVirtualAudioIdle"));
    auto bit = [](bool answer) { return answer ? std::string("1") : std::string("0"); };
    std::uint32_t count = 0;
    char ready[16];
    std::snprintf(ready, sizeof ready, "0x%08x", g_control->checkReady());
    return "asked speaker-default " + bit(g_control->isVirtualSpeakerDefault()) + " microphone-default " +
           bit(g_control->isVirtualMicrophoneDefault()) + " idle " + bit(idle()) + " sessions " +
           bit(g_control->getSessionProcessIds(0, nullptr, &count)) + " speaker-state " +
           bit(g_control->readDriverFlag5()) + " microphone-state " + bit(g_control->readDriverFlag11()) + " ready " +
           ready;
}

// The child's part of forks-<end>; never returns.
[[noreturn]] void workerEnds(const std::string &end) {
    g_forkedChild = true;
    if (end == "start") {
        g_control->start();
    } else if (end == "idle") {
        reinterpret_cast<halcyd::IsVirtualAudioIdleFn>(dlsym(g_handle, "IsVirtualAudioIdle"))();
    }
    std::exit(0);
}

// forks-<end> <n>: what the children did, as the line says.
std::string forkWorkers(const std::string &end, int count) {
    int forked = 0, clean = 0, other = 0, hung = 0;
    for (; forked < count && hung < 2; ++forked) {
        const pid_t child = ::fork();
        if (child < 0) {
            return "fork: " + std::string(std::strerror(errno));
        }
        if (child == 0) {
            workerEnds(end);
        }
        int status = 0;
        if (!within(20s, [&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ++hung;
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ++clean;
        } else {
            ++other;
        }
    }
    return "forks " + std::to_string(forked) + ": " + std::to_string(clean) + " ended with 0, " +
           std::to_string(other) + " otherwise, " + std::to_string(hung) + " hung";
}

} // namespace

// Asked by the leak checker of a sanitizer build at the process's end. Its
// runtime takes no locks around a fork, so a child that exits while another
// thread of the host held the allocator's lock at the fork would wait for it
// for ever in the check; the child's exit handlers still run. (A host in use
// has no leak checker.)
extern "C" int __lsan_is_turned_off() {
    return g_forkedChild.load() || g_daemon ? 1 : 0;
}

int main(int argc, char **argv) {
    std::error_code ec;
    const auto library = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "libHalcydsdk.so";
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return fail(dlerror());
    }
    auto createInterface = reinterpret_cast<halcyd::CreateInterfaceFn>(dlsym(handle, "CreateInterface"));
    auto setLogSink = reinterpret_cast<halcyd::SetLogSinkFn>(dlsym(handle, "SetLogSink"));
    if (createInterface == nullptr || setLogSink == nullptr) {
        return fail("the library's exports are missing");
    }
    const bool bare = argc > 1 && std::string(argv[1]) == "bare";
    void *table = nullptr;
    halcyd::VirtualAudioControl *control = nullptr;
    auto haveControl = [&] {
        if (control == nullptr && createInterface(&halcyd::IID_VirtualAudioControl, &table) == 0) {
            control = static_cast<halcyd::VirtualAudioControl *>(table);
        }
        g_control = control;
        return control != nullptr;
    };
    if (!bare) {
        setLogSink(halcyd::Debug, &onLog);
        if (!haveControl()) {
            return fail("no control table");
        }
    }
    halcyd::VirtualAudioStream *stream = nullptr;
    Copy second;
    g_handle = handle;
    // The poll step's thread, joined before the library goes (or at any return).
    struct Poller {
        std::atomic<bool> polling{false};
        std::atomic<bool> asked{false}; // one call returned
        std::thread thread;
        void stop() {
            polling = false;
            if (thread.joinable()) {
                thread.join();
            }
        }
        ~Poller() { stop(); }
    } poller;
    // The clock step's thread, the same way.
    struct Clock {
        std::atomic<bool> running{false};
        std::thread thread;
        ~Clock() {
            running = false;
            if (thread.joinable()) {
                thread.join();
            }
        }
    } clock;

    for (int i = bare ? 2 : 1; i < argc; ++i) {
        const std::string step = argv[i];
        const bool controlled = step == "start" || step == "speaker" || step == "microphone" || step == "restore" ||
                                step == "stop" || step == "ready" || step == "ask" || step.rfind("fork-", 0) == 0 ||
                                step.rfind("forks-", 0) == 0;
        if (controlled && !haveControl()) {
            return fail("no control table");
        }
        if (step == "start") {
            const std::uint32_t code = control->start();
            char line[32];
            std::snprintf(line, sizeof line, "start 0x%08x", code);
            // As a host does: checkReady until it answers 0 (a busy machine lists the endpoints late).
            if (code == 0 && !ready(control)) {
                return fail("started, but never ready");
            }
            if (code == 0 && stream == nullptr) {
                // Asked for until it comes, as the ready answer was: the table
                // is refused while a readiness scan runs out of its time budget.
                const bool got = within(10s, [&] {
                    if (createInterface(&halcyd::IID_VirtualAudioStream, &table) == 0) {
                        return true;
                    }
                    std::this_thread::sleep_for(20ms);
                    return false;
                });
                if (!got) {
                    return fail("no stream table");
                }
                stream = static_cast<halcyd::VirtualAudioStream *>(table);
                g_stream = stream;
            }
            if (code == 0 && !stream->registerStreamSink(&kSink, nullptr)) {
                return fail("started, but not ready to stream");
            }
            say(line);
        } else if (step == "speaker") {
            say(std::string("speaker default ") + (control->setVirtualSpeakerDefault() ? "1" : "0"));
        } else if (step == "microphone") {
            say(std::string("microphone default ") + (control->setVirtualMicrophoneDefault() ? "1" : "0"));
        } else if (step == "restore") {
            const bool speaker = control->restoreSpeakerDefault();
            const bool microphone = control->restoreMicrophoneDefault();
            say(std::string("restored ") + (speaker ? "1 " : "0 ") + (microphone ? "1" : "0"));
        } else if (step == "sink") {
            setLogSink(halcyd::Debug, &onLog);
            say("sink set");
        } else if (step == "version") {
            auto version = reinterpret_cast<halcyd::GetSdkVersionFn>(dlsym(handle, "GetSdkVersion"));
            say("version " + std::to_string(version()));
        } else if (step == "idle") {
            auto idle = reinterpret_cast<halcyd::IsVirtualAudioIdleFn>(dlsym(handle, "IsVirtualAudioIdle"));
            say(std::string("idle ") + (idle() ? "1" : "0"));
        } else if (step == "daemonize") {
            // The sanitizer's allocator of a test build takes no locks around a
            // fork: a child forked while the logger's thread starts or allocates
            // would wait for that lock for ever. The fork comes once the last
            // step's lines had time to arrive and the sink is quiet.
            const auto stepped = std::chrono::steady_clock::now();
            within(5s, [&] {
                const auto last = std::max(stepped, std::chrono::steady_clock::time_point(
                                                        std::chrono::steady_clock::duration(g_lastLine.load())));
                return std::chrono::steady_clock::now() - last > 500ms;
            });
            const pid_t child = ::fork();
            if (child < 0) {
                return fail("fork: " + std::string(std::strerror(errno)));
            }
            if (child > 0) {
                say("daemon " + std::to_string(child));
                ::_exit(0);
            }
            g_daemon = true;
            if (::setsid() < 0) {
                return fail("setsid: " + std::string(std::strerror(errno)));
            }
        } else if (step == "worker") {
            const pid_t child = ::fork();
            if (child < 0) {
                return fail("fork: " + std::string(std::strerror(errno)));
            }
            if (child == 0) {
                g_forkedChild = true;
                g_who = "worker ";
                continue;
            }
            say("worker " + std::to_string(child));
            while (i + 1 < argc && std::string(argv[i + 1]) != "parent") {
                ++i;
            }
            ++i; // "parent"
            int status = 0;
            if (!within(120s, [&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                return fail("the worker did not end");
            }
            say("worker ended " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
        } else if (step == "parent") {
            std::exit(0); // the worker's end; its log lines are handed over meanwhile
        } else if (step == "ask") {
            say(askEverything(handle));
        } else if (step == "flows") {
            g_speakerBytes = 0;
            if (!within(10s, [] { return g_speakerBytes.load() > 0; })) {
                return fail("no speaker audio");
            }
            say("speaker flows");
        } else if (step == "poll" && !poller.thread.joinable()) {
            auto idle = reinterpret_cast<halcyd::IsVirtualAudioIdleFn>(dlsym(handle, "IsVirtualAudioIdle"));
            // Said once the library has used the server: a child forked
            // later is one its client library no longer serves.
            poller.polling = true;
            poller.thread = std::thread([idle, &poller] {
                while (poller.polling.load()) {
                    idle();
                    poller.asked = true;
                }
            });
            within(30s, [&] { return poller.asked.load(); });
            say("polling");
        } else if (step == "clock" && !clock.thread.joinable()) {
            clock.running = true;
            clock.thread = std::thread([&clock] {
                while (clock.running.load()) {
                    const std::time_t now = std::time(nullptr);
                    std::tm local{};
                    ::localtime_r(&now, &local);
                }
            });
            say("clock runs");
        } else if (step.rfind("forks-", 0) == 0 && i + 1 < argc) {
            say(forkWorkers(step.substr(6), std::atoi(argv[++i])));
        } else if (step.rfind("fork-", 0) == 0) {
            const std::string end = step.substr(5);
            const pid_t child = ::fork();
            if (child < 0) {
                return fail("fork: " + std::string(std::strerror(errno)));
            }
            if (child == 0) {
                childEnds(end);
            }
            say("child " + std::to_string(child));
            if (end != "sleep") {
                int status = 0;
                if (!within(10s, [&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
                    return fail("the child did not end");
                }
                say("child ended " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
            }
        } else if (step == "await" && i + 1 < argc) {
            const std::filesystem::path file = argv[++i];
            if (!within(60s, [&] { return std::filesystem::exists(file); })) {
                return fail("nothing at " + file.string());
            }
            say(file.string() + " is there");
        } else if (step == "stop") {
            control->stopAndUninstall();
            say("stopped");
        } else if (step == "ready") {
            char line[32];
            std::snprintf(line, sizeof line, "ready 0x%08x", control->checkReady());
            say(line);
        } else if (step == "second" && i + 1 < argc) {
            second.unload();
            const std::string why = second.load(argv[++i], &onSecondLog);
            if (!why.empty()) {
                return fail("second copy: " + why);
            }
            say("second loaded");
        } else if (step == "second-start" && second.control) {
            const std::uint32_t code = second.control->start();
            if (code == 0 && !ready(second.control)) {
                return fail("the second copy started, but is not ready");
            }
            char line[40];
            std::snprintf(line, sizeof line, "second start 0x%08x", code);
            say(line);
        } else if (step == "second-stop" && second.control) {
            second.control->stopAndUninstall();
            say("second stopped");
        } else if (step == "second-unload") {
            second.unload();
            say("second unloaded");
        } else if (step == "hold") {
            std::this_thread::sleep_for(60s);
            return fail("held for a minute without being killed");
        } else {
            return fail("unknown step " + step);
        }
    }
    poller.stop();
    second.unload();
    if (stream) {
        stream->release(stream);
    }
    if (control) {
        control->release(control);
    }
    dlclose(handle);
    if (g_daemon) {
        say("daemon unloaded");
    }
    return 0;
}
