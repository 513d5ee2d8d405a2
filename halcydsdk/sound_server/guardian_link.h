#pragma once

// The library's side of its guardian: a small process started with the
// virtual device that outlives the host. If the host ends without removing
// the device (killed, crashed, or the library unloaded without a stop), the
// guardian puts the sound server back: the defaults the device took are
// restored and its modules unloaded. A stop that removed the device stands
// the guardian down first.
//
//   GuardianLink guardian;
//   guardian.watch("/run/user/1000/halcyd-Ab12Cd/microphone.fifo");
//   guardian.restore(0, "alsa_output.pci-0000_00_1f.3.analog-stereo");
//   ...
//   guardian.standDown(); // the device is gone: nothing left to put back
//
// The guardian holds one end of a socket pair and nothing else of the host's;
// the host's end is close-on-exec, so only the host keeps it open, and the
// guardian also watches the host's process id. Lines it receives:
// "fifo <path>", "restore-sink <name>", "restore-source <name>", "stand-down",
// "put-back".
//
// A stop whose removal the server did not answer hands the server's part
// over: the guardian takes the claim and puts the server back as soon as it
// answers, while the host lives on or after it ended. The host does not wait
// for that; it reaps the guardian on a later call once it ended.
//
// The guardian watches the process that started it: a child that the host
// forks without exec inherits the link, not the guardian; its copy of the
// link only lets go of its descriptor and never orders the guardian.
//
// Threading: callers serialise (the sound server calls with its own lock held).
#include <string>
#include <vector>

#include <sys/types.h>

namespace halcyd::soundserver {

class GuardianLink {
public:
    GuardianLink() = default;
    // The host still holds the device: the guardian puts the server back now.
    ~GuardianLink() { release(); }
    GuardianLink(const GuardianLink &) = delete;
    GuardianLink &operator=(const GuardianLink &) = delete;

    // Starts the guardian when none runs and tells it the microphone's FIFO.
    // False (logged) when it cannot start; the device works without it.
    bool watch(const std::string &fifo);
    // The server default of `flow` (0 speaker, 1 microphone) to put back.
    void restore(int flow, const std::string &name);
    // The device was removed: the guardian ends without touching the server.
    void standDown();
    // The host stopped, and the server still has the device or the defaults
    // it took over: the guardian puts it back once it answers, and holds
    // the device's claim until then (after the caller let go of its own).
    // False when no guardian runs or it does not listen: nobody will.
    bool handOver();
    // Lets go without standing down: the guardian puts the server back, and
    // this waits (bounded) until it did.
    void release();

    pid_t pid() const { return pid_; }

    // Where the guardian program is looked for: beside the library, then in
    // a "halcydsdk" folder beside it.
    static std::string programPath();

private:
    bool running();
    bool send(const std::string &line);
    void end(bool standingDown);
    // A link that a forked child inherited: its descriptor goes, nothing else.
    bool inherited();
    // Reaps the guardians let go of before (handed over, or slow to end)
    // that have ended since.
    void reapEnded();

    int socket_ = -1;
    pid_t pid_ = -1;
    pid_t host_ = -1; // the process that started the guardian
    // Guardians let go of that had not ended yet: those that still put a
    // server back after a stop, and those slower to stand down than a stop
    // waits. The host reaps them on a later call.
    std::vector<pid_t> ending_;
};

} // namespace halcyd::soundserver
