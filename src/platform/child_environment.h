#pragma once

// The environment of the processes this one starts: the one this process was
// started with, not what it changed for its own libraries. A variable set with
// setForThisProcessOnly reaches this process's libraries (they read the
// environment) while every child gets it as this process was given it: unset
// when it was unset, its value otherwise.
//
//   platform::setForThisProcessOnly("DBUS_SESSION_BUS_ADDRESS", "disabled:");   // in main, before any thread
//   platform::ChildEnvironment environment;
//   environment.set("_FUSE_COMMFD", "3");                          // what this child alone needs
//   posix_spawn(&pid, path, &actions, nullptr, argv, environment.envp());
//
// Threading rule: setForThisProcessOnly changes the process's environment, so
// it runs before any thread exists (setenv races every getenv of another
// thread). A ChildEnvironment reads the environment when made and belongs to
// one thread; any thread may make one.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

void setForThisProcessOnly(const char *name, const std::string &value);

// This process's environment with what setForThisProcessOnly changed put back.
class ChildEnvironment {
public:
    ChildEnvironment();

    // What one child gets beside the rest (a descriptor number it is handed).
    void set(std::string_view name, std::string_view value);
    void unset(std::string_view name);

    // "NAME=value" entries, null-terminated, valid until this object changes or ends.
    char *const *envp();

private:
    std::vector<std::string> entries_;
    std::vector<char *> pointers_;
};

} // namespace platform
