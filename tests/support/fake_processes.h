/*
 * Answers process queries from public fields that the test fills, and records what the code under
 * test spawns or terminates. Spawned children are separate FakeProcess objects that take their
 * exit code and ended state from the fields at that moment; they are not entered in the table.
 * Terminating by pid leaves the table as it was too, so a test that wants a process gone must
 * remove its entry itself.
 */
#pragma once

// A process table that tests control: while a FakeProcessApi lives, every
// platform::processApi() call goes to it.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace quillon::test {

class FakeProcess : public platform::Process {
public:
    FakeProcess(uint32_t pid, int exitCode, bool endsAtOnce) : pid_(pid), exitCode_(exitCode), ended_(endsAtOnce) {}
    uint32_t pid() const override { return pid_; }
    // The timeout is ignored and nothing sleeps: a child still running reports Timeout at once and
    // leaves exitCode untouched.
    WaitResult wait(std::chrono::milliseconds, int &exitCode) override {
        if (!ended_) {
            return WaitResult::Timeout;
        }
        exitCode = exitCode_;
        return WaitResult::Exited;
    }
    bool terminate(int exitCode) override {
        // Replaces the code given at construction: a running child built with exit code 0 reports
        // Timeout, and after terminate(9) wait returns Exited with 9.
        exitCode_ = exitCode;
        ended_ = true;
        return true;
    }

private:
    uint32_t pid_;
    int exitCode_;
    bool ended_;
};

class FakeProcessApi : public platform::ProcessApi {
public:
    FakeProcessApi() { platform::setProcessApi(this); }
    ~FakeProcessApi() override { platform::setProcessApi(nullptr); }
    FakeProcessApi(const FakeProcessApi &) = delete;
    FakeProcessApi &operator=(const FakeProcessApi &) = delete;

    // Adds a process to the table; an empty path makes its path unreadable (access denied).
    void add(uint32_t pid, const std::string &exeName, const std::filesystem::path &exePath = {},
             uint32_t parentPid = 1, std::chrono::system_clock::time_point created = std::chrono::system_clock::now()) {
        table.push_back({pid, parentPid, exeName, exePath, created});
    }

    std::vector<platform::ProcessInfo> snapshot() override { return table; }
    std::optional<std::filesystem::path> executablePath(uint32_t pid, uint32_t *error) override {
        for (const auto &p : table) {
            // An entry with an empty path is passed over, so it ends in the same error 5 as a
            // non-zero pid that is not in the table.
            if (p.pid == pid && !p.exePath.empty()) {
                if (error) {
                    *error = 0;
                }
                return p.exePath;
            }
        }
        if (error) {
            *error = pid == 0 ? 87 : 5;
        }
        return std::nullopt;
    }
    std::optional<std::chrono::system_clock::time_point> creationTime(uint32_t pid) override {
        for (const auto &p : table) {
            if (p.pid == pid) {
                return p.creationTime;
            }
        }
        return std::nullopt;
    }
    uint32_t currentPid() override { return current; }
    std::unique_ptr<platform::Process> spawn(const std::vector<std::string> &argv,
                                             const platform::SpawnOptions &options, uint32_t *error) override {
        // Recorded before the failure check, so attempts refused through spawnError appear here
        // too.
        spawned.push_back(argv);
        spawnedOptions.push_back(options);
        if (spawnError) {
            if (error) {
                *error = spawnError;
            }
            return nullptr;
        }
        if (error) {
            *error = 0;
        }
        // A detached start also returns null, but with the error set to 0, which tells it from a
        // failure. It uses up no pid: a first attached child after it still gets 5000.
        if (options.detached) {
            return nullptr;
        }
        return std::make_unique<FakeProcess>(nextPid++, exitCode, childEndsAtOnce);
    }
    bool terminate(uint32_t pid) override {
        terminated.push_back(pid);
        return true;
    }
    bool readEnvironment(uint32_t pid, std::map<std::string, std::string> &environment) override {
        const auto found = environments.find(pid);
        // A process without an entry clears the caller's map, so no earlier contents survive a
        // failed read.
        environment = found == environments.end() ? std::map<std::string, std::string>{} : found->second;
        return found != environments.end();
    }

    std::vector<platform::ProcessInfo> table;
    uint32_t current = 4242;
    uint32_t nextPid = 5000;
    uint32_t spawnError = 0; // non-zero: spawn fails with it
    int exitCode = 0;        // what spawned children exit with
    bool childEndsAtOnce = true;
    std::vector<std::vector<std::string>> spawned;
    std::vector<platform::SpawnOptions> spawnedOptions;
    std::vector<uint32_t> terminated;
    // Environments by process id; a process without one has an unreadable environment.
    std::map<uint32_t, std::map<std::string, std::string>> environments;
};

} // namespace quillon::test
