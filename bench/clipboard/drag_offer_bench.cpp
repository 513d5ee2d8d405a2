// The list that offers a dragged folder to the peer, for a folder whose names
// all become one on the peer: 16,384 that differ in letter case only, and
// 6,000 whose bytes are not UTF-8 and all reach the peer as the same U+FFFD
// name. Each is numbered as a copy beside an existing file ("x (n).txt").
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "modules/coreapp/control/model/clipboard/clipboard_file_descriptor.h"
#include "platform/local_names.h"

namespace {

namespace fs = std::filesystem;

// A private folder of the bench's own, made once and removed at exit.
fs::path benchRoot() {
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "drag-offer-bench-XXXXXX").string();
        const char *made = ::mkdtemp(pattern.data());
        const fs::path path = made ? fs::path(made) : fs::path();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(benchRoot(), ec);
        });
        return path;
    }();
    return root;
}

// Every upper- and lower-case spelling of a 14-letter name: 16,384 files.
fs::path caseFolder() {
    static const fs::path folder = [] {
        const fs::path f = benchRoot() / "case";
        fs::create_directories(f);
        const std::string letters = "abcdefghijklmn";
        for (uint32_t mask = 0; mask < (1u << letters.size()); ++mask) {
            std::string name = letters;
            for (size_t i = 0; i < letters.size(); ++i) {
                if (mask & (1u << i)) {
                    name[i] = static_cast<char>(name[i] - 'a' + 'A');
                }
            }
            std::ofstream(f / (name + ".txt"));
        }
        return f;
    }();
    return folder;
}

// 6,000 names "x" + two bytes that are not UTF-8 + ".txt".
fs::path bytesFolder() {
    static const fs::path folder = [] {
        const fs::path f = benchRoot() / "bytes";
        fs::create_directories(f);
        for (int i = 0; i < 6000; ++i) {
            const char name[] = {'x',
                                 static_cast<char>(0x80 + i % 64),
                                 static_cast<char>(0x80 + i / 64 % 64),
                                 static_cast<char>(0xF8 + i / 4096),
                                 '.',
                                 't',
                                 'x',
                                 't',
                                 '\0'};
            std::ofstream(fs::path(f.native() + "/" + name));
        }
        return f;
    }();
    return folder;
}

void offerFolder(benchmark::State &state, const fs::path &folder) {
    spdlog::set_level(spdlog::level::warn); // a line per item would be most of the time
    const std::u16string path = platform::localPathToUtf16(folder.native());
    size_t entries = 0;
    for (auto _ : state) {
        auto list = ClipFileDescriptor::create_from_paths(0, {path});
        entries = list->size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["entries"] = static_cast<double>(entries);
}

void BM_OfferOfNamesDifferingInCaseOnly(benchmark::State &state) {
    offerFolder(state, caseFolder());
}
BENCHMARK(BM_OfferOfNamesDifferingInCaseOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OfferOfNamesThatAreNotUtf8(benchmark::State &state) {
    offerFolder(state, bytesFolder());
}
BENCHMARK(BM_OfferOfNamesThatAreNotUtf8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
