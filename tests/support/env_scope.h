#pragma once

// Environment variables set for one scope, the old values put back at its end.
//
//   quillon::test::EnvScope env;
//   env.set("DISPLAY", ":5");
//   env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);   // unset
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::test {

class EnvScope {
public:
    EnvScope() = default;
    EnvScope(const EnvScope &) = delete;
    EnvScope &operator=(const EnvScope &) = delete;

    // nullptr unsets the variable.
    void set(const char *name, const char *value) {
        const char *old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    void set(const char *name, const std::string &value) { set(name, value.c_str()); }

    ~EnvScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace quillon::test
