#pragma once

// A sound server of the test's own that speaks the PulseAudio protocol, as
// child processes: PulseAudio (only the native protocol on a socket in the
// sysroot's run/ folder with anonymous access, no other modules), or PipeWire
// with pipewire-pulse and its session manager (see private_pipewire.h), each
// with HOME and XDG_RUNTIME_DIR of its own. While the object lives, this
// process's PULSE_SERVER (and HOME) point at it, so the program's libpulse
// clients talk to nothing else. Null sources play microphones and null sinks
// speakers, loaded and unloaded with pactl.
//
//   quillon::test::PrivatePulseServer pulse(quillon::test::SoundServerKind::PipeWire);
//   ASSERT_TRUE(pulse.start());
//   int mic = pulse.loadSource("mic2", "USB Microphone");
//   pulse.unload(mic);
//
// PipeWire's session manager applies a default that a client chose a moment
// later: setDefaults() waits until a new client sees it.
//
// The process's environment changes only while no other thread may read it
// (support/environment_guard.h). A test whose fixture has threads running by
// then runs in a process of its own that starts with clientEnvironment() of a
// folder, and makes its server in that folder: the environment stays as it is.
//
// Use from the test thread.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

namespace quillon::test {

class PrivatePipeWire;

enum class SoundServerKind { PulseAudio, PipeWire };
std::string soundServerName(SoundServerKind kind);

class PrivatePulseServer {
public:
    explicit PrivatePulseServer(SoundServerKind kind = SoundServerKind::PulseAudio);
    // Its folders in `folder` (made when missing), for a process whose
    // environment named them from its start.
    PrivatePulseServer(SoundServerKind kind, std::filesystem::path folder);
    ~PrivatePulseServer(); // stops the server and restores the environment
    PrivatePulseServer(const PrivatePulseServer &) = delete;
    PrivatePulseServer &operator=(const PrivatePulseServer &) = delete;

    SoundServerKind kind() const { return kind_; }
    // A program the server needs that is not installed; empty when all are.
    std::string missingProgram() const;
    // Starts the server and waits until its socket accepts connections.
    // After stop() it starts anew, empty, on the same socket.
    bool start();
    void stop();

    // The module index, or -1 when pactl failed.
    int loadSource(const std::string &name, const std::string &description);
    int loadSink(const std::string &name, const std::string &description);
    // A source that plays a sine of `frequency` Hz: a microphone that is
    // never silent.
    int loadSineSource(const std::string &name, int frequency);
    bool unload(int module);
    // Makes these the server's defaults (an empty name leaves that one) and
    // waits until a new client sees them; false when it never does.
    bool setDefaults(const std::string &sink, const std::string &source);

    // The variables that lead the clients to a server of `kind` in `folder`.
    static std::map<std::string, std::string> clientEnvironment(SoundServerKind kind,
                                                                const std::filesystem::path &folder);

    // PULSE_SERVER's value for a server that is not there.
    std::string absentServer() const;
    const std::filesystem::path &socket() const { return socket_; }
    // The process that speaks the protocol (pulseaudio or pipewire-pulse).
    pid_t pid() const;
    // What the server wrote (warnings), for failure messages.
    std::string log() const;

private:
    void pointTheClientsHere();
    int loadModule(const std::string &arguments);

    const SoundServerKind kind_;
    std::filesystem::path folder_;
    std::filesystem::path socket_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::unique_ptr<PrivatePipeWire> pipewire_;
    // The programs that feed PipeWire's sine sources, by module.
    std::map<int, pid_t> feeders_;
    std::string savedServer_;
    bool hadServer_ = false;
    std::string savedHome_;
    bool hadHome_ = false;
};

} // namespace quillon::test
