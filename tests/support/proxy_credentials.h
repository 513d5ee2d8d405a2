#pragma once

// Proxy credentials as people write them in https_proxy, and curl as the
// control for what a proxy must get for them: every client of the program
// sends a proxy the Proxy-Authorization bytes curl sends.
//
//   RecordingProxy proxy;
//   for (const std::string &written : quillon::test::writtenProxyCredentials()) {
//       const std::string expected = quillon::test::curlsProxyAuthorization(proxy, written);
//       ... run ours with https_proxy=proxy.url(written), compare the recorded line
//   }
#include <string>
#include <vector>

#include "support/recording_proxy.h"

namespace quillon::test {

// "user:password" as written in the variable: a Windows domain account, a
// password with each character URL rules would want encoded, UTF-8 encoded
// and written as it is, a "%" that encodes nothing.
std::vector<std::string> writtenProxyCredentials();

// The Proxy-Authorization line curl sends `proxy` for an https URL when
// https_proxy is proxy.url(written); empty when it sends none there.
std::string curlsProxyAuthorization(const RecordingProxy &proxy, const std::string &written);

} // namespace quillon::test
