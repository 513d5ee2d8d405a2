// The peer's text pasted into the X desktop by another program, timed beside
// the desktop's own speed for the same bytes.
//
// The program (the build's QuillonLiteInner) runs under an X server of the
// benchmark's own against the stand-in service, which plays the peer: it offers
// a text and answers the program's ask with all of its blocks at once
// (unpaced). "xclip -o -t UTF8_STRING" pastes it. The anchor, in the same run
// and on the same display: "xclip -i" owns the same bytes and "xclip -o"
// pastes them. Program and anchor take turns, round after round, and every
// process of the run is held to the same cores.
//
// Printed per size (median [min..max] over the rounds):
//   ask->last byte       from starting the paste to its last byte, program and anchor
//   block->last byte     from the program's log line of the complete data (the
//                        last block received) to the paste's last byte
//   the ratios of both to the anchor, the 64/8 MiB ratio of the ratios, and
//   the CPU time (user+sys) of the program, of the stand-in peer (which a real
//   peer spends on another machine) and of the anchor's two xclips.
//
//   desktop_paste_bench [--rounds=5] [--sizes=8,64] [--cpus=0-3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/cpu_seconds.h"
#include "lite_process.h"
#include "platform/service_control.h"
#include "support/stand_in_process.h"
#include "support/temp_sysroot.h"
#include "support/xvfb_display.h"

