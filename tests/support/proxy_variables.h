#pragma once

// Proxy variables for one scope, given to the program's requests
// (platform::useProxyVariables) instead of set in the environment: the proxy
// and the servers a test starts answer on threads of their own, beside which
// the environment must not change (support/environment_guard.h). The ones
// before come back at its end.
//
//   quillon::test::ProxyVariablesScope proxies;   // the outer scope's, if any
//   proxies.set("https_proxy", proxy.url());
//   proxies.set("no_proxy", nullptr);             // unset
#include <optional>
#include <string>

#include "platform/proxy_environment.h"

namespace quillon::test {

class ProxyVariablesScope {
public:
    ProxyVariablesScope() : previous_(platform::useProxyVariables(std::nullopt)) {
        variables_ = previous_.value_or(platform::ProxyVariables{});
        platform::useProxyVariables(variables_);
    }
    ~ProxyVariablesScope() { platform::useProxyVariables(previous_); }
    ProxyVariablesScope(const ProxyVariablesScope &) = delete;
    ProxyVariablesScope &operator=(const ProxyVariablesScope &) = delete;

    // nullptr unsets the variable.
    void set(const std::string &name, const char *value) {
        if (value) {
            variables_[name] = value;
        } else {
            variables_.erase(name);
        }
        platform::useProxyVariables(variables_);
    }
    void set(const std::string &name, const std::string &value) { set(name, value.c_str()); }

private:
    std::optional<platform::ProxyVariables> previous_;
    platform::ProxyVariables variables_;
};

} // namespace quillon::test
