/*
 * Logs users and guests in and out against the business API and holds the resulting credentials.
 * An operation builds a request, picks a Rule for judging the reply and passes both to dispatch()
 * with a handler; reader functions copy the reply's fields, and some also update the stored
 * credentials. These are two pairs, user and guest, guarded by one mutex, and storing one pair
 * from a login or guest reply drops the other. VrelHttpRequest::addUserAuthHeaders() reads them
 * back through snapshot() for authorised requests. The handlers that update credentials capture
 * this object, so it must still exist when they run.
 */
#include "biz_common/vrel-business/src/vrellogin.h"

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrel_reply.h"

using namespace VrelReply;
using VrelJsonRead::required;

namespace {

// Both levels must agree: a reply with HTTP status 200 but code 7 in its envelope is a failure.
bool succeeded(const CommonResponse &r) {
    return r.httpStatusCode == 200 && r.code == 0;
}

// Account requests carry the device headers and a JSON body, no authorisation.
// Their bodies hold codes, addresses, phone numbers or tokens, and their answers
// the login: never over plain HTTP.
VrelHttpRequest accountRequest(const std::string &path, const std::string &body) {
    VrelHttpRequest request = makeRequest("POST", path, &body, kJsonType | kDeviceHeaders);
    // Makes isConfidential() true whatever the path is. Without the mark it would depend on an
    // Authorization header, which these requests do not carry, or on certain words in the path.
    request.setConfidential();
    return request;
}

} // namespace

// The getters return a copy made under the lock, so the caller's string cannot change under it.
// Two getter calls in a row can still straddle a login; use snapshot() when a token and an id must
// belong together.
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
VrelLogin::Credentials VrelLogin::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The values are matched by position and are all strings, so a different order from the
    // members of Credentials would compile and mix tokens with ids.
    return Credentials{accessToken_, userId_, guestToken_, guestId_};
}
// The setters change one field and leave the other pair alone. If a user token and a guest token
// are both stored, addUserAuthHeaders() sets Authorization twice and the guest token is the one
// sent.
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
// Takes the mutex itself, so it must not be called while mutex_ is held: std::mutex is not
// recursive. The guest pair is left as it is.
void VrelLogin::clearUserInfo() {
    LOG_INFO(LogModule::Global);
    std::lock_guard<std::mutex> lock(mutex_);
    accessToken_.clear();
    userId_.clear();
}
void VrelLogin::clearGuestInfo() {
    LOG_INFO(LogModule::Global);
    std::lock_guard<std::mutex> lock(mutex_);
    guestToken_.clear();
    guestId_.clear();
}

// Replaces both pairs under a single lock, so snapshot() sees either the old login or the new one,
// never a user token beside a leftover guest token. Calling clearGuestInfo() from inside the
// locked part would deadlock, which is why the fields are cleared here directly.
void VrelLogin::storeUser(const std::string &accessToken, const std::string &userId) {
    // The entry is logged under the name clearGuestInfo although that method is not called.
    LogStatement(false, LOG_LEVEL_INFO, __FILE__, "clearGuestInfo", __LINE__, LogModule::Global);
    std::lock_guard<std::mutex> lock(mutex_);
    accessToken_ = accessToken;
    userId_ = userId;
    guestToken_.clear();
    guestId_.clear();
}

// The mirror image of storeUser(): the guest pair goes in and the user pair is cleared in the same
// locked step.
void VrelLogin::storeGuest(const std::string &guestToken, const std::string &guestId) {
    LogStatement(false, LOG_LEVEL_INFO, __FILE__, "clearUserInfo", __LINE__, LogModule::Global);
    std::lock_guard<std::mutex> lock(mutex_);
    accessToken_.clear();
    userId_.clear();
    guestToken_ = guestToken;
    guestId_ = guestId;
}

