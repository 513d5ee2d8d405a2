#pragma once

// Who serves a named pipe, as a client sees it before trusting the other end
// (GetNamedPipeServerProcessId with the owner's account): a short extra
// connection to the pipe is opened, its peer identity read, and closed again.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform {

struct PipeServerIdentity {
    uint32_t pid = 0;
    bool sameUser = false;            // runs under this process's account
    std::filesystem::path executable; // empty when it cannot be read
};

// kSuccess with *identity filled; the openPipe error when no server listens.
uint32_t queryPipeServerIdentity(std::string_view pipePath, PipeServerIdentity *identity);

} // namespace platform
