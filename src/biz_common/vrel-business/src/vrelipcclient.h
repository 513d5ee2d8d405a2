#pragma once

// Plain HTTP to the local plugin servers and the health daemon on 127.0.0.1.
// Every operation is synchronous: one client per call, 3 s to connect and 3 s
// to read, and the callback (when set) has run before the call returns.

#include <cstdint>
#include <functional>
#include <string>

#include <Poco/JSON/Object.h>

#include "biz_common/vrel-business/src/vrel_response.h"

struct PluginServerParams {
    std::string token;
    int32_t port = 0; // of the plugin server on 127.0.0.1; not sent
    std::string pluginId;
    std::string protocolVersion;
};

struct PluginCmdParams : PluginServerParams {
    std::string cmd;
    int32_t pluginPort = 0;
    std::string pluginToken;
};

struct PluginStateNotifyParams : PluginCmdParams {
    std::string detectStateEventName;
};

struct HealthdParams {
    std::string token;
    int32_t port = 0;
};

// The local server's ticket (the entry's own PluginTicketResponse is the
// business API's ticket for a plugin).
struct LocalPluginTicketResponse : CommonResponse {
    std::string ticket;
    uint64_t expiredAt = 0;
};

struct QueryHealthdReportDumpConfigResponse : CommonResponse {
    uint32_t serverPid = 0;
    bool reportDumpSwitch = false;
    std::string reportReqToken;
    std::string lagDumpPath;
    uint32_t delay = 0;
};

using LocalPluginTicketCallback = std::function<void(const LocalPluginTicketResponse &)>;
using QueryHealthdReportDumpConfigCallback = std::function<void(const QueryHealthdReportDumpConfigResponse &)>;

class VrelIpcClient {
public:
    static Poco::JSON::Object::Ptr parseCommonResponse(const VrelHttpResponse &response, CommonResponse &record);

    void pluginCmdRequest(const PluginCmdParams &params, const CommonCallback &callback);
    void pluginNotifyRequest(const PluginStateNotifyParams &params, const CommonCallback &callback);
    void pluginTicketRequest(const PluginServerParams &params, const LocalPluginTicketCallback &callback);
    void queryHealthdReportDumpConfig(const HealthdParams &params,
                                      const QueryHealthdReportDumpConfigCallback &callback);
    void updateHealthdReportDumpReport(const HealthdParams &params, const CommonCallback &callback);
};
