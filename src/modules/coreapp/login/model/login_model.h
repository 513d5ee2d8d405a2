#pragma once

// The GUI's view of the login that the local service performs: it asks the
// service to log in, receives the service's device-initialised, login-result
// and logged-out notifications, keeps the last result, copies tokens and ids
// into the business API and the business data, tells the PIN lock who is
// logged in and raises its own events for a login user interface. It also
// checks tokens with the business API and keeps the recent login names.
//
// UI thread only: the service proxy raises its events there, business answers
// are posted back there (postUiTask) and guarded by the model's weak flag.
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <Poco/BasicEvent.h>

#include "biz_common/vrel-business/src/vrel_responses.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_payloads.h"
#include "xbase/weak_callback.h"

class IpcSvrProxy;

// The entries a white-list query would carry; nothing fills it in this program.
struct QueryWhiteListResponse : CommonResponse {
    std::vector<std::string> entries;
};

class LoginModel : public xbase::SupportWeakCallback {
public:
    static constexpr int32_t kGuestLogined = 7;
    static constexpr size_t kMaxHistory = 5;

    // Subscribes to the service proxy's login notifications (none when null).
    explicit LoginModel(IpcSvrProxy *proxy);
    ~LoginModel() override;
    LoginModel(const LoginModel &) = delete;
    LoginModel &operator=(const LoginModel &) = delete;

    Poco::BasicEvent<Response> smsCodeResponseEvent;
    Poco::BasicEvent<Response> emailCodeResponseEvent;
    Poco::BasicEvent<const std::string> zorbTokenCheckResultEvent;
    Poco::BasicEvent<const std::string> orvoAccTokenCheckResultEvent;
    Poco::BasicEvent<QueryWhiteListResponse> whiteListQueriedEvent;
    Poco::BasicEvent<UserLogin::UserLoginInfo> loginResultEvent;
    Poco::BasicEvent<void> guestLoginedEvent;
    Poco::BasicEvent<void> loginTypeOneEvent;
    Poco::BasicEvent<void> logoutEvent;

    // State and login results.
    void autoLogin();
    void requestLogout();
    bool isLoginSuccess();
    bool isUserLoginMode();
    bool isDeviceInited();
    bool checkVersionEqual();
    std::string getUserId() const;
    std::u16string getNickName() const;
    uint64_t getExpiredTime() const;
    int32_t getLoginResultCategory() const;
    int32_t getLoginState() const;
    static void getHardwareInfo(std::u16string &board, std::u16string &cpu, std::u16string &mac, std::u16string &memory,
                                std::u16string &os, std::u16string &gpus);
    static std::string getMachineGuid();
    static std::u16string getSystemName();
    void makeUserInfo(const UserLogin::UserLoginInfo &info);
    void setLoginInfoData(const UserLogin::UserLoginInfo &info);
    void onEventDeviceInited(const void *sender, IpcDeviceInited &inited);
    void onEventUserLoginResultArrived(const void *sender, UserLogin::UserLoginInfo &info);
    void onEventLogout(const void *sender);

    // Codes, tokens and login history.
    void requestSmsCode(const std::string &countryCode, const std::string &phoneNumber);
    void requestEmailCode(const std::string &email);
    bool loginBySmsCode(const std::string &countryCode, const std::string &phoneNumber, const std::string &code);
    void loginByEmailCode(const std::string &email, const std::string &code);
    void loginByZorbToken(const std::string &token);
    void loginByQrCode(const std::string &token, const std::string &jumpUrl);
    void loginByOrvoAccToken(const std::string &token);
    void checkZorbToken(const std::string &token);
    void checkOrvoAccToken(const std::string &token);
    std::u16string getCountryCode() const;
    std::u16string getPhoneNumber() const;
    std::list<std::u16string> getPhoneList();
    std::list<std::u16string> getEmailList();
    void updatePhoneHistory(const std::string &name);
    void updateEmailHistory(const std::string &name);
    void deletePhone(const std::u16string &name);
    void deleteEmail(const std::u16string &name);

    // The registry keys of the two histories (under HKEY_CURRENT_USER).
    static std::u16string phoneHistoryKey();
    static std::u16string emailHistoryKey();

    // What the two token checks differ in (their event, business call and report names).
    struct TokenCheck;

    // Result code of a business answer: 0 means success.
    static int32_t resultCode(int32_t httpStatusCode, int32_t code);

private:
    using History = std::map<int64_t, std::u16string>;
    struct HistoryKind {
        History entries;
        bool loaded = false;
        bool isPhone = false;
    };

    void realRequestSmsCode(const std::string &countryCode, const std::string &phoneNumber);
    void realRequestEmailCode(const std::string &email);
    void realCheckZorbToken(const std::string &token);
    void realCheckOrvoAccToken(const std::string &token);
    std::list<std::u16string> getRecentPhones();
    std::list<std::u16string> getRecentEmails();
    void deletePhoneRegistryValue(const std::u16string &name);
    void deleteEmailRegistryValue(const std::u16string &name);

    void readHistory(HistoryKind &kind);
    void updateHistory(HistoryKind &kind, const std::string &name);
    void deleteHistory(HistoryKind &kind, const std::u16string &name);
    static std::list<std::u16string> recent(const HistoryKind &kind);
    static std::u16string historyKey(bool phone);
    void checkToken(const TokenCheck &check, const std::string &token);
    void realCheckToken(const TokenCheck &check, const std::string &token);
    bool refuseWhileDeviceNotInited();

    IpcSvrProxy *proxy_ = nullptr;
    int32_t loginState_ = -1;
    std::string country_code_;
    std::string phone_number_;
    std::string email_;
    HistoryKind phoneHistory_;
    HistoryKind emailHistory_;
    UserLogin::UserLoginInfo current_;
};
