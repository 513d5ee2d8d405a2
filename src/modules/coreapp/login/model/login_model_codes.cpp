// Codes, token logins, token checks and the login name history of the login model.
#include <cstring>
#include <vector>

#include <Poco/Format.h>
#include <Poco/Timestamp.h>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/data/business_data.h"
#include "modules/coreapp/login/model/login_model.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "platform/registry.h"
#include "xbase/stored_time.h"
#include "xbase/string_conv.h"

namespace reg = platform::registry;

namespace {

// Reduces a business answer to the three fields that the code events carry, as a value of its own
// that can be captured for a later task.
Response toResponse(const CommonResponse &r) {
    Response out;
    out.httpStatusCode = r.httpStatusCode;
    out.code = r.code;
    out.msg = r.msg;
    return out;
}

// What the model answers itself when the request never reaches the business API.
Response localFailure() {
    Response out;
    // resultCode() turns this pair into -1, so a listener cannot take it for a success.
    out.httpStatusCode = -1;
    out.code = -1;
    return out;
}

} // namespace

int32_t LoginModel::resultCode(int32_t httpStatusCode, int32_t code) {
    // The business code wins when the HTTP status is 200 or the code itself is non-zero; otherwise
    // the status becomes the error. So 200 with 0 gives 0, 200 with 5 gives 5, 500 with 7 gives 7,
    // and 500 with 0 gives 500.
    if (httpStatusCode == 200 || code != 0) {
        return code;
    }
    return httpStatusCode;
}

// True means the caller must stop. The refusal also asks the service to try the device
// initialisation again, so a later attempt by the user may get through.
bool LoginModel::refuseWhileDeviceNotInited() {
    if (isDeviceInited()) {
        return false;
    }
    LOG_INFO(LogModule::Global) << "device is not inited";
    if (proxy_) {
        proxy_->sendReqRetryInitDevice();
    }
    return true;
}

void LoginModel::requestSmsCode(const std::string &countryCode, const std::string &phoneNumber) {
    // An empty number is dropped silently, with no response event.
    if (phoneNumber.empty()) {
        return;
    }
    if (refuseWhileDeviceNotInited()) {
        // This answer is raised before the function returns, unlike a real one, which arrives in a
        // posted task. It needs a named variable because the event takes its argument by non-const
        // reference.
        Response failed = localFailure();
        smsCodeResponseEvent.notify(this, failed);
        return;
    }
    realRequestSmsCode(countryCode, phoneNumber);
    VrelBusinessFacade::reportEvent("client_heart_beat", 0, std::string(), {});
}

void LoginModel::realRequestSmsCode(const std::string &countryCode, const std::string &phoneNumber) {
    LOG_INFO(LogModule::Global) << "";
    VrelBusinessFacade::reportEvent("get_verify_code", 0, std::string(), {});
    // Remembered before the request goes out and whatever its answer is: loginBySmsCode() accepts
    // only this pair, and a successful login writes it to the phone history.
    country_code_ = countryCode;
    phone_number_ = phoneNumber;
    // The answer may arrive after the model is gone. The callback itself uses no member; the work
    // on `this` sits in the posted task, which is wrapped with this flag.
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    auto onAnswer = [this, flag](const CommonResponse &answer) {
        // Copied because the posted task can run after this callback has returned, when the
        // reference to the answer may no longer be valid.
        const Response response = toResponse(answer);
        postUiTask(xbase::WeakCallback(flag,
                                       [this, response] {
                                           // The captured copy is const inside this lambda, and
                                           // the event needs an object it may modify.
                                           Response r = response;
                                           smsCodeResponseEvent.notify(this, r);
                                           VrelBusinessFacade::reportEvent("client_heart_beat", 0, std::string(), {});
                                           const int32_t code = resultCode(r.httpStatusCode, r.code);
                                           VrelBusinessFacade::reportEvent(code != 0 ? "get_verify_code_fail"
                                                                                     : "get_verify_code_success",
                                                                           code, r.msg, {});
                                       }),
                   0, false);
    };
    VrelBusinessFacade::requestSmsCode(countryCode, phoneNumber, onAnswer);
}

void LoginModel::requestEmailCode(const std::string &email) {
    if (email.empty()) {
        return;
    }
    if (refuseWhileDeviceNotInited()) {
        Response failed = localFailure();
        emailCodeResponseEvent.notify(this, failed);
        return;
    }
    realRequestEmailCode(email);
    VrelBusinessFacade::reportEvent("client_heart_beat", 0, std::string(), {});
}

// Unlike the SMS request, this one does not remember the address; loginByEmailCode() does that.
// The answer takes the same guarded way back to the UI thread.
void LoginModel::realRequestEmailCode(const std::string &email) {
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    auto onAnswer = [this, flag](const CommonResponse &answer) {
        const Response response = toResponse(answer);
        postUiTask(xbase::WeakCallback(flag,
                                       [this, response] {
                                           Response r = response;
                                           emailCodeResponseEvent.notify(this, r);
                                       }),
                   0, false);
    };
    VrelBusinessFacade::requestEmailCode(email, onAnswer);
}

