#include "tallyx/platform_utils.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <Poco/UUIDGenerator.h>

#include "platform/proxy_refusals.h"
#include "platform/text.h"

namespace tallyx {

namespace {

struct HttpTransfer {
    CURL *handle = nullptr;
    curl_slist *headerList = nullptr;
    const HttpRequest &request;
    HttpResponse &response;
    platform::ProxyRefusals proxyRefusals;
    bool refusedForGood = false;

    HttpTransfer(const HttpRequest &req, HttpResponse &resp) : request(req), response(resp) {}
    ~HttpTransfer() {
        if (headerList) {
            curl_slist_free_all(headerList);
        }
        if (handle) {
            curl_easy_cleanup(handle);
        }
    }
    HttpTransfer(const HttpTransfer &) = delete;
    HttpTransfer &operator=(const HttpTransfer &) = delete;
};

size_t appendBody(char *data, size_t size, size_t count, void *user) {
    auto *transfer = static_cast<HttpTransfer *>(user);
    transfer->response.body.append(data, size * count);
    return size * count;
}

// Only to stop a proxy that never stops asking for credentials; the headers
// themselves are not wanted.
size_t watchHeader(char *data, size_t size, size_t count, void *user) {
    auto *transfer = static_cast<HttpTransfer *>(user);
    if (!transfer->proxyRefusals.take(std::string_view(data, size * count))) {
        transfer->refusedForGood = true;
        return 0;
    }
    return size * count;
}

bool isBase64Char(unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '/';
}

} // namespace

HttpResponse sendHttpRequest(const HttpRequest &request) {
    HttpResponse response;
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    HttpTransfer transfer(request, response);
    transfer.handle = curl_easy_init();
    if (!transfer.handle) {
        response.curlCode = CURLE_FAILED_INIT;
        response.status = -1;
        response.body = curl_easy_strerror(CURLE_FAILED_INIT);
        return response;
    }
    CURL *h = transfer.handle;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // The transfer trace would print the auth headers: keep it off.
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    // Several client threads transfer at once; libcurl must not use signals for its time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT | CURLSSLOPT_NATIVE_CA));
    // The proxy comes from the environment, as for the user's other programs. Its
    // credentials go out only after its challenge and in the scheme it names, so
    // a Digest or NTLM proxy is answered and none is handed Basic unasked;
    // Negotiate stays off, it would send the user's Kerberos ticket.
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM));
    if (request.proxy) {
        curl_easy_setopt(h, CURLOPT_PROXY, request.proxy->c_str());
        // A proxy named here serves every host: no_proxy speaks for the environment's.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    }
    if (!request.caFile.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
    }
    if (request.method == 1) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (request.timeoutMs > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutMs));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &watchHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    for (const auto &[name, value] : request.headers) {
        const std::string line = name + ":" + value;
        curl_slist *grown = curl_slist_append(transfer.headerList, line.c_str());
        if (grown) {
            transfer.headerList = grown;
        }
    }
    if (transfer.headerList) {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, transfer.headerList);
    }
    if (!request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method == 1) {
        // An empty POST still states its length, or a server may wait for a body that never comes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    // An answer whose end is not proven (no length, no chunked end, a close
    // without TLS's closure alert) is taken as read: the answers here are small
    // JSON texts, which fail to parse when cut, and an upload is judged by its
    // status line alone, which arrived whole.
    const CURLcode code = curl_easy_perform(h);
    response.curlCode = static_cast<int32_t>(code);
    if (code != CURLE_OK) {
        response.body = transfer.refusedForGood ? transfer.proxyRefusals.why() : curl_easy_strerror(code);
        response.status = -1;
    } else {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        response.status = status;
    }
    return response;
}

std::string base64Decode(const std::string &text) {
    size_t end = 0;
    while (end < text.size() && isBase64Char(static_cast<unsigned char>(text[end]))) {
        ++end;
    }
    // A single character of a final group carries fewer than 8 bits: nothing to decode.
    size_t usable = end - (end % 4 == 1 ? 1 : 0);
    if (usable == 0) {
        return {};
    }
    std::string padded = text.substr(0, usable);
    const size_t pad = (4 - usable % 4) % 4;
    padded.append(pad, '=');
    std::string out(padded.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(padded.data()), static_cast<int>(padded.size()));
    if (n < 0) {
        return {};
    }
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string randomUuid() {
    return Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
}

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string localTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32] = {};
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

bool isUuidShaped(const std::string &text) {
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

std::string systemType() {
    return "Windows";
}

std::string gzipCompress(const std::string &data) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("[tallyx] zlib deflateInit2 failed");
    }
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    int ret = Z_OK;
    do {
        unsigned char buffer[4096];
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        const uLong before = stream.total_out;
        ret = deflate(&stream, Z_FINISH);
        out.append(reinterpret_cast<const char *>(buffer), stream.total_out - before);
    } while (ret == Z_OK);
    deflateEnd(&stream);
    if (ret != Z_STREAM_END) {
        throw std::runtime_error("[tallyx] zlib deflate failed, ret: " + std::to_string(ret));
    }
    return out;
}

std::u16string utf8ToWide(const std::string &text) {
    if (text.empty()) {
        return {};
    }
    return platform::utf8ToUtf16(text);
}

std::string wideToUtf8(const char16_t *text, int count) {
    if (!text || count == 0) {
        return {};
    }
    if (count < 0) {
        return platform::utf16ToUtf8(std::u16string_view(text));
    }
    return platform::utf16ToUtf8(std::u16string_view(text, static_cast<size_t>(count)));
}

} // namespace tallyx
