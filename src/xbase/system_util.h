#pragma once

// Well-known folders, modules, the computer name, single-instance mutexes and
// process start of the base library. Nothing here logs or throws.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/processes.h"

namespace xbase {

// A module is identified by its load address.
using ModuleHandle = const void *;

std::u16string getModulePath();
std::u16string getModuleDirectory(); // with its final separator
std::u16string getModuleFileName();
std::u16string getModulePath(ModuleHandle module);
std::u16string getModuleDirectory(ModuleHandle module);
std::u16string getModuleFileName(ModuleHandle module);

std::u16string getAppDataDir(); // the roaming application-data folder
std::u16string getSystemDir();
std::u16string getTempDir(); // ends with a separator
std::u16string getWindowsDir();

ModuleHandle getCurrentModule();
ModuleHandle getModuleOfAddress(const void *address);
bool isAddressInCurrentModule(const void *address);
bool isModuleHandle(ModuleHandle module);

std::u16string getComputerName();
bool isVistaOrLater();
bool trimWorkingSet();

using MutexHandle = std::unique_ptr<platform::NamedMutex>;
// False for an empty name or a failed creation; otherwise true when this
// process created the mutex and false when it already existed. The handle is
// given in both cases and belongs to the caller.
bool createSingleMutex(const std::u16string &name, MutexHandle &handle);
// True when this process created the mutex; the handle then stays open for the
// life of the process. False for a null name, a failure, or an existing mutex.
bool claimSingleInstance(const char16_t *name);

using ProcessHandle = std::unique_ptr<platform::Process>;
// Starts the program with the given arguments (an argument vector, never a
// command line to be parsed). The process handle goes to the caller when asked
// for, else it is closed; the started process runs on and nobody waits for it.
bool runProcess(const std::u16string &application, ProcessHandle *process = nullptr);
bool runProcess(const std::u16string &application, const std::vector<std::u16string> &arguments,
                ProcessHandle *process = nullptr);
// Descriptors for standard input, output and error; -1 keeps this process's.
bool runProcessWithHandles(const std::u16string &application, const std::vector<std::u16string> &arguments, int stdinFd,
                           int stdoutFd, int stderrFd, ProcessHandle *process = nullptr);
bool runProcessForId(const std::u16string &application, const std::vector<std::u16string> &arguments,
                     uint32_t *processId = nullptr);

} // namespace xbase