// Common path of the loginBy... methods, which differ in path, body and operation name. Only
// loginByOrvoAccToken() passes tolerant as true, which selects the other Guard and Policy for the
// reply.
void VrelLogin::login(const char *operation, const std::string &path, const std::string &body, bool tolerant,
                      LoginCallback callback) {
    VrelHttpRequest request = accountRequest(path, body);
    const Rule rule = tolerant ? Rule{operation, Guard::After, Check::Checker, Expiry::None, Policy::KeepWithBody}
                               : Rule{operation, Guard::Log, Check::Checker, Expiry::None, Policy::Reset};
    auto read = [this](const DataPtr &data, LoginResponse &r) {
        // The fields are read before anything is stored, so the credentials change only once
        // token, user id and nickname have all been taken from the reply.
        r.token = required<std::string>(data, "token");
        r.userId = required<std::string>(data, "user_id");
        r.nickname = required<std::string>(data, "nickname");
        // An error reply never replaces the credentials in force.
        if (succeeded(r)) {
            // Also drops a stored guest, so a guest who logs in continues as the user.
            storeUser(r.token, r.userId);
        }
    };
    dispatch(request, makeHandler<LoginResponse>(rule, std::move(callback), read));
}

void VrelLogin::loginByEmail(const std::string &address, const std::string &code, LoginCallback callback) {
    login("loginByEmail", VrelApiPath::kLoginByEmail, vrelJsonText({{"address", address}, {"code", code}}), false,
          std::move(callback));
}

// Sends the same access_token key as loginByOrvoAccToken(); the path is what tells the server
// which kind of token it is.
void VrelLogin::loginByZorbToken(const std::string &token, LoginCallback callback) {
    login("loginByZorbToken", VrelApiPath::kLoginByZorbToken, vrelJsonText({{"access_token", token}}), false,
          std::move(callback));
}

void VrelLogin::loginByPhone(const std::string &countryCode, const std::string &mobile, const std::string &code,
                             LoginCallback callback) {
    login("loginByPhone", VrelApiPath::kLoginByMobile,
          vrelJsonText({{"country_code", countryCode}, {"mobile", mobile}, {"code", code}}), false,
          std::move(callback));
}

void VrelLogin::loginByQrCode(const std::string &jumpUrl, const std::string &token, LoginCallback callback) {
    login("loginByQrCode", VrelApiPath::kLoginByQrCode, vrelJsonText({{"qrcode_jump_url", jumpUrl}, {"token", token}}),
          false, std::move(callback));
}

void VrelLogin::loginByOrvoAccToken(const std::string &token, LoginCallback callback) {
    login("loginByOrvoAccToken", VrelApiPath::kLoginByOrvoToken, vrelJsonText({{"access_token", token}}), true,
          std::move(callback));
}

void VrelLogin::logout(CommonCallback callback) {
    // The request is built while the user is still stored, since the authorisation comes from the
    // stored credentials; they are cleared only in the handler.
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kUserLogout, nullptr, kDeviceHeaders | kUserAuth);
    static const Rule rule{"logout", Guard::Log, Check::Checker, Expiry::None, Policy::Reset};
    // This hook does not look at the reply: when it runs, the user pair is cleared even if the
    // server refused the logout. The guest pair stays.
    dispatch(request, makeHandler<CommonResponse>(rule, std::move(callback), nullptr,
                                                  [this](const DataPtr &, CommonResponse &) { clearUserInfo(); }));
}

// Only asks for a code to be sent and leaves the credentials alone; the code comes back through
// loginByEmail(). The type "login" is fixed here and in requestSmsCode().
void VrelLogin::requestEmailCode(const std::string &address, CommonCallback callback) {
    VrelHttpRequest request =
        accountRequest(VrelApiPath::kSecurityEmailCode, vrelJsonText({{"address", address}, {"type", "login"}}));
    static const Rule rule{"requestEmailCode", Guard::Log, Check::Checker, Expiry::None, Policy::FailWithBody};
    dispatch(request, makeHandler<CommonResponse>(rule, std::move(callback), nullptr));
}

void VrelLogin::requestSmsCode(const std::string &countryCode, const std::string &mobile, CommonCallback callback) {
    VrelHttpRequest request =
        accountRequest(VrelApiPath::kSecurityMobileCode,
                       vrelJsonText({{"country_code", countryCode}, {"mobile", mobile}, {"type", "login"}}));
    static const Rule rule{"requestSmsCode", Guard::Log, Check::Checker, Expiry::None, Policy::FailWithBody};
    dispatch(request, makeHandler<CommonResponse>(rule, std::move(callback), nullptr));
}

namespace {

// Shared by both token checks. It copies the number into the response and stores nothing, so
// checking a token does not log anyone in.
void readMobile(const DataPtr &data, CheckTokenResponse &r) {
    r.mobile = required<std::string>(data, "mobile");
}

} // namespace

