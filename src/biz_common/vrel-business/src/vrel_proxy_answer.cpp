#include "biz_common/vrel-business/src/vrel_proxy_answer.h"

#include <exception>

#include <Poco/Net/HTTPAuthenticationParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include "base/log/log.h"
#include "platform/proxy_refusals.h"

namespace {

enum class Scheme { None, Basic, Digest, Ntlm };

// The scheme a Proxy-Authenticate value names, by its first word.
Scheme schemeOf(const std::string &challenge, std::string &rest) {
    const std::string text = Poco::trim(challenge);
    const std::string::size_type space = text.find(' ');
    const std::string word = text.substr(0, space);
    rest = space == std::string::npos ? std::string() : Poco::trim(text.substr(space + 1));
    if (Poco::icompare(word, "Basic") == 0) {
        return Scheme::Basic;
    }
    if (Poco::icompare(word, "Digest") == 0) {
        return Scheme::Digest;
    }
    if (Poco::icompare(word, "NTLM") == 0) {
        return Scheme::Ntlm;
    }
    return Scheme::None; // Negotiate among others
}

} // namespace

VrelProxyAnswer::VrelProxyAnswer(const VrelProxy &proxy)
    : credentials_(proxy.user, proxy.password), ntlm_(proxy.user, proxy.password), hasUser_(!proxy.user.empty()) {}

bool VrelProxyAnswer::take(const Poco::Net::HTTPResponse &refusal) {
    if (!hasUser_ || refusal.getStatus() != Poco::Net::HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED) {
        return false;
    }
    if (answers_ >= platform::kMaxProxyAnswers) {
        LOG_ERROR(LogModule::Global) << platform::ProxyRefusals::reason();
        return false;
    }
    // The first scheme answered here, in the proxy's order.
    const std::string &name = Poco::Net::HTTPAuthenticationParams::PROXY_AUTHENTICATE;
    Scheme scheme = Scheme::None;
    std::string chosen;
    std::string rest;
    for (auto it = refusal.find(name); it != refusal.end() && Poco::icompare(it->first, name) == 0; ++it) {
        scheme = schemeOf(it->second, rest);
        if (scheme != Scheme::None) {
            chosen = it->second;
            break;
        }
    }
    if (scheme == Scheme::None) {
        return false;
    }
    if (answers_ > 0) {
        // The same credentials again would be refused again, unless the
        // challenge moved on: NTLM's second round, or a stale Digest nonce.
        const bool ntlmRound = scheme == Scheme::Ntlm && ntlmToken_.empty() && !rest.empty();
        const bool stale = scheme == Scheme::Digest &&
                           Poco::icompare(Poco::Net::HTTPAuthenticationParams(rest).get("stale", ""), "true") == 0;
        if (!ntlmRound && !stale) {
            return false;
        }
    }
    ntlmChosen_ = scheme == Scheme::Ntlm;
    ntlmToken_ = ntlmChosen_ ? rest : std::string();
    challenge_ = Poco::Net::HTTPResponse(refusal.getStatus());
    challenge_.add(name, chosen);
    ++answers_;
    return true;
}

void VrelProxyAnswer::apply(Poco::Net::HTTPRequest &request) {
    if (answers_ == 0) {
        return;
    }
    try {
        if (ntlmChosen_) {
            ntlm_.proxyAuthenticate(request, ntlmToken_);
        } else {
            credentials_.proxyAuthenticate(request, challenge_);
        }
    } catch (const Poco::Exception &) {
        throw;
    } catch (const std::exception &e) {
        // A challenge the library cannot read fails this request like any
        // other network error, never past the transport's handlers.
        throw Poco::Net::NotAuthenticatedException("the proxy's challenge cannot be answered", e.what());
    }
}
