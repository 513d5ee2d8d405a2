// Base64 of a 16 MiB protobuf-sized payload, the work every clipboard block
// costs on its way over the service pipe, beside what a program without this
// code would run: OpenSSL's one call over the whole buffer.
//
// Each benchmark is a series of rounds; a round times the project's function
// and its anchor once each, on the same thread, in alternating order (the
// process pins itself to the core it started on). The counters are medians
// over the rounds: MB/s of payload bytes for both, and the time ratio
// project / anchor with its spread (min and max over the rounds).
//
//   build/bench/bench/base64_bench                      # 41 rounds
//   build/bench/bench/base64_bench --benchmark_filter=Decode
//
// Goals: decoding the line form at most 1.2x EVP_DecodeBlock of the same
// bytes' single-line form in one call; encoding within the same bound of
// EVP_EncodeBlock in one call.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include "biz_common/utils/text_utils.h"

namespace {

constexpr size_t kPayload = 16u << 20;
constexpr int kRounds = 41;

const std::string &payload() {
    static const std::string bytes = [] {
        std::mt19937 gen(8);
        std::string b(kPayload, '\0');
        for (char &c : b) {
            c = static_cast<char>(gen());
        }
        return b;
    }();
    return bytes;
}

// The anchors: OpenSSL alone, each with its result in a string of the right
// size, as a caller would write it.
std::string anchorDecodeBlock(const std::string &text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// OpenSSL's decoder for text with line breaks.
std::string anchorDecodeUpdate(const std::string &text) {
    std::string out(text.size() / 4 * 3 + 80, '\0');
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(ctx);
    int n = 0;
    int last = 0;
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    EVP_DecodeUpdate(ctx, o, &n, reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    EVP_DecodeFinal(ctx, o + n, &last);
    EVP_ENCODE_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + last));
    return out;
}

std::string anchorEncodeBlock(const std::string &bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

template <class F> double secondsOf(F &&f) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Rounds of project and anchor, alternating which goes first.
template <class Project, class Anchor> void compare(benchmark::State &state, Project &&project, Anchor &&anchor) {
    std::vector<double> mine;
    std::vector<double> theirs;
    std::vector<double> ratios;
    for (auto _ : state) {
        double a = 0;
        double b = 0;
        if (ratios.size() % 2 == 0) {
            a = secondsOf(project);
            b = secondsOf(anchor);
        } else {
            b = secondsOf(anchor);
            a = secondsOf(project);
        }
        state.SetIterationTime(a);
        mine.push_back(a);
        theirs.push_back(b);
        ratios.push_back(a / b);
    }
    const double mb = static_cast<double>(kPayload) / 1e6;
    state.counters["MBps"] = mb / median(mine);
    state.counters["anchor_MBps"] = mb / median(theirs);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

// The wire form (72-character lines with CR LF) against OpenSSL's one call
// over the same bytes' single-line text, which has no line breaks to skip.
void BM_DecodeLines_vs_DecodeBlock(benchmark::State &state) {
    const std::string lines = encodeBinaryToBase64(payload(), false);
    const std::string single = encodeBinaryToBase64(payload(), true);
    compare(
        state, [&] { return decodeBase64ToBinary(lines); }, [&] { return anchorDecodeBlock(single); });
}
BENCHMARK(BM_DecodeLines_vs_DecodeBlock)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

// The wire form against OpenSSL's decoder for text with line breaks.
void BM_DecodeLines_vs_DecodeUpdate(benchmark::State &state) {
    const std::string lines = encodeBinaryToBase64(payload(), false);
    compare(
        state, [&] { return decodeBase64ToBinary(lines); }, [&] { return anchorDecodeUpdate(lines); });
}
BENCHMARK(BM_DecodeLines_vs_DecodeUpdate)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DecodeSingleLine_vs_DecodeBlock(benchmark::State &state) {
    const std::string single = encodeBinaryToBase64(payload(), true);
    compare(
        state, [&] { return decodeBase64ToBinary(single); }, [&] { return anchorDecodeBlock(single); });
}
BENCHMARK(BM_DecodeSingleLine_vs_DecodeBlock)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

// The wire form's encoding writes 2 bytes more per 72 characters than the
// anchor's one line.
void BM_EncodeLines_vs_EncodeBlock(benchmark::State &state) {
    compare(
        state, [] { return encodeBinaryToBase64(payload(), false); }, [] { return anchorEncodeBlock(payload()); });
}
BENCHMARK(BM_EncodeLines_vs_EncodeBlock)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EncodeSingleLine_vs_EncodeBlock(benchmark::State &state) {
    compare(
        state, [] { return encodeBinaryToBase64(payload(), true); }, [] { return anchorEncodeBlock(payload()); });
}
BENCHMARK(BM_EncodeSingleLine_vs_EncodeBlock)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // Project and anchor on one core: the one this process started on.
    const int cpu = sched_getcpu();
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        std::printf("pinned to CPU %d\n", cpu);
    }
    spdlog::set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
