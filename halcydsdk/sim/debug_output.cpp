// The debugger output. It is where the library's log lines go when it has no
// log file, so it is reached from wherever a line is written, also from under
// the system's own lock (a sound server that logs while it answers a device
// list). It therefore keeps a lock of its own that is taken last: nothing
// else is called while it is held, and the system's lock is never taken here.
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "halcydsdk/sim/sim.h"

namespace halcyd::sim {

namespace {

// A host that runs for days without a log file keeps only the newest lines.
constexpr std::size_t kKeptLines = 10000;

struct DebugOutput {
    std::mutex mutex;
    std::deque<std::u16string> lines;
};

DebugOutput &debugRecord() {
    static auto *record = new DebugOutput; // lives to process exit: library threads may still log at unload
    return *record;
}

} // namespace

void OutputDebugStringW(const char16_t *text) {
    if (text == nullptr) {
        return;
    }
    std::u16string copy(text);
    std::string utf8 = utf16ToUtf8(copy);
    {
        DebugOutput &record = debugRecord();
        std::lock_guard<std::mutex> lock(record.mutex);
        if (record.lines.size() >= kKeptLines) {
            record.lines.pop_front();
        }
        record.lines.push_back(std::move(copy));
    }
    std::fwrite(utf8.data(), 1, utf8.size(), stderr);
    std::fflush(stderr);
}

std::vector<std::u16string> debugOutput() {
    DebugOutput &record = debugRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    return {record.lines.begin(), record.lines.end()};
}

void clearDebugOutput() {
    DebugOutput &record = debugRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.lines.clear();
}

} // namespace halcyd::sim
