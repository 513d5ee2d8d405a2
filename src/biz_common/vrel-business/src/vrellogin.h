#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "biz_common/vrel-business/src/vrel_response.h"

struct LoginResponse : CommonResponse {
    std::string token;
    std::string userId;
    std::string nickname;
};

struct CheckTokenResponse : CommonResponse {
    std::string mobile;
};

struct GetUserInfoResponse : CommonResponse {
    std::string userId;
    std::string nickname;
    uint64_t memberExpiredAt = 0;
    bool isVerifiedRealname = false;
    uint64_t coinBalance = 0;
};

struct CreateGuestResponse : CommonResponse {
    std::string guestId;
    std::string token;
};

using LoginCallback = std::function<void(const LoginResponse &)>;
using CheckTokenCallback = std::function<void(const CheckTokenResponse &)>;
using GetUserInfoCallback = std::function<void(const GetUserInfoResponse &)>;
using CreateGuestCallback = std::function<void(const CreateGuestResponse &)>;

// The credentials every authorised request carries (a user's or a guest's
// token and id) and the account calls of the business API. The store is
// written by reply handlers on pool threads and read by request builders on
// any thread: every access holds the lock, and a login or guest creation
// replaces both pairs in one step so no request is signed with a mixed pair.
class VrelLogin {
public:
    struct Credentials {
        std::string accessToken;
        std::string userId;
        std::string guestToken;
        std::string guestId;
    };

    std::string getAccessToken() const;
    std::string getUserId() const;
    std::string getGuestToken() const;
    std::string getGuestId() const;
    // All four fields as one consistent copy.
    Credentials snapshot() const;
    void setAccessToken(const std::string &text);
    void setUserId(const std::string &text);
    void setGuestToken(const std::string &text);
    void setGuestId(const std::string &text);
    void clearUserInfo();
    void clearGuestInfo();

    void loginByEmail(const std::string &address, const std::string &code, LoginCallback callback);
    void loginByZorbToken(const std::string &token, LoginCallback callback);
    void loginByPhone(const std::string &countryCode, const std::string &mobile, const std::string &code,
                      LoginCallback callback);
    void loginByQrCode(const std::string &jumpUrl, const std::string &token, LoginCallback callback);
    // Stores a login even when no callback is given.
    void loginByOrvoAccToken(const std::string &token, LoginCallback callback);
    void logout(CommonCallback callback);
    void requestEmailCode(const std::string &address, CommonCallback callback);
    void requestSmsCode(const std::string &countryCode, const std::string &mobile, CommonCallback callback);
    void checkZorbToken(const std::string &accessToken, CheckTokenCallback callback);
    void checkOrvoAccToken(const std::string &accessToken, CheckTokenCallback callback);
    void createGuest(CreateGuestCallback callback);
    // Adopts `token` and `userId` into the store when it holds no user yet.
    void getUserInfo(GetUserInfoCallback callback, const std::string &token, const std::string &userId);

private:
    void login(const char *operation, const std::string &path, const std::string &body, bool tolerant,
               LoginCallback callback);
    void storeUser(const std::string &accessToken, const std::string &userId);
    void storeGuest(const std::string &guestToken, const std::string &guestId);

    mutable std::mutex mutex_;
    std::string accessToken_;
    std::string userId_;
    std::string guestToken_;
    std::string guestId_;
};
