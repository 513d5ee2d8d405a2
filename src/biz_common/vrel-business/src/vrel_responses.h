#pragma once

// Result records of the business entry's own operations and the argument
// records those operations take. Every result record that carries the answer
// envelope starts with the three fields of CommonResponse; records are plain
// values, valid for the duration of the callback (copy what you keep).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include "biz_common/vrel-business/src/vrel_response.h"

template <typename R> using VrelCallback = std::function<void(const R &)>;

class VrelBodyFile;

// ---- Argument records ----

struct WolGuideInfo {
    std::string boardManufacturer;
    bool routerSupportWol = false;
    std::string routerModel;
    std::string routerName;
    std::string routerType;
    std::string routerSn;
    std::string deviceName;
};

struct TransportRpcRequest {
    std::string deviceId; // the peer whose RPC endpoint is called (path segment)
    std::string p;        // the RPC's name
    bool needResponse = false;
    Poco::JSON::Object data; // sent only when it has members
};

struct TransportRpcResponse {
    int32_t code = 0;
    std::string msg;
    std::string callId;
    std::string data; // JSON text of an object, or empty
};

struct UploadToFilepickerRequest {
    std::string data; // the file content, byte for byte
    std::string authorization;
    std::string url;
    std::shared_ptr<const VrelBodyFile> file; // instead of `data` when set: the file itself, read as it is sent
};

struct PluginReleaseQuery {
    std::string pluginId;
    std::string currentVersion;
};

// ---- Result records ----

// Status and body handed over unparsed.
struct HttpBodyResponse {
    int32_t httpStatusCode = -1;
    std::string body;
};

// Status and raw body of a plain GET; code is 0 for a 2xx answer, -1 otherwise.
struct Response {
    int32_t httpStatusCode = -1;
    int32_t code = -1;
    std::string msg;
};

struct QrCodeInfo : CommonResponse {
    std::string qrcodeId;
    std::string jumpUrl;
};

struct LoginQrCodeInfo : CommonResponse {
    std::string token;
    std::string qrcodeJumpUrl;
};

struct ScanQrCodeStatusResponse : CommonResponse {
    int32_t status = 0;
    std::string jumpUrl; // the polled jump URL
};

struct PluginTicketResponse : CommonResponse {
    std::string ticket;
    uint64_t expireAt = 0;
};

// Carries no business code: a failed call shows as an empty token.
struct ThirdFeedbackToken {
    int32_t httpStatusCode = -1;
    std::string token;
};

struct GetUploadFileTokenResponse : CommonResponse {
    std::string token;
    std::string reqUrl;
    int32_t ttl = 0;
    int64_t maxSize = 0;
};

struct ConfigureItem {
    std::string data;    // compact JSON text, empty when there is none
    std::string version; // as the server sent it
    int32_t status = 0;  // 0: a new document came with the answer
};
using ConfigureWithVersion = ConfigureItem;

// (sic) "Width": the name other modules know this record by.
struct QueryConfigureWidthVersionResponse : CommonResponse {
    std::map<std::string, ConfigureItem> configures;
};

struct QueryMultiConfigureResponse : CommonResponse {
    std::map<std::string, std::string> configures;
};

struct QueryConfigureResponse : CommonResponse {
    std::string data;
};

struct UpgradeInfoResponse : CommonResponse {
    std::string versionName;
    std::string url;
    std::string md5;
    std::string releaseType;
    std::string subtitle;
    int32_t versionCode = 0;
    std::vector<std::string> changeLogs;
    std::string updateType;
};
using UpgradeInfo = UpgradeInfoResponse;

struct PopupInfo {
    bool enable = false;
    std::string title;
    std::string description;
    std::string btnText;
    std::string introLink;
    std::string primaryBtnText;
    std::string primaryIntroLink;
    std::string imgUrl;
};

struct PopupsInfoResponse : CommonResponse {
    PopupsInfoResponse() { msg = "uninit"; }
    std::vector<PopupInfo> popups;
};
using PopupsInfo = PopupsInfoResponse;

struct UiSwitchResponse : CommonResponse {
    bool switchOn = true;
};

struct PluginRelease {
    std::string pluginId;
    std::string version;
    std::string action;
    std::string url;
    std::string md5;
    uint64_t size = 0;
};

struct PluginReleaseResponse : CommonResponse {
    std::vector<PluginRelease> releases;
};
using QueryPluginReleaseResponse = PluginReleaseResponse;

struct WakeDeviceResponse : CommonResponse {
    bool currentDeviceInSameNetwork = false;
    int32_t assistCount = 0;
    bool routerWol = false;
    std::string routerType;
    std::string routerModel;
    std::string baseBoard;
};

struct TransportRpcRequestRsp : CommonResponse {
    std::string target;
    std::string p;
    bool needResponse = false;
    Poco::JSON::Object data;
    std::string responseData; // the answer's "data"."data" object as indented JSON text
};

struct TransportRpcResponseRsp : CommonResponse {
    int32_t reqCode = 0;
    std::string reqMsg;
    std::string callId;
    std::string reqData;
};

// The file picker answers with a flat object, not the business envelope;
// httpStatusCode 200 is the only sign of success.
struct UploadToFilepickerResponse {
    int32_t httpStatusCode = -1;
    std::string url;
    int32_t fsize = 0;
    std::string md5;
    std::string mime;
    std::string body; // the whole answer when the upload did not succeed
};

using HttpBodyCallback = VrelCallback<HttpBodyResponse>;
using ResponseCallback = VrelCallback<Response>;
using QrCodeCallback = VrelCallback<QrCodeInfo>;
using LoginQrCodeCallback = VrelCallback<LoginQrCodeInfo>;
using ScanQrCodeStatusCallback = VrelCallback<ScanQrCodeStatusResponse>;
using PluginTicketCallback = VrelCallback<PluginTicketResponse>;
using ThirdFeedbackTokenCallback = VrelCallback<ThirdFeedbackToken>;
using UploadFileTokenCallback = VrelCallback<GetUploadFileTokenResponse>;
using QueryConfigureWithVersionCallback = VrelCallback<QueryConfigureWidthVersionResponse>;
using QueryMultiConfigureCallback = VrelCallback<QueryMultiConfigureResponse>;
using QueryConfigureCallback = VrelCallback<QueryConfigureResponse>;
using UpgradeInfoCallback = VrelCallback<UpgradeInfoResponse>;
using PopupsInfoCallback = VrelCallback<PopupsInfoResponse>;
using UiSwitchCallback = VrelCallback<UiSwitchResponse>;
using PluginReleaseCallback = VrelCallback<PluginReleaseResponse>;
using WakeDeviceCallback = VrelCallback<WakeDeviceResponse>;
using TransportRpcRequestCallback = VrelCallback<TransportRpcRequestRsp>;
using TransportRpcResponseCallback = VrelCallback<TransportRpcResponseRsp>;
using UploadToFilepickerCallback = VrelCallback<UploadToFilepickerResponse>;
