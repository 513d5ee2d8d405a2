#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zentrik_analytics {

struct HttpResponse {
    // -1 when the transfer itself failed; the body then holds libcurl's error text.
    int32_t code = -1;
    std::string body;
    std::map<std::string, std::string> headers;
};

// One libcurl easy handle for one request; nothing is reused between requests.
class CurlConnection {
public:
    explicit CurlConnection(const std::string &base_url);
    ~CurlConnection();
    CurlConnection(const CurlConnection &) = delete;
    CurlConnection &operator=(const CurlConnection &) = delete;

    bool IsValid() const { return handle_ != nullptr; }

    void SetHeader(const std::string &name, const std::string &value) { headers_[name] = value; }
    void SetTimeout(int32_t seconds) { timeout_seconds_ = seconds; }
    void SetFollowRedirects(bool follow) { follow_redirects_ = follow; }
    void SetMaxRedirects(int32_t count) { max_redirects_ = count; }
    void SetNoSignal(bool no_signal) { no_signal_ = no_signal; }
    // The proxy every request of this connection goes through, named as curl
    // names one ("http://user:password@host:port"), whatever the environment
    // says. Without one, the environment's, as for the user's other programs.
    void SetProxy(const std::string &proxy_url) { proxy_ = proxy_url; }

    HttpResponse Post(const std::string &url_tail, const std::string &body);
    HttpResponse Perform(const std::string &url_tail);

private:
    void *handle_ = nullptr;
    std::string base_url_;
    std::map<std::string, std::string> headers_;
    int32_t timeout_seconds_ = 0;
    bool follow_redirects_ = false;
    int32_t max_redirects_ = -1;
    bool no_signal_ = false;
    std::optional<std::string> proxy_;
};

// A one-shot POST with its own connection.
HttpResponse PostRequest(const std::string &url, const std::string &body, int32_t timeout_seconds,
                         const std::vector<std::pair<std::string, std::string>> &headers);

} // namespace zentrik_analytics