void VrelLogin::checkZorbToken(const std::string &accessToken, CheckTokenCallback callback) {
    VrelHttpRequest request =
        accountRequest(VrelApiPath::kLoginCheckZorbToken, vrelJsonText({{"access_token", accessToken}}));
    static const Rule rule{"checkZorbToken", Guard::Log, Check::Checker, Expiry::None, Policy::Reset};
    dispatch(request, makeHandler<CheckTokenResponse>(rule, std::move(callback), readMobile));
}

void VrelLogin::checkOrvoAccToken(const std::string &accessToken, CheckTokenCallback callback) {
    VrelHttpRequest request =
        accountRequest(VrelApiPath::kLoginCheckOrvoToken, vrelJsonText({{"access_token", accessToken}}));
    // Uses the same Guard and Policy as the tolerant login, as checkZorbToken() uses those of the
    // strict one; keep each check in step with its login.
    static const Rule rule{"checkOrvoAccToken", Guard::After, Check::Checker, Expiry::None, Policy::KeepWithBody};
    dispatch(request, makeHandler<CheckTokenResponse>(rule, std::move(callback), readMobile));
}

void VrelLogin::createGuest(CreateGuestCallback callback) {
    // An empty body is still a body here: accountRequest() passes a pointer to it, whereas
    // logout() passes null for none.
    VrelHttpRequest request = accountRequest(VrelApiPath::kGuestCreate, std::string());
    static const Rule rule{"createGuest", Guard::Log, Check::Checker, Expiry::None, Policy::Reset};
    auto read = [this](const DataPtr &data, CreateGuestResponse &r) {
        r.token = required<std::string>(data, "token");
        r.guestId = required<std::string>(data, "guest_id");
        if (succeeded(r)) {
            // A guest created while a user is logged in replaces that user, because storeGuest()
            // clears the user pair.
            storeGuest(r.token, r.guestId);
        }
    };
    dispatch(request, makeHandler<CreateGuestResponse>(rule, std::move(callback), read));
}

// The token and userId arguments are only a fallback for an empty store. If either user field is
// already set they are ignored: with user id "42" stored, passing "43" still asks with the stored
// values.
void VrelLogin::getUserInfo(GetUserInfoCallback callback, const std::string &token, const std::string &userId) {
    std::string storedUserId;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Check and store happen under one lock, so a login finishing at the same moment is not
        // overwritten. The block ends before the headers are added, because addUserAuthHeaders()
        // takes a login object's lock in snapshot().
        if (accessToken_.empty() && userId_.empty()) {
            accessToken_ = token;
            userId_ = userId;
        }
        storedUserId = userId_;
    }
    LOG_INFO(LogModule::Global) << "userId: " << storedUserId;
    // This call alone names the user before the device.
    VrelHttpRequest request = makeRequest("GET", VrelApiPath::kUserInfo, nullptr, 0);
    // Reads the stored credentials, not the arguments, so it has to come after the block above.
    request.addUserAuthHeaders();
    request.addDeviceHeaders();
    static const Rule rule{"getUserInfo", Guard::Log, Check::Checker, Expiry::None, Policy::Reset};
    auto read = [](const DataPtr &data, GetUserInfoResponse &r) {
        // Returns before the required fields are read, so an error reply need not contain them.
        if (!succeeded(r)) {
            return;
        }
        r.nickname = required<std::string>(data, "nickname");
        r.memberExpiredAt = required<uint64_t>(data, "member_expired_at");
        r.isVerifiedRealname = required<bool>(data, "is_verified_realname");
        r.coinBalance = required<uint64_t>(data, "coin_balance");
        r.userId = required<std::string>(data, "user_id");
    };
    auto finish = [this](const DataPtr &, GetUserInfoResponse &r) {
        // A server fault (5xx) says nothing about the login: keep it.
        if (!succeeded(r) && !(r.httpStatusCode >= 500 && r.httpStatusCode < 600)) {
            // Status 401, or 200 with a non-zero code, ends the login here, while 503 keeps it.
            // Only the user pair is cleared.
            clearUserInfo();
        }
    };
    dispatch(request, makeHandler<GetUserInfoResponse>(rule, std::move(callback), read, finish));
}