namespace {

using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using quillon::test::LiteProcess;
using quillon::test::StandInProcess;

constexpr uint32_t kCfUnicodeText = 13;
constexpr auto kPasteLimit = std::chrono::seconds(120);

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// CPU time (user+sys) a process used so far, in ms; all its threads.
double cpuMsOf(pid_t pid) {
    return bench_support::processCpuSeconds(std::to_string(pid)) * 1000.0;
}

double cpuMsOf(const rusage &usage) {
    auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A child with standard input from a file (or /dev/null) and its output
// through a pipe of ours (or /dev/null).
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawn(const std::vector<std::string> &argv, const std::string &input, bool captureOutput) {
    int pipeFds[2] = {-1, -1};
    if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(in, 0);
        ::dup2(captureOutput ? pipeFds[1] : null, 1);
        ::dup2(null, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (captureOutput) {
        ::close(pipeFds[1]);
    }
    return Child{pid, captureOutput ? pipeFds[0] : -1};
}

// Everything the child writes, until it closes its output or the limit passes.
bool readAll(int fd, std::string &out, Clock::time_point deadline) {
    out.clear();
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        out.append(buffer.data(), static_cast<size_t>(n));
    }
}

// One paste of the CLIPBOARD's UTF8_STRING: its bytes, when it ended, and the
// CPU time xclip used.
struct Pasted {
    bool ok = false;
    std::string bytes;
    Clock::time_point asked, done;
    Wall::time_point doneWall;
    double cpuMs = 0;
};

Pasted paste(const std::string &target = "UTF8_STRING") {
    Pasted p;
    p.asked = Clock::now();
    Child child = spawn({"xclip", "-selection", "clipboard", "-o", "-t", target}, {}, true);
    if (child.pid < 0) {
        return p;
    }
    const bool complete = readAll(child.out, p.bytes, p.asked + kPasteLimit);
    ::close(child.out);
    if (!complete) {
        ::kill(child.pid, SIGKILL);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child.pid, &status, 0, &usage);
    p.done = Clock::now();
    p.doneWall = Wall::now();
    p.cpuMs = cpuMsOf(usage);
    p.ok = complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return p;
}

// Until the clipboard's owner offers UTF8_STRING.
bool waitForOffer(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        const Pasted targets = paste("TARGETS");
        if (targets.ok && targets.bytes.find("UTF8_STRING") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The time of the program's log line with this text (local time, ms).
std::optional<Wall::time_point> loggedAt(const std::string &log, const std::string &needle) {
    const size_t at = log.rfind(needle);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const size_t start = log.rfind('\n', at);
    const size_t open = start == std::string::npos ? 0 : start + 1;
    // "[YYYYmmdd HH:MM:SS.mmm]"
    if (log.size() < open + 23 || log[open] != '[') {
        return std::nullopt;
    }
    std::tm tm{};
    if (!::strptime(log.substr(open + 1, 17).c_str(), "%Y%m%d %H:%M:%S", &tm)) {
        return std::nullopt;
    }
    tm.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&tm);
    const int ms = std::atoi(log.substr(open + 19, 3).c_str());
    return Wall::from_time_t(seconds) + std::chrono::milliseconds(ms);
}

struct Round {
    double programMs = 0, anchorMs = 0, tailMs = 0;
    double programCpuMs = 0, peerCpuMs = 0, anchorCpuMs = 0;
};

// The stand-in service's process, while it runs (0 when unknown).
pid_t servicePid() {
    platform::ServiceStatus status;
    if (platform::serviceControlManager().queryStatus("QuillonLiteService", &status) != 0 ||
        status.state != platform::ServiceState::Running) {
        return 0;
    }
    return static_cast<pid_t>(status.pid);
}

struct Runner {
    std::string text;     // what is pasted (UTF-8)
    std::string textFile; // the anchor's input
    std::string wideFile; // the peer's CF_UNICODETEXT
    std::string error;

    std::optional<Round> anchor(Round round) {
        Child owner = spawn({"xclip", "-quiet", "-selection", "clipboard", "-i"}, textFile, false);
        if (owner.pid < 0 || !waitForOffer(std::chrono::seconds(60))) {
            error = "xclip -i did not take the clipboard";
            stop(owner.pid);
            return std::nullopt;
        }
        const double ownerBefore = cpuMsOf(owner.pid);
        const Pasted p = paste();
        const double ownerAfter = cpuMsOf(owner.pid);
        stop(owner.pid);
        if (!p.ok || p.bytes != text) {
            error = "xclip -o of xclip -i gave " + std::to_string(p.bytes.size()) + " bytes, not the text";
            return std::nullopt;
        }
        round.anchorMs = msBetween(p.asked, p.done);
        round.anchorCpuMs = ownerAfter - ownerBefore + p.cpuMs;
        return round;
    }

    std::optional<Round> program(Round round) {
        LiteProcess app;
        if (!app.start() || !app.waitForLog("ZqLiteApplication: IPC Connected to Server") ||
            !waitForOffer(std::chrono::seconds(60))) {
            error = "the program did not offer the peer's text:\n" + app.logText();
            return std::nullopt;
        }
        const auto pid = static_cast<pid_t>(app.pid());
        const pid_t peer = servicePid();
        const double before = cpuMsOf(pid);
        const double peerBefore = peer ? cpuMsOf(peer) : 0;
        const Pasted p = paste();
        const double after = cpuMsOf(pid);
        const double peerAfter = peer ? cpuMsOf(peer) : 0;
        const auto received = loggedAt(app.logText(), "Clipboard data received");
        app.sendTerminate();
        app.waitForExit(std::chrono::seconds(30));
        if (!p.ok || p.bytes != text || !received) {
            error = "the program's paste gave " + std::to_string(p.bytes.size()) + " bytes, not the text" +
                    (received ? "" : " (no data received)");
            return std::nullopt;
        }
        round.programMs = msBetween(p.asked, p.done);
        round.tailMs = std::chrono::duration<double, std::milli>(p.doneWall - *received).count();
        round.programCpuMs = after - before;
        round.peerCpuMs = peerAfter - peerBefore;
        return round;
    }

    static void stop(pid_t pid) {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// ASCII lines, as a long log or listing is.
std::string makeText(size_t bytes) {
    static const char kLine[] = "The peer's clipboard, line %08zu: 0123456789 abcdefghijklmnopqrstuvwxyz\n";
    std::string text;
    text.reserve(bytes + 128);
    char line[128];
    for (size_t n = 0; text.size() < bytes; ++n) {
        const int length = std::snprintf(line, sizeof line, kLine, n);
        text.append(line, static_cast<size_t>(length));
    }
    text.resize(bytes);
    return text;
}

std::string utf16WithTerminator(const std::string &ascii) {
    std::string wide(ascii.size() * 2 + 2, '\0');
    for (size_t i = 0; i < ascii.size(); ++i) {
        wide[i * 2] = ascii[i];
    }
    return wide;
}

struct Stats {
    double median = 0, low = 0, high = 0;
};

Stats statsOf(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

std::string show(const Stats &s, const char *unit) {
    char out[96];
    std::snprintf(out, sizeof out, "%8.2f%s [%.2f..%.2f]", s.median, unit, s.low, s.high);
    return out;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::vector<int> parseList(const std::string &text) {
    std::vector<int> values;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        const size_t dash = part.find('-');
        if (dash == std::string::npos) {
            values.push_back(std::stoi(part));
        } else {
            for (int v = std::stoi(part.substr(0, dash)); v <= std::stoi(part.substr(dash + 1)); ++v) {
                values.push_back(v);
            }
        }
    }
    return values;
}

struct SizeResult {
    int mib = 0;
    std::vector<Round> rounds;
    Stats ratio;
};

bool stopService() {
    platform::serviceControlManager().control("QuillonLiteService", 134);
    for (int i = 0; i < 100; ++i) {
        platform::ServiceStatus status;
        if (platform::serviceControlManager().queryStatus("QuillonLiteService", &status) != 0 ||
            status.state == platform::ServiceState::Stopped) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::optional<SizeResult> runSize(int mib, int rounds, const std::filesystem::path &folder) {
    Runner runner;
    runner.text = makeText(static_cast<size_t>(mib) << 20);
    runner.textFile = (folder / ("text-" + std::to_string(mib))).string();
    runner.wideFile = (folder / ("wide-" + std::to_string(mib))).string();
    std::ofstream(runner.textFile, std::ios::binary) << runner.text;
    std::ofstream(runner.wideFile, std::ios::binary) << utf16WithTerminator(runner.text);

    StandInProcess standIn;
    QJsonObject format{
        {"id", static_cast<int>(kCfUnicodeText)}, {"name", ""}, {"file", QString::fromStdString(runner.wideFile)}};
    standIn.setScript(QJsonObject{{"clipboard_peer", QJsonObject{{"offer", QJsonArray{format}}}}});
    if (!standIn.install()) {
        std::fprintf(stderr, "the stand-in service could not be registered\n");
        return std::nullopt;
    }
    SizeResult result;
    result.mib = mib;
    for (int r = 0; r < rounds; ++r) {
        // Taking turns: neither side always goes first on a machine that is warming up.
        std::optional<Round> round = Round{};
        if (r % 2 == 0) {
            round = runner.anchor(*round);
            round = round ? runner.program(*round) : round;
        } else {
            round = runner.program(*round);
            round = round ? runner.anchor(*round) : round;
        }
        if (!round) {
            std::fprintf(stderr, "%d MiB, round %d: %s\n", mib, r + 1, runner.error.c_str());
            stopService();
            return std::nullopt;
        }
        std::printf("  %2d MiB round %d: program %8.1f ms (last block->last byte %8.1f ms, cpu %8.1f ms, "
                    "peer cpu %8.1f ms), xclip->xclip %7.1f ms (cpu %7.1f ms), load %s\n",
                    mib, r + 1, round->programMs, round->tailMs, round->programCpuMs, round->peerCpuMs, round->anchorMs,
                    round->anchorCpuMs, load().c_str());
        std::fflush(stdout);
        result.rounds.push_back(*round);
    }
    stopService();
    std::filesystem::remove(runner.textFile);
    std::filesystem::remove(runner.wideFile);
    return result;
}

template <class F> Stats statOf(const std::vector<Round> &rounds, F field) {
    std::vector<double> values;
    for (const Round &r : rounds) {
        values.push_back(field(r));
    }
    return statsOf(values);
}

const char *verdict(bool met) {
    return met ? "met" : "MISSED";
}

} // namespace

int main(int argc, char **argv) {
    int rounds = 5;
    std::vector<int> sizes{8, 64};
    std::vector<int> cpus;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0) {
            rounds = std::max(1, std::stoi(arg.substr(9)));
        } else if (arg.rfind("--sizes=", 0) == 0) {
            sizes = parseList(arg.substr(8));
        } else if (arg.rfind("--cpus=", 0) == 0) {
            cpus = parseList(arg.substr(7));
        } else {
            std::fprintf(stderr, "usage: %s [--rounds=5] [--sizes=8,64] [--cpus=0-3]\n", argv[0]);
            return 2;
        }
    }
    // Every process of the run (X server, service, program, xclip) inherits these cores.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    if (cpus.empty()) {
        for (int c = 0; c < CPU_SETSIZE && cpus.size() < 4; ++c) {
            if (CPU_ISSET(c, &allowed)) {
                cpus.push_back(c);
            }
        }
    }
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    std::string cpuText;
    for (int c : cpus) {
        CPU_SET(c, &pinned);
        cpuText += (cpuText.empty() ? "" : ",") + std::to_string(c);
    }
    if (sched_setaffinity(0, sizeof pinned, &pinned) != 0) {
        std::fprintf(stderr, "cannot pin to cores %s\n", cpuText.c_str());
        return 1;
    }

    ::setenv("QUILLON_TEST_BIN", (quillon::test::testBinDir().parent_path() / "bin").c_str(), 1);
    QCoreApplication app(argc, argv);
    quillon::test::TempSysroot sysroot;
    quillon::test::XvfbDisplay x;
    if (x.display().empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // The program draws on the display, as on a person's desktop.
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");

    std::printf("desktop paste: %d rounds on cores %s, display %s, load %s\n", rounds, cpuText.c_str(),
                x.display().c_str(), load().c_str());
    std::map<int, SizeResult> results;
    for (int mib : sizes) {
        auto result = runSize(mib, rounds, sysroot.path());
        if (!result) {
            return 1;
        }
        results[mib] = std::move(*result);
    }

    std::printf("\nmedian [min..max] over %d rounds; load %s\n", rounds, load().c_str());
    for (auto &[mib, result] : results) {
        const auto &r = result.rounds;
        result.ratio = statOf(r, [](const Round &x) { return x.programMs / x.anchorMs; });
        const Stats tailRatio = statOf(r, [](const Round &x) { return x.tailMs / x.anchorMs; });
        std::printf("%d MiB\n", mib);
        std::printf("  ask->last byte     program %s   xclip->xclip %s\n",
                    show(statOf(r, [](const Round &x) { return x.programMs; }), " ms").c_str(),
                    show(statOf(r, [](const Round &x) { return x.anchorMs; }), " ms").c_str());
        std::printf("  block->last byte   program %s\n",
                    show(statOf(r, [](const Round &x) { return x.tailMs; }), " ms").c_str());
        std::printf("  ratio ask->last byte / xclip      %s  (goal at 64 MiB: at most 4x: %s)\n",
                    show(result.ratio, "x").c_str(), mib == 64 ? verdict(result.ratio.median <= 4) : "-");
        std::printf("  ratio block->last byte / xclip    %s  (goal: at most 2x: %s)\n", show(tailRatio, "x").c_str(),
                    verdict(tailRatio.median <= 2));
        std::printf("  cpu (user+sys)     program %s   stand-in peer %s   xclip -i + xclip -o %s\n",
                    show(statOf(r, [](const Round &x) { return x.programCpuMs; }), " ms").c_str(),
                    show(statOf(r, [](const Round &x) { return x.peerCpuMs; }), " ms").c_str(),
                    show(statOf(r, [](const Round &x) { return x.anchorCpuMs; }), " ms").c_str());
    }
    if (results.count(8) && results.count(64)) {
        const double growth = results[64].ratio.median / results[8].ratio.median;
        std::printf("ratio at 64 MiB / ratio at 8 MiB: %.2f (goal: at most 1.25: %s)\n", growth,
                    verdict(growth <= 1.25));
    }
    return 0;
}
