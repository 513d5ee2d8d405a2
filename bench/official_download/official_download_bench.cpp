// The full client's installer download: 512 MiB from a loopback HTTPS server,
// through the official-client dialog as the user starts it, and through curl
// writing to a file as the control. Reported for each: the wall time, the
// throughput and the peak resident memory the download added (the dialog's in
// this process, curl's as a child); the download streams to disk, so its peak
// stays near curl's, whatever the installer's size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "support/fake_processes.h"
#include "support/loopback_server.h"
#include "support/temp_sysroot.h"
#include "zq_lite/official/zq_lite_official_dialog.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kInstallerBytes = 512u << 20;
constexpr double kMiB = 1024.0 * 1024.0;

double peakRssMiB(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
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

void report(benchmark::State &state, Clock::duration took, double peakMiB) {
    const double seconds = std::chrono::duration<double>(took).count();
    state.SetIterationTime(seconds);
    state.counters["MiB_per_s"] = kInstallerBytes / kMiB / seconds;
    state.counters["peak_rss_MiB"] = peakMiB;
}

void BM_DialogDownload(benchmark::State &state) {
    quillon::test::TempSysroot sysroot;
    ReleaseService service;
    quillon::test::FakeProcessApi processes; // the saved installer is not started
    for (auto _ : state) {
        const double before = peakRssMiB(RUSAGE_SELF);
        QPointer<ZqLiteOfficialDialog> dialog = new ZqLiteOfficialDialog();
        const auto start = Clock::now();
        dialog->startDownload();
        const bool ended = QTest::qWaitFor([&] { return dialog.isNull(); }, 600000);
        const auto took = Clock::now() - start;
        std::error_code missing;
        const bool whole =
            fs::file_size(ZqLiteOfficialDialog::getInstallerPath().toStdString(), missing) == kInstallerBytes;
        if (!ended || !whole) {
            state.SkipWithError("the download did not complete");
            delete dialog.data();
            return;
        }
        // The high-water mark only rises: what the download added above the
        // process's peak before it.
        report(state, took, peakRssMiB(RUSAGE_SELF) - before);
    }
}
BENCHMARK(BM_DialogDownload)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_CurlDownload(benchmark::State &state) {
    quillon::test::TempSysroot sysroot;
    ReleaseService service;
    const std::string out = (sysroot.path() / "curl-installer.bin").string();
    const std::string url = ZqLiteOfficialDialog::getDownloadUrl().toString().toStdString();
    const std::string ca = service.caFile();
    for (auto _ : state) {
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
        report(state, took, static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    spdlog::set_level(spdlog::level::off);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
