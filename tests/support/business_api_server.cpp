/*
 * Recomputes the HMAC-SHA256 signature of a request and signs answers with an RSA key made during
 * the run. In both directions the signed text holds the x-param headers, lower-cased, sorted by
 * name and without the signature itself, followed by the body; a request's text starts with its
 * method and target. signAnswer() and answerPublicKeyPem() share one key pair, so the exported key
 * verifies the answers.
 */
#include "support/business_api_server.h"

#include <memory>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace quillon::test {

const std::string BusinessApiServer::kDefaultKey = "Rn4Cu8Zt2Mh6Xk9Fb3Sv7Qa5";
const std::string BusinessApiServer::kPluginKey = "Tq7rHb2Nx4Vm8Pd6Ys3Lw9Ge";

namespace {

std::string lower(std::string s) {
    for (char &c : s) {
        // std::tolower is undefined for negative values, hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string hex(const unsigned char *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

EVP_PKEY *answerKey() {
    // Made on first use and kept until the process ends; a second key would no longer match the
    // PEM already handed out.
    static EVP_PKEY *key = EVP_RSA_gen(2048);
    return key;
}

} // namespace

BusinessApiServer::BusinessApiServer(LoopbackServer::Scheme scheme) : loopback_(scheme) {}

// The parts are joined without separators. GET on /a?b=1 with X-Param-B: 2, X-Param-A: 1 and the
// body {} gives "GET/a?b=1x-param-a=1&x-param-b=2{}". The map does the sorting, whatever order the
// headers came in.
std::string BusinessApiServer::signingText(const httplib::Request &req) {
    std::map<std::string, std::string> params;
    for (const auto &[name, value] : req.headers) {
        std::string key = lower(name);
        if (key.rfind("x-param", 0) == 0 && key != "x-param-sign") {
            params[key] = value; // a later line of the same name wins
        }
    }
    // The HTTP library drops header lines with an empty value; the client always
    // sends X-Param-OPR empty, so it is signed as such.
    if (req.has_header("X-Param-PLAT")) {
        // emplace leaves a value that did arrive untouched.
        params.emplace("x-param-opr", "");
    }
    std::string headers;
    for (const auto &[key, value] : params) {
        headers += key + "=" + value + "&";
    }
    if (!headers.empty()) {
        headers.pop_back();
    }
    return req.method + req.target + headers + req.body;
}

bool BusinessApiServer::signatureValid(const httplib::Request &req, const std::string &key) {
    std::string text = signingText(req);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(text.data()),
         text.size(), mac, &len);
    // The comparison is exact, so the client must send lower-case hex. A request without the
    // header yields an empty string and does not match.
    return req.get_header_value("X-Param-SIGN") == hex(mac, len);
}

// Any further x-param header must be set on res before this call: the signature covers the headers
// present at this point, and one added later would not be part of it.
void BusinessApiServer::signAnswer(const httplib::Request &req, httplib::Response &res, const std::string &body) {
    res.set_header("X-Param-Nonce", req.get_header_value("X-Param-Nonce"));
    res.set_header("X-Param-Server", "test");
    std::map<std::string, std::string> params;
    for (const auto &[name, value] : res.headers) {
        std::string key = lower(name);
        if (key.rfind("x-param", 0) == 0 && key != "x-param-sign") {
            params[key] = value;
        }
    }
    std::string text;
    for (const auto &[key, value] : params) {
        if (!text.empty()) {
            text += '&';
        }
        text += key + "=" + value;
    }
    text += body;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, answerKey());
    EVP_DigestSignUpdate(ctx.get(), text.data(), text.size());
    size_t sigLen = 0;
    // The first call, with no buffer, only reports the size needed; the second writes the
    // signature. For the 2048-bit key that is 256 bytes, or 512 hex digits.
    EVP_DigestSignFinal(ctx.get(), nullptr, &sigLen);
    std::string sig(sigLen, '\0');
    EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &sigLen);
    res.set_header("X-Param-Sign", hex(reinterpret_cast<const unsigned char *>(sig.data()), sigLen));
    res.set_content(body, "application/json");
}

const std::string &BusinessApiServer::answerPublicKeyPem() {
    static const std::string pem = [] {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, answerKey());
        char *data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        // The data belongs to the BIO, so it is copied before BIO_free.
        std::string out(data, static_cast<size_t>(n));
        BIO_free(bio);
        return out;
    }();
    return pem;
}

} // namespace quillon::test
