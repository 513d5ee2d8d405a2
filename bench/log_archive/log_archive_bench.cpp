// The log collection's cost on a full log tree: 50 MiB of log lines across
// the program's folder and four component folders (the rotating log keeps at
// most 50 MiB per folder), archived and then read whole, as the upload sends
// the archive as one body. Reported: the time of each step, the archive's
// size and the process's peak resident memory, which the whole read bounds.
#include <sys/resource.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "modules/coreapp/mainframe/model/log_archive.h"
#include "modules/coreapp/mainframe/model/mainmodel.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kTreeBytes = 50u << 20;
constexpr int kFilesPerFolder = 5;
const char *const kFolders[] = {"log/client/Log", "log/server/log", "log/service/Log", "log/launcher/log",
                                "log/Upgrade/log"};

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

// Log lines as the rotating log writes them: mostly repeated structure with
// changing times, thread ids and numbers, so they compress as real logs do.
void writeLogFile(const fs::path &path, size_t bytes, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string line;
    size_t written = 0;
    unsigned n = seed;
    while (written < bytes) {
        n = n * 1103515245u + 12345u;
        line = "[20261212 10:" + std::to_string(n % 60) + ":" + std::to_string((n >> 8) % 60) + "." +
               std::to_string((n >> 16) % 1000) + "] [I] [" + std::to_string(4000 + (n >> 20) % 64) +
               "] [Global] [vrelhttpmanager.cpp:" + std::to_string(300 + n % 120) +
               "] [execute] Http response, url: https://api.example/api/v1/device/" + std::to_string(n) +
               "/detail, code: 200, content length: " + std::to_string(n % 4096) + "\r\n";
        out << line;
        written += line.size();
    }
}

class LogTree {
public:
    LogTree() {
        root_ = fs::temp_directory_path() / ("log-archive-bench-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "sysroot");
        ::setenv("QUILLON_SYSROOT", (root_ / "sysroot").c_str(), 1);
        const size_t perFile = kTreeBytes / (std::size(kFolders) * kFilesPerFolder);
        unsigned seed = 1;
        for (const char *folder : kFolders) {
            for (int i = 0; i < kFilesPerFolder; ++i) {
                writeLogFile(root_ / "install" / folder / ("log_" + std::to_string(i) + ".txt"), perFile, seed++);
            }
        }
        MainModel::setInstallRootDir((root_ / "install" / "").u16string());
    }
    ~LogTree() {
        MainModel::setInstallRootDir(u"");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

private:
    fs::path root_;
};

LogTree &tree() {
    static LogTree t;
    return t;
}

void BM_CreateLogZipFile(benchmark::State &state) {
    tree();
    std::u16string path;
    for (auto _ : state) {
        if (createLogZipFile(u"bench.zip", &path) != 0) {
            state.SkipWithError("archive failed");
            return;
        }
    }
    const double archive = static_cast<double>(fs::file_size(fs::path(path)));
    state.counters["tree_MiB"] = static_cast<double>(kTreeBytes) / (1 << 20);
    state.counters["archive_MiB"] = archive / (1 << 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTreeBytes));
}
BENCHMARK(BM_CreateLogZipFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadArchiveForUpload(benchmark::State &state) {
    tree();
    std::u16string path;
    if (createLogZipFile(u"bench.zip", &path) != 0) {
        state.SkipWithError("archive failed");
        return;
    }
    const double before = peakRssMiB();
    size_t size = 0;
    for (auto _ : state) {
        std::string body;
        if (!readLogArchive(path, body)) {
            state.SkipWithError("read failed");
            return;
        }
        size = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["archive_MiB"] = static_cast<double>(size) / (1 << 20);
    state.counters["peak_rss_MiB"] = peakRssMiB();
    state.counters["peak_rss_growth_MiB"] = peakRssMiB() - before;
}
BENCHMARK(BM_ReadArchiveForUpload)->Unit(benchmark::kMillisecond)->Iterations(5);

// The anchor of BM_ReadArchiveForUpload in the same run: the same archive read
// whole into a string by one read of a plain stream, the least an upload's
// read can cost.
void BM_ReadArchiveForUpload_PlainRead(benchmark::State &state) {
    tree();
    std::u16string path;
    if (createLogZipFile(u"bench.zip", &path) != 0) {
        state.SkipWithError("archive failed");
        return;
    }
    size_t size = 0;
    for (auto _ : state) {
        std::ifstream in(fs::path(path), std::ios::binary | std::ios::ate);
        std::string body(static_cast<size_t>(in.tellg()), '\0');
        in.seekg(0);
        in.read(body.data(), static_cast<std::streamsize>(body.size()));
        size = static_cast<size_t>(in.gcount());
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["archive_MiB"] = static_cast<double>(size) / (1 << 20);
}
BENCHMARK(BM_ReadArchiveForUpload_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv) {
    // The archive logs a line per link and error only; keep the run's output to the figures.
    spdlog::set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
