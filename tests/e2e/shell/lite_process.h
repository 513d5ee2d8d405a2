#pragma once

// QuillonLiteInner as a real child process of a test, against the test's
// sysroot, with access to the log file it writes.
//
// What the program's start needs beside the test's environment (its display,
// its platform, its sanitizer's options) goes into the program's own
// environment: changing the test's would race every thread that reads it
// (support/environment_guard.h).
//
//   LiteProcess app;
//   app.start({{"DISPLAY", ":5"}, {"QT_QPA_PLATFORM", std::nullopt}});   // nullopt: unset
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quillon::test {

class LiteProcess {
public:
    // By name: the value the program gets instead of the test's, or nullopt
    // for a variable it does not get at all.
    using Environment = std::map<std::string, std::optional<std::string>>;

    LiteProcess() = default;
    LiteProcess(const LiteProcess &) = delete;
    LiteProcess &operator=(const LiteProcess &) = delete;
    // Ends a program still running (SIGKILL) and waits for it.
    ~LiteProcess();

    bool start(const Environment &environment = {});
    uint32_t pid() const { return pid_; }
    // SIGTERM, as a user's kill or the session's end would send it.
    void sendTerminate();
    // The exit code, or -1000 when the process did not end in time.
    int waitForExit(std::chrono::milliseconds timeout);

    // The program's log file (found by the process id in its name); empty until written.
    std::filesystem::path logFile() const;
    // The log file's text, then what the process wrote to its standard output
    // and error (lines logged before the log file exists go there).
    std::string logText() const;
    // Only what the process wrote to its standard output and error.
    std::string outputText() const;
    int count(const std::string &needle) const;
    // Waits (running the test's event loop) until a line holds the text.
    bool waitForLog(const std::string &needle, int timeoutMs = 60000) const;
    // Whether the texts appear in this order, each on a later line than the one before.
    bool inOrder(const std::vector<std::string> &needles) const;

private:
    // Reaps the program once it ended; false when it has not within `timeout`.
    bool reap(std::chrono::milliseconds timeout);

    pid_t child_ = -1; // running and not reaped yet
    int pidfd_ = -1;
    int exitCode_ = 0;
    uint32_t pid_ = 0;
    std::filesystem::path output_;
};

} // namespace quillon::test
