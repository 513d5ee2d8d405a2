/*
 * Asks the server for named configuration values, sending the cached version of each name and
 * passing the cached values to the response handler along with the answer.
 * queryConfiguresWithVersion makes the request; queryConfigures and queryConfigure call it and
 * reshape its result for their own callback types. The cache is looked up by user id and name, so
 * the user id is read once and kept until the answer arrives.
 */
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_configure_cache.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrel_response_handlers.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelbusiness_request.h"
#include "biz_common/vrel-business/src/vrellogin.h"

namespace {
constexpr size_t kMaxConfigureNames = 30;
} // namespace

void VrelBusinessEntry::queryConfiguresWithVersion(const std::vector<std::string> &names,
                                                   QueryConfigureWithVersionCallback callback) {
    VrelHttpRequest request = VrelBusinessRequest::make(VrelApiPath::kConfiguresWithVersion, "POST");
    const std::string userId = login_->getUserId();
    const ConfigureVersionCache &cache = ConfigureVersionCache::instance();
    std::map<std::string, std::string> cached;
    Poco::JSON::Array entries;
    for (const std::string &name : names) {
        Poco::JSON::Object entry;
        entry.set("name", name);
        // A name without a cache entry is still listed, with an empty version. If "a" is cached at
        // version "3" and "b" is unknown, the body carries "3" for a and "" for b, and cached
        // holds just the value of a.
        std::optional<ConfigureVersionCache::Entry> hit = cache.get(userId, name);
        entry.set("version", hit ? hit->version : std::string());
        if (hit) {
            cached[name] = hit->value;
        }
        entries.add(entry);
    }
    Poco::JSON::Object body;
    body.set("configures", entries);
    VrelBusinessRequest::setJsonBody(request, vrelJsonText(body));
    // The values and the user id travel with the handler, so the answer is handled against what
    // was sent even if the login changes meanwhile.
    VrelBusinessRequest::send(request, [cached = std::move(cached), userId,
                                        callback = std::move(callback)](const VrelHttpResponse &response) {
        VrelResponseHandler::configuresWithVersion(response, cached, userId, ConfigureVersionCache::instance(),
                                                   callback);
    });
}

void VrelBusinessEntry::queryConfigures(const std::vector<std::string> &names,
                                        const QueryMultiConfigureCallback &callback) {
    if (!callback) {
        return;
    }
    // Sizes 1 to 30 pass. 0 or 31 names are answered before this method returns, and no request is
    // made.
    if (names.empty() || names.size() > kMaxConfigureNames) {
        LOG_ERROR(LogModule::Global) << "size is invalid: " << names.size();
        QueryMultiConfigureResponse response;
        response.httpStatusCode = 400;
        response.code = -1;
        response.msg = "Invalid size";
        callback(response);
        return;
    }
    queryConfiguresWithVersion(names, [callback](const QueryConfigureWidthVersionResponse &response) {
        callback(toQueryMultiConfigureResponse(response));
    });
}

// The name is kept for the handler because the shared answer is a map, from which one entry has to
// be picked.
void VrelBusinessEntry::queryConfigure(const std::string &name, const QueryConfigureCallback &callback) {
    queryConfiguresWithVersion({name}, [name, callback](const QueryConfigureWidthVersionResponse &response) {
        vrelDeliver(callback, VrelResponseHandler::toQueryConfigureResponse(response, name));
    });
}

QueryMultiConfigureResponse
VrelBusinessEntry::toQueryMultiConfigureResponse(const QueryConfigureWidthVersionResponse &response) {
    QueryMultiConfigureResponse out;
    out.httpStatusCode = response.httpStatusCode;
    out.code = response.code;
    out.msg = response.msg;
    for (const auto &[name, item] : response.configures) {
        out.configures[name] = item.data;
    }
    return out;
}
