/*
 * Wraps dlopen and dlsym around one handle and one error text: load() must succeed before symbol()
 * can find anything, and both leave their failures in the same string.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace platform {

bool SharedLibrary::load(const std::string &path) {
    error_.clear();
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char *text = ::dlerror();
        error_ = text != nullptr ? text : "unknown loader error";
        return false;
    }
    return true;
}

void *SharedLibrary::symbol(const char *name) {
    if (handle_ == nullptr) {
        error_ = "library not loaded";
        return nullptr;
    }
    ::dlerror();
    // dlerror() clears what it returns, so the call above drops stale text and the one below
    // reports this lookup.
    void *address = ::dlsym(handle_, name);
    if (address == nullptr) {
        const char *text = ::dlerror();
        error_ = text != nullptr ? text : std::string("no symbol ") + name;
    }
    return address;
}

std::string programFolder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return ".";
    }
    return exe.parent_path().string();
}

} // namespace platform
