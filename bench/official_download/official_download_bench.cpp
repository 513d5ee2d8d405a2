// The full client's installer download: 512 MiB from a loopback HTTPS server,
// through the official-client dialog as the user starts it, and through curl
// writing to a file as the control. The two run in turns, round after round,
// so that both see the same state of the machine; at the end each figure's
// median is printed beside curl's with the per-round ratio and its goal:
//
//   wall time: the dialog's at most 1.5 times curl's;
//   CPU time:  the dialog's at most 1.5 times curl's;
//   peak resident memory the download added: the dialog's at most curl's
//              whole peak + 16 MiB, whatever the installer's size (it streams
//              to disk).
//
// Pin the run to the two cores CI has, e.g. `taskset -c 0,1
// official_download_bench`; the dialog's threads, curl and the loopback server
// share those cores.
//
// The CPU time is split by thread, since the loopback server runs in this
// process beside the dialog: "client_cpu_s" is what the download itself took
// (curl: the child's user and system time; the dialog: this process's, less
// the server threads'), "gui_cpu_s" the dialog's share on the GUI thread,
// "net_cpu_s" that of the threads that ended with the dialog (its download
// thread: TLS, HTTP and the file's writes), "other_cpu_s" the rest,
// "server_cpu_s" the server's (its TLS and copying, for both the same work).
//
// Where the dialog's time went: through Qt's network access, each few KiB Qt's
// TLS socket decrypted was posted from its network thread to the GUI thread,
// 110,000 hand-offs and wake-ups for this installer, which took 1.5 to 2.3
// times curl's wall and CPU time however the reply's buffer was sized. The
// download now runs on a thread of its own with libcurl, writes 128 KiB at a
// time, and the GUI thread only looks at its progress four times a second; on
// two quiet cores it takes about curl's wall time and three quarters of its
// CPU (curl's figure holds its own start-up as a process).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "common/paired_rounds.h"
#include "support/fake_processes.h"
#include "support/loopback_server.h"
#include "support/temp_sysroot.h"
#include "zq_lite/official/zq_lite_official_dialog.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kInstallerBytes = 512u << 20;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kRounds = 3;

bench_support::PairedRounds g_rounds;

// A figure of /proc/self/status ("VmRSS", "VmHWM") in MiB; 0 when missing.
double statusMiB(const std::string &field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stod(line.substr(field.size() + 1)) / 1024.0; // kilobytes
        }
    }
    return 0;
}

// Lowers the process's high-water mark of resident memory to what it holds
// now, so that each round's peak is its own; false where the kernel refuses.
bool resetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// The release service: the installer's bytes in 64 KiB pieces.
class ReleaseService {
public:
    ReleaseService() {
        server_.server().Get("/api/v1/release/dl/1", [](const httplib::Request &, httplib::Response &res) {
            res.set_content_provider(
                kInstallerBytes, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink &sink) {
                    static const std::string piece(1 << 16, 'i');
                    return sink.write(piece.data(), std::min(piece.size(), kInstallerBytes - offset));
                });
        });
        server_.start();
        VrelDeployment deployment;
        deployment.releaseEndpoint = server_.baseUrl();
        deployment.caFile = server_.caFile();
        VrelDeployment::set(deployment);
    }
    std::string caFile() const { return server_.caFile(); }

private:
    quillon::test::LoopbackServer server_{quillon::test::LoopbackServer::Scheme::Https};
};

