// The path guards with names and relative paths from the peer: an ordinary
// one that passes, beside ones too long for the file system (4 KiB, 32 KiB and
// 1 MiB of short elements), which are refused before their characters are
// looked at.
//
//   build/bench/bench/path_guard_bench
//
// Goal: refusing a name or path that is too long costs no more than checking
// an ordinary one, whatever its length (the 1 MiB figure within 2x of the
// ordinary one and flat across the three lengths).
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "biz_common/utils/path_utils.h"
#include "platform/local_names.h"

namespace {

namespace fs = std::filesystem;

const fs::path &base() {
    static const fs::path folder = [] {
        const fs::path made = fs::temp_directory_path() / ("path-guard-bench-" + std::to_string(::getpid()));
        fs::create_directories(made / "sub");
        return made;
    }();
    return folder;
}

std::u16string elements(size_t units) {
    std::u16string text;
    while (text.size() + 2 <= units) {
        text += text.empty() ? u"a" : u"\\a";
    }
    return text + std::u16string(units - text.size(), u'b');
}

// Every guard a received name meets on its way to a file.
bool guard(const std::u16string &relative) {
    std::vector<std::u16string> components;
    fs::path joined;
    const bool split = splitPeerRelativePath(relative, components);
    const bool folded = foldRelativePath(relative, components);
    const bool named = isSafeFileName(relative);
    const fs::path local = makePath(relative);
    const bool joinedSafely = !local.empty() && safeJoinPath(base(), local, joined);
    return split && folded && (named || joinedSafely);
}

void BM_OrdinaryName(benchmark::State &state) {
    const std::u16string relative = u"sub\\report 2026.txt";
    for (auto _ : state) {
        benchmark::DoNotOptimize(guard(relative));
    }
}
BENCHMARK(BM_OrdinaryName);

void BM_TooLongRefused(benchmark::State &state) {
    const std::u16string relative = elements(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (guard(relative)) {
            state.SkipWithError("a path longer than the file system takes passed");
            break;
        }
    }
}
BENCHMARK(BM_TooLongRefused)->Arg(platform::kMaxLocalPathBytes + 1)->Arg(32 << 10)->Arg(1 << 20);

} // namespace

int main(int argc, char **argv) {
    // A refusal logs its line; the figures are the guards' own work.
    spdlog::set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
