/*
 * Keeps one error number per thread and translates errno values into the same numbering. The
 * translation stores nothing: its result reaches getLastError() only when passed to
 * setLastError().
 */
#include "platform/last_error.h"

#include <cerrno>

namespace platform {

namespace {
thread_local uint32_t t_lastError = 0;
}

uint32_t getLastError() {
    return t_lastError;
}

void setLastError(uint32_t code) {
    t_lastError = code;
}

uint32_t win32ErrorFromErrno(int err) {
    switch (err) {
    case 0:
        return error::kSuccess;
    case ENOENT:
        return error::kFileNotFound;
    case ENOTDIR:
        return error::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return error::kAccessDenied;
    case EBADF:
        return error::kInvalidHandle;
    case ENOMEM:
        return error::kNotEnoughMemory;
    case EEXIST:
        return error::kAlreadyExists;
    case EINVAL:
        return error::kInvalidParameter;
    case ENAMETOOLONG:
        return error::kFilenameExcedRange;
    case EAGAIN:
        return error::kSharingViolation;
    case EIO:
        return error::kWriteFault;
    // Shares its number with EINVAL, so 87 does not prove an invalid argument: ENOSPC, for one,
    // ends up here too.
    default:
        return error::kInvalidParameter;
    }
}

} // namespace platform
