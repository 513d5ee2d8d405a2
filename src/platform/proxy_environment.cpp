#include "platform/proxy_environment.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <QUrl>

#include "base/thread_annotations.h"

namespace platform {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct GivenProxyVariables {
    base::Mutex mutex;
    std::optional<ProxyVariables> variables GUARDED_BY(mutex);
};

GivenProxyVariables &givenProxyVariables() {
    static auto *given = new GivenProxyVariables; // read by threads that may outlive main
    return *given;
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// The first of the variables that is set and not empty.
const char *firstSet(const std::function<const char *(const char *)> &read, std::initializer_list<const char *> names,
                     std::string &which) {
    for (const char *name : names) {
        const char *value = read(name);
        if (value && *value) {
            which = name;
            return value;
        }
    }
    return nullptr;
}

// `address` within `network`/`bits` (0: the whole address), both of family `af`.
bool inRange(int af, const std::string &address, const std::string &network, unsigned bits) {
    unsigned char a[16];
    unsigned char n[16];
    const unsigned total = af == AF_INET ? 32 : 128;
    if (inet_pton(af, address.c_str(), a) != 1 || inet_pton(af, network.c_str(), n) != 1 || bits > total) {
        return false;
    }
    if (bits == 0) {
        bits = total;
    }
    const unsigned whole = bits / 8;
    if (std::memcmp(a, n, whole) != 0) {
        return false;
    }
    const unsigned rest = bits % 8;
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return ((a[whole] ^ n[whole]) & mask) == 0;
}

bool entryMatches(const std::string &host, int af, std::string entry) {
    if (af != AF_UNSPEC) {
        // An address matches addresses and ranges only, never a name.
        unsigned bits = 0;
        if (const size_t slash = entry.find('/'); slash != std::string::npos) {
            bits = static_cast<unsigned>(std::strtoul(entry.c_str() + slash + 1, nullptr, 10));
            entry.resize(slash);
        }
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
            entry = entry.substr(1, entry.size() - 2);
        }
        return inRange(af, host, entry, bits);
    }
    if (!entry.empty() && entry.back() == '.') {
        entry.pop_back();
    }
    if (!entry.empty() && entry.front() == '.') {
        entry.erase(0, 1);
    }
    if (entry.empty() || entry.size() > host.size()) {
        return false;
    }
    // The host itself, or a name under it: "example.com" covers
    // "www.example.com", never "notexample.com".
    const size_t at = host.size() - entry.size();
    return lower(host.substr(at)) == lower(entry) && (at == 0 || host[at - 1] == '.');
}

bool hexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A user name or password as curl reads it: "%" with two hex digits is that
// byte, anything else (a "%" among them) stands for itself, so "DOMAIN\user"
// and passwords of any printable character are taken as written. False for a
// blank or control byte written as it is, which curl refuses, and for an
// encoded control byte, for which curl leaves out the proxy: this program
// fails the request rather than go direct.
bool decodeCredential(const std::string &text, std::string &out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c == 0x7f) {
            return false;
        }
        if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) && hexDigit(text[i + 2])) {
            c = static_cast<unsigned char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            if (c < ' ') {
                return false;
            }
            i += 2;
        }
        out.push_back(static_cast<char>(c));
    }
    return true;
}

