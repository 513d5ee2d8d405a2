// Faults the ThreadSanitizer step must report as ours (scripts/tsan.sh runs
// this before the tests, with the step's own options and suppressions):
//
//   tsan_check inversion   two threads take two of our mutexes in opposite orders
//   tsan_check leak        a thread started here ends and is never joined
//   tsan_check race        a thread Qt started and the main thread, through a
//                          std::function, write one value unordered
//
// Each mode exits 0; the report file is what the step reads.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

#include <QThread>

#include "base/thread_annotations.h"

namespace {

void inversion() {
    base::Mutex first;
    base::Mutex second;
    // One after the other, so that the cycle is only ever potential.
    std::thread forward([&] {
        base::MutexLock a(first);
        base::MutexLock b(second);
    });
    forward.join();
    std::thread backward([&] {
        base::MutexLock b(second);
        base::MutexLock a(first);
    });
    backward.join();
}

[[gnu::noinline]] std::thread *startForgottenThread(std::atomic<pid_t> &tid) {
    return new std::thread([&tid] { tid = gettid(); });
}

void leak() {
    std::atomic<pid_t> tid{0};
    std::thread *forgotten = startForgottenThread(tid);
    // The sanitizer reports a thread that ended unjoined, not one still running.
    while (tid == 0)
        std::this_thread::yield();
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    while (std::filesystem::exists(task))
        std::this_thread::yield();
    static_cast<void>(forgotten);
}

int g_shared = 0;

class Writer : public QThread {
protected:
    void run() override { g_shared = 2; }
};

void race() {
    Writer writer;
    writer.start();
    std::function<void()> write = [] { g_shared = 1; };
    write();
    writer.wait();
    // Read, so that neither write is optimised away.
    std::printf("%d\n", g_shared);
}

} // namespace

int main(int argc, char **argv) {
    const char *mode = argc == 2 ? argv[1] : "";
    if (std::strcmp(mode, "inversion") == 0)
        inversion();
    else if (std::strcmp(mode, "leak") == 0)
        leak();
    else if (std::strcmp(mode, "race") == 0)
        race();
    else {
        std::fprintf(stderr, "usage: tsan_check inversion|leak|race\n");
        return 64;
    }
    return 0;
}
