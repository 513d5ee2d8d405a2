#pragma once

// The answer handlers of the business entry's own operations: each turns one
// transport answer into its result record, writes its log lines and hands the
// record to the caller's callback. An empty callback is never invoked. They run
// on the pool thread that executed the request, take no lock and post nothing.

#include <map>
#include <string>

#include "biz_common/vrel-business/src/vrel_response.h"
#include "biz_common/vrel-business/src/vrel_responses.h"

class ConfigureVersionCache;

namespace VrelResponseHandler {

// Plain CommonResponse family: envelope only, then `responseCodeLine` and the status.
void common(const VrelHttpResponse &response, const CommonCallback &callback, const std::string &responseCodeLine,
            const char *failureText = "unexpected json data: ");
// Lock-code family: an empty callback ends the handler before parsing; a
// failure logs the body as well; no response-code line.
void lockCode(const VrelHttpResponse &response, const CommonCallback &callback);
// Only logs the status.
void notifyMessageByUser(const VrelHttpResponse &response);
// Unparsed answers.
void httpBody(const VrelHttpResponse &response, const HttpBodyCallback &callback);
void rawCommon(const VrelHttpResponse &response, const CommonCallback &callback);
void rawResponse(const VrelHttpResponse &response, const ResponseCallback &callback);

void qrCode(const VrelHttpResponse &response, const QrCodeCallback &callback);
void loginQrCode(const VrelHttpResponse &response, const LoginQrCodeCallback &callback);
void scanQrCodeStatus(const VrelHttpResponse &response, const std::string &jumpUrl,
                      const ScanQrCodeStatusCallback &callback);
void pluginTicket(const VrelHttpResponse &response, const PluginTicketCallback &callback);
void thirdFeedbackToken(const VrelHttpResponse &response, const ThirdFeedbackTokenCallback &callback);
void uploadFileToken(const VrelHttpResponse &response, const UploadFileTokenCallback &callback);
void uploadLogToken(const VrelHttpResponse &response, const UploadFileTokenCallback &callback);

// Compact JSON text of `text`; empty when it is not JSON.
std::string normalizeConfigure(const std::string &text);
// `cached` holds the payloads the cache had at request time; new payloads
// (status 0) are stored in `cache` under `userId`.
void configuresWithVersion(const VrelHttpResponse &response, const std::map<std::string, std::string> &cached,
                           const std::string &userId, ConfigureVersionCache &cache,
                           const QueryConfigureWithVersionCallback &callback);
QueryConfigureResponse toQueryConfigureResponse(const QueryConfigureWidthVersionResponse &response,
                                                const std::string &name);

void upgradeInfo(const VrelHttpResponse &response, const UpgradeInfoCallback &callback);
void popupsInfo(const VrelHttpResponse &response, const PopupsInfoCallback &callback);
void uiSwitch(const VrelHttpResponse &response, const UiSwitchCallback &callback);
void pluginRelease(const VrelHttpResponse &response, const PluginReleaseCallback &callback);

void wakeDevice(const VrelHttpResponse &response, const WakeDeviceCallback &callback);
void transportRpcRequest(const VrelHttpResponse &response, const TransportRpcRequest &request,
                         const TransportRpcRequestCallback &callback);
void transportRpcResponse(const VrelHttpResponse &response, const TransportRpcResponse &answer,
                          const TransportRpcResponseCallback &callback);
void uploadToFilepicker(const VrelHttpResponse &response, const UploadToFilepickerCallback &callback);

} // namespace VrelResponseHandler
