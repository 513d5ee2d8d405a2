#include "zentrik_analytics/curl_connection.h"

#include <iostream>
#include <mutex>

#include <curl/curl.h>

#include "platform/proxy_refusals.h"

namespace zentrik_analytics {

namespace {

// curl_global_init is not thread-safe; every handle creation goes through here.
void ensureCurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trimmed(const std::string &text) {
    const char *space = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

size_t writeBody(char *data, size_t size, size_t count, void *user) {
    static_cast<HttpResponse *>(user)->body.append(data, size * count);
    return size * count;
}

// What the header callback of one transfer keeps.
struct HeaderSink {
    explicit HeaderSink(HttpResponse *into) : response(into) {}
    HttpResponse *response;
    platform::ProxyRefusals proxyRefusals;
    bool refusedForGood = false;
};

size_t writeHeader(char *data, size_t size, size_t count, void *user) {
    auto *sink = static_cast<HeaderSink *>(user);
    HttpResponse *response = sink->response;
    const std::string line(data, size * count);
    if (!sink->proxyRefusals.take(line)) {
        sink->refusedForGood = true;
        return 0;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        const std::string name = trimmed(line);
        if (!name.empty()) {
            response->headers[name] = "present";
        }
    } else {
        response->headers[trimmed(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    }
    return size * count;
}

} // namespace

CurlConnection::CurlConnection(const std::string &base_url) : base_url_(base_url) {
    ensureCurlGlobalInit();
    handle_ = curl_easy_init();
}

CurlConnection::~CurlConnection() {
    if (handle_ != nullptr) {
        curl_easy_cleanup(static_cast<CURL *>(handle_));
    }
}

HttpResponse CurlConnection::Post(const std::string &url_tail, const std::string &body) {
    CURL *curl = static_cast<CURL *>(handle_);
    if (curl == nullptr) {
        HttpResponse response;
        response.body = "Couldn't initialize curl handle";
        return response;
    }
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return Perform(url_tail);
}

HttpResponse CurlConnection::Perform(const std::string &url_tail) {
    HttpResponse response;
    CURL *curl = static_cast<CURL *>(handle_);
    if (curl == nullptr) {
        response.body = "Couldn't initialize curl handle";
        return response;
    }
    const std::string url = base_url_ + url_tail;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The URL comes from configuration; nothing but HTTP(S) may be reached through it.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The proxy comes from the environment, as for the user's other programs. Its
    // credentials go out only after its challenge and in the scheme it names, so
    // a Digest or NTLM proxy is answered and none is handed Basic unasked;
    // Negotiate stays off, it would send the user's Kerberos ticket.
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM));
    if (proxy_) {
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy_->c_str());
        // A proxy named here serves every host: no_proxy speaks for the environment's.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    // Also where a proxy that never stops asking for credentials is stopped.
    HeaderSink headerSink(&response);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, writeHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headerSink);

    curl_slist *header_list = nullptr;
    for (const auto &[name, value] : headers_) {
        header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    }
    if (header_list != nullptr) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    }
    if (timeout_seconds_ != 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds_));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    }
    if (follow_redirects_) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects_));
    }
    if (no_signal_) {
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    }

    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
        response.code = -1;
        response.body = headerSink.refusedForGood ? headerSink.proxyRefusals.why() : curl_easy_strerror(result);
    } else {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        response.code = static_cast<int32_t>(status);
    }
    curl_slist_free_all(header_list);
    curl_easy_reset(curl);
    return response;
}

HttpResponse PostRequest(const std::string &url, const std::string &body, int32_t timeout_seconds,
                         const std::vector<std::pair<std::string, std::string>> &headers) {
    CurlConnection connection("");
    if (!connection.IsValid()) {
        std::cerr << "Couldn't initialize curl handle" << std::endl;
        HttpResponse response;
        response.body = "Couldn't initialize curl handle";
        return response;
    }
    connection.SetTimeout(timeout_seconds);
    for (const auto &[name, value] : headers) {
        connection.SetHeader(name, value);
    }
    return connection.Post(url, body);
}

} // namespace zentrik_analytics
