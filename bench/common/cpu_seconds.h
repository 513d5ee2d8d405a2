#pragma once

// The processor time this process and its living children (a stand-in peer
// process) have used so far, user and system together, in seconds. The
// difference over a run is the work the run cost on every core, which a
// loaded machine stretches far less than the run's wall time.
//
//   const double before = bench_support::treeCpuSeconds();
//   run();
//   rounds.add("DownloadCpu", bench_support::treeCpuSeconds() - before);

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench_support {

// User and system time of process `pid` from /proc, in seconds; 0 when it is gone.
inline double processCpuSeconds(const std::string &pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text;
    std::getline(in, text);
    // The command name may hold spaces: the fields after it are counted from its closing parenthesis.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

inline double treeCpuSeconds() {
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    double seconds = double(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                     double(self.ru_utime.tv_usec + self.ru_stime.tv_usec) * 1e-6;
    // Children are listed by the thread that started them.
    if (DIR *tasks = ::opendir("/proc/self/task")) {
        while (const dirent *task = ::readdir(tasks)) {
            if (task->d_name[0] == '.') {
                continue;
            }
            std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
            for (std::string pid; children >> pid;) {
                seconds += processCpuSeconds(pid);
            }
        }
        ::closedir(tasks);
    }
    return seconds;
}

} // namespace bench_support
