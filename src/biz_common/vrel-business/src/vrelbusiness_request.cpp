/*
 * Builds and starts the requests used by the business operations. make() and makeBare() differ in
 * the bare flag given to the request, and send() and sendBare() in whether the device and user
 * headers are added before the shared HTTP manager takes over. formatPath() fills path patterns
 * beforehand.
 */
#include "biz_common/vrel-business/src/vrelbusiness_request.h"

#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelhttpmanager.h"

namespace VrelBusinessRequest {

namespace {

VrelHttpRequest build(bool bare, const std::string &url, const std::string &method, int64_t timeoutMicros) {
    VrelHttpRequest request(bare);
    request.setUrl(url);
    request.setMethod(method);
    // Zero or a negative value leaves the request's own default timeout in place.
    if (timeoutMicros > 0) {
        request.setTimeout(timeoutMicros);
    }
    return request;
}

} // namespace

VrelHttpRequest make(const std::string &url, const std::string &method, int64_t timeoutMicros) {
    return build(false, url, method, timeoutMicros);
}

VrelHttpRequest makeBare(const std::string &url, const std::string &method, int64_t timeoutMicros) {
    return build(true, url, method, timeoutMicros);
}

void setJsonBody(VrelHttpRequest &request, const std::string &body) {
    request.setContentType("application/json");
    request.setBody(body);
}

void send(VrelHttpRequest &request, VrelHttpCallback handler, bool logResponseContent) {
    request.addDeviceHeaders();
    request.addUserAuthHeaders();
    VrelBusinessEntry::getHttpManager()->sendRequest2(request, std::move(handler), logResponseContent, false);
}

void sendBare(VrelHttpRequest &request, VrelHttpCallback handler, bool logResponseContent) {
    VrelBusinessEntry::getHttpManager()->sendRequest2(request, std::move(handler), logResponseContent, false);
}

std::string formatPath(const std::string &pattern, const std::string &arg) {
    // The braces select the initializer_list overload, which C++ prefers for a braced argument;
    // without them this function would call itself forever.
    return formatPath(pattern, {arg});
}

std::string formatPath(const std::string &pattern, std::initializer_list<std::string> args) {
    std::string out;
    size_t from = 0;
    for (const std::string &arg : args) {
        const auto at = pattern.find("%s", from);
        // Surplus arguments are ignored. With too few, the remaining "%s" stay in the path as
        // text.
        if (at == std::string::npos) {
            break;
        }
        out.append(pattern, from, at - from);
        out += vrelEncodePathArg(arg);
        // The search resumes in the pattern, not in the output, so a "%s" inside an argument is
        // not filled. "/x/%s/y" with "a/b" gives "/x/a%2Fb/y".
        from = at + 2;
    }
    out.append(pattern, from, std::string::npos);
    return out;
}

} // namespace VrelBusinessRequest
