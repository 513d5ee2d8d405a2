#include "platform/socket_errors.h"

#include <cerrno>

namespace platform {

int toWinsockError(int nativeCode) {
    switch (nativeCode) {
    case EAGAIN: // also EWOULDBLOCK
        return 10035;
    case EACCES: // a broadcast address or a privileged port without permission
        return 10013;
    case EADDRINUSE:
        return 10048;
    case ENETUNREACH:
        return 10051;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case EHOSTUNREACH:
        return 10065;
    case EMFILE: // the process's descriptors are all in use
    case ENFILE: // the system's
        return 10024;
    default:
        return nativeCode;
    }
}

} // namespace platform
