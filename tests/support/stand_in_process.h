#pragma once

// The stand-in local service (standins/service) as a real child process of a
// test, with its script and its record of received commands.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>

#include "platform/processes.h"

namespace quillon::test {

class StandInProcess {
public:
    // Files in a fresh folder of the test's sysroot. The program is the stand-in
    // under one of its names: QuillonLiteService, or QuillonService (the real
    // service process's image name, which the program looks for).
    explicit StandInProcess(std::string programName = "QuillonLiteService");
    ~StandInProcess(); // kills the child

    static std::filesystem::path program();
    std::filesystem::path executable() const;

    // Script: replies by command number and pushes on connect.
    void setScript(const QJsonObject &script);
    std::vector<std::string> arguments(uint32_t readyDelayMs = 0) const;

    // Registers the stand-in, with these arguments, as the service (--install).
    bool install(uint32_t readyDelayMs = 0) const;
    // Starts it directly (not through the service manager).
    bool start(uint32_t readyDelayMs = 0);
    // SIGKILL; true when a child was running.
    bool kill();

    // Every line of the record so far, parsed.
    std::vector<QJsonObject> recorded() const;
    const std::filesystem::path &recordFile() const { return record_; }

private:
    std::string programName_;
    std::filesystem::path folder_;
    std::filesystem::path script_;
    std::filesystem::path record_;
    std::unique_ptr<platform::Process> process_;
};

// A service the program started through the manager is no child of the test:
// waits until it has finished starting (a starting service takes no control),
// asks it to stop and waits until it has. True when it is stopped or was never there.
bool stopManagedService(const char *name = "QuillonLiteService", int timeoutMs = 30000);

} // namespace quillon::test
