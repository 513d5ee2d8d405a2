#include "platform/logged_url.h"

#include <algorithm>

namespace platform {

std::string loggedUrl(const std::string &url) {
    const std::string::size_type scheme = url.find("://");
    const std::string::size_type start = scheme == std::string::npos ? 0 : scheme + 3;
    // The user information ends at the last "@" before the query: a password
    // written with a raw "/" in it is hidden as well, at the cost of hiding
    // more than the password where a path holds an "@" after a colon.
    const std::string::size_type end = std::min(url.find_first_of("?#", start), url.size());
    const std::string::size_type at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end) {
        return url;
    }
    const std::string::size_type colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) {
        return url; // a user name alone
    }
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

} // namespace platform
