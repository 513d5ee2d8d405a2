/*
 * Runs a private PulseAudio or PipeWire server for tests, points this process's PulseAudio clients
 * at it through PULSE_SERVER and HOME, and controls it with pactl. Constructing only prepares
 * folders and environment; start() must succeed before modules can be loaded or defaults set. The
 * pactl calls inherit the changed environment, which is how they reach the private server.
 * pipewire_ is set only for the PipeWire kind, and several methods choose their path by it. The
 * destructor ends the processes and restores both variables.
 */
#include "support/private_pulse_server.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/private_pipewire.h"
#include "support/server_process.h"
#include "support/temp_sysroot.h"

namespace quillon::test {

namespace {

// Runs a command line through the shell; its standard output.
bool runCapture(const std::string &command, std::string &output) {
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return false;
    }
    char buffer[256];
    output.clear();
    while (std::fgets(buffer, sizeof(buffer), pipe)) {
        output += buffer;
    }
    // True only when the command exits with 0; what it printed before failing stays in output.
    return ::pclose(pipe) == 0;
}

// Inside single quotes the shell takes every character literally except the quote itself, which
// has to close, escape and reopen: it's becomes 'it'\''s'.
std::string shellQuote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string firstLine(const std::string &command) {
    std::string output;
    // The exit status is ignored: a failing command that prints nothing gives an empty line, which
    // matches no device name.
    runCapture(command, output);
    return output.substr(0, output.find('\n'));
}

// One second of a sine at full scale, 48 kHz stereo s16le.
void writeSine(const std::filesystem::path &file, int frequency) {
    std::vector<std::int16_t> samples(48000 * 2);
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        // i / 2 is the frame number. At 1000 Hz, frame 12 has the phase pi / 2 and so the peak
        // value 32000. A whole number of hertz fits whole cycles into the second, so the file can
        // be repeated without a jump.
        double phase = 2.0 * M_PI * frequency * static_cast<double>(i / 2) / 48000.0;
        samples[i] = samples[i + 1] = static_cast<std::int16_t>(std::lround(32000.0 * std::sin(phase)));
    }
    // The temporary stream closes at the end of the statement, so the data is written out before a
    // reader opens the file.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

} // namespace

std::string soundServerName(SoundServerKind kind) {
    return kind == SoundServerKind::PipeWire ? "PipeWire" : "PulseAudio";
}

PrivatePulseServer::PrivatePulseServer(SoundServerKind kind) : kind_(kind) {
    folder_ = currentSysroot() / "run";
    std::filesystem::create_directories(folder_);
    if (kind_ == SoundServerKind::PipeWire) {
        // Its own folders, whatever an earlier server of this process left.
        std::string unique = (folder_ / "pipewire-XXXXXX").string();
        // mkdtemp() replaces the X's in the string itself. If it fails, the server uses the run
        // folder directly.
        if (::mkdtemp(unique.data())) {
            folder_ = unique;
        }
    }
    pointTheClientsHere();
}

// Uses the given folder as it is, with no unique subfolder, so clientEnvironment() with the same
// kind and folder names the same socket.
PrivatePulseServer::PrivatePulseServer(SoundServerKind kind, std::filesystem::path folder)
    : kind_(kind), folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    pointTheClientsHere();
}

std::map<std::string, std::string> PrivatePulseServer::clientEnvironment(SoundServerKind kind,
                                                                         const std::filesystem::path &folder) {
    // These paths must agree with the socket_ that pointTheClientsHere() sets, as clients find the
    // server through them.
    const std::filesystem::path socket =
        kind == SoundServerKind::PipeWire ? PrivatePipeWire::socketIn(folder) : folder / "pa.sock";
    // The client looks for its cookie and configuration under HOME.
    return {{"PULSE_SERVER", "unix:" + socket.string()}, {"HOME", (folder / "pulse-home").string()}};
}

