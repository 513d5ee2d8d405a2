#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The HTTP proxy a business request goes through. On a Linux desktop the
// system's proxy is what the environment names, read as curl reads it
// (platform/proxy_environment.h), so a proxy-only network works for us as it
// does for the user's other programs. Thread-safe: it reads the environment on
// every call.
struct VrelProxy {
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::string password;
};

// The HTTP proxy for `url`, or nothing for a direct connection. A proxy that
// the program cannot go through (an https or SOCKS proxy, a malformed value)
// is logged and throws Poco::NotImplementedException with the reason: the
// request fails rather than going direct past the user's proxy.
std::optional<VrelProxy> vrelProxyFor(const std::string &url);
