// The login history's first listing on a key that holds many values, as a
// copy another writer left may: the whole key is read once and sorted by time.
// Reported per size: the time of one first listing and the hive reads it made.
// The goal: 2,000 entries well within 20 s, and time per entry that does not
// grow with the number of entries (one read of the hive, not one per entry).
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <Poco/Timestamp.h>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "modules/coreapp/login/model/login_model.h"
#include "platform/registry.h"
#include "xbase/string_conv.h"

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

// Fills the e-mail history key with `entries` values, once per size.
void fillHistory(int entries) {
    reg::Key key;
    if (reg::Key::create(reg::Hive::CurrentUser, LoginModel::emailHistoryKey(), key) != reg::kSuccess) {
        return;
    }
    key.deleteTree(u"");
    const int64_t base = Poco::Timestamp().epochMicroseconds() - entries;
    for (int i = 0; i < entries; ++i) {
        key.setQword(xbase::utf8ToUtf16("user" + std::to_string(i) + "@example.com"), uint64_t(base + i));
    }
}

void BM_FirstHistoryListing(benchmark::State &state) {
    const int entries = static_cast<int>(state.range(0));
    fillHistory(entries);
    uint64_t reads = 0;
    size_t listed = 0;
    for (auto _ : state) {
        LoginModel model(nullptr);
        const uint64_t before = reg::hiveReads();
        listed = model.getEmailList().size();
        reads = reg::hiveReads() - before;
        benchmark::DoNotOptimize(listed);
    }
    state.counters["hive_reads"] = double(reads);
    state.counters["listed"] = double(listed);
    state.counters["us_per_entry"] = benchmark::Counter(double(entries) * double(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FirstHistoryListing)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    spdlog::set_level(spdlog::level::warn);
    const fs::path sysroot = fs::temp_directory_path() / ("login-history-bench-sysroot-" + std::to_string(::getpid()));
    fs::create_directories(sysroot);
    ::setenv("QUILLON_SYSROOT", sysroot.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(sysroot, ec);
    return 0;
}
