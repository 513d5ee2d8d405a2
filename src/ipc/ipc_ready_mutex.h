#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The named mutex a server holds while it serves, which clients probe before
// they connect.
class IpcReadyMutex {
public:
    // Creates (or opens) the named mutex and keeps it while the object lives.
    explicit IpcReadyMutex(const std::string &name);
    ~IpcReadyMutex();

    bool held() const;
    // The name was already held by another server.
    bool alreadyExisted() const;
    uint32_t error() const;

    // OpenMutexW: true when a live server holds the name.
    static bool exists(const std::string &name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
