#include "biz_common/vrel-business/src/vrelhttprequest.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/HMACEngine.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/SHA2Engine.h>
#include <QLocale>
#include <openssl/rand.h>

#include "base/log/log.h"
#include "biz_common/global_config/global_config.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrellogin.h"
#include "platform/logged_url.h"

namespace {

// The signing keys are shared with the business API server.
const std::string kPluginSigningKey = "Tq7rHb2Nx4Vm8Pd6Ys3Lw9Ge";
const std::string kDefaultSigningKey = "Rn4Cu8Zt2Mh6Xk9Fb3Sv7Qa5";

// SHA-256 as the crypto library's digest, shaped for Poco::HMACEngine.
class SHA256Engine : public Poco::Crypto::DigestEngine {
public:
    enum { BLOCK_SIZE = 64, DIGEST_SIZE = 32 };
    SHA256Engine() : DigestEngine("SHA256") {}
};

std::string lowerAscii(std::string s) {
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// The path and query of an absolute URL exactly as written: a URI parser
// decodes the path, which turns an encoded "/" in an id into a separator and
// lets "..%2F" name another resource. Only bytes that cannot stand in a
// request line (controls, space, non-ASCII) are percent-encoded; the fragment
// never leaves the client.
std::string encodedPathAndQuery(const std::string &url) {
    std::string::size_type start = 0;
    const std::string::size_type scheme = url.find("://");
    if (scheme != std::string::npos) {
        start = url.find_first_of("/?#", scheme + 3);
        if (start == std::string::npos) {
            return "/";
        }
    }
    const std::string::size_type end = url.find('#', start);
    std::string raw = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (raw.empty() || raw[0] != '/') {
        raw.insert(raw.begin(), '/');
    }
    std::string out;
    for (char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) {
            Poco::URI::encode(std::string(1, c), "", out);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The scheme of an absolute URL in lower case, as RFC 3986 compares it; empty
// when the text names none.
std::string schemeOf(const std::string &url) {
    const std::string::size_type colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return {};
    }
    for (std::string::size_type i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return {};
        }
    }
    return lowerAscii(url.substr(0, colon));
}

std::string localeName() {
    QString name = QLocale::system().name();
    if (!name.contains('_')) {
        return "en-US";
    }
    return name.replace('_', '-').toStdString();
}

} // namespace

// The plain form puts the X-Param headers first and "Accept-Encoding" last;
// the bare form starts with "Accept-Encoding". The server sees the lines in
// this order.
VrelHttpRequest::VrelHttpRequest() {
    addCommonHeaders();
    set("Accept-Encoding", "gzip");
}

VrelHttpRequest::VrelHttpRequest(bool bare) {
    if (!bare) {
        addCommonHeaders();
    }
    set("Accept-Encoding", "gzip");
}

void VrelHttpRequest::setUrl(const std::string &url) {
    if (url.empty()) {
        LOG_INFO(LogModule::Global) << "url is empty";
        return;
    }
    if (url[0] == '/') {
        setPath(url);
        return;
    }
    LOG_INFO(LogModule::Global) << "set full url:" << platform::loggedUrl(url);
    setFullUrl(url);
}

void VrelHttpRequest::setPath(const std::string &p) {
    path_ = p;
}

void VrelHttpRequest::setFullUrl(const std::string &url) {
    fixedUrl_ = true;
    fullUrl_ = url;
    path_ = encodedPathAndQuery(url);
    LOG_INFO(LogModule::Global) << "fullUrl:" << platform::loggedUrl(url);
    setURI(path_);
    scheme_ = schemeOf(url);
}

void VrelHttpRequest::setRemoteAddress(int32_t index, const std::string &address) {
    if (fixedUrl_) {
        LOG_INFO(LogModule::Global) << "no switch address";
        return;
    }
    addressIndex_ = index;
    fullUrl_ = address + path_;
    // The wire path is exactly the signed one: re-encoding it through a URI
    // parser would turn an encoded "/" in an id back into a path separator.
    setURI(path_);
    scheme_ = schemeOf(fullUrl_);
}

void VrelHttpRequest::setMethod(const std::string &method) {
    HTTPRequest::setMethod(method);
}

void VrelHttpRequest::setBody(const std::string &text) {
    body_ = text;
    bodyFile_.reset();
    setContentLength(static_cast<std::streamsize>(text.size()));
}

void VrelHttpRequest::setBodyFile(std::shared_ptr<const VrelBodyFile> file) {
    body_.clear();
    bodyFile_ = std::move(file);
    setContentLength(bodyFile_ ? static_cast<std::streamsize>(bodyFile_->size()) : 0);
}

void VrelHttpRequest::setContentType(const std::string &type) {
    HTTPRequest::setContentType(type);
}

void VrelHttpRequest::setTimeout(int64_t microseconds) {
    timeout_ = microseconds;
}

void VrelHttpRequest::setCookies(const Poco::Net::NameValueCollection &cookies) {
    HTTPRequest::setCookies(cookies);
}

void VrelHttpRequest::ensureContentLength() {
    const std::string &m = HTTPRequest::getMethod();
    if ((m == HTTP_POST || m == HTTP_PUT || m == HTTP_PATCH) && body_.empty() && !bodyFile_) {
        setContentLength(0);
    }
}

void VrelHttpRequest::setHeader(const std::string &name, const std::string &value) {
    // Replaced, never appended: a server reads the first of two lines, which
    // would not be the value the request was signed and meant with.
    set(name, value);
    signingHeaders_[lowerAscii(name)] = value;
}

void VrelHttpRequest::addCommonHeaders() {
    VrelBusinessEntry *entry = VrelBusinessEntry::instance();
    const bool global = isGlobalEnt();
    setHeader("X-Param-PLAT", "1");
    setHeader("X-Param-VN", entry->getVersionName());
    setHeader("X-Param-VC", entry->getVersionCode());
    setHeader("X-Param-PKGN", "com.kelvora.orvoremote");
    std::string channel = entry->getChannel();
    setHeader("X-Param-CHN", channel.empty() ? "nochannel" : channel);
    setHeader("X-Param-LANG", global ? "en-US" : "zh-CN");
    setHeader("X-Param-CNT", localeName());
    setHeader("X-Param-REL", "prod");
    setHeader("X-Param-OPR", "");
    setHeader("X-Param-TS", std::to_string(static_cast<long long>(std::time(nullptr))));
    if (global) {
        setHeader("X-Param-ENT", "global-kvra");
    }
}

void VrelHttpRequest::addDeviceHeaders() {
    VrelBusinessEntry *entry = VrelBusinessEntry::instance();
    setHeader("X-Param-client-id", entry->getClientId());
    setHeader("X-Param-device-id", entry->getDeviceId());
    setHeader("X-Param-system-id", entry->getSystemId());
}

void VrelHttpRequest::addUserAuthHeaders() {
    // One consistent copy: a login landing between separate reads would sign
    // this request with one user's token and another's id.
    const VrelLogin::Credentials store = VrelBusinessEntry::instance()->getLogin()->snapshot();
    const std::string &accessToken = store.accessToken;
    const std::string &guestToken = store.guestToken;
    const std::string &userId = store.userId;
    const std::string &guestId = store.guestId;
    if (!accessToken.empty()) {
        setHeader("Authorization", VrelApiPath::kBearerPrefix + accessToken);
    }
    if (!guestToken.empty()) {
        setHeader("Authorization", VrelApiPath::kBearerPrefix + guestToken);
    }
    if (!userId.empty()) {
        setHeader("X-Param-user-id", userId);
    }
    if (!guestId.empty()) {
        setHeader("X-Param-Guest-ID", guestId);
    }
}

void VrelHttpRequest::setBearerAuthorization(const std::string &token) {
    setHeader("Authorization", VrelApiPath::kBearerPrefix + token);
}
void VrelHttpRequest::setClientIdHeader(const std::string &id) {
    setHeader("X-Param-client-id", id);
}
void VrelHttpRequest::setDeviceIdHeader(const std::string &id) {
    setHeader("X-Param-device-id", id);
}
void VrelHttpRequest::setPluginIdentHeader(const std::string &text) {
    setHeader("X-Param-Plugin-Ident", text);
}
void VrelHttpRequest::setUserIdHeader(const std::string &id) {
    setHeader("X-Param-user-id", id);
}

bool VrelHttpRequest::isConfidential() const {
    return confidential_ || has("Authorization") || vrelIsSensitivePath(path_);
}

bool VrelHttpRequest::setNonce() {
    nonce_ = generate_nonce();
    if (nonce_.empty()) {
        nonceFailed_ = true;
        return false;
    }
    setHeader("X-Param-Nonce", nonce_);
    return true;
}

std::string VrelHttpRequest::signingText() const {
    std::string headers;
    for (const auto &[key, value] : signingHeaders_) {
        if (startsWith(key, "x-param")) {
            headers += key + "=" + value + "&";
        }
    }
    if (!headers.empty()) {
        headers.pop_back();
    }
    return HTTPRequest::getMethod() + path_ + headers + body_;
}

void VrelHttpRequest::signWith(const std::string &key) {
    if (!bodyFile_) {
        setHeader("X-Param-SIGN", vrelHmacSha256Hex(key, signingText()));
        return;
    }
    // The same signature as over the body as text. A file that cannot be
    // read is not sent whole either, and its sending fails.
    Poco::HMACEngine<SHA256Engine> hmac(key);
    hmac.update(signingText());
    bodyFile_->read([&hmac](const char *data, size_t size) { hmac.update(data, static_cast<unsigned>(size)); });
    setHeader("X-Param-SIGN", Poco::DigestEngine::digestToHex(hmac.digest()));
}

void VrelHttpRequest::sign() {
    signWith(kPluginSigningKey);
}
void VrelHttpRequest::signAlt() {
    signWith(kDefaultSigningKey);
}

std::string vrelHmacSha256Hex(const std::string &key, const std::string &text) {
    Poco::HMACEngine<SHA256Engine> hmac(key);
    hmac.update(text);
    return Poco::DigestEngine::digestToHex(hmac.digest());
}

std::shared_ptr<const VrelBodyFile> VrelBodyFile::adopt(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    return std::shared_ptr<const VrelBodyFile>(new VrelBodyFile(fd, static_cast<uint64_t>(st.st_size)));
}

VrelBodyFile::~VrelBodyFile() {
    ::close(fd_);
}

int VrelBodyFile::read(const std::function<void(const char *data, size_t size)> &sink) const {
    // Read at offsets, never through the descriptor's position: each attempt,
    // and the signing, reads the whole body whichever ran before.
    char buffer[65536];
    for (uint64_t at = 0; at < size_;) {
        const ssize_t n = ::pread(fd_, buffer, static_cast<size_t>(std::min<uint64_t>(sizeof buffer, size_ - at)),
                                  static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        sink(buffer, static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
    }
    return 0;
}

std::string generate_nonce() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        LOG_ERROR(LogModule::Global) << "Exception: secure random source failed";
        return std::string();
    }
    Poco::SHA2Engine sha(Poco::SHA2Engine::SHA_256);
    sha.update(bytes, sizeof bytes);
    return Poco::DigestEngine::digestToHex(sha.digest());
}

std::string hexToBytes(const std::string &text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        out.push_back(static_cast<char>(std::strtol(pair, nullptr, 16)));
    }
    return out;
}

bool startsWith(const std::string &text, const std::string &prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool vrelIsSensitivePath(const std::string &pq) {
    // Guest creation, rooms and share information answer with tokens and codes too.
    for (const char *word :
         {"ticket", "token", "login", "password", "/guest/create", "/room/create", "/room/join", "/share/info"}) {
        if (pq.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string vrelEncodePathArg(const std::string &text) {
    std::string out;
    Poco::URI::encode(text, "/?#&=+%;:@$,!'()*[] ", out);
    return out;
}
