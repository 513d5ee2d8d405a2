#include "support/proxy_credentials.h"

#include <chrono>

#include "support/command_output.h"

namespace quillon::test {

std::vector<std::string> writtenProxyCredentials() {
    std::vector<std::string> written = {"DOMAIN\\user:pass",
                                        "us%C3%A9r:p%C3%A4ss",
                                        "us\xC3\xA9r:p\xC3\xA4ss",
                                        "user:p%4",
                                        "us%40er:p%3Ass",
                                        "user:pa:ss",
                                        "user"};
    for (const char special : std::string("\"%<>[\\]^`{|}")) {
        written.push_back(std::string("user:p") + special + "ss");
    }
    return written;
}

std::string curlsProxyAuthorization(const RecordingProxy &proxy, const std::string &written) {
    platform::ChildEnvironment environment;
    for (const char *name : {"http_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        environment.unset(name);
    }
    environment.set("https_proxy", proxy.url(written));
    const size_t before = proxy.heads().size();
    // Port 1 takes no tunnel: curl ends as soon as the proxy has its request.
    commandOutput({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "https://127.0.0.1:1/"}, environment,
                  std::chrono::seconds(30));
    const auto heads = proxy.heads();
    return heads.size() > before ? RecordingProxy::proxyAuthorization(heads[before]) : std::string();
}

} // namespace quillon::test
