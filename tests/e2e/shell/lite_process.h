#pragma once

// QuillonLiteInner as a real child process of a test, against the test's
// sysroot, with access to the log file it writes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace quillon::test {

class LiteProcess {
public:
    ~LiteProcess();

    bool start(const std::vector<std::string> &arguments = {});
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
    std::unique_ptr<platform::Process> process_;
    uint32_t pid_ = 0;
    std::filesystem::path output_;
};

} // namespace quillon::test
