// The token checks of the login model: the Zorb token and the Orvo account
// token are checked with the business API; the answer comes back to the UI
// thread and is reported to the usage reports.
#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/login/model/login_model.h"
#include "modules/coreapp/utils/data_report/data_report.h"

// One row per token kind, so that checkToken and realCheckToken serve both kinds with one flow.
// The event is a pointer to member: a row holds no model, and the event is looked up on the model
// that runs the check.
struct LoginModel::TokenCheck {
    // The argument type is const because notify takes its argument by reference and is handed
    // const strings here.
    Poco::BasicEvent<const std::string> LoginModel::*event;
    void (*call)(const std::string &, const CheckTokenCallback &);
    const char *startEvent;
    const char *resultEvent;
    bool reportData;
};

namespace {

// Declared ahead for the methods below; the definitions stand at the end of the file, in the same
// unnamed namespace.
const LoginModel::TokenCheck *zorbCheck();
const LoginModel::TokenCheck *orvoCheck();

} // namespace

void LoginModel::checkZorbToken(const std::string &token) {
    checkToken(*zorbCheck(), token);
}

void LoginModel::checkOrvoAccToken(const std::string &token) {
    checkToken(*orvoCheck(), token);
}

void LoginModel::realCheckZorbToken(const std::string &token) {
    realCheckToken(*zorbCheck(), token);
}

void LoginModel::realCheckOrvoAccToken(const std::string &token) {
    realCheckToken(*orvoCheck(), token);
}

// A refused check still raises the row's event, with an empty string, so a listener waiting for
// the outcome gets one.
void LoginModel::checkToken(const TokenCheck &check, const std::string &token) {
    LOG_INFO(LogModule::Global) << "token: [REDACTED]";
    const std::string empty;
    if (token.empty()) {
        LOG_ERROR(LogModule::Global) << "token is empty";
        (this->*check.event).notify(nullptr, empty);
        return;
    }
    if (refuseWhileDeviceNotInited()) {
        (this->*check.event).notify(nullptr, empty);
        return;
    }
    // Only the Orvo row sets reportData, so the flag also tells the two kinds apart here.
    if (check.reportData) {
        realCheckOrvoAccToken(token);
    } else {
        realCheckZorbToken(token);
    }
}

void LoginModel::realCheckToken(const TokenCheck &check, const std::string &token) {
    LOG_INFO(LogModule::Global) << (check.reportData ? "realCheckOrvoAccToken" : "realCheckZorbToken");
    DataReport::reportEvent(check.startEvent, {}, false, 3);
    // The answer may come after this method has returned; the pointer stays good because both rows
    // are function-local statics.
    const TokenCheck *which = &check;
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    auto onAnswer = [this, flag, which](const CheckTokenResponse &answer) {
        // Copied out because the UI task runs later, when the answer behind the reference may be
        // gone.
        const int32_t code = resultCode(answer.httpStatusCode, answer.code);
        const std::string data = answer.mobile;
        postUiTask(xbase::WeakCallback(flag,
                                       [this, which, code, data] {
                                           (this->*which->event).notify(nullptr, data);
                                           // The code goes only to the usage report; listeners of
                                           // the event get just the string.
                                           std::vector<DataReportProperty> properties{{"content_string", code}};
                                           if (which->reportData && !data.empty()) {
                                               properties.emplace_back("content2_string", data);
                                           }
                                           DataReport::reportEvent(which->resultEvent, properties, false, 3);
                                       }),
                   0, false);
    };
    check.call(token, onAnswer);
}

namespace {

const LoginModel::TokenCheck *zorbCheck() {
    // Built on the first call and kept until the program ends, so its address can be held by a
    // pending answer.
    static const LoginModel::TokenCheck check{&LoginModel::zorbTokenCheckResultEvent,
                                              &VrelBusinessFacade::checkZorbToken, "show_login_zorb_getinfo_start",
                                              "show_login_zorb_getinfo_result", false};
    return &check;
}

const LoginModel::TokenCheck *orvoCheck() {
    static const LoginModel::TokenCheck check{
        &LoginModel::orvoAccTokenCheckResultEvent, &VrelBusinessFacade::checkOrvoAccToken,
        "show_login_morvane_getinfo_start", "show_login_morvane_getinfo_result", true};
    return &check;
}

} // namespace
