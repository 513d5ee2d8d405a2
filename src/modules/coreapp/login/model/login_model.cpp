/*
 * Turns the login service's notifications into the program's login state. A result arrives through
 * the proxy's event, setLoginInfoData() hands its tokens and ids to the business API and the
 * business data, makeUserInfo() stores it as the current record, the PIN manager is told, and then
 * the event matching the login type is raised. Listeners therefore find the new state already in
 * place. Requests go the other way, through the proxy, and are skipped when there is none. The
 * login state is 0 while a login is pending, 1 after success and -1 after failure or logout.
 */
#include "modules/coreapp/login/model/login_model.h"

#include <Poco/Delegate.h>

#include "base/log/log.h"
#include "biz_common/utils/machine_utils.h"
#include "biz_common/utils/text_utils.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/control/model/safe_lock/pin_manager.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/data/business_data.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "platform/registry.h"
#include "xbase/string_conv.h"
#include "xbase/string_format.h"
#include "xbase/system_info.h"
#include "xbase/wmi_query.h"

namespace {

// Null when no application object exists, so callers test the result before using it.
BusinessData *businessData() {
    CoreApplication *app = CoreApplication::existingInstance();
    return app ? app->getBusinessData() : nullptr;
}

} // namespace

LoginModel::LoginModel(IpcSvrProxy *proxy) : proxy_(proxy) {
    // The two histories share one implementation. This flag selects the registry key and the
    // phone-only checks, and the email history keeps the default false.
    phoneHistory_.isPhone = true;
    if (proxy_) {
        proxy_->userLoginResultEvent += Poco::delegate(this, &LoginModel::onEventUserLoginResultArrived);
        proxy_->deviceInitedEvent += Poco::delegate(this, &LoginModel::onEventDeviceInited);
        proxy_->loggedOutEvent += Poco::delegate(this, &LoginModel::onEventLogout);
    }
}

// The proxy is held as a plain pointer and used here, so it must outlive the model. Poco finds the
// subscription to remove by comparing object and method, so each line must name the same pair as
// in the constructor.
LoginModel::~LoginModel() {
    // The proxy may go on raising events after the model is gone.
    if (proxy_) {
        proxy_->userLoginResultEvent -= Poco::delegate(this, &LoginModel::onEventUserLoginResultArrived);
        proxy_->deviceInitedEvent -= Poco::delegate(this, &LoginModel::onEventDeviceInited);
        proxy_->loggedOutEvent -= Poco::delegate(this, &LoginModel::onEventLogout);
    }
}

void LoginModel::autoLogin() {
    loginState_ = 0;
    if (proxy_) {
        proxy_->sendReqAutoLogin();
    }
}

void LoginModel::requestLogout() {
    LOG_INFO(LogModule::Global) << "requestLogout, set default unlogin info";
    // The local record is reset first and without waiting for the service, so the ids are replaced
    // even when there is no proxy. The whole record is exchanged, including the device-initialised
    // flag. Listeners hear of the logout later, through onEventLogout().
    setLoginInfoData(UserLogin::UserLoginInfo());
    if (proxy_) {
        proxy_->sendReqLogout();
    }
}

bool LoginModel::isLoginSuccess() {
    LOG_INFO(LogModule::Global) << "is_login_success: " << current_.isLoginSuccess;
    return current_.isLoginSuccess;
}

bool LoginModel::isUserLoginMode() {
    LOG_INFO(LogModule::Global) << "login_result_category: " << current_.loginResultCategory;
    return current_.loginResultCategory == 1;
}

bool LoginModel::isDeviceInited() {
    BusinessData *data = businessData();
    // Both halves are needed: the flag comes from the last service message, while the device id
    // comes from the business data, which may look it up in its file. Without an application
    // object the answer is false.
    return current_.isDeviceInited && data && !data->getDeviceId().empty();
}