std::optional<ProxyServer> parseProxy(const std::string &value, std::string &refusal) {
    std::string scheme = "http";
    std::string rest = value;
    if (const size_t sep = value.find("://"); sep != std::string::npos) {
        scheme = lower(value.substr(0, sep));
        rest = value.substr(sep + 3);
    }
    if (scheme != "http") {
        // curl would speak TLS to an https proxy and SOCKS to a socks one; the
        // program speaks plain HTTP to its proxy.
        refusal = "proxy scheme \"" + scheme + "\" not supported";
        return std::nullopt;
    }
    // As curl splits it: the address ends at the first "/", "?" or "#", and
    // the credentials at its first "@", the user name at their first ":".
    // Only the host and port go by URL rules.
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string hostAndPort = authority;
    ProxyServer server;
    if (const size_t at = authority.find('@'); at != std::string::npos) {
        const std::string credentials = authority.substr(0, at);
        hostAndPort = authority.substr(at + 1);
        const size_t colon = credentials.find(':');
        if (!decodeCredential(credentials.substr(0, colon), server.user) ||
            (colon != std::string::npos && !decodeCredential(credentials.substr(colon + 1), server.password))) {
            // The credentials themselves never reach a log.
            refusal = "malformed proxy credentials (a blank or control character)";
            return std::nullopt;
        }
    }
    const QUrl url(QString::fromStdString("http://" + hostAndPort), QUrl::StrictMode);
    if (!url.userInfo().isEmpty()) {
        refusal = "malformed proxy address (an \"@\" in the user name or password is written %40)";
        return std::nullopt;
    }
    if (!url.isValid() || url.host().isEmpty() || url.port() == 0) {
        refusal = "malformed proxy address";
        return std::nullopt;
    }
    server.scheme = scheme;
    server.host = url.host(QUrl::FullyDecoded).toStdString();
    server.port = static_cast<uint16_t>(url.port(1080));
    return server;
}

} // namespace

bool listedInNoProxy(const std::string &hostIn, const std::string &noProxy) {
    if (hostIn.empty() || noProxy.empty()) {
        return false;
    }
    if (noProxy == "*") {
        return true;
    }
    std::string host = hostIn;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned char scratch[16];
    int af = AF_UNSPEC;
    if (inet_pton(AF_INET, host.c_str(), scratch) == 1) {
        af = AF_INET;
    } else if (inet_pton(AF_INET6, host.c_str(), scratch) == 1) {
        af = AF_INET6;
    } else if (host.back() == '.') {
        host.pop_back();
    }
    // Entries are separated by commas, blanks around them ignored.
    size_t i = 0;
    while (i < noProxy.size()) {
        while (i < noProxy.size() && (blank(noProxy[i]) || noProxy[i] == ',')) {
            ++i;
        }
        const size_t start = i;
        while (i < noProxy.size() && !blank(noProxy[i]) && noProxy[i] != ',') {
            ++i;
        }
        if (i > start && entryMatches(host, af, noProxy.substr(start, i - start))) {
            return true;
        }
    }
    return false;
}

EnvironmentProxy environmentProxyFor(const std::string &url) {
    std::optional<ProxyVariables> given;
    {
        GivenProxyVariables &g = givenProxyVariables();
        base::MutexLock lock(g.mutex);
        given = g.variables;
    }
    if (!given) {
        return environmentProxyFor(url, [](const char *name) { return std::getenv(name); });
    }
    return environmentProxyFor(url, [&](const char *name) -> const char * {
        const auto found = given->find(name);
        return found == given->end() ? nullptr : found->second.c_str();
    });
}

std::optional<ProxyVariables> useProxyVariables(std::optional<ProxyVariables> variables) {
    GivenProxyVariables &g = givenProxyVariables();
    base::MutexLock lock(g.mutex);
    std::swap(g.variables, variables);
    return variables;
}

EnvironmentProxy environmentProxyFor(const std::string &urlText,
                                     const std::function<const char *(const char *)> &read) {
    EnvironmentProxy result;
    const QUrl url(QString::fromStdString(urlText));
    const std::string scheme = lower(url.scheme().toStdString());
    const std::string host = url.host(QUrl::FullyDecoded).toStdString();
    if (scheme.empty() || host.empty()) {
        return result;
    }
    std::string which;
    if (const char *noProxy = firstSet(read, {"no_proxy", "NO_PROXY"}, which);
        noProxy && listedInNoProxy(host, noProxy)) {
        return result;
    }
    const std::string own = scheme + "_proxy";
    std::string upper = own;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const char *value = read(own.c_str());
    if (value && *value) {
        which = own;
    } else if (own != "http_proxy" && (value = read(upper.c_str())) && *value) {
        which = upper;
    } else {
        value = firstSet(read, {"all_proxy", "ALL_PROXY"}, which);
    }
    if (!value) {
        return result;
    }
    result.variable = which;
    result.server = parseProxy(value, result.refusal);
    return result;
}

} // namespace platform
