/*
 * Issues an HTTP Digest challenge and checks a client's answer by recomputing its hash. The nonce
 * made in the constructor goes out in header() and is compared in verifies(), so an answer holds
 * only until the next renewNonce(). verifies() splits the header's value with parameters() and
 * compares the plain fields before it hashes anything.
 */
#include "support/digest_challenge.h"

#include <cctype>
#include <map>
#include <random>
#include <utility>

#include <openssl/evp.h>

namespace quillon::test {

namespace {

// Lower-case hex, high half of the byte first: 0xa7 becomes "a7". Empty when the digest fails,
// which verifies() must tell from a real hash.
std::string md5Hex(const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

// The name=value pairs after "Digest ", values quoted or not; names in lower case.
std::map<std::string, std::string> parameters(const std::string &authorization) {
    std::map<std::string, std::string> found;
    const std::string scheme = "digest ";
    if (authorization.size() < scheme.size()) {
        return found;
    }
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) {
            return found;
        }
    }
    size_t at = scheme.size();
    while (at < authorization.size()) {
        while (at < authorization.size() && (authorization[at] == ' ' || authorization[at] == ',')) {
            ++at;
        }
        const size_t equals = authorization.find('=', at);
        if (equals == std::string::npos) {
            break;
        }
        std::string name = authorization.substr(at, equals - at);
        for (char &c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string value;
        at = equals + 1;
        if (at < authorization.size() && authorization[at] == '"') {
            for (++at; at < authorization.size() && authorization[at] != '"'; ++at) {
                // A backslash gives the next character literally, so an escaped quote does not end
                // the value: "a\"b" is read as a"b.
                if (authorization[at] == '\\' && at + 1 < authorization.size()) {
                    ++at;
                }
                value += authorization[at];
            }
            // Steps over the closing quote. If there was none, this lands one past the end, and
            // the loop conditions still stop there.
            ++at;
        } else {
            const size_t end = authorization.find(',', at);
            value = authorization.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? authorization.size() : end;
        }
        // A name given twice keeps its last value.
        found[name] = value;
    }
    return found;
}

} // namespace

DigestChallenge::DigestChallenge(std::string realm, std::string user, std::string password)
    : realm_(std::move(realm)), user_(std::move(user)), password_(std::move(password)) {
    renewNonce();
}

void DigestChallenge::renewNonce() {
    std::random_device random;
    nonce_ = md5Hex(std::to_string(random()) + ":" + std::to_string(random()));
}

std::string DigestChallenge::header(bool stale) const {
    return "Digest realm=\"" + realm_ + "\", nonce=\"" + nonce_ + "\", qop=\"auth\", algorithm=MD5" +
           (stale ? ", stale=true" : "");
}

bool DigestChallenge::verifies(const std::string &authorization, const std::string &method,
                               const std::string &target) const {
    // Not const, because operator[] adds a missing name with an empty value: a field left out is
    // compared as an empty string.
    std::map<std::string, std::string> answer = parameters(authorization);
    if (answer["username"] != user_ || answer["realm"] != realm_ || answer["nonce"] != nonce_ ||
        answer["uri"] != target || answer["qop"] != "auth" || answer["nc"].empty() || answer["cnonce"].empty()) {
        return false;
    }
    // The client may leave the algorithm out; if it names one, the match is case-sensitive.
    if (!answer["algorithm"].empty() && answer["algorithm"] != "MD5") {
        return false;
    }
    const std::string ha1 = md5Hex(user_ + ":" + realm_ + ":" + password_);
    const std::string ha2 = md5Hex(method + ":" + target);
    const std::string expected =
        md5Hex(ha1 + ":" + nonce_ + ":" + answer["nc"] + ":" + answer["cnonce"] + ":" + answer["qop"] + ":" + ha2);
    // Without the check for empty, a failed hash would equal the empty response of an answer that
    // has none.
    return !expected.empty() && answer["response"] == expected;
}

} // namespace quillon::test
