// The log collection's cost on a full log tree: 50 MiB of log lines across
// the program's folder and four component folders (the rotating log keeps at
// most 50 MiB per folder), archived and then read block by block, as the
// upload sends the archive from its file. Reported: the time of each step,
// the archive's size and the process's peak resident memory, which the read
// no longer grows with the archive's size.
//
// And the cost of many small files, beside its anchors on the same tree in the
// same rounds: `zip -r` and Python's zipfile, deflating at the same level. The
// goal: at most twice the anchor's time, and time per file that does not grow
// with the number of files. Processor time is compared as well as wall time,
// which a loaded machine stretches.
#include <sys/resource.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "biz_common/vrel-business/src/vrelhttprequest.h"
#include "common/cpu_seconds.h"
#include "common/paired_rounds.h"
#include "modules/coreapp/mainframe/model/log_archive.h"
#include "modules/coreapp/mainframe/model/mainmodel.h"
#include "platform/sysroot.h"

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
        const size_t perFile = kTreeBytes / (std::size(kFolders) * kFilesPerFolder);
        unsigned seed = 1;
        for (const char *folder : kFolders) {
            for (int i = 0; i < kFilesPerFolder; ++i) {
                writeLogFile(root_ / "install" / folder / ("log_" + std::to_string(i) + ".txt"), perFile, seed++);
            }
        }
    }
    fs::path install() const { return root_ / "install"; }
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
    // The small-file benchmarks point the install root at their own trees.
    MainModel::setInstallRootDir((t.install() / "").u16string());
    return t;
}

// Per-connection logs of a machine used for months: `files` logs of about
// 1 KiB in folders of 500, under the program's log folder of an install root
// of their own.
class SmallFilesTree {
public:
    explicit SmallFilesTree(int files) {
        root_ = fs::temp_directory_path() /
                ("log-archive-bench-small-" + std::to_string(::getpid()) + "-" + std::to_string(files));
        for (int i = 0; i < files; ++i) {
            char folder[16];
            char file[24];
            std::snprintf(folder, sizeof folder, "d%03d", i / 500);
            std::snprintf(file, sizeof file, "f%05d.txt", i);
            writeLogFile(logs() / folder / file, 1024, static_cast<unsigned>(i));
        }
    }
    ~SmallFilesTree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path install() const { return root_ / "install"; }
    fs::path logs() const { return install() / "log/client/Log"; }
    fs::path anchorArchive() const { return root_ / "anchor.zip"; }

private:
    fs::path root_;
};

SmallFilesTree &smallFiles(int files) {
    static std::map<int, std::unique_ptr<SmallFilesTree>> trees;
    std::unique_ptr<SmallFilesTree> &t = trees[files];
    if (!t) {
        t = std::make_unique<SmallFilesTree>(files);
    }
    return *t;
}

double childrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Runs the program in `folder` to its end; false when it did not succeed.
bool runIn(const fs::path &folder, const std::vector<std::string> &argv) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char *> args;
        for (const std::string &arg : argv) {
            args.push_back(const_cast<char *>(arg.c_str()));
        }
        args.push_back(nullptr);
        if (::chdir(folder.c_str()) == 0) {
            ::execvp(args[0], args.data());
        }
        ::_exit(127);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Python's zipfile on the folder, as `zip -r` walks it: every folder and file,
// deflated at zlib's default level.
constexpr const char *kPythonZip = R"(
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    for folder, folders, files in os.walk(sys.argv[2]):
        archive.write(folder)
        for name in files:
            archive.write(os.path.join(folder, name))
)";

bench_support::PairedRounds &rounds() {
    static bench_support::PairedRounds r;
    return r;
}