double seconds(const timeval &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double processCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of each thread of this process, by thread id, with its name.
struct ThreadCpu {
    std::string name;
    double seconds = 0;
};
std::map<int, ThreadCpu> threadCpu() {
    std::map<int, ThreadCpu> out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code gone;
    for (const auto &task : fs::directory_iterator("/proc/self/task", gone)) {
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        // After the name: state, then 10 fields before utime and stime.
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        for (int i = 0; i < 11; ++i) {
            rest >> field;
        }
        double user = 0;
        double system = 0;
        rest >> user >> system;
        out[std::stoi(task.path().filename().string())] = {text.substr(open + 1, close - open - 1),
                                                           (user + system) / tick};
    }
    return out;
}

// CPU taken between two looks: this process's main thread, the threads the
// loopback server runs (they carry the process's own name, as the main thread
// does; Qt names its threads), and the rest. A thread that ended between the
// two looks is missing from both; the caller takes the process's whole time
// for the total.
struct CpuSplit {
    double gui = 0;
    double server = 0;
    double other = 0;
};
CpuSplit cpuBetween(const std::map<int, ThreadCpu> &before, const std::map<int, ThreadCpu> &after) {
    CpuSplit split;
    const int self = getpid();
    const std::string processName = after.count(self) ? after.at(self).name : std::string();
    for (const auto &[tid, now] : after) {
        const auto was = before.find(tid);
        const double used = now.seconds - (was == before.end() ? 0.0 : was->second.seconds);
        if (tid == self) {
            split.gui += used;
        } else if (now.name == processName) {
            split.server += used;
        } else {
            split.other += used;
        }
    }
    return split;
}

void report(benchmark::State &state, const std::string &series, Clock::duration took, double peakMiB, double clientCpu,
            double serverCpu) {
    const double wall = std::chrono::duration<double>(took).count();
    state.SetIterationTime(wall);
    state.counters["MiB_per_s"] = kInstallerBytes / kMiB / wall;
    state.counters["peak_rss_MiB"] = peakMiB;
    state.counters["client_cpu_s"] = clientCpu;
    state.counters["server_cpu_s"] = serverCpu;
    g_rounds.add(series, wall);
    g_rounds.add(series + "/cpu", clientCpu);
    g_rounds.add(series + "/peak", peakMiB);
}

void BM_DialogDownload(benchmark::State &state) {
    quillon::test::TempSysroot sysroot;
    ReleaseService service;
    quillon::test::FakeProcessApi processes; // the saved installer is not started
    for (auto _ : state) {
        // Without the reset, the high-water mark of an earlier round hides this one's.
        const bool ownPeak = resetPeakRss();
        const double before = ownPeak ? statusMiB("VmRSS") : statusMiB("VmHWM");
        QPointer<ZqLiteOfficialDialog> dialog = new ZqLiteOfficialDialog();
        const auto cpuBefore = threadCpu();
        const double processBefore = processCpu();
        const auto start = Clock::now();
        dialog->startDownload();
        // The event loop as the program runs it: QTest::qWaitFor would sleep
        // 10 ms between its turns, which the end of the download would wait for.
        QEventLoop loop;
        QObject::connect(dialog.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
        QTimer::singleShot(600000, &loop, &QEventLoop::quit);
        loop.exec();
        const bool ended = dialog.isNull();
        const auto took = Clock::now() - start;
        // The dialog's threads have ended with it: what the process used, less
        // the server's threads, is the dialog's.
        const CpuSplit cpu = cpuBetween(cpuBefore, threadCpu());
        const double client = processCpu() - processBefore - cpu.server;
        std::error_code missing;
        const bool whole =
            fs::file_size(ZqLiteOfficialDialog::getInstallerPath().toStdString(), missing) == kInstallerBytes;
        if (!ended || !whole) {
            state.SkipWithError("the download did not complete");
            delete dialog.data();
            return;
        }
        // What the download added above what the process held before it.
        report(state, "Dialog", took, statusMiB("VmHWM") - before, client, cpu.server);
        state.counters["gui_cpu_s"] = cpu.gui;
        // The download's thread ends with the dialog.
        state.counters["net_cpu_s"] = client - cpu.gui - cpu.other;
        state.counters["other_cpu_s"] = cpu.other;
    }
}

void BM_CurlDownload(benchmark::State &state) {
    quillon::test::TempSysroot sysroot;
    ReleaseService service;
    const std::string out = (sysroot.path() / "curl-installer.bin").string();
    const std::string url = ZqLiteOfficialDialog::getDownloadUrl().toString().toStdString();
    const std::string ca = service.caFile();
    for (auto _ : state) {
        const auto cpuBefore = threadCpu();
        const auto start = Clock::now();
        const pid_t child = fork();
        if (child == 0) {
            execlp("curl", "curl", "-sS", "--cacert", ca.c_str(), "-o", out.c_str(), url.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        // The server runs on this process's threads while curl reads it.
        while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        const auto took = Clock::now() - start;
        std::error_code missing;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(out, missing) != kInstallerBytes) {
            state.SkipWithError("curl did not complete the download");
            return;
        }
        const CpuSplit cpu = cpuBetween(cpuBefore, threadCpu());
        report(state, "Curl", took, static_cast<double>(usage.ru_maxrss) / 1024.0,
               seconds(usage.ru_utime) + seconds(usage.ru_stime), cpu.server);
    }
}

// The dialog and curl in turns, one run each per round.
void registerRounds() {
    for (int round = 0; round < kRounds; ++round) {
        for (const auto &[name, run] :
             {std::pair{"BM_DialogDownload", &BM_DialogDownload}, std::pair{"BM_CurlDownload", &BM_CurlDownload}}) {
            benchmark::RegisterBenchmark((std::string(name) + "/round:" + std::to_string(round)).c_str(), run)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(1);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    spdlog::set_level(spdlog::level::off);
    QApplication app(argc, argv);
    registerRounds();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    g_rounds.printBeside("512 MiB installer, wall time (s)", "Dialog", "Curl", "goal: at most 1.5");
    g_rounds.printBeside("512 MiB installer, CPU time of the download (s)", "Dialog/cpu", "Curl/cpu",
                         "goal: at most 1.5");
    g_rounds.printBeside("512 MiB installer, peak memory added (MiB)", "Dialog/peak", "Curl/peak",
                         "goal: the dialog's at most curl's + 16 MiB");
    g_rounds.printConditions();
    benchmark::Shutdown();
    return 0;
}