bool LoginModel::checkVersionEqual() {
    const std::string client = CoreApplication::getApplicationVersion();
    const std::string server = current_.serverVersion;
    LOG_INFO(LogModule::Global) << "client version: " << client << ", server version: " << server;
    // Either side carrying this version makes the check pass whatever the other one is. Otherwise
    // the texts must be identical, so "1.2" and "1.2.0" count as different.
    if (client == "255.255.255.255" || server == "255.255.255.255") {
        LOG_INFO(LogModule::Global) << "Debug mode, return true";
        return true;
    }
    return client == server;
}

std::string LoginModel::getUserId() const {
    return current_.userId;
}

std::u16string LoginModel::getNickName() const {
    return xbase::utf8ToUtf16(current_.nickName);
}

uint64_t LoginModel::getExpiredTime() const {
    return current_.memberExpiredTime;
}

int32_t LoginModel::getLoginResultCategory() const {
    return current_.loginResultCategory;
}

int32_t LoginModel::getLoginState() const {
    return loginState_;
}

// The first five outputs are overwritten but `gpus` is appended to, so the caller must pass it in
// empty.
void LoginModel::getHardwareInfo(std::u16string &board, std::u16string &cpu, std::u16string &mac,
                                 std::u16string &memory, std::u16string &os, std::u16string &gpus) {
    xbase::WmiQuery &wmi = xbase::WmiQuery::instance();
    board = u"Manufacturer: " + wmi.queryProperty(u"Win32_BaseBoard", u"Manufacturer", true) + u"  Product: " +
            wmi.queryProperty(u"Win32_BaseBoard", u"Product", true);
    cpu = xbase::utf8ToUtf16(toPrintableString(xbase::getCpuBrandString()));
    mac = xbase::utf8ToUtf16(xbase::getMacAddress());
    memory = xbase::utf8ToUtf16(std::to_string(xbase::getTotalPhysicalMemoryMB()) + " MB");
    os = xbase::getOsDisplayName();
    const std::vector<std::u16string> names = xbase::getDisplayAdapterNames();
    for (size_t i = 0; i < names.size(); ++i) {
        gpus += names[i];
        // The separator goes between names only: two adapters A and B give "A | B", and a single
        // one gives just its name.
        if (i + 1 < names.size()) {
            gpus += u" | ";
        }
    }
}

std::string LoginModel::getMachineGuid() {
    platform::registry::Key key;
    long rc =
        platform::registry::Key::open(platform::registry::Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Cryptography",
                                      platform::registry::Access::Read, key);
    std::u16string value;
    if (rc == 0) {
        rc = key.getString(u"MachineGuid", value);
    }
    // A failed open and a failed read both end here, since the read is tried only after a
    // successful open. The caller then gets an empty string.
    if (rc != 0) {
        LOG_INFO(LogModule::Global) << "MachineGuid not readable, error " << rc;
        return {};
    }
    return xbase::utf16ToUtf8(value);
}

std::u16string LoginModel::getSystemName() {
    return xbase::getOsDisplayName();
}

void LoginModel::makeUserInfo(const UserLogin::UserLoginInfo &info) {
    LOG_INFO(LogModule::Global) << "is_device_inited:" << info.isDeviceInited << ", login_type:" << info.loginType
                                << ", client_id:" << info.clientId << ", device_id:" << info.deviceId
                                << ", user_id:" << info.userId << ", is_login_success:" << info.isLoginSuccess;
    current_ = info;
    // A result always ends the pending state 0: it becomes 1 or -1.
    loginState_ = info.isLoginSuccess ? 1 : -1;
    DataReport::updateCommonProperties(!isReportTestEnv());
}