// Each round: the collection, then `zip -r` and Python's zipfile on the same
// folder. The benchmark's time is the collection's; the anchors' are counters.
void BM_SmallFilesBesideZip(benchmark::State &state) {
    const int files = static_cast<int>(state.range(0));
    SmallFilesTree &t = smallFiles(files);
    MainModel::setInstallRootDir((t.install() / "").u16string());
    const std::string n = std::to_string(files);
    const fs::path client = t.logs().parent_path();
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    double zipSeconds = 0;
    double pythonSeconds = 0;
    // The first collection of a process meets the heap as the program leaves
    // it; later rounds reuse what the first one grew.
    double firstSeconds = -1;
    for (auto _ : state) {
        double cpu = bench_support::treeCpuSeconds();
        Clock::time_point start = Clock::now();
        if (createLogZipFile(u"bench.zip") != 0) {
            state.SkipWithError("archive failed");
            return;
        }
        const double archive = seconds(Clock::now() - start);
        if (firstSeconds < 0) {
            firstSeconds = archive;
        }
        state.SetIterationTime(archive);
        rounds().add("Archive" + n, archive);
        rounds().add("ArchiveCpu" + n, bench_support::treeCpuSeconds() - cpu);

        fs::remove(t.anchorArchive());
        cpu = childrenCpuSeconds();
        start = Clock::now();
        if (!runIn(client, {"zip", "-qr", t.anchorArchive().string(), "Log"})) {
            state.SkipWithError("zip -r failed");
            return;
        }
        zipSeconds = seconds(Clock::now() - start);
        rounds().add("ZipCommand" + n, zipSeconds);
        rounds().add("ZipCommandCpu" + n, childrenCpuSeconds() - cpu);

        fs::remove(t.anchorArchive());
        cpu = childrenCpuSeconds();
        start = Clock::now();
        if (!runIn(client, {"/usr/bin/python3", "-c", kPythonZip, t.anchorArchive().string(), "Log"})) {
            state.SkipWithError("Python's zipfile failed");
            return;
        }
        pythonSeconds = seconds(Clock::now() - start);
        rounds().add("PythonZipfile" + n, pythonSeconds);
        rounds().add("PythonZipfileCpu" + n, childrenCpuSeconds() - cpu);
    }
    state.counters["files"] = files;
    state.counters["first_archive_ms"] = firstSeconds * 1e3;
    state.counters["zip_r_ms"] = zipSeconds * 1e3;
    state.counters["python_zipfile_ms"] = pythonSeconds * 1e3;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * files);
}
BENCHMARK(BM_SmallFilesBesideZip)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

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
        // As the upload sends it: block by block from the open archive.
        const std::shared_ptr<const VrelBodyFile> body = openLogArchive(fs::path(path).filename().u16string());
        size = 0;
        if (!body || body->read([&size](const char *data, size_t n) {
                benchmark::DoNotOptimize(data);
                size += n;
            }) != 0) {
            state.SkipWithError("read failed");
            return;
        }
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

// A sparse file of `range(0)` GiB that another user put in the shared
// installer folder, beside a small log of the program's own: only its newest
// 16 MiB are deflated, so the time does not follow the file's size (taken
// whole, 5 GiB took over half a minute).
void BM_CreateLogZipFile_HugeSharedFile(benchmark::State &state) {
    const fs::path install = fs::temp_directory_path() / ("log-archive-bench-huge-" + std::to_string(::getpid()));
    writeLogFile(install / "log/client/Log/log_1.txt", 4096, 1);
    const fs::path shared = fs::path(platform::tempPathWithSeparator()) / "QuillonLite";
    fs::create_directories(shared);
    std::ofstream(shared / "huge.log", std::ios::binary) << "the oldest line\n";
    fs::resize_file(shared / "huge.log", static_cast<uintmax_t>(state.range(0)) << 30);
    MainModel::setInstallRootDir((install / "").u16string());
    std::u16string path;
    for (auto _ : state) {
        if (createLogZipFile(u"bench.zip", &path) != 0) {
            state.SkipWithError("archive failed");
            break;
        }
    }
    std::error_code ec;
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(fs::path(path), ec)) / (1 << 20);
    fs::remove_all(shared, ec);
    fs::remove_all(install, ec);
    MainModel::setInstallRootDir(u"");
}
BENCHMARK(BM_CreateLogZipFile_HugeSharedFile)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv) {
    // The archive logs a line per link and error only; keep the run's output to the figures.
    spdlog::set_level(spdlog::level::warn);
    const fs::path sysroot = fs::temp_directory_path() / ("log-archive-bench-sysroot-" + std::to_string(::getpid()));
    fs::create_directories(sysroot);
    ::setenv("QUILLON_SYSROOT", sysroot.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const char *n : {"5000", "20000"}) {
        const std::string files = n;
        const std::string what = files + " small files, wall seconds";
        rounds().printBeside(what.c_str(), "Archive" + files, "ZipCommand" + files, "goal: at most 2");
        rounds().printBeside(what.c_str(), "Archive" + files, "PythonZipfile" + files, "goal: at most 2");
        const std::string cpu = files + " small files, processor seconds";
        rounds().printBeside(cpu.c_str(), "ArchiveCpu" + files, "ZipCommandCpu" + files, "goal: at most 2");
        rounds().printBeside(cpu.c_str(), "ArchiveCpu" + files, "PythonZipfileCpu" + files, "goal: at most 2");
    }
    rounds().printConditions();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(sysroot, ec);
    return 0;
}
