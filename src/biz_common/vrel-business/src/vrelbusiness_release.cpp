/*
 * Fetches upgrade, popup and plugin release information and posts release triggers, with each
 * answer going to its own response handler. Requests are built and sent through
 * VrelBusinessRequest, so they carry the device and user headers. parsePluginRelease works in the
 * other direction: it turns the data object of a plugin release answer into PluginRelease records
 * for its caller.
 */
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrel_response_handlers.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelbusiness_request.h"

namespace {
// 10 * 1,000,000 microseconds, so 10 seconds.
constexpr int64_t kUpgradeInfoTimeoutMicros = 10 * VrelBusinessRequest::kMicrosPerSecond;
} // namespace

void VrelBusinessEntry::getUpgradeInfo(const UpgradeInfoCallback &callback) {
    VrelHttpRequest request =
        VrelBusinessRequest::make(VrelApiPath::kReleaseFetchUpdate, "GET", kUpgradeInfoTimeoutMicros);
    VrelBusinessRequest::send(request, [callback](const VrelHttpResponse &response) {
        VrelResponseHandler::upgradeInfo(response, callback);
    });
}

void VrelBusinessEntry::getPopupsInfo(const std::string &sourceVersion, const PopupsInfoCallback &callback) {
    std::string path = VrelApiPath::kReleaseFetchPopupsInfo;
    // Without a version the query string is dropped altogether. With one, the value is encoded
    // first: "a&b" becomes "?source_version=a%26b", where a raw "&" would start a second
    // parameter.
    if (!sourceVersion.empty()) {
        path += "?source_version=" + vrelEncodePathArg(sourceVersion);
    }
    VrelHttpRequest request = VrelBusinessRequest::make(path, "GET");
    VrelBusinessRequest::send(
        request, [callback](const VrelHttpResponse &response) { VrelResponseHandler::popupsInfo(response, callback); });
}

void VrelBusinessEntry::sendReleaseTrigger(const std::string &targetId, const std::string &body,
                                           const CommonCallback &callback) {
    VrelHttpRequest request = VrelBusinessRequest::make(
        VrelBusinessRequest::formatPath(VrelApiPath::kReleaseTriggerUpdate, targetId), "POST");
    // The body is sent as received, so it must already be JSON text.
    VrelBusinessRequest::setJsonBody(request, body);
    VrelBusinessRequest::send(request, [callback](const VrelHttpResponse &response) {
        VrelResponseHandler::common(response, callback, "sendReleaseTrigger response code: ");
    });
}

void VrelBusinessEntry::queryPluginRelease(const std::vector<PluginReleaseQuery> &queries,
                                           const PluginReleaseCallback &callback) {
    // An empty query list still makes a request, with "details" as an empty array.
    Poco::JSON::Array details;
    for (const PluginReleaseQuery &query : queries) {
        Poco::JSON::Object detail;
        detail.set("plugin_id", query.pluginId);
        detail.set("current_version", query.currentVersion);
        details.add(detail);
    }
    Poco::JSON::Object body;
    body.set("details", details);
    VrelHttpRequest request = VrelBusinessRequest::make(VrelApiPath::kPluginReleaseDetails, "POST");
    VrelBusinessRequest::setJsonBody(request, vrelJsonText(body));
    VrelBusinessRequest::send(request, [callback](const VrelHttpResponse &response) {
        VrelResponseHandler::pluginRelease(response, callback);
    });
}

// Results are appended, so entries already in releases stay. A null object or a missing list is
// logged and leaves the vector as it was, while a malformed element throws; callers must handle
// both.
void VrelBusinessEntry::parsePluginRelease(const Poco::JSON::Object::Ptr &data, std::vector<PluginRelease> &releases) {
    if (!data) {
        LOG_ERROR(LogModule::Global) << "dataObj is null";
        return;
    }
    // getArray gives null when the key is absent and also when its value is not an array.
    Poco::JSON::Array::Ptr list = data->getArray("releases");
    if (!list) {
        LOG_ERROR(LogModule::Global) << "releases is null";
        return;
    }
    for (size_t i = 0; i < list->size(); ++i) {
        Poco::JSON::Object::Ptr element = list->getObject(static_cast<unsigned int>(i));
        if (!element) {
            // One bad element stops the whole parse. If the second of three is a string, the first
            // is already in releases when this is thrown, so the vector should not be used as a
            // full result after an exception.
            throw Poco::NullPointerException("release is not an object");
        }
        PluginRelease release;
        VrelJsonRead::optional(element, "plugin_id", release.pluginId);
        VrelJsonRead::optional(element, "version", release.version);
        VrelJsonRead::optional(element, "action", release.action);
        VrelJsonRead::optional(element, "url", release.url);
        VrelJsonRead::optional(element, "md5", release.md5);
        VrelJsonRead::optional(element, "size", release.size);
        releases.push_back(std::move(release));
    }
}
