#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The HTTP proxy a business request or a download goes through. On a Linux
// desktop the system's proxy is what the environment names ("https_proxy",
// "http_proxy", "no_proxy"); Qt's network stack reads it the way the desktop's
// programs do, and this asks it, so a proxy-only network works for us as it
// does for them. Thread-safe: it reads the environment on every call.
struct VrelProxy {
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::string password;
};

// The HTTP proxy for `url`, or nothing for a direct connection (no proxy set,
// the host listed in "no_proxy", or a kind of proxy we cannot speak, logged).
std::optional<VrelProxy> vrelProxyFor(const std::string &url);
