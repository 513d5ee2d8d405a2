/*
 * Builds the plugin requests of the business API, sends them and turns the replies into typed
 * records for the callbacks. The four enveloped operations make a request with makeRequest, add
 * identity headers from the caller's parameters and hand it to dispatch with a handler built from
 * pluginRule. The file upload builds its request by hand and has a reply handler of its own. No
 * state is kept between calls: what a ticket login returns goes only to its callback, and the
 * caller must pass it in again with each later operation.
 */
#include "biz_common/vrel-business/src/vrelplugin.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrel_reply.h"
#include "biz_common/vrel-business/src/vrel_response_handlers.h"
#include "platform/logged_url.h"

using namespace VrelReply;

namespace {

// Shared by all the operations below, the upload included, so changing a flag here changes every
// plugin request.
const Send kPluginSend{true, true, false};

// Operations differ only in the name given here. Callers pass string literals, which stay valid
// however late the reply is handled.
Rule pluginRule(const char *operation) {
    return Rule{operation, Guard::After, Check::Checker, Expiry::None, Policy::Keep};
}

// Every identity header goes out, also when empty.
void setIdentity(VrelHttpRequest &request, const PluginRequestIdentity &id) {
    request.setPluginIdentHeader(id.pluginIdent);
    request.setBearerAuthorization(id.token);
    request.setUserIdHeader(id.userId);
    request.setClientIdHeader(id.clientId);
    request.setDeviceIdHeader(id.deviceId);
}

// The object held by `text`, or an empty object when it holds anything else.
Poco::JSON::Object::Ptr objectOrEmpty(const std::string &text) {
    if (!text.empty()) {
        try {
            Poco::Dynamic::Var root = Poco::JSON::Parser().parse(text);
            // An array such as [1,2] parses without error, so the type is tested first; extract
            // would throw on a mismatch.
            if (root.type() == typeid(Poco::JSON::Object::Ptr)) {
                Poco::JSON::Object::Ptr object = root.extract<Poco::JSON::Object::Ptr>();
                if (object) {
                    return object;
                }
            }
        } catch (const Poco::Exception &) {
            // falls back to an empty object, as the service expects one
        }
    }
    // Reached by empty text, by a non-object and by a parse failure, so the result is never null
    // and callers can nest it unchecked.
    return new Poco::JSON::Object;
}

} // namespace

Poco::JSON::Object::Ptr VrelPlugin::parseCommonResponse(const VrelHttpResponse &response, CommonResponse &record) {
    return checkEnvelope(response, record);
}

// A GET without a body, so both parameters travel in the query: fileType 2 and type "image" end
// the URL in "?filetype=2&type=image".
void VrelPlugin::getPluginFpToken(const FpTokenParams &params, const GetPluginFpTokenCallback &callback) {
    // The type is a query value: encoded, so "&" cannot add a parameter.
    const std::string url = "/api/v1/plugin/tool/fp/token?filetype=" + std::to_string(params.fileType) +
                            "&type=" + vrelEncodePathArg(params.type);
    // The identity is sent in headers, so the logged URL holds no token or user id.
    LOG_INFO(LogModule::Global) << "getPluginFpToken url: " << platform::loggedUrl(url);
    VrelHttpRequest request = makeRequest("GET", url, nullptr, kBare);
    setIdentity(request, params);
    dispatch(request,
             makeHandler<GetPluginFpTokenResponse>(pluginRule("getPluginFpToken"), callback,
                                                   [](const DataPtr &data, GetPluginFpTokenResponse &r) {
                                                       VrelJsonRead::optional(data, "token", r.token);
                                                       VrelJsonRead::optional(data, "req_url", r.reqUrl);
                                                       VrelJsonRead::optional(data, "expire_at", r.expireAt);
                                                   }),
             kPluginSend);
}

