#pragma once

// The business API client for plugins. A plugin acts with an identity of its
// own (plugin ident, user id, token, device id, client id), never with the
// logged-in user's headers; requests are signed with the plugin key. Each
// operation starts one request and returns; callbacks run on a transport
// pool thread, and an empty callback is never invoked.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include "biz_common/vrel-business/src/vrel_response.h"
#include "biz_common/vrel-business/src/vrel_responses.h"

struct PluginRequestIdentity {
    std::string pluginIdent;
    std::string userId;
    std::string token;
    std::string deviceId;
    std::string clientId;
};

struct FpTokenParams : PluginRequestIdentity {
    std::string type;
    uint32_t fileType = 0;
};

struct LoginByTicketParams {
    std::string pluginIdent;
    std::string ticket;
};

struct NotifyMyDeviceParams : PluginRequestIdentity {
    std::string notifyEvent;
    std::string templateId;
    std::string params; // JSON text of an object; anything else is sent as {}
};

struct PluginEventItem {
    std::string event;
    int32_t code = 0;
    std::string msg;
    std::map<std::string, std::string> extra;
};

struct EventBatchReportParams : PluginRequestIdentity {
    std::vector<PluginEventItem> events;
};

struct FilepickerUploadInfo {
    std::vector<uint8_t> data;
    std::string token;
    std::string url;
};

struct GetPluginFpTokenResponse : CommonResponse {
    std::string token;
    std::string reqUrl;
    uint64_t expireAt = 0;
};

struct PluginLoginByTicketResponse : CommonResponse {
    std::string userId;
    std::string token;
    std::string deviceId;
    std::string clientId;
};

using GetPluginFpTokenCallback = std::function<void(const GetPluginFpTokenResponse &)>;
using PluginLoginByTicketCallback = std::function<void(const PluginLoginByTicketResponse &)>;

class VrelPlugin {
public:
    static Poco::JSON::Object::Ptr parseCommonResponse(const VrelHttpResponse &response, CommonResponse &record);

    void getPluginFpToken(const FpTokenParams &params, const GetPluginFpTokenCallback &callback);
    void pluginLoginByTicket(const LoginByTicketParams &params, const PluginLoginByTicketCallback &callback);
    void pluginNotifyMyDevice(const NotifyMyDeviceParams &params, const CommonCallback &callback);
    // The answer is the file picker's own (no envelope); see UploadToFilepickerResponse.
    void pluginUploadToFp(const FilepickerUploadInfo &info, const UploadToFilepickerCallback &callback);
    // Goes to the deployment's event endpoint.
    void sendPluginEventBatchReport(const EventBatchReportParams &params, const CommonCallback &callback);
};
