#include "zq_lite/official/installer_download.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include <QThread>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/tsan_annotations.h"
#include "platform/proxy_environment.h"

namespace {

void ensureCurlGlobalInit() {
    // Not thread-safe in libcurl; other users in the process take the same once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWithNoCase(const std::string &text, const char *prefix) {
    const std::string head(prefix);
    return text.size() >= head.size() &&
           std::equal(head.begin(), head.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string trimmed(const std::string &text) {
    const char *blank = " \t\r\n";
    const size_t first = text.find_first_not_of(blank);
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

std::string schemeOf(const std::string &url) {
    std::string scheme;
    CURLU *parsed = curl_url();
    char *part = nullptr;
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        scheme = part;
        curl_free(part);
    }
    curl_url_cleanup(parsed);
    return scheme;
}

// The schemes credentials answer in, whichever the proxy or server names (NTLM
// where this curl has it). Not Negotiate: it would offer a Kerberos ticket in
// place of the credentials the user gave, and fail where there is none.
constexpr unsigned long kAnswerSchemes = CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM;

struct EasyDeleter {
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
struct ShareDeleter {
    void operator()(CURLSH *share) const { curl_share_cleanup(share); }
};

} // namespace

// Each connection's TLS context: the deployment's own authority beside those
// curl loads from the system, and an ear for the closure alert, which OpenSSL
// does not tell apart from a bare close once curl has read to the end. A
// connection a request leaves open may carry the next one, so what they are
// tied to is the download, not the request.
struct InstallerTlsHooks {
    static CURLcode prepare(CURL *, void *context, void *self) {
        auto *ssl = static_cast<SSL_CTX *>(context);
        auto *download = static_cast<InstallerDownload *>(self);
        SSL_CTX_set_msg_callback(ssl, &InstallerTlsHooks::onMessage);
        SSL_CTX_set_msg_callback_arg(ssl, download);
        const std::string &caFile = download->request_.caFile;
        if (caFile.empty()) {
            return CURLE_OK;
        }
        return X509_STORE_load_file(SSL_CTX_get_cert_store(ssl), caFile.c_str()) == 1 ? CURLE_OK
                                                                                      : CURLE_SSL_CACERT_BADFILE;
    }

    static void onMessage(int written, int, int type, const void *data, size_t size, SSL *session, void *self) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        if (!written && type == SSL3_RT_ALERT && size >= 2 && bytes[1] == SSL_AD_CLOSE_NOTIFY) {
            static_cast<InstallerDownload *>(self)->closedSession_ = session;
        }
    }
};

InstallerDownload::InstallerDownload(Request request, Sink sink, Done done)
    : request_(std::move(request)), sink_(std::move(sink)), done_(std::move(done)) {
    ensureCurlGlobalInit();
    multi_ = curl_multi_init();
    pending_.reserve(kWriteBytes);
    thread_ = QThread::create([this] {
        run();
        // The file the sink wrote is the dialog's once wait() returns.
        QUILLON_TSAN_RELEASE(this);
    });
    thread_->setObjectName("InstallerDownload");
    thread_->start();
}

InstallerDownload::~InstallerDownload() {
    cancel();
    thread_->wait();
    QUILLON_TSAN_ACQUIRE(this);
    delete thread_;
    curl_multi_cleanup(static_cast<CURLM *>(multi_));
}

void InstallerDownload::cancel() {
    cancelled_.store(true);
    if (multi_) {
        curl_multi_wakeup(static_cast<CURLM *>(multi_));
    }
}

InstallerDownload::Outcome InstallerDownload::outcome() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
}

std::string InstallerDownload::reason() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reason_;
}

void InstallerDownload::finish(Outcome outcome, std::string reason) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outcome_ = outcome;
        reason_ = std::move(reason);
    }
    if (done_) {
        done_();
    }
}