void VrelPlugin::pluginLoginByTicket(const LoginByTicketParams &params, const PluginLoginByTicketCallback &callback) {
    const std::string body = vrelJsonText({{"ticket", params.ticket}});
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kPluginLoginByTicket, &body, kJsonType);
    // Only the ident is sent, because a plugin has no user, token or device before this call. The
    // four values read from the reply complete a PluginRequestIdentity.
    request.setPluginIdentHeader(params.pluginIdent);
    dispatch(request,
             makeHandler<PluginLoginByTicketResponse>(pluginRule("pluginLoginByTicket"), callback,
                                                      [](const DataPtr &data, PluginLoginByTicketResponse &r) {
                                                          VrelJsonRead::optional(data, "user_id", r.userId);
                                                          VrelJsonRead::optional(data, "token", r.token);
                                                          VrelJsonRead::optional(data, "device_id", r.deviceId);
                                                          VrelJsonRead::optional(data, "client_id", r.clientId);
                                                      }),
             kPluginSend);
}

void VrelPlugin::pluginNotifyMyDevice(const NotifyMyDeviceParams &params, const CommonCallback &callback) {
    Poco::JSON::Object object;
    object.set("notify_event", params.notifyEvent);
    object.set("template_id", params.templateId);
    // The text is parsed so that it nests as a JSON object; set directly, it would go out as a
    // quoted string.
    object.set("params", objectOrEmpty(params.params));
    const std::string body = vrelJsonText(object);
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kPluginNotifyMyself, &body, kJsonType);
    setIdentity(request, params);
    dispatch(request, makeHandler<CommonResponse>(pluginRule("pluginNotifyMyDevice"), callback, nullptr), kPluginSend);
}

// The body is a bare JSON array with one object per event. An item "open" with code 0, no message
// and no extra becomes {"event":"open","error":{"code":0,"msg":""}}; an empty list still sends a
// request.
void VrelPlugin::sendPluginEventBatchReport(const EventBatchReportParams &params, const CommonCallback &callback) {
    Poco::JSON::Array array;
    for (const PluginEventItem &item : params.events) {
        // The array keeps the pointer, not a copy, so each item needs a new object; a reused one
        // would make all entries show the last item.
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
        entry->set("event", item.event);
        if (!item.extra.empty()) {
            Poco::JSON::Object::Ptr extra = new Poco::JSON::Object;
            for (const auto &[key, value] : item.extra) {
                extra->set(key, value);
            }
            entry->set("extra", extra);
        }
        Poco::JSON::Object::Ptr error = new Poco::JSON::Object;
        error->set("code", item.code);
        error->set("msg", item.msg);
        entry->set("error", error);
        array.add(entry);
    }
    const std::string body = vrelJsonText(array);
    // The endpoint is looked up on each call and put before the path, unlike the other operations,
    // which pass makeRequest the path alone.
    VrelHttpRequest request = makeRequest(
        "POST", VrelDeployment::current().eventEndpoint + VrelApiPath::kPluginEventReportBatch, &body, kJsonType);
    setIdentity(request, params);
    dispatch(request, makeHandler<CommonResponse>(pluginRule("sendPluginEventBatchReport"), callback, nullptr),
             kPluginSend);
}

void VrelPlugin::pluginUploadToFp(const FilepickerUploadInfo &info, const UploadToFilepickerCallback &callback) {
    VrelHttpRequest request(true);
    request.setUrl(info.url);
    request.setMethod("POST");
    // Built from the iterator range, so zero bytes inside the file data are kept.
    request.setBody(std::string(info.data.begin(), info.data.end()));
    // The token is the whole header value here; any scheme prefix must already be part of it.
    request.setHeader("Authorization", info.token);
    // The lambda holds its own copy of callback, because the reply is handled after this method
    // has returned.
    dispatch(
        request,
        [callback](const VrelHttpResponse &response) { VrelResponseHandler::uploadToFilepicker(response, callback); },
        kPluginSend);
}
