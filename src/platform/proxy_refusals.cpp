#include "platform/proxy_refusals.h"

#include <cctype>

namespace platform {

namespace {

// The status of an answer's status line ("HTTP/1.1 407 ...", "HTTP/2 407");
// 0 for any other line. The name in any case, as curl takes it.
int statusOf(std::string_view line) {
    constexpr std::string_view kName = "http/";
    if (line.size() < kName.size()) {
        return 0;
    }
    for (std::string_view::size_type i = 0; i < kName.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) {
            return 0;
        }
    }
    std::string_view::size_type at = line.find(' ');
    at = at == std::string_view::npos ? at : line.find_first_not_of(' ', at);
    if (at == std::string_view::npos || line.size() < at + 3) {
        return 0;
    }
    // Three digits, whatever follows them: curl reads no more.
    int status = 0;
    for (std::string_view::size_type i = at; i < at + 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
            return 0;
        }
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

} // namespace

bool ProxyRefusals::take(std::string_view line) {
    const int status = statusOf(line);
    if (status == 407) {
        return ++refusals_ <= kMaxProxyAnswers;
    }
    if (status >= 200) {
        refusals_ = 0; // the proxy let the request through
    }
    if (status == 401) {
        serverEnded_ = ++serverRefusals_ > kMaxProxyAnswers;
        return !serverEnded_;
    }
    if (status >= 300 && status < 400) {
        serverRefusals_ = 0;
    }
    // An interim answer (100 Continue) changes nothing.
    return true;
}

std::string ProxyRefusals::why() const {
    if (serverEnded_) {
        return "server answered 401 again after " + std::to_string(kMaxProxyAnswers) +
               " answers to its challenges: it kept refusing the credentials";
    }
    return reason();
}

std::string ProxyRefusals::reason() {
    return "proxy answered 407 again after " + std::to_string(kMaxProxyAnswers) +
           " answers to its challenges: it kept refusing the credentials";
}

} // namespace platform
