#pragma once

// Launch audit and process queries of the business utilities.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"

// Logs one "[SEC_AUDIT][ProcessLaunch][tag]" warning when the launch looks
// risky (a command shell, parent traversal, pipes or redirection, environment
// expansion); true when it did. Never stops the launch and never logs the texts
// themselves, only their lengths.
bool AuditProcessLaunchRisk(const std::string &tag, const std::string &program, const std::string &arguments,
                            const std::string &workingFolder);

// Runs "powershell -WindowStyle Hidden -NoProfile -Command" with the given
// arguments, each passed as one argument (never pasted into a command line),
// waiting at most `timeout`; a command that outlives it is ended. When output
// is given it receives standard output and error with trailing white space
// removed. True when the command ran and exited with code 0.
bool ExecutePowerShellCommand(const std::vector<std::u16string> &arguments, std::string *output = nullptr,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The full path of the process's executable; empty (with a logged warning) on failure.
std::u16string GetExePath(uint32_t processId);

// Whole seconds since this process was created; 0 on failure.
int ProcessRunningTimeSeconds();

// Append the processes whose executable name equals `name` ignoring case.
void getProcessesByName(const std::u16string &name, std::vector<std::pair<uint32_t, std::u16string>> &processes);
void getProcessIdsByName(const std::u16string &name, std::vector<uint32_t> &processIds);

// Releasers for owning holders: a descriptor, a loaded library, a registry key.
bool closeHandle(int handle);
bool freeLibraryHandle(void *module);
bool closeRegistryKey(platform::registry::Key &key);
