#include "biz_common/vrel-business/src/vrellogin.h"

#include <sstream>

#include <Poco/JSON/Object.h>

#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelhttpmanager.h"

std::string VrelLogin::getAccessToken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accessToken_;
}
std::string VrelLogin::getUserId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return userId_;
}
std::string VrelLogin::getGuestToken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return guestToken_;
}
std::string VrelLogin::getGuestId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return guestId_;
}
void VrelLogin::setAccessToken(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    accessToken_ = text;
}
void VrelLogin::setUserId(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    userId_ = text;
}
void VrelLogin::setGuestToken(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    guestToken_ = text;
}
void VrelLogin::setGuestId(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    guestId_ = text;
}
void VrelLogin::clearUserInfo() {
    std::lock_guard<std::mutex> lock(mutex_);
    accessToken_.clear();
    userId_.clear();
}
void VrelLogin::clearGuestInfo() {
    std::lock_guard<std::mutex> lock(mutex_);
    guestToken_.clear();
    guestId_.clear();
}

void VrelLogin::post(const std::string &path, const std::string &body, bool userAuth, Effect effect,
                     CommonCallback callback) {
    VrelHttpRequest request;
    request.setUrl(path);
    request.setMethod("POST");
    if (!body.empty()) {
        request.setBody(body);
        request.setContentType("application/json");
    }
    if (userAuth) {
        request.addUserAuthHeaders();
    }
    request.addDeviceHeaders();
    auto handler = [this, effect, callback](const VrelHttpResponse &response) {
        CommonResponse result;
        parseCommonResponse(response, result);
        if (result.code == 0 && effect == Effect::LoggedIn) {
            clearGuestInfo();
        } else if (result.code == 0 && effect == Effect::LoggedOut) {
            clearUserInfo();
        }
        if (callback) {
            callback(result);
        }
    };
    VrelBusinessEntry::getHttpManager()->sendRequest2(request, handler, true, false);
}

void VrelLogin::loginByEmail(const std::string &address, const std::string &code, CommonCallback callback) {
    post(VrelApiPath::kLoginByEmail, vrelJsonText({{"address", address}, {"code", code}}), false, Effect::LoggedIn,
         std::move(callback));
}

void VrelLogin::loginByZorbToken(const std::string &token, CommonCallback callback) {
    post(VrelApiPath::kLoginByZorbToken, vrelJsonText({{"access_token", token}}), false, Effect::LoggedIn,
         std::move(callback));
}

void VrelLogin::loginByPhone(const std::string &countryCode, const std::string &mobile, const std::string &code,
                             CommonCallback callback) {
    post(VrelApiPath::kLoginByMobile, vrelJsonText({{"country_code", countryCode}, {"mobile", mobile}, {"code", code}}),
         false, Effect::LoggedIn, std::move(callback));
}

void VrelLogin::loginByQrCode(const std::string &jumpUrl, const std::string &token, CommonCallback callback) {
    post(VrelApiPath::kLoginByQrCode, vrelJsonText({{"qrcode_jump_url", jumpUrl}, {"token", token}}), false,
         Effect::LoggedIn, std::move(callback));
}

void VrelLogin::loginByOrvoAccToken(const std::string &token, CommonCallback callback) {
    post(VrelApiPath::kLoginByOrvoToken, vrelJsonText({{"access_token", token}}), false, Effect::LoggedIn,
         std::move(callback));
}

void VrelLogin::logout(CommonCallback callback) {
    post(VrelApiPath::kUserLogout, std::string(), true, Effect::LoggedOut, std::move(callback));
}

void VrelLogin::requestEmailCode(const std::string &address, CommonCallback callback) {
    post(VrelApiPath::kSecurityEmailCode, vrelJsonText({{"address", address}, {"type", "login"}}), false, Effect::None,
         std::move(callback));
}

void VrelLogin::requestSmsCode(const std::string &countryCode, const std::string &mobile, CommonCallback callback) {
    post(VrelApiPath::kSecurityMobileCode,
         vrelJsonText({{"country_code", countryCode}, {"mobile", mobile}, {"type", "login"}}), false, Effect::None,
         std::move(callback));
}