// False means only that the number differs from the one the code was requested for; nothing is
// sent and no event follows. After a request for "1" and "5550100", a login with "5550101" is
// refused, and so is "+1" in place of "1", as the texts are compared exactly.
bool LoginModel::loginBySmsCode(const std::string &countryCode, const std::string &phoneNumber,
                                const std::string &code) {
    if (!country_code_.empty() && !phone_number_.empty()) {
        if (countryCode != country_code_ || phoneNumber != phone_number_) {
            LOG_INFO(LogModule::Global) << "country code or phone number is not match";
            return false;
        }
        loginState_ = 0;
        if (proxy_) {
            proxy_->sendReqLogin(country_code_, phone_number_, code);
        }
        return true;
    }
    LOG_INFO(LogModule::Global) << "country_code_ or phone_number_ is empty";
    // With no number remembered the failure is reported through the event, and true is returned so
    // that the caller does not treat it as a mismatch. The record bypasses setLoginInfoData(), so
    // the current login stays untouched.
    UserLogin::UserLoginInfo failed;
    failed.loginType = 2;
    loginResultEvent.notify(nullptr, failed);
    return true;
}

void LoginModel::loginByEmailCode(const std::string &email, const std::string &code) {
    // Kept until the result arrives: a successful type 4 result moves it into the email history.
    email_ = email;
    if (proxy_) {
        proxy_->sendReqLoginByEmail(email, code);
    }
}

void LoginModel::loginByZorbToken(const std::string &token) {
    // Marks a login as pending; makeUserInfo() replaces this once the service's result arrives.
    // The QR code and the other token login do the same.
    loginState_ = 0;
    if (proxy_) {
        proxy_->sendReqLoginByZorbToken(token);
    }
}

void LoginModel::loginByQrCode(const std::string &token, const std::string &jumpUrl) {
    loginState_ = 0;
    if (proxy_) {
        proxy_->sendReqLoginByQrCode(token, jumpUrl);
    }
}

void LoginModel::loginByOrvoAccToken(const std::string &token) {
    loginState_ = 0;
    if (proxy_) {
        proxy_->sendReqLoginByOrvoAccToken(token);
    }
}

std::u16string LoginModel::getCountryCode() const {
    // With no code remembered, for instance after a successful SMS login, this is a bare "+".
    return u"+" + xbase::utf8ToUtf16(country_code_);
}

std::u16string LoginModel::getPhoneNumber() const {
    return xbase::utf8ToUtf16(phone_number_);
}

std::u16string LoginModel::historyKey(bool phone) {
    std::string product = "QuillonLite";
    if (CoreApplication *app = CoreApplication::existingInstance()) {
        product = app->getBusinessData()->getProductName();
    }
    const std::string pattern =
        phone ? "SOFTWARE\\Kelvora\\%s\\login\\userPhone" : "SOFTWARE\\Kelvora\\%s\\login\\userEmail";
    return xbase::utf8ToUtf16(Poco::format(pattern, product));
}

std::u16string LoginModel::phoneHistoryKey() {
    return historyKey(true);
}

std::u16string LoginModel::emailHistoryKey() {
    return historyKey(false);
}

// Fills the map from the registry, where each value has the login name as its name and the login
// time in microseconds as its data. The map is keyed by time, which gives the order of the list.
void LoginModel::readHistory(HistoryKind &kind) {
    if (kind.loaded) {
        return;
    }
    reg::Key key;
    long rc = reg::Key::create(reg::Hive::CurrentUser, historyKey(kind.isPhone), key);
    std::vector<reg::ValueEntry> values;
    if (rc == reg::kSuccess) {
        // One read of the hive for the whole key: it is read and parsed whole
        // on every registry call, and a key another writer filled may hold
        // thousands of values.
        rc = key.readValues(values);
    }
    if (rc != reg::kSuccess) {
        LOG_INFO(LogModule::Global) << "login history key not available, error " << rc;
    }
    const int64_t now = Poco::Timestamp().epochMicroseconds();
    int64_t damaged = 0;
    for (const reg::ValueEntry &value : values) {
        if (kind.isPhone && (value.name.empty() || value.name == u"+")) {
            LOG_INFO(LogModule::Global) << "phone is empty";
            continue;
        }
        // Only REG_QWORD values are ours; anything else under the key is skipped.
        uint64_t stored = 0;
        // The size test also protects the copy below, which reads exactly eight bytes.
        if (value.type != reg::REG_QWORD || value.data.size() != sizeof stored) {
            continue;
        }
        std::memcpy(&stored, value.data.data(), sizeof stored);
        int64_t time = static_cast<int64_t>(stored);
        if (!xbase::isPlausibleStoredTime(time, now, xbase::kStoredTimeSlackUs)) {
            // Kept, ranked below every real time so that it is the first to
            // make room; its time is never counted on.
            LOG_INFO(LogModule::Global) << "login history entry with a damaged time " << stored << " ranks oldest";
            // Each damaged entry gets its own negative key: the first -1, the second -2. With a
            // shared key the map would keep just one of them.
            time = --damaged;
        }
        kind.entries.emplace(time, value.name);
    }
    // Set after a failure too, so the registry is read once per history and the list then lives in
    // memory.
    kind.loaded = true;
}

