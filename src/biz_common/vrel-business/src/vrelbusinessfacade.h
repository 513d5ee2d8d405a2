#pragma once

// The rest of the program reaches the business API through these functions:
// each finds the process-wide business entry and forwards its arguments, in
// order and unchanged, to the one operation of the same purpose. Callbacks run
// later on a pool thread of the HTTP manager, except queryPluginTicket, which
// completes on the calling thread. Callers whose callback touches an object
// that may be gone, or the GUI, wrap it in a weak callback and post GUI work to
// the GUI thread themselves.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "biz_common/vrel-business/src/vrel_responses.h"
#include "biz_common/vrel-business/src/vrellogin.h"

namespace VrelBusinessFacade {

// Entry life cycle and identity.
void init(bool disibleNetworkSwitch, const std::string &systemId, uint32_t lcid, const std::string &versionName,
          const std::string &channel);
void uninit();
void setDeviceInfo(const std::string &clientId, const std::string &deviceId);
void setDeviceId(const std::string &deviceId);
void setCode1120Handler(const std::function<void()> &handler);
// Blocks until every task of the pool the HTTP manager runs requests on has
// finished, retries included. Never call it from a task of that pool: it would
// wait for itself.
void waitAllRequests();

// Event reports (queued; sent in the next batch).
void reportEvent(const std::string &event, int32_t code, const std::string &msg,
                 const std::map<std::string, std::string> &extra);
void reportEvents(const std::string &event, int32_t code, const std::string &msg,
                  const std::vector<std::map<std::string, std::string>> &extras);

// Login token store and login calls.
void setUserLogin(const std::string &accessToken, const std::string &userId);
void setGuestLogin(const std::string &guestToken, const std::string &guestId);
// The same two operations under the names the login model knows them by.
void setUserLoginInfo(const std::string &accessToken, const std::string &userId);
void setGuestLoginInfo(const std::string &guestToken, const std::string &guestId);
void loginByEmail(const std::string &address, const std::string &code, const LoginCallback &callback);
void loginByOrvoAccToken(const std::string &token, const LoginCallback &callback);
void loginByPhone(const std::string &countryCode, const std::string &mobile, const std::string &code,
                  const LoginCallback &callback);
void loginByQrCode(const std::string &jumpUrl, const std::string &token, const LoginCallback &callback);
void loginByZorbToken(const std::string &token, const LoginCallback &callback);
void logout(const CommonCallback &callback);
void requestEmailCode(const std::string &address, const CommonCallback &callback);
void requestSmsCode(const std::string &countryCode, const std::string &mobile, const CommonCallback &callback);
void checkZorbToken(const std::string &accessToken, const CheckTokenCallback &callback);
void checkOrvoAccToken(const std::string &accessToken, const CheckTokenCallback &callback);

// Configuration.
void queryConfigure(const std::string &name, const QueryConfigureCallback &callback);
void queryConfigures(const std::vector<std::string> &names, const QueryMultiConfigureCallback &callback);
void queryConfiguresWithVersion(const std::vector<std::string> &names, QueryConfigureWithVersionCallback callback);

// Releases.
void getUpgradeInfo(const UpgradeInfoCallback &callback);
void sendReleaseTrigger(const std::string &targetId, const std::string &body, const CommonCallback &callback);
void queryPluginRelease(const std::vector<PluginReleaseQuery> &queries, const PluginReleaseCallback &callback);

// Codes, tokens and tickets.
void getQrCode(const WolGuideInfo &info, const QrCodeCallback &callback);
void getThirdFeedbackToken(const ThirdFeedbackTokenCallback &callback);
void getUploadFileToken(const UploadFileTokenCallback &callback);
void getUploadLogToken(const UploadFileTokenCallback &callback);
void queryPluginTicket(const std::string &pluginIdent, const PluginTicketCallback &callback);
void requestSmsCodeUnlock(const std::string &validateType, const CommonCallback &callback);
void verifySafeLock(const std::string &validateType, const std::string &code, const CommonCallback &callback);

// Devices and messages.
void sendModifyAppFlag(const std::string &body, CommonCallback callback);
void sendNotifyDeviceReboot(const std::string &deviceId, const CommonCallback &callback);
void sendNotifyMessageByUser(const std::string &userId, const std::string &body);
void sendTransportRpcRequest(const TransportRpcRequest &request, const TransportRpcRequestCallback &callback);
void sendTransportRpcResponse(const TransportRpcResponse &answer, const TransportRpcResponseCallback &callback);
void sendWakingDevice(const std::string &deviceId, const WakeDeviceCallback &callback);

// Uploads and plain GETs.
void uploadToFilepicker(const UploadToFilepickerRequest &request, const UploadToFilepickerCallback &callback);
void getApiPath(const std::string &path, const HttpBodyCallback &callback);
void getFullUrl(const std::string &url, const HttpBodyCallback &callback);

} // namespace VrelBusinessFacade

#include "biz_common/vrel-business/src/vrelbusinessfacade_clients.h"
