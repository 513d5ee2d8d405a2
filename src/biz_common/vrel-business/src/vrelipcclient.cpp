/*
 * Sends JSON commands and queries to servers on the local machine and hands the decoded replies to
 * callbacks. Where an operation has a body, its parameters first become JSON text; exchange() then
 * sends the request and reduces the outcome to a status code and a body, logResult() records it,
 * and handle() checks it under kLocalRule and fills the typed response. Nothing is kept between
 * calls, so the operations can run in any order.
 */
#include "biz_common/vrel-business/src/vrelipcclient.h"

#include <httplib.h>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrel_reply.h"

using namespace VrelReply;

namespace {

// Connecting and reading are limited separately, so a caller's thread can be held for longer than
// this: 2 s to connect and then a silent server makes about 5 s.
constexpr time_t kTimeoutSeconds = 3;
// The five operations share this rule and its one name; in the log it is the path written by
// logResult() that tells them apart.
const Rule kLocalRule{"VrelIpcClient", Guard::After, Check::Checker, Expiry::None, Policy::Keep};

// The reply as the checker sees it: -1 without a response; the body only of a 200.
VrelHttpResponse exchange(int32_t port, const std::string &path, const std::string *body) {
    VrelHttpResponse reply;
    reply.code = -1;
    // The parameter structs start with port 0, so a port that was never filled in ends here with
    // code -1 and no content, just like a failed connection.
    if (port < 1 || port > 65535) {
        return reply; // no connection attempt to a port that cannot exist
    }
    httplib::Client client(VrelApiPath::kPluginServerHost, port);
    client.set_connection_timeout(kTimeoutSeconds, 0);
    client.set_read_timeout(kTimeoutSeconds, 0);
    // The pointer decides the method, not the text: null sends a GET, while an empty string would
    // still be a POST.
    httplib::Result result = body ? client.Post(path.c_str(), httplib::Headers{{"Content-Type", "application/json"}},
                                                *body, "application/json")
                                  : client.Get(path.c_str());
    // The result is false when no response arrived, for instance on a refused connection or a
    // timeout, and the code then stays -1. A 404 with an error page gives code 404 and empty
    // content.
    if (result) {
        reply.code = result->status;
        if (result->status == 200) {
            reply.content = result->body;
        }
    }
    return reply;
}

// Adds the fields common to the plugin requests and serialises the object at once. It has to be
// the last step: a field set on the object afterwards would not be in the returned text.
std::string serverBody(const PluginServerParams &p, Poco::JSON::Object &object) {
    object.set("token", p.token);
    object.set("plugin_id", p.pluginId);
    object.set("protocol_version", p.protocolVersion);
    return vrelJsonText(object);
}

// The plugin_port sent here is data for the receiver; the port the request goes to is params.port,
// which stays out of the body.
void setCmd(const PluginCmdParams &p, Poco::JSON::Object &object) {
    object.set("cmd", p.cmd);
    object.set("plugin_port", p.pluginPort);
    object.set("plugin_token", p.pluginToken);
}

// A null cmd leaves that part out of the line. With withBody false the reply's content is not
// logged at all, not even masked.
void logResult(const std::string &path, const VrelHttpResponse &reply, int32_t port, const std::string *cmd,
               bool withBody) {
    LogStatement line(false, LOG_LEVEL_INFO, __FILE__, "VrelIpcClient", __LINE__, LogModule::Global);
    line << "request result, url:" << path << ", http code:" << reply.code << ", server port:" << port;
    if (cmd) {
        line << ", cmd:" << *cmd;
    }
    if (withBody) {
        line << ", response:" << maskedBody(reply.content);
    }
}

} // namespace

Poco::JSON::Object::Ptr VrelIpcClient::parseCommonResponse(const VrelHttpResponse &response, CommonResponse &record) {
    return checkEnvelope(response, record);
}

