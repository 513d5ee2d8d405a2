#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// A named mutex of the simulated host, used for single-instance and readiness
// checks: the object exists while any process holds a handle to it, and a
// handle dies with its process (even on SIGKILL). Each handle is a file
// descriptor holding a shared flock on <sysroot>/run/<name>.mutex; whether the
// object already existed is decided under a second, short-lived guard lock,
// so two processes creating it at once never both see "created".
class NamedMutex {
public:
    enum class Result { Created, AlreadyExisted, Failed };

    // CreateMutex: a handle in both the Created and AlreadyExisted cases, null
    // when Failed (empty name, or the run folder cannot be used).
    static std::unique_ptr<NamedMutex> create(std::string_view name, Result &result);

    // OpenMutex used as a test: true while some handle to the object is open.
    static bool exists(std::string_view name);

    ~NamedMutex();
    NamedMutex(const NamedMutex &) = delete;
    NamedMutex &operator=(const NamedMutex &) = delete;

    const std::string &name() const { return name_; }

private:
    NamedMutex(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}

    std::string name_;
    int fd_ = -1;
};

} // namespace platform
