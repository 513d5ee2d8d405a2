#pragma once

// The proxy a request goes through, as the environment names it and as curl
// reads it, so that the program goes where the user's other programs go:
//
//   platform::EnvironmentProxy p = platform::environmentProxyFor("https://api.example.com/x");
//   if (!p.refusal.empty()) { /* log it, fail the request */ }
//   else if (p.server) { /* connect through p.server->host:p.server->port */ }
//   else { /* direct */ }
//
// The rules: "no_proxy" (else "NO_PROXY") first, a list of host names and
// domain suffixes, addresses and CIDR ranges, or "*" for every host; then
// "<scheme>_proxy" in lower case, else in upper case ("HTTP_PROXY" excepted: a
// web server sets it from a request's "Proxy:" header), else "all_proxy", else
// "ALL_PROXY". An empty variable counts as unset. A proxy without a scheme is
// an HTTP proxy; one without a port listens on 1080. Its user name and
// password are taken as curl takes them: percent-escapes are decoded, every
// other character stands as written ("DOMAIN\user", a password with "%" or
// "\" in it); an "@" in them must be written "%40".
//
// Thread-safe: it reads the environment on every call and keeps nothing (but
// what useProxyVariables gave it).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace platform {

struct ProxyServer {
    std::string scheme; // lower case: "http", "https", "socks5", ...
    std::string host;   // an IPv6 address without its brackets
    uint16_t port = 0;
    // The bytes a proxy gets in a Basic answer, as curl sends them: UTF-8
    // when the environment's value is, never re-encoded.
    std::string user;
    std::string password;
};

struct EnvironmentProxy {
    // Nothing: a direct connection.
    std::optional<ProxyServer> server;
    // The variable `server` or `refusal` comes from.
    std::string variable;
    // Not empty: the environment names a proxy this program cannot go
    // through (a scheme other than http, a malformed value). The request
    // fails with this reason; it never goes direct instead, where the user's
    // network wanted it to go through the proxy.
    std::string refusal;
};

// The proxy for `url` (with its scheme and host). `read` stands for getenv.
EnvironmentProxy environmentProxyFor(const std::string &url);
EnvironmentProxy environmentProxyFor(const std::string &url, const std::function<const char *(const char *)> &read);

// The proxy variables ("https_proxy", "no_proxy", ...: a name missing is
// unset) that environmentProxyFor(url) reads from now on, on every thread,
// instead of the environment's; nothing: the environment's again. Gives back
// the ones it replaces. For tests, whose proxies and servers answer on threads
// beside which the environment must not change.
using ProxyVariables = std::map<std::string, std::string>;
std::optional<ProxyVariables> useProxyVariables(std::optional<ProxyVariables> variables);

// Whether `host` (a name, an IPv4 address, or an IPv6 address with or without
// brackets) is listed in a "no_proxy" value.
bool listedInNoProxy(const std::string &host, const std::string &noProxy);

} // namespace platform
