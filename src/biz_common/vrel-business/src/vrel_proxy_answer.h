#pragma once

// The answer to a proxy that wants credentials (407): given only after the
// proxy's challenge and in the scheme it names among Basic, Digest and NTLM,
// made by the library's credentials. A proxy that wants Digest is never handed
// the password in Basic, and Negotiate, which would hand over the user's
// Kerberos ticket, is never answered.
//
//   VrelProxyAnswer answer(proxy);
//   for (;;) {
//       HTTPRequest request(...);   // its URI as the proxy gets it
//       answer.apply(request);
//       ... send, receive `response`
//       if (response.getStatus() != 407 || !answer.take(response)) break;
//   }
#include <string>

#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPNTLMCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include "biz_common/vrel-business/src/vrel_proxy.h"

class VrelProxyAnswer {
public:
    explicit VrelProxyAnswer(const VrelProxy &proxy);
    VrelProxyAnswer(const VrelProxyAnswer &) = delete;
    VrelProxyAnswer &operator=(const VrelProxyAnswer &) = delete;

    // After a 407: true when the request is to go again with an answer (there
    // are credentials, the proxy names a scheme answered here, and its
    // challenge is new: a first one, NTLM's second round or a stale Digest
    // nonce). False: the refusal stands.
    bool take(const Poco::Net::HTTPResponse &refusal);
    // Adds the answer to the challenge taken last; nothing before one.
    void apply(Poco::Net::HTTPRequest &request);

private:
    Poco::Net::HTTPCredentials credentials_; // Basic and Digest
    Poco::Net::HTTPNTLMCredentials ntlm_;
    const bool hasUser_;
    Poco::Net::HTTPResponse challenge_; // Basic or Digest: the chosen Proxy-Authenticate line only
    bool ntlmChosen_ = false;
    std::string ntlmToken_; // the proxy's NTLM challenge; empty in the first round
    int answers_ = 0;
};
