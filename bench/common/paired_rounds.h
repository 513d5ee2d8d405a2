#pragma once

// A path and its anchor measured in turns within one run, round after round,
// and printed side by side: each figure's median and spread, and the median
// and spread of the per-round ratios (a round's two runs saw the same state
// of the machine, so their ratio is steadier than either figure). The cores
// the run was allowed (pin it with taskset: the path, its anchor and every
// thread and child they start share those cores) and the load averages at its
// start and end are printed with them.
//
//   bench_support::PairedRounds rounds;          // at the start of main
//   rounds.add("Tunnel", mibPerSecond);          // in each run of each round
//   rounds.printBeside("64 MiB through the echo (MiB/s)", "Tunnel", "BareEcho", "goal: at least 0.8");

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace bench_support {

struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Spread spreadOf(std::vector<double> values) {
    Spread s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    return s;
}

// The cores this process may run on, as "2,3".
inline std::string allowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return "unknown";
    }
    std::string cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cores += (cores.empty() ? "" : ",") + std::to_string(cpu);
        }
    }
    return cores;
}

// The 1, 5 and 15 minute load averages, as uptime prints them.
inline std::string loadAverages() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + ", " + five + ", " + fifteen;
}

class PairedRounds {
public:
    PairedRounds() : cores_(allowedCores()), loadAtStart_(loadAverages()) {}

    // One run's figure of `series` in the current round; a series' n-th value
    // belongs to round n.
    void add(const std::string &series, double value) { values_[series].push_back(value); }

    // `figure` beside `anchor`, and figure / anchor round by round.
    void printBeside(const char *what, const std::string &figure, const std::string &anchor, const char *goal) const {
        const auto f = values_.find(figure);
        const auto a = values_.find(anchor);
        if (f == values_.end() || a == values_.end()) {
            return;
        }
        std::vector<double> ratios;
        for (size_t i = 0; i < std::min(f->second.size(), a->second.size()); ++i) {
            if (a->second[i] > 0) {
                ratios.push_back(f->second[i] / a->second[i]);
            }
        }
        const Spread fs = spreadOf(f->second);
        const Spread as = spreadOf(a->second);
        const Spread rs = spreadOf(ratios);
        std::printf("%s: %s median %.4g (%.4g-%.4g), %s median %.4g (%.4g-%.4g); ratio per round: median %.3f "
                    "(%.3f-%.3f) over %zu rounds%s%s\n",
                    what, figure.c_str(), fs.median, fs.min, fs.max, anchor.c_str(), as.median, as.min, as.max,
                    rs.median, rs.min, rs.max, ratios.size(), *goal ? "; " : "", goal);
    }

    // The conditions of the run, printed once after the figures.
    void printConditions() const {
        std::printf("cores: %s; load averages at start %s, at end %s\n", cores_.c_str(), loadAtStart_.c_str(),
                    loadAverages().c_str());
    }

private:
    std::string cores_;
    std::string loadAtStart_;
    std::map<std::string, std::vector<double>> values_;
};

} // namespace bench_support
