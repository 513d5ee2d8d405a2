#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/URI.h>

// A request body read from an open file at each attempt: a large body (a log
// archive) is sent from the file, never held in memory.
class VrelBodyFile {
public:
    // Takes the descriptor of a regular file and sends its bytes from the
    // start to the size it has now; null (the descriptor closed) otherwise.
    static std::shared_ptr<const VrelBodyFile> adopt(int fd);
    ~VrelBodyFile();
    VrelBodyFile(const VrelBodyFile &) = delete;
    VrelBodyFile &operator=(const VrelBodyFile &) = delete;

    uint64_t size() const { return size_; }
    // Hands the bytes to `sink` in blocks. 0, or the errno of a failed read
    // (EIO when the file ended early).
    int read(const std::function<void(const char *data, size_t size)> &sink) const;

private:
    VrelBodyFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    uint64_t size_;
};

// One call to the business API: the HTTP message plus what the transport needs
// to send it (relative path or fixed URL, body, timeout, nonce) and the sorted
// copy of the headers that the signature covers.
class VrelHttpRequest : public Poco::Net::HTTPRequest {
public:
    VrelHttpRequest();
    explicit VrelHttpRequest(bool bare);

    // A text starting with "/" is a path on the current API address; anything
    // else is an absolute URL that never fails over.
    void setUrl(const std::string &url);
    void setPath(const std::string &p);
    void setFullUrl(const std::string &url);
    void setRemoteAddress(int32_t index, const std::string &address);

    void setMethod(const std::string &method);
    void setBody(const std::string &text);
    // The body is the file's bytes instead of a text.
    void setBodyFile(std::shared_ptr<const VrelBodyFile> file);
    void setContentType(const std::string &type);
    void setTimeout(int64_t microseconds);
    void setCookies(const Poco::Net::NameValueCollection &cookies);
    void ensureContentLength();

    void setHeader(const std::string &name, const std::string &value);
    void addCommonHeaders();
    void addDeviceHeaders();
    void addUserAuthHeaders();
    void setBearerAuthorization(const std::string &token);
    void setClientIdHeader(const std::string &id);
    void setDeviceIdHeader(const std::string &id);
    void setPluginIdentHeader(const std::string &text);
    void setUserIdHeader(const std::string &id);
    // The request carries a secret or personal data (codes, real-name fields,
    // tickets): it never goes over plain HTTP.
    void setConfidential() { confidential_ = true; }
    // Marked so, or carrying a token, or on a path whose request or answer
    // carries secrets.
    bool isConfidential() const;

    // Adds a fresh "X-Param-Nonce"; false when no secure random bytes could be had,
    // in which case the request must not be sent.
    bool setNonce();
    void sign();    // plugin signing key
    void signAlt(); // default signing key
    // The text the signature covers; exposed for verification by peers and tests.
    // A body file's bytes follow it, and are not part of it.
    std::string signingText() const;

    std::string getPath() const { return path_; }
    std::string getFullUrl() const { return fullUrl_; }
    std::string getBody() const { return body_; }
    const std::shared_ptr<const VrelBodyFile> &getBodyFile() const { return bodyFile_; }
    std::string getMethod() const { return HTTPRequest::getMethod(); }
    int64_t getTimeout() const { return timeout_; }
    int32_t getAddressIndex() const { return addressIndex_; }
    std::map<std::string, std::string> getSigningHeaders() const { return signingHeaders_; }
    std::string getNonce() const { return nonce_; }
    bool hasNonce() const { return !nonce_.empty(); }
    bool nonceFailed() const { return nonceFailed_; }
    Poco::URI getUri() const { return Poco::URI(fullUrl_); }
    // The URL's scheme in lower case ("https", "http", or another that the
    // transport refuses); empty before a URL is set.
    std::string getScheme() const { return scheme_; }
    bool isHttps() const { return scheme_ == "https"; }
    bool isFixedUrl() const { return fixedUrl_; }

private:
    void signWith(const std::string &key);

    std::string path_;
    std::string fullUrl_;
    std::string body_;
    std::shared_ptr<const VrelBodyFile> bodyFile_;
    std::string nonce_;
    int64_t timeout_ = 0;
    std::string scheme_;
    bool fixedUrl_ = false;
    bool nonceFailed_ = false;
    bool confidential_ = false;
    int32_t addressIndex_ = 0;
    std::map<std::string, std::string> signingHeaders_;
};

// 64 lower-case hex digits of SHA-256 over 16 random bytes; empty when the
// random source fails.
std::string generate_nonce();
// HMAC-SHA256 of text under key, as 64 lower-case hex digits.
std::string vrelHmacSha256Hex(const std::string &key, const std::string &text);
// Pairs of hex digits to bytes; an odd last digit is ignored.
std::string hexToBytes(const std::string &text);
bool startsWith(const std::string &text, const std::string &prefix);
// A path and query whose request or answer carries tokens, tickets or codes.
bool vrelIsSensitivePath(const std::string &pathAndQuery);
// Percent-encodes an id or version before it is put into a path or query.
std::string vrelEncodePathArg(const std::string &text);