std::list<std::u16string> LoginModel::recent(const HistoryKind &kind) {
    std::list<std::u16string> out;
    // The map runs from oldest to newest, so walking it backwards puts the latest login first and
    // entries with damaged times last.
    for (auto it = kind.entries.rbegin(); it != kind.entries.rend(); ++it) {
        out.push_back(it->second);
    }
    return out;
}

std::list<std::u16string> LoginModel::getPhoneList() {
    return getRecentPhones();
}

std::list<std::u16string> LoginModel::getEmailList() {
    return getRecentEmails();
}

std::list<std::u16string> LoginModel::getRecentPhones() {
    readHistory(phoneHistory_);
    return recent(phoneHistory_);
}

std::list<std::u16string> LoginModel::getRecentEmails() {
    readHistory(emailHistory_);
    return recent(emailHistory_);
}

void LoginModel::updatePhoneHistory(const std::string &name) {
    updateHistory(phoneHistory_, name);
}

void LoginModel::updateEmailHistory(const std::string &name) {
    updateHistory(emailHistory_, name);
}

// Puts a name at the newest place: its old entry is taken out, room is made if the name is new,
// and then it is stored under a fresh time in the map and in the registry.
void LoginModel::updateHistory(HistoryKind &kind, const std::string &name) {
    if (name.empty()) {
        return;
    }
    readHistory(kind);
    const std::u16string wide = xbase::utf8ToUtf16(name);
    // A name already listed replaces its own entry; only a sixth distinct name
    // pushes the oldest out, so no other entry is lost.
    bool present = false;
    for (auto it = kind.entries.begin(); it != kind.entries.end(); ++it) {
        if (it->second == wide) {
            // Only the map entry goes. The registry value has the same name and gets the new time
            // from the write below. Leaving the loop at once matters, because the iterator is
            // invalid after the erase.
            kind.entries.erase(it);
            present = true;
            break;
        }
    }
    // One new name removes at most one old one. With five entries the list stays at five; a longer
    // list read from the registry keeps its length.
    if (!present && kind.entries.size() >= kMaxHistory) {
        // This must be a copy: deleteHistory() takes the name by reference, erases the map entry
        // that holds it and then still uses the name for the registry.
        const std::u16string oldest = kind.entries.begin()->second;
        deleteHistory(kind, oldest);
    }
    int64_t time = Poco::Timestamp().epochMicroseconds();
    // Two logins within one microsecond must not share a key of the map.
    if (!kind.entries.empty() && time <= kind.entries.rbegin()->first) {
        // Also covers a clock that was set back. With 1000 as the newest key, a current time of
        // 1000 or of 400 both become 1001, so the new login still ranks first.
        time = kind.entries.rbegin()->first + 1;
    }
    kind.entries.emplace(time, wide);
    reg::Key key;
    long rc = reg::Key::create(reg::Hive::CurrentUser, historyKey(kind.isPhone), key);
    if (rc == reg::kSuccess) {
        rc = key.setQword(wide, static_cast<uint64_t>(time));
    }
    // A failed write is only logged; the name stays in the list of this model.
    if (rc != reg::kSuccess) {
        LOG_INFO(LogModule::Global) << "login history not written, error " << rc;
    }
}

void LoginModel::deletePhone(const std::u16string &name) {
    deleteHistory(phoneHistory_, name);
}

void LoginModel::deleteEmail(const std::u16string &name) {
    deleteHistory(emailHistory_, name);
}

// Searches only what is in memory and does not load the history itself, so the list must have been
// read before. A name that is not found leaves the registry alone too.
void LoginModel::deleteHistory(HistoryKind &kind, const std::u16string &name) {
    if (name.empty()) {
        return;
    }
    for (auto it = kind.entries.begin(); it != kind.entries.end(); ++it) {
        if (it->second == name) {
            kind.entries.erase(it);
            if (kind.isPhone) {
                deletePhoneRegistryValue(name);
            } else {
                deleteEmailRegistryValue(name);
            }
            // Returning right after the erase keeps the loop from advancing an invalid iterator.
            return;
        }
    }
}

// The outcome is not reported back. A value that could not be deleted is gone from this model's
// list but would be read again by the next one.
void LoginModel::deletePhoneRegistryValue(const std::u16string &name) {
    reg::Key key;
    if (reg::Key::create(reg::Hive::CurrentUser, phoneHistoryKey(), key) == reg::kSuccess) {
        key.deleteValue(name);
    }
}

void LoginModel::deleteEmailRegistryValue(const std::u16string &name) {
    reg::Key key;
    if (reg::Key::create(reg::Hive::CurrentUser, emailHistoryKey(), key) == reg::kSuccess) {
        // The value is addressed by the email address itself, so its stored time is not needed.
        key.deleteValue(name);
    }
}
