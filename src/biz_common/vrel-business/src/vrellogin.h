#pragma once

#include <mutex>
#include <string>

#include "biz_common/vrel-business/src/vrel_response.h"

// The credentials every authorised request carries (a user's or a guest's
// token and id) and the login calls of the business API.
class VrelLogin {
public:
    std::string getAccessToken() const;
    std::string getUserId() const;
    std::string getGuestToken() const;
    std::string getGuestId() const;
    void setAccessToken(const std::string &text);
    void setUserId(const std::string &text);
    void setGuestToken(const std::string &text);
    void setGuestId(const std::string &text);
    void clearUserInfo();
    void clearGuestInfo();

    void loginByEmail(const std::string &address, const std::string &code, CommonCallback callback);
    void loginByZorbToken(const std::string &token, CommonCallback callback);
    void loginByPhone(const std::string &countryCode, const std::string &mobile, const std::string &code,
                      CommonCallback callback);
    void loginByQrCode(const std::string &jumpUrl, const std::string &token, CommonCallback callback);
    void loginByOrvoAccToken(const std::string &token, CommonCallback callback);
    void logout(CommonCallback callback);
    void requestEmailCode(const std::string &address, CommonCallback callback);
    void requestSmsCode(const std::string &countryCode, const std::string &mobile, CommonCallback callback);

private:
    enum class Effect { None, LoggedIn, LoggedOut };
    void post(const std::string &path, const std::string &body, bool userAuth, Effect effect, CommonCallback callback);

    // Pool threads sign requests while login results arrive on others.
    mutable std::mutex mutex_;
    std::string accessToken_;
    std::string userId_;
    std::string guestToken_;
    std::string guestId_;
};
