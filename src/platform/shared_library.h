#pragma once

// Loading a shared library at run time, as the host loads a DLL: symbols are
// resolved at once and kept local to the library, and a failure carries the
// loader's own text for the log.
#include <string>

namespace platform {

class SharedLibrary {
public:
    SharedLibrary() = default;
    // The library stays loaded for the life of the process: code it started
    // (threads, callbacks into us) may outlive any owner of this object.
    ~SharedLibrary() = default;
    SharedLibrary(const SharedLibrary &) = delete;
    SharedLibrary &operator=(const SharedLibrary &) = delete;

    bool load(const std::string &path);
    // Null when the library is not loaded or has no such symbol (see error()).
    void *symbol(const char *name);
    bool loaded() const { return handle_ != nullptr; }
    // The loader's text of the last failure; empty when there was none.
    const std::string &error() const { return error_; }

private:
    void *handle_ = nullptr;
    std::string error_;
};

// The folder of the running executable, without a trailing separator.
std::string programFolder();

} // namespace platform