void InstallerDownload::run() {
    if (!multi_) {
        finish(Outcome::Failed, "no transfer could be set up");
        return;
    }
    // The download's cookies, in memory: what one answer sets goes to the later
    // ones where its domain and path match, and nothing outlives the download.
    std::unique_ptr<CURLSH, ShareDeleter> cookies(curl_share_init());
    if (!cookies || curl_share_setopt(cookies.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
        finish(Outcome::Failed, "no transfer could be set up");
        return;
    }
    std::string url = request_.url;
    for (int redirects = 0;; ++redirects) {
        if (schemeOf(url) != "https") {
            // The installer is started once saved: never from plain HTTP.
            finish(Outcome::Failed, "redirect to an address other than https refused: " + url);
            return;
        }
        const platform::EnvironmentProxy proxy = platform::environmentProxyFor(url);
        if (!proxy.refusal.empty()) {
            // Never direct past the proxy the user's network asks for.
            finish(Outcome::Failed, "proxy from " + proxy.variable + " refused, " + proxy.refusal);
            return;
        }
        std::string next;
        if (!fetch(url, cookies.get(), &next)) {
            return;
        }
        if (next.empty()) {
            finish(Outcome::Completed, std::string());
            return;
        }
        if (redirects >= kMaxRedirects) {
            finish(Outcome::Failed, "too many redirects");
            return;
        }
        url = next;
    }
}

bool InstallerDownload::fetch(const std::string &url, void *cookies, std::string *next) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Accept-Encoding: identity"));
    if (!easy || !headers) {
        finish(Outcome::Failed, "no transfer could be set up");
        return false;
    }
    CURL *handle = easy.get();
    easy_ = handle;
    answerChecked_ = false;
    redirecting_ = false;
    encoded_ = false;
    http1_ = false;
    lengthGiven_ = false;
    chunked_ = false;
    refusal_.clear();
    proxyRefusals_ = platform::ProxyRefusals();
    answerSession_ = nullptr;
    closedSession_ = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // A cancel during a slow name lookup leaves the lookup to end on its own
    // rather than holding the dialog until it does.
    curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Mozilla/5.0");
    // The installer's bytes as they are: asked for explicitly, never inflated
    // here, and an answer that comes encoded anyway is refused.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(kWriteBytes));
    // Redirects are taken here, one request each, so that each goes through
    // the proxy named for where it leads.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &InstallerDownload::onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &InstallerDownload::onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &InstallerTlsHooks::prepare);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this);
    // The engine on, with nothing read from or written to a file.
    curl_easy_setopt(handle, CURLOPT_SHARE, static_cast<CURLSH *>(cookies));
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
    // Credentials in an address are sent once its server asks, in its scheme.
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, kAnswerSchemes);
    const platform::EnvironmentProxy proxy = platform::environmentProxyFor(url);
    std::string proxyUrl;
    if (proxy.server) {
        const platform::ProxyServer &server = *proxy.server;
        const bool v6 = server.host.find(':') != std::string::npos;
        proxyUrl = "http://" + (v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
        curl_easy_setopt(handle, CURLOPT_PROXY, proxyUrl.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        // The environment's exceptions were applied already: none again.
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
        // The tunnel's answers reach onHeader, which counts the proxy's
        // refusals: curl would answer a stale nonce for ever.
        curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 0L);
        if (!server.user.empty() || !server.password.empty()) {
            curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, server.user.c_str());
            curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, server.password.c_str());
            curl_easy_setopt(handle, CURLOPT_PROXYAUTH, kAnswerSchemes);
        }
    } else {
        // Direct, whatever curl would read from the environment itself.
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
    }

    CURLM *multi = static_cast<CURLM *>(multi_);
    curl_multi_add_handle(multi, handle);
    int running = 1;
    CURLMcode failed = CURLM_OK;
    while (running && !cancelled_.load()) {
        failed = curl_multi_perform(multi, &running);
        if (failed != CURLM_OK || !running) {
            break;
        }
        // Woken at once by a cancel.
        failed = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        if (failed != CURLM_OK) {
            break;
        }
    }
    CURLcode result = CURLE_OK;
    bool ended = false;
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
            result = message->data.result;
            ended = true;
        }
    }
    curl_multi_remove_handle(multi, handle);
    easy_ = nullptr;

    if (cancelled_.load()) {
        finish(Outcome::Cancelled, std::string());
        return false;
    }
    if (!ended) {
        finish(Outcome::Failed, std::string("transfer broken off: ") + curl_multi_strerror(failed));
        return false;
    }
    if (result == CURLE_WRITE_ERROR && sinkRefused_) {
        finish(Outcome::WriteFailed, std::string());
        return false;
    }
    if (result == CURLE_WRITE_ERROR && !refusal_.empty()) {
        finish(Outcome::Failed, refusal_);
        return false;
    }
    if (result == CURLE_OUT_OF_MEMORY
#if LIBCURL_VERSION_NUM >= 0x080600
        || result == CURLE_TOO_LARGE
#endif
    ) {
        // How curl refuses a header past the most it takes.
        finish(Outcome::Failed, "answer refused: a header longer than " + std::to_string(CURL_MAX_HTTP_HEADER / 1024) +
                                    " KiB, or no memory left for it");
        return false;
    }
    if (result != CURLE_OK) {
        std::string why = curl_easy_strerror(result);
        if (error[0] != '\0') {
            why += std::string(": ") + error;
        } else if (result == CURLE_HTTP_RETURNED_ERROR) {
            // Credentials refused: curl names no code then.
            long proxyStatus = 0;
            long status = 0;
            curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            why += proxyStatus >= 300 ? ": proxy answered " + std::to_string(proxyStatus)
                                      : ": answer " + std::to_string(status);
        }
        finish(Outcome::Failed, why);
        return false;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
        char *location = nullptr;
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
        if (!location || !*location) {
            finish(Outcome::Failed, "answer " + std::to_string(status) + " without a place to go");
            return false;
        }
        *next = location;
        return true;
    }
    if (status < 200 || status >= 300) {
        finish(Outcome::Failed, "answer " + std::to_string(status));
        return false;
    }
    if (http1_ && !lengthGiven_ && !chunked_ && (!closedSession_ || closedSession_ != answerSession_)) {
        // Started once saved: a cut must never pass for the end.
        finish(Outcome::Failed, "answer without a length or chunks whose connection closed without TLS's closure "
                                "alert: it may have been cut");
        return false;
    }
    if (!flush()) {
        finish(Outcome::WriteFailed, std::string());
        return false;
    }
    return true;
}

