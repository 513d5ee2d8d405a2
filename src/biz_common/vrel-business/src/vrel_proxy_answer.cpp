#include "biz_common/vrel-business/src/vrel_proxy_answer.h"

#include <exception>

#include <Poco/Net/HTTPAuthenticationParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

namespace {

// NTLM's challenge and response take two rounds; a stale Digest nonce one
// more. Beyond that the proxy refuses the credentials.
constexpr int kMaxAnswers = 3;

using Poco::Net::HTTPCredentials;

bool answered(const std::string &challenge) {
    return HTTPCredentials::isBasicCredentials(challenge) || HTTPCredentials::isDigestCredentials(challenge) ||
           HTTPCredentials::isNTLMCredentials(challenge);
}

} // namespace

VrelProxyAnswer::VrelProxyAnswer(const VrelProxy &proxy)
    : credentials_(proxy.user, proxy.password), hasUser_(!proxy.user.empty()) {}

bool VrelProxyAnswer::take(const Poco::Net::HTTPResponse &refusal) {
    if (!hasUser_ || answers_ >= kMaxAnswers ||
        refusal.getStatus() != Poco::Net::HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED) {
        return false;
    }
    Poco::Net::HTTPResponse challenge;
    std::string chosen;
    const std::string &name = Poco::Net::HTTPAuthenticationParams::PROXY_AUTHENTICATE;
    for (auto it = refusal.find(name); it != refusal.end() && Poco::icompare(it->first, name) == 0; ++it) {
        if (chosen.empty() && answered(it->second)) {
            chosen = it->second;
        }
        // The library reads an NTLM token from the sixth character on, and
        // the first NTLM challenge has none: "NTLM" alone.
        const bool bareNtlm = Poco::icompare(Poco::trim(it->second), "NTLM") == 0;
        challenge.add(name, bareNtlm ? "NTLM " : it->second);
    }
    if (chosen.empty()) {
        return false;
    }
    if (answers_ > 0) {
        // The same credentials again would be refused again, unless the
        // challenge moved on.
        const bool ntlmRound = HTTPCredentials::isNTLMCredentials(chosen) && Poco::trim(chosen).size() > 4;
        const bool stale =
            HTTPCredentials::isDigestCredentials(chosen) &&
            Poco::icompare(Poco::Net::HTTPAuthenticationParams(chosen.substr(6)).get("stale", ""), "true") == 0;
        if (!ntlmRound && !stale) {
            return false;
        }
    }
    challenge_ = challenge;
    ++answers_;
    return true;
}

void VrelProxyAnswer::apply(Poco::Net::HTTPRequest &request) {
    if (answers_ == 0) {
        return;
    }
    try {
        credentials_.proxyAuthenticate(request, challenge_);
    } catch (const Poco::Exception &) {
        throw;
    } catch (const std::exception &e) {
        // A challenge the library cannot read fails this request like any
        // other network error, never past the transport's handlers.
        throw Poco::Net::NotAuthenticatedException("the proxy's challenge cannot be answered", e.what());
    }
}
