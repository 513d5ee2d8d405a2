/*
 * Offers the business client as free functions, so callers need neither the entry nor the login
 * object. Calls about signing in, tokens and verification codes go to login(), the rest mostly to
 * entry(), and waitAllRequests goes straight to the HTTP manager. The functions add little of
 * their own; the exceptions are setUserLogin and setGuestLogin, which keep the user and guest
 * credentials mutually exclusive. That state also decides which endpoints some entry operations
 * choose.
 */
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"

#include <chrono>

#include "biz_common/vrel-business/src/vrelbusinessfacade_entry.h"
#include "biz_common/vrel-business/src/vrelhttpmanager.h"
#include "biz_common/vrel-business/src/vrellogin.h"

namespace VrelBusinessFacade {

void init(bool disibleNetworkSwitch, const std::string &systemId, uint32_t lcid, const std::string &versionName,
          const std::string &channel) {
    entry()->init(disibleNetworkSwitch, systemId, lcid, versionName, channel);
}

void uninit() {
    entry()->uninit();
}

void setDeviceInfo(const std::string &clientId, const std::string &deviceId) {
    entry()->setDeviceInfo(clientId, deviceId);
}

void setDeviceId(const std::string &deviceId) {
    entry()->setDeviceId(deviceId);
}

void setCode1120Handler(const std::function<void()> &handler) {
    entry()->setCode1120Handler(handler);
}

// Blocks with no practical time limit, since the wait is the largest value milliseconds can hold.
// A request that does not finish holds up the caller for as long.
void waitAllRequests() {
    VrelHttpManager::waitForPool(std::chrono::milliseconds::max(), nullptr);
}

// The event is queued, not sent: it goes out with the next flush of the report queue, and is
// dropped once reporting has stopped.
void reportEvent(const std::string &event, int32_t code, const std::string &msg,
                 const std::map<std::string, std::string> &extra) {
    entry()->reportEvent(event, code, msg, extra);
}

// Each map becomes a record of its own with the same event, code and message. Three maps give
// three records, an empty vector gives none.
void reportEvents(const std::string &event, int32_t code, const std::string &msg,
                  const std::vector<std::map<std::string, std::string>> &extras) {
    entry()->reportEvents(event, code, msg, extras);
}

// Clears the guest pair along with setting the user pair. Otherwise a former guest's id and token
// would remain beside the new user's.
void setUserLogin(const std::string &accessToken, const std::string &userId) {
    login()->setAccessToken(accessToken);
    login()->setUserId(userId);
    login()->setGuestId(std::string());
    login()->setGuestToken(std::string());
}

// The mirror of setUserLogin. Emptying the user id matters beyond tidiness: uploadControlMode and
// uploadShareByConfirmation take an empty id as the sign to use their guest paths.
void setGuestLogin(const std::string &guestToken, const std::string &guestId) {
    login()->setAccessToken(std::string());
    login()->setUserId(std::string());
    login()->setGuestId(guestId);
    login()->setGuestToken(guestToken);
}

// Same effect as setUserLogin, including the clearing of the guest pair.
void setUserLoginInfo(const std::string &accessToken, const std::string &userId) {
    setUserLogin(accessToken, userId);
}

void setGuestLoginInfo(const std::string &guestToken, const std::string &guestId) {
    setGuestLogin(guestToken, guestId);
}

void loginByEmail(const std::string &address, const std::string &code, const LoginCallback &callback) {
    login()->loginByEmail(address, code, callback);
}

void loginByOrvoAccToken(const std::string &token, const LoginCallback &callback) {
    login()->loginByOrvoAccToken(token, callback);
}

void loginByPhone(const std::string &countryCode, const std::string &mobile, const std::string &code,
                  const LoginCallback &callback) {
    login()->loginByPhone(countryCode, mobile, code, callback);
}

void loginByQrCode(const std::string &jumpUrl, const std::string &token, const LoginCallback &callback) {
    login()->loginByQrCode(jumpUrl, token, callback);
}

void loginByZorbToken(const std::string &token, const LoginCallback &callback) {
    login()->loginByZorbToken(token, callback);
}

void logout(const CommonCallback &callback) {
    login()->logout(callback);
}

void requestEmailCode(const std::string &address, const CommonCallback &callback) {
    login()->requestEmailCode(address, callback);
}

void requestSmsCode(const std::string &countryCode, const std::string &mobile, const CommonCallback &callback) {
    login()->requestSmsCode(countryCode, mobile, callback);
}

void checkZorbToken(const std::string &accessToken, const CheckTokenCallback &callback) {
    login()->checkZorbToken(accessToken, callback);
}

void checkOrvoAccToken(const std::string &accessToken, const CheckTokenCallback &callback) {
    login()->checkOrvoAccToken(accessToken, callback);
}

// Goes through the same versioned query as the calls for several names, so the version cache
// applies here too.
void queryConfigure(const std::string &name, const QueryConfigureCallback &callback) {
    entry()->queryConfigure(name, callback);
}

// Takes 1 to 30 names. Other sizes get an error response through the callback before this returns,
// and an empty callback means that nothing is done.
void queryConfigures(const std::vector<std::string> &names, const QueryMultiConfigureCallback &callback) {
    entry()->queryConfigures(names, callback);
}

// Has no limit on the number of names; the check for 30 sits in queryConfigures, so callers that
// come this way must keep the list reasonable themselves.
void queryConfiguresWithVersion(const std::vector<std::string> &names, QueryConfigureWithVersionCallback callback) {
    entry()->queryConfiguresWithVersion(names, callback);
}

void getUpgradeInfo(const UpgradeInfoCallback &callback) {
    entry()->getUpgradeInfo(callback);
}

// The target id is encoded into the path, but body must be complete JSON text.
void sendReleaseTrigger(const std::string &targetId, const std::string &body, const CommonCallback &callback) {
    entry()->sendReleaseTrigger(targetId, body, callback);
}

void queryPluginRelease(const std::vector<PluginReleaseQuery> &queries, const PluginReleaseCallback &callback) {
    entry()->queryPluginRelease(queries, callback);
}

// Nothing is requested if the callback is empty.
void getQrCode(const WolGuideInfo &info, const QrCodeCallback &callback) {
    entry()->getQrCode(info, callback);
}

void getThirdFeedbackToken(const ThirdFeedbackTokenCallback &callback) {
    entry()->getThirdFeedbackToken(callback);
}

void getUploadFileToken(const UploadFileTokenCallback &callback) {
    entry()->getUploadFileToken(callback);
}

void getUploadLogToken(const UploadFileTokenCallback &callback) {
    entry()->getUploadLogToken(callback);
}

// Waits for the answer on the calling thread, for up to 3 seconds, unlike its neighbours here,
// which return once the request is started.
void queryPluginTicket(const std::string &pluginIdent, const PluginTicketCallback &callback) {
    entry()->queryPluginTicket(pluginIdent, callback);
}

void requestSmsCodeUnlock(const std::string &validateType, const CommonCallback &callback) {
    entry()->requestSmsCodeUnlock(validateType, callback);
}

// Expects the code that requestSmsCodeUnlock had sent for the same validateType.
void verifySafeLock(const std::string &validateType, const std::string &code, const CommonCallback &callback) {
    entry()->verifySafeLock(validateType, code, callback);
}

void sendModifyAppFlag(const std::string &body, CommonCallback callback) {
    entry()->sendModifyAppFlag(body, callback);
}

void sendNotifyDeviceReboot(const std::string &deviceId, const CommonCallback &callback) {
    entry()->sendNotifyDeviceReboot(deviceId, callback);
}

// Fire and forget: failures do not come back to the caller. The body must be JSON text already.
void sendNotifyMessageByUser(const std::string &userId, const std::string &body) {
    entry()->sendNotifyMessageByUser(userId, body);
}

// The answer may take up to 65 seconds, so whatever the callback uses has to live that long.
void sendTransportRpcRequest(const TransportRpcRequest &request, const TransportRpcRequestCallback &callback) {
    entry()->sendTransportRpcRequest(request, callback);
}

// If answer.data is not a JSON object, nothing is sent and the callback runs before this call
// returns. Otherwise it follows the server's answer.
void sendTransportRpcResponse(const TransportRpcResponse &answer, const TransportRpcResponseCallback &callback) {
    entry()->sendTransportRpcResponse(answer, callback);
}

void sendWakingDevice(const std::string &deviceId, const WakeDeviceCallback &callback) {
    entry()->sendWakingDevice(deviceId, callback);
}

// Set either the file or the data of the request; the file wins if both are there.
void uploadToFilepicker(const UploadToFilepickerRequest &request, const UploadToFilepickerCallback &callback) {
    entry()->uploadToFilepicker(request, callback);
}

// For paths on the business API: the request carries the device and user headers.
void getApiPath(const std::string &path, const HttpBodyCallback &callback) {
    entry()->getApiPath(path, callback);
}

// For addresses elsewhere: no identity headers are added, and the request is limited to 1 second,
// so it suits small, quick answers.
void getFullUrl(const std::string &url, const HttpBodyCallback &callback) {
    entry()->getFullUrl(url, callback);
}

} // namespace VrelBusinessFacade
