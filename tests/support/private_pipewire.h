#pragma once

// The processes of a private PipeWire as a desktop session runs them: a
// session bus of its own (the session manager ends without one), pipewire,
// its session manager wireplumber, and pipewire-pulse, which serves the
// PulseAudio protocol on <folder>/runtime/pulse/native. Their runtime, home,
// state and configuration folders lie in `folder`; nothing of the machine's
// or the user's session is reached. A start after stop() begins empty: the
// defaults the session manager kept are forgotten.
//
//   quillon::test::PrivatePipeWire pipewire(folder);
//   if (pipewire.start()) { /* PULSE_SERVER=unix:<pipewire.socket()> */ }
//
// Use from the test thread.
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace quillon::test {

class PrivatePipeWire {
public:
    explicit PrivatePipeWire(std::filesystem::path folder);
    ~PrivatePipeWire();
    PrivatePipeWire(const PrivatePipeWire &) = delete;
    PrivatePipeWire &operator=(const PrivatePipeWire &) = delete;

    // The programs it needs, the first one missing; empty when all are there.
    static std::string missingProgram();
    // Starts the processes and waits until the protocol answers with a
    // default the session manager chose.
    bool start();
    void stop();
    std::filesystem::path socket() const { return socketIn(folder_); }
    static std::filesystem::path socketIn(const std::filesystem::path &folder) {
        return folder / "runtime" / "pulse" / "native";
    }
    // The process that speaks the PulseAudio protocol.
    pid_t protocolPid() const { return pulse_; }
    std::string log() const;

private:
    bool startProcesses();

    std::filesystem::path folder_;
    pid_t bus_ = -1, pipewire_ = -1, session_ = -1, pulse_ = -1;
};

} // namespace quillon::test
