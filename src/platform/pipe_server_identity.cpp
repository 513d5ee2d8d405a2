#include "platform/pipe_server_identity.h"

#include <unistd.h>

#include "platform/pipe_endpoint.h"
#include "platform/processes.h"

namespace platform {

uint32_t queryPipeServerIdentity(std::string_view pipePath, PipeServerIdentity *identity) {
    PipeHandlePtr pipe;
    uint32_t error = openPipe(pipePath, &pipe);
    if (error != 0) {
        return error;
    }
    PipeServerIdentity out;
    uint32_t uid = 0;
    // The peer of a client end is the server: the client checks read it either way.
    error = getNamedPipeClientProcessId(*pipe, &out.pid);
    if (error == 0) {
        error = getNamedPipeClientUserId(*pipe, &uid);
    }
    pipe->disconnect();
    if (error != 0) {
        return error;
    }
    out.sameUser = uid == static_cast<uint32_t>(::geteuid());
    if (auto exe = processApi().executablePath(out.pid)) {
        out.executable = *exe;
    }
    if (identity) {
        *identity = out;
    }
    return 0;
}

} // namespace platform
