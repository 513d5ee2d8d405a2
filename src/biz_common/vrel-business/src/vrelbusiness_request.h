#pragma once

// The request shape shared by the business entry's operations: a plain
// request (common headers) on a path of the current API address or on a full
// URL, a JSON body for POSTs, the device and user authorisation headers, and
// the hand-over to the HTTP manager with the default signing key.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "biz_common/vrel-business/src/vrel_response.h"
#include "biz_common/vrel-business/src/vrelhttprequest.h"

namespace VrelBusinessRequest {

constexpr int64_t kMicrosPerSecond = 1000 * 1000;

// `url` starting with "/" is a path on the current API address, anything else a full URL.
VrelHttpRequest make(const std::string &url, const std::string &method, int64_t timeoutMicros = 0);
// A request without the common headers (calls that leave the business API).
VrelHttpRequest makeBare(const std::string &url, const std::string &method, int64_t timeoutMicros = 0);
// Sets a JSON body with its content type.
void setJsonBody(VrelHttpRequest &request, const std::string &body);
// Adds the device and user authorisation headers and starts the request on the pool.
void send(VrelHttpRequest &request, VrelHttpCallback handler, bool logResponseContent = true);
// Starts a bare request on the pool as it is.
void sendBare(VrelHttpRequest &request, VrelHttpCallback handler, bool logResponseContent);
// Puts `arg`, percent-encoded, in place of the first "%s" of `pattern`.
std::string formatPath(const std::string &pattern, const std::string &arg);
// Fills each "%s" of `pattern` in turn with the next argument, percent-encoded
// (inserted raw, "/", "?" or "&" would change the request).
std::string formatPath(const std::string &pattern, std::initializer_list<std::string> args);

} // namespace VrelBusinessRequest