void PrivatePulseServer::pointTheClientsHere() {
    if (kind_ == SoundServerKind::PipeWire) {
        pipewire_ = std::make_unique<PrivatePipeWire>(folder_);
        socket_ = pipewire_->socket();
    } else {
        socket_ = folder_ / "pa.sock";
    }
    std::filesystem::create_directories(folder_ / "pulse-home");
    std::filesystem::create_directories(folder_ / "pulse-runtime");
    log_ = folder_ / "pulse.log";
    // Both variables are copied before they are overwritten, since setenv() may invalidate the
    // pointers getenv() gave. The flags tell a variable that was unset from one that was empty, so
    // the destructor can restore either state.
    if (const char *server = std::getenv("PULSE_SERVER")) {
        hadServer_ = true;
        savedServer_ = server;
    }
    if (const char *home = std::getenv("HOME")) {
        hadHome_ = true;
        savedHome_ = home;
    }
    // This changes the environment of the whole process, including programs it starts later with
    // an inherited environment.
    for (const auto &[name, value] : clientEnvironment(kind_, folder_)) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

PrivatePulseServer::~PrivatePulseServer() {
    stop();
    if (hadServer_) {
        ::setenv("PULSE_SERVER", savedServer_.c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    if (hadHome_) {
        ::setenv("HOME", savedHome_.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

std::string PrivatePulseServer::missingProgram() const {
    if (kind_ == SoundServerKind::PipeWire) {
        return PrivatePipeWire::missingProgram();
    }
    for (const char *program : {"pulseaudio", "pactl"}) {
        if (!programInstalled(program)) {
            return program;
        }
    }
    return {};
}

bool PrivatePulseServer::start() {
    if (pipewire_) {
        return pipewire_->start();
    }
    if (pid_ > 0) {
        return true;
    }
    // Anonymous access lets clients in without the server's cookie.
    const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string();
    std::error_code ec;
    std::filesystem::remove(log_, ec);
    // With -n the default startup script is not read, so -L is what loads the protocol module. An
    // idle time of -1 keeps the server running while no client is connected.
    pid_ = spawnServerProcess(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L", protocol},
        {"HOME=" + (folder_ / "pulse-home").string(), "XDG_RUNTIME_DIR=" + (folder_ / "pulse-runtime").string()}, log_);
    if (pid_ <= 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The wait ends in one of three ways: the socket accepts a client, the process ends early, or
    // 10 seconds pass.
    while (std::chrono::steady_clock::now() < deadline) {
        if (socketAccepts(socket_)) {
            return true;
        }
        if (serverProcessEnded(pid_)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A server that never answered is ended, so a failed start does not leave it running.
    stop();
    return false;
}

void PrivatePulseServer::stop() {
    // Feeders go before the server that reads from them. Their module numbers mean nothing to the
    // next server, so the map is emptied.
    for (auto &[module, feeder] : feeders_) {
        endServerProcess(feeder);
    }
    feeders_.clear();
    if (pipewire_) {
        pipewire_->stop();
        return;
    }
    endServerProcess(pid_);
}

pid_t PrivatePulseServer::pid() const {
    return pipewire_ ? pipewire_->protocolPid() : pid_;
}

int PrivatePulseServer::loadSource(const std::string &name, const std::string &description) {
    // Two layers of quotes are needed below: the inner pair is for the server's own parser of
    // properties, and shellQuote() carries it through the shell.
    if (kind_ == SoundServerKind::PipeWire) {
        // Its protocol has no null source: a null sink of the source's class is one.
        return loadModule("module-null-sink media.class=Audio/Source/Virtual sink_name=" + name +
                          " sink_properties=" + shellQuote("device.description='" + description + "'"));
    }
    // A description Mic is passed on as 'Mic' with its quotes, which keeps one with spaces in one
    // piece.
    return loadModule("module-null-source source_name=" + name + " description=" + shellQuote("'" + description + "'"));
}

int PrivatePulseServer::loadSink(const std::string &name, const std::string &description) {
    return loadModule("module-null-sink sink_name=" + name +
                      " sink_properties=" + shellQuote("device.description='" + description + "'"));
}

int PrivatePulseServer::loadSineSource(const std::string &name, int frequency) {
    if (kind_ == SoundServerKind::PulseAudio) {
        return loadModule("module-sine-source source_name=" + name + " frequency=" + std::to_string(frequency));
    }
    // Its protocol has no sine source: a pipe source that a program of the
    // test keeps fed with one.
    const std::filesystem::path sine = folder_ / (name + ".raw"), fifo = folder_ / (name + ".fifo");
    // The file is complete before the feeder starts to read it.
    writeSine(sine, frequency);
    // The module makes the fifo, so it has to be loaded before the feeder starts: the shell's
    // redirection would create an ordinary file at a path that does not exist.
    int module = loadModule("module-pipe-source source_name=" + name + " file=" + fifo.string() +
                            " format=s16le rate=48000 channels=2");
    if (module < 0) {
        return -1;
    }
    // The redirection belongs to the whole loop, so the fifo stays open between two runs of cat
    // and the reader sees no end of file. A full fifo blocks cat, so the server's reading sets the
    // pace. The loop ends once cat fails.
    pid_t feeder = spawnServerProcess(
        {"sh", "-c", "while cat " + shellQuote(sine.string()) + "; do :; done > " + shellQuote(fifo.string())}, {},
        folder_ / "feeder.log");
    // Without a feeder the source would deliver no tone, so the module is removed again.
    if (feeder <= 0) {
        unload(module);
        return -1;
    }
    // Kept by module number so that unload() can end the feeder along with its source.
    feeders_[module] = feeder;
    return module;
}

// The arguments go to the shell as they are, so callers quote whatever needs it. The result is the
// module number for unload(), or -1 on failure.
int PrivatePulseServer::loadModule(const std::string &arguments) {
    std::string output;
    if (!runCapture("pactl load-module " + arguments + " 2>/dev/null", output)) {
        return -1;
    }
    try {
        // pactl prints the new module's number: "23" and a line break give 23. Output without a
        // leading number throws and becomes -1.
        return std::stoi(output);
    } catch (...) {
        return -1;
    }
}

bool PrivatePulseServer::unload(int module) {
    std::string output;
    // A negative number, as a failed load returns, gives false without running pactl.
    bool ok = module >= 0 && runCapture("pactl unload-module " + std::to_string(module) + " 2>/dev/null", output);
    // The feeder is ended even when pactl failed, so it does not outlive the attempt.
    auto feeder = feeders_.find(module);
    if (feeder != feeders_.end()) {
        endServerProcess(feeder->second);
        feeders_.erase(feeder);
    }
    return ok;
}

bool PrivatePulseServer::setDefaults(const std::string &sink, const std::string &source) {
    std::string output;
    // An empty name leaves that default unchanged, and the wait below skips it as well.
    if (!sink.empty() && !runCapture("pactl set-default-sink " + shellQuote(sink) + " 2>/dev/null", output)) {
        return false;
    }
    if (!source.empty() && !runCapture("pactl set-default-source " + shellQuote(source) + " 2>/dev/null", output)) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // An accepted request need not have taken effect yet, so the server is asked until it
        // names the wanted devices. The check comes before the clock, so it runs at least once.
        if ((sink.empty() || firstLine("pactl get-default-sink 2>/dev/null") == sink) &&
            (source.empty() || firstLine("pactl get-default-source 2>/dev/null") == source)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string PrivatePulseServer::absentServer() const {
    // A socket path in the server's folder that this class starts no server on, for tests of
    // clients that find none.
    return "unix:" + (folder_ / "no-server.sock").string();
}

std::string PrivatePulseServer::log() const {
    // The PipeWire processes write to a log of their own, not to log_.
    if (pipewire_) {
        return pipewire_->log();
    }
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace quillon::test
