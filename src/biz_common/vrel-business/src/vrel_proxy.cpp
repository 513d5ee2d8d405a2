/*
 * Translates the proxy the environment names for a URL into the business layer's own type, or
 * throws when that proxy is refused.
 */
#include "biz_common/vrel-business/src/vrel_proxy.h"

#include <Poco/Exception.h>

#include "base/log/log.h"
#include "platform/proxy_environment.h"

std::optional<VrelProxy> vrelProxyFor(const std::string &url) {
    const platform::EnvironmentProxy proxy = platform::environmentProxyFor(url);
    // Tested before the server, so that a refused proxy cannot pass for no proxy.
    if (!proxy.refusal.empty()) {
        LOG_ERROR(LogModule::Global) << "proxy from " << proxy.variable << " refused, " << proxy.refusal
                                     << "; the request is not sent";
        throw Poco::NotImplementedException(proxy.refusal + " (" + proxy.variable + ")");
    }
    if (!proxy.server) {
        return std::nullopt;
    }
    return VrelProxy{proxy.server->host, proxy.server->port, proxy.server->user, proxy.server->password};
}
