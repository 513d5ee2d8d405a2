#include "xbase/system_util.h"

#include <filesystem>
#include <mutex>

#include <dlfcn.h>
#include <malloc.h>

#include "platform/local_names.h"
#include "platform/sysroot.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "xbase/path_util.h"

namespace xbase {

namespace {

int marker;

} // namespace

std::u16string getModulePath(ModuleHandle module) {
    Dl_info info{};
    if (!module || !dladdr(module, &info) || !info.dli_fname || !*info.dli_fname) {
        return platform::localPathToUtf16(platform::executablePath().native());
    }
    // The main program is named as it was started (perhaps without a folder):
    // its real path is the executable's.
    const std::string name = info.dli_fname;
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(name, ec);
    if (ec || name.find('/') == std::string::npos) {
        return platform::localPathToUtf16(platform::executablePath().native());
    }
    return platform::localPathToUtf16(canonical.native());
}

std::u16string getModulePath() {
    return getModulePath(getCurrentModule());
}

std::u16string getModuleDirectory(ModuleHandle module) {
    std::u16string dir;
    return getPathDirectory(getModulePath(module), dir) ? dir : std::u16string();
}

std::u16string getModuleDirectory() {
    return getModuleDirectory(getCurrentModule());
}

std::u16string getModuleFileName(ModuleHandle module) {
    std::u16string name;
    return getPathFileName(getModulePath(module), name) ? name : std::u16string();
}

std::u16string getModuleFileName() {
    return getModuleFileName(getCurrentModule());
}

std::u16string getAppDataDir() {
    return platform::localPathToUtf16(platform::knownFolder(platform::KnownFolder::RoamingAppData).native());
}

std::u16string getSystemDir() {
    return platform::localPathToUtf16(platform::knownFolder(platform::KnownFolder::System).native());
}

std::u16string getTempDir() {
    return platform::localPathToUtf16(platform::tempPathWithSeparator());
}

std::u16string getWindowsDir() {
    return platform::localPathToUtf16(platform::knownFolder(platform::KnownFolder::Windows).native());
}

ModuleHandle getModuleOfAddress(const void *address) {
    Dl_info info{};
    if (!address || !dladdr(address, &info)) {
        return nullptr;
    }
    return info.dli_fbase;
}

ModuleHandle getCurrentModule() {
    return getModuleOfAddress(&marker);
}

bool isAddressInCurrentModule(const void *address) {
    return address && getModuleOfAddress(address) == getCurrentModule();
}

bool isModuleHandle(ModuleHandle module) {
    return !module || getModuleOfAddress(module) == module;
}

std::u16string getComputerName() {
    return platform::utf8ToUtf16(platform::computerName());
}

bool isVistaOrLater() {
    const auto v = platform::rtlGetVersion();
    return v && v->major > 5;
}

bool trimWorkingSet() {
    malloc_trim(0);
    return true;
}

bool createSingleMutex(const std::u16string &name, MutexHandle &handle) {
    if (name.empty()) {
        return false;
    }
    platform::NamedMutex::Result result;
    handle = platform::NamedMutex::create(platform::utf16ToUtf8(name), result);
    return handle && result == platform::NamedMutex::Result::Created;
}

bool claimSingleInstance(const char16_t *name) {
    if (!name) {
        return false;
    }
    MutexHandle handle;
    if (!createSingleMutex(name, handle)) {
        return false; // an existing mutex's handle closes here
    }
    // Held until the process ends.
    static std::mutex lock;
    static std::vector<MutexHandle> *held = new std::vector<MutexHandle>();
    std::lock_guard<std::mutex> guard(lock);
    held->push_back(std::move(handle));
    return true;
}

bool runProcessWithHandles(const std::u16string &application, const std::vector<std::u16string> &arguments, int stdinFd,
                           int stdoutFd, int stderrFd, ProcessHandle *process) {
    if (application.empty()) {
        return false;
    }
    // A path among them keeps a local name's bytes; other text reads the same.
    std::vector<std::string> argv{platform::localPathBytes(application)};
    for (const auto &a : arguments) {
        argv.push_back(platform::localPathBytes(a));
    }
    platform::SpawnOptions options;
    options.stdinFd = stdinFd;
    options.stdoutFd = stdoutFd;
    options.stderrFd = stderrFd;
    auto child = platform::processApi().spawn(argv, options);
    if (!child) {
        return false;
    }
    if (process) {
        *process = std::move(child);
    }
    return true;
}

bool runProcess(const std::u16string &application, const std::vector<std::u16string> &arguments,
                ProcessHandle *process) {
    return runProcessWithHandles(application, arguments, -1, -1, -1, process);
}

bool runProcess(const std::u16string &application, ProcessHandle *process) {
    return runProcess(application, {}, process);
}

bool runProcessForId(const std::u16string &application, const std::vector<std::u16string> &arguments,
                     uint32_t *processId) {
    ProcessHandle child;
    if (!runProcess(application, arguments, &child)) {
        return false;
    }
    if (processId) {
        *processId = child->pid();
    }
    return true;
}

} // namespace xbase