// Spreads one login record to everything that keeps login data. The category decides only which
// credentials the business API gets and whether the device id is stored. The steps after the
// switch run for every category, including an unknown one.
void LoginModel::setLoginInfoData(const UserLogin::UserLoginInfo &info) {
    BusinessData *data = businessData();
    switch (info.loginResultCategory) {
    case 0:
        LOG_INFO(LogModule::Global) << "login result category: default";
        // Empty strings replace the guest credentials. The device id in the business data is not
        // touched in this case.
        VrelBusinessFacade::setGuestLoginInfo(std::string(), std::string());
        break;
    case 2:
        LOG_INFO(LogModule::Global) << "login result category: guest";
        VrelBusinessFacade::setGuestLoginInfo(info.guestToken, info.guestId);
        if (data) {
            data->setDeviceId(info.deviceId);
        }
        break;
    case 1:
        LOG_INFO(LogModule::Global) << "login result category: user";
        VrelBusinessFacade::setUserLoginInfo(info.token, info.userId);
        if (data) {
            data->setDeviceId(info.deviceId);
        }
        break;
    default:
        LOG_INFO(LogModule::Global) << "unknow login result category:" << info.loginResultCategory;
        break;
    }
    VrelBusinessFacade::setDeviceInfo(info.clientId, info.deviceId);
    if (data) {
        // The order matters because each setter clears the other id when given a non-empty one.
        // User "u1" with an empty guest id ends as "u1" and no guest; an empty user id with guest
        // "g1" ends as "g1" alone. If a record carried both, the guest id would remain, being set
        // last. Two empty ids clear both.
        data->setUserId(info.userId);
        data->setGuestId(info.guestId);
        data->setUuid(info.clientId);
    }
    makeUserInfo(info);
    CoreApplication *app = CoreApplication::existingInstance();
    // Whether somebody is logged in is judged by the user id, not by the success flag, so a record
    // without a user id counts as nobody.
    if (PinManager *pin = app ? app->getPinManager() : nullptr) {
        pin->on_login_result(info.userId, !info.userId.empty());
    }
}

// Updates only the three device fields of the current record. The login result and the login state
// stay as they are, and no event is raised.
void LoginModel::onEventDeviceInited(const void *, IpcDeviceInited &inited) {
    current_.isDeviceInited = inited.isDeviceInited;
    current_.clientId = inited.clientId;
    current_.deviceId = inited.deviceId;
    VrelBusinessFacade::setDeviceInfo(inited.clientId, inited.deviceId);
    if (BusinessData *data = businessData()) {
        data->setUuid(inited.clientId);
        data->setDeviceId(inited.deviceId);
    }
}

void LoginModel::onEventUserLoginResultArrived(const void *, UserLogin::UserLoginInfo &info) {
    // Must come before the events below, because their listeners may ask this model for the new
    // state.
    setLoginInfoData(info);
    switch (info.loginType) {
    case 1:
        loginTypeOneEvent.notify(nullptr);
        return;
    // Guest logins and type 1 have events of their own and do not raise loginResultEvent.
    case kGuestLogined:
        guestLoginedEvent.notify(nullptr);
        return;
    case 2:
        // Only a success moves the number into the history and forgets it: code "1" and number
        // "5550100" are stored as "+1 5550100". After a failure both parts stay, so
        // loginBySmsCode() still accepts another try for the same number.
        if (info.errorCode == 0) {
            if (!country_code_.empty() && !phone_number_.empty()) {
                updatePhoneHistory(xbase::formatString("+%s %s", country_code_.c_str(), phone_number_.c_str()));
                country_code_.clear();
                phone_number_.clear();
            } else {
                LOG_INFO(LogModule::Global) << "country_code_ or phone_number_ is empty. country_code:" << country_code_
                                            << ", phone_number:" << phone_number_;
            }
        }
        break;
    case 4:
        if (info.errorCode == 0) {
            // The address was remembered by loginByEmailCode(). If it is empty, the history update
            // ignores it.
            updateEmailHistory(email_);
            email_.clear();
        }
        break;
    // These types leave no name in a history and only report their result.
    case 3:
    case 5:
    case 6:
        break;
    default:
        LOG_INFO(LogModule::Global) << "unknow login type:" << info.loginType;
        return;
    }
    loginResultEvent.notify(nullptr, info);
}

void LoginModel::onEventLogout(const void *) {
    // The ids and the record are not touched here: requestLogout() resets them itself before it
    // asks the service.
    loginState_ = -1;
    logoutEvent.notify(nullptr);
}