void VrelIpcClient::pluginCmdRequest(const PluginCmdParams &params, const CommonCallback &callback) {
    LOG_INFO(LogModule::Global) << "request plugin cmd start";
    Poco::JSON::Object object;
    setCmd(params, object);
    const std::string body = serverBody(params, object);
    const VrelHttpResponse reply = exchange(params.port, VrelApiPath::kPluginCmd, &body);
    logResult(VrelApiPath::kPluginCmd, reply, params.port, &params.cmd, true);
    handle<CommonResponse>(kLocalRule, reply, callback, nullptr);
}

void VrelIpcClient::pluginNotifyRequest(const PluginStateNotifyParams &params, const CommonCallback &callback) {
    LOG_INFO(LogModule::Global) << "request plugin notify start";
    Poco::JSON::Object object;
    setCmd(params, object);
    // Set before serverBody(), which turns the object into the text that is sent.
    object.set("detect_state_event_name", params.detectStateEventName);
    const std::string body = serverBody(params, object);
    const VrelHttpResponse reply = exchange(params.port, VrelApiPath::kPluginNotify, &body);
    logResult(VrelApiPath::kPluginNotify, reply, params.port, &params.cmd, true);
    handle<CommonResponse>(kLocalRule, reply, callback, nullptr);
}

void VrelIpcClient::pluginTicketRequest(const PluginServerParams &params, const LocalPluginTicketCallback &callback) {
    LOG_INFO(LogModule::Global) << "request plugin ticket start";
    Poco::JSON::Object object;
    const std::string body = serverBody(params, object);
    const VrelHttpResponse reply = exchange(params.port, VrelApiPath::kPluginTicket, &body);
    // The ticket in the logged body is masked.
    logResult(VrelApiPath::kPluginTicket, reply, params.port, nullptr, true);
    handle<LocalPluginTicketResponse>(kLocalRule, reply, callback,
                                      [](const DataPtr &data, LocalPluginTicketResponse &r) {
                                          // Both fields are read as optional, so a reply lacking
                                          // them is not treated like one lacking the required
                                          // fields of a login.
                                          VrelJsonRead::optional(data, "ticket", r.ticket);
                                          VrelJsonRead::optional(data, "expired_at", r.expiredAt);
                                      });
}

void VrelIpcClient::queryHealthdReportDumpConfig(const HealthdParams &params,
                                                 const QueryHealthdReportDumpConfigCallback &callback) {
    LOG_INFO(LogModule::Global) << "request start";
    // The null body makes this a GET, so params.token is not sent; only the port is used.
    const VrelHttpResponse reply = exchange(params.port, VrelApiPath::kHealthdConfig, nullptr);
    // The body is kept out of the log; it is where report_req_token arrives.
    logResult(VrelApiPath::kHealthdConfig, reply, params.port, nullptr, false);
    handle<QueryHealthdReportDumpConfigResponse>(
        kLocalRule, reply, callback, [](const DataPtr &data, QueryHealthdReportDumpConfigResponse &r) {
            VrelJsonRead::optional(data, "server_pid", r.serverPid);
            VrelJsonRead::optional(data, "report_dump_switch", r.reportDumpSwitch);
            VrelJsonRead::optional(data, "report_req_token", r.reportReqToken);
            VrelJsonRead::optional(data, "lag_dump_path", r.lagDumpPath);
            VrelJsonRead::optional(data, "delay", r.delay);
        });
}

void VrelIpcClient::updateHealthdReportDumpReport(const HealthdParams &params, const CommonCallback &callback) {
    LOG_INFO(LogModule::Global) << "request start";
    // Built directly instead of through serverBody(), since HealthdParams has no plugin id or
    // protocol version to send.
    const std::string body = vrelJsonText({{"token", params.token}});
    const VrelHttpResponse reply = exchange(params.port, VrelApiPath::kHealthdReport, &body);
    logResult(VrelApiPath::kHealthdReport, reply, params.port, nullptr, false);
    handle<CommonResponse>(kLocalRule, reply, callback, nullptr);
}
