#pragma once

// A PulseAudio server of the test's own, as a child process: only the native
// protocol on a socket in the sysroot's run/ folder with anonymous access, no
// other modules, HOME and XDG_RUNTIME_DIR inside the sysroot. While the
// object lives, this process's PULSE_SERVER (and HOME) point at it, so the
// program's libpulse clients talk to nothing else. Null sources play
// microphones and null sinks speakers, loaded and unloaded with pactl.
//
//   quillon::test::PrivatePulseServer pulse;
//   ASSERT_TRUE(pulse.start());
//   int mic = pulse.loadSource("mic2", "USB Microphone");
//   pulse.unload(mic);
//
// Use from the test thread.
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace quillon::test {

class PrivatePulseServer {
public:
    PrivatePulseServer();
    ~PrivatePulseServer(); // stops the server and restores the environment
    PrivatePulseServer(const PrivatePulseServer &) = delete;
    PrivatePulseServer &operator=(const PrivatePulseServer &) = delete;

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

    // PULSE_SERVER's value for a server that is not there.
    std::string absentServer() const;
    const std::filesystem::path &socket() const { return socket_; }
    // What the server wrote (warnings), for failure messages.
    std::string log() const;

private:
    int loadModule(const std::string &arguments);

    std::filesystem::path folder_;
    std::filesystem::path socket_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::string savedServer_;
    bool hadServer_ = false;
    std::string savedHome_;
    bool hadHome_ = false;
};

} // namespace quillon::test
