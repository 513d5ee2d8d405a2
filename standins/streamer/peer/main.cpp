// QuillonStandInPeer --socket <path> --record <file> [--script <file>]
// Listens at <path> (the room's signalling address "unix:<path>") and serves
// every connection on a thread of its own until it is killed.
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "standins/streamer/peer/stand_in_peer.h"

namespace {

constexpr size_t kMaxScript = 1u << 20;

int listenAt(const std::string &path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "stand-in peer: socket path too long or empty\n");
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        std::perror("stand-in peer: listen");
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv) {
    // File blocks are allocated and freed by the hundred per second: kept in
    // the heap rather than mapped and trimmed each time, they cost no page faults.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    std::string socketPath, recordPath, scriptPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--socket") {
            socketPath = argv[i + 1];
        } else if (key == "--record") {
            recordPath = argv[i + 1];
        } else if (key == "--script") {
            scriptPath = argv[i + 1];
        } else {
            std::fprintf(stderr, "stand-in peer: unknown option %s\n", key.c_str());
            return 2;
        }
    }
    nlohmann::json script = nlohmann::json::object();
    if (!scriptPath.empty()) {
        std::ifstream in(scriptPath, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string error;
        auto parsed =
            text.str().size() <= kMaxScript ? streamer_peer_wire::parseObject(text.str(), error) : std::nullopt;
        if (!parsed) {
            std::fprintf(stderr, "stand-in peer: script refused: %s\n", error.empty() ? "too large" : error.c_str());
            return 2;
        }
        script = *parsed;
    }
    if (recordPath.empty()) {
        std::fprintf(stderr, "stand-in peer: --record is required\n");
        return 2;
    }
    const int listener = listenAt(socketPath);
    if (listener < 0) {
        return 1;
    }
    streamer_peer::StandInPeer peer(script, recordPath);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::thread([&peer, fd] {
            peer.serve(fd);
            ::close(fd);
        }).detach();
    }
}