size_t InstallerDownload::onHeader(char *data, size_t size, size_t count, void *self) {
    auto *download = static_cast<InstallerDownload *>(self);
    const size_t bytes = size * count;
    const std::string line(data, bytes);
    if (!download->proxyRefusals_.take(line)) {
        download->refusal_ = download->proxyRefusals_.why();
        return 0;
    }
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after a 100 Continue, say): its own headers count.
        download->encoded_ = false;
        download->answerChecked_ = false;
        download->http1_ = line.rfind("HTTP/1.", 0) == 0;
        download->lengthGiven_ = false;
        download->chunked_ = false;
        // The session it comes on, while its connection is sure to be there.
        curl_tlssessioninfo *tls = nullptr;
        if (curl_easy_getinfo(static_cast<CURL *>(download->easy_), CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
            tls->backend == CURLSSLBACKEND_OPENSSL) {
            download->answerSession_ = tls->internals;
        }
    } else if (startsWithNoCase(line, "content-length:")) {
        download->lengthGiven_ = true;
    } else if (startsWithNoCase(line, "transfer-encoding:")) {
        std::string coding = line.substr(18);
        std::transform(coding.begin(), coding.end(), coding.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        download->chunked_ = coding.find("chunked") != std::string::npos;
    } else if (startsWithNoCase(line, "content-encoding:")) {
        std::string encoding = trimmed(line.substr(17));
        std::transform(encoding.begin(), encoding.end(), encoding.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!encoding.empty() && encoding != "identity") {
            download->encoded_ = true;
            download->refusal_ = "content encoding " + encoding + " refused";
        }
    }
    return bytes;
}

size_t InstallerDownload::onBody(char *data, size_t size, size_t count, void *self) {
    auto *download = static_cast<InstallerDownload *>(self);
    const size_t bytes = size * count;
    if (!download->answerChecked_) {
        download->answerChecked_ = true;
        long status = 0;
        curl_easy_getinfo(static_cast<CURL *>(download->easy_), CURLINFO_RESPONSE_CODE, &status);
        download->redirecting_ = status >= 300 && status < 400;
        if (!download->redirecting_) {
            if (download->encoded_) {
                return 0; // refused, with the reason in refusal_
            }
            curl_off_t length = -1;
            curl_easy_getinfo(static_cast<CURL *>(download->easy_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            download->total_.store(length >= 0 ? static_cast<int64_t>(length) : -1);
        }
    }
    if (download->redirecting_) {
        return bytes; // a redirect's own page is not the installer
    }
    download->pending_.insert(download->pending_.end(), data, data + bytes);
    download->received_.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
    if (download->pending_.size() >= kWriteBytes && !download->flush()) {
        return 0;
    }
    return bytes;
}

bool InstallerDownload::flush() {
    if (pending_.empty()) {
        return true;
    }
    if (!sink_(pending_.data(), pending_.size())) {
        sinkRefused_ = true;
        return false;
    }
    pending_.clear();
    return true;
}
