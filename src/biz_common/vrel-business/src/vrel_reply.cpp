/*
 * Holds the untemplated half of the reply handling: the templates in the header call it to read
 * the envelope, apply a rule's failure policy and treat an expired login. Malformed replies travel
 * as exceptions, which the handler turns into a log line and a record for the callback. On the
 * sending side, makeRequest builds a request and dispatch passes it to the HTTP manager, after
 * showing it to an observer if one is set.
 */
#include "biz_common/vrel-business/src/vrel_reply.h"

#include <regex>

#include "base/log/log.h"
#include "base/log/log_statement.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelhttpmanager.h"

namespace VrelReply {

namespace {

constexpr size_t kLoggedBodyLimit = 1024;

// The line number comes from the caller, because __LINE__ used here would be the same for every
// message.
LogStatement line(int level, const char *operation, int lineNo) {
    return LogStatement(false, level, __FILE__, operation, lineNo, LogModule::Global);
}

} // namespace

// getArray gives null for a member that is missing or no array; throwing instead lets a reader use
// the result unchecked and sends the reply down the malformed path.
Poco::JSON::Array::Ptr requireArray(const DataPtr &object, const std::string &key) {
    Poco::JSON::Array::Ptr array = object->getArray(key);
    if (!array) {
        throw Poco::NullPointerException(key + " is not an array");
    }
    return array;
}

DataPtr requireObjectAt(const Poco::JSON::Array::Ptr &array, size_t index, const std::string &what) {
    DataPtr object = array->getObject(static_cast<unsigned>(index));
    if (!object) {
        throw Poco::NullPointerException(what + " element " + std::to_string(index) + " is not an object");
    }
    return object;
}

Poco::JSON::Array::Ptr requireArrayAt(const Poco::JSON::Array::Ptr &array, size_t index, const std::string &what) {
    Poco::JSON::Array::Ptr inner = array->getArray(static_cast<unsigned>(index));
    if (!inner) {
        throw Poco::NullPointerException(what + " element " + std::to_string(index) + " is not an array");
    }
    return inner;
}

DataPtr checkEnvelope(const VrelHttpResponse &response, CommonResponse &record) {
    // Stored before the parsing, so the record carries the HTTP status even when the body is not
    // JSON.
    record.httpStatusCode = response.code;
    Poco::JSON::Object::Ptr root = VrelJsonRead::parseObject(response.content);
    // getValue throws when the member is missing. A reply with code 0 but no "msg" is therefore
    // malformed, and the record already holds the 0 at that point.
    record.code = root->getValue<int32_t>("code");
    record.msg = root->getValue<std::string>("msg");
    return root->getObject("data");
}

std::string maskedBody(const std::string &body) {
    // Malformed bodies are logged, so the masking works on the text, not on a
    // parsed document: any string member whose name carries a secret-like word.
    static const std::regex secret(
        R"re(("[^"\\]*(token|ticket|password|secret|connect_code)[^"\\]*"\s*:\s*)"(?:[^"\\]|\\.)*")re",
        std::regex::icase);
    std::string cut = body.size() > kLoggedBodyLimit ? body.substr(0, kLoggedBodyLimit) : body;
    // The first group keeps the member's name and colon, so "user_token": "abc" becomes
    // "user_token": "***".
    std::string masked = std::regex_replace(cut, secret, "$1\"***\"");
    std::string out;
    out.reserve(masked.size());
    // Escaping has to follow the masking: the pattern accepts a real line break between colon and
    // value as whitespace, but not a backslash and an n.
    for (char c : masked) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

void applyPolicy(const Rule &rule, const Poco::Exception &e, const VrelHttpResponse &response, CommonResponse &record) {
    const std::string display = VrelJsonRead::displayText(e);
    switch (rule.policy) {
    // The code stays as it was read: if the reader throws after code 0, the callback still sees 0,
    // while an unparsable body leaves the initial -1.
    case Policy::Keep:
        line(LOG_LEVEL_INFO, rule.operation, __LINE__) << "unexpected json data: " << display;
        break;
    case Policy::Reset:
    case Policy::Fresh:
    // For Fresh, fail() has already put the prototype back into the record, so the remaining step
    // is the same for these three.
    case Policy::FailMsg:
        line(LOG_LEVEL_INFO, rule.operation, __LINE__) << "unexpected json data: " << display;
        record.code = -1;
        record.msg = e.message();
        break;
    case Policy::FailKeepMsg:
        line(LOG_LEVEL_INFO, rule.operation, __LINE__) << "unexpected json data: " << display;
        record.code = -1;
        break;
    case Policy::ErrorKeep:
        line(LOG_LEVEL_ERROR, rule.operation, __LINE__) << "error: " << display;
        break;
    case Policy::KeepWithBody:
        line(LOG_LEVEL_ERROR, rule.operation, __LINE__)
            << "unexpected json data: " << display << " " << maskedBody(response.content);
        break;
    case Policy::FailWithBody:
        line(LOG_LEVEL_INFO, rule.operation, __LINE__)
            << "unexpected json data: " << display << " " << maskedBody(response.content);
        record.code = -1;
        break;
    }
}

void logCallbackIsNull(const char *operation) {
    line(LOG_LEVEL_INFO, operation, __LINE__) << "callback is null";
}

// True tells handle() to stop without calling the operation's callback.
bool runTokenExpired(const Rule &rule) {
    if (rule.expiry == Expiry::Logged) {
        line(LOG_LEVEL_INFO, rule.operation, __LINE__) << "token expired";
    }
    std::function<void()> expired = VrelBusinessEntry::instance()->getCode1120Handler();
    if (!expired) {
        // Nothing in this program may have set one: the operation's callback
        // then learns of the expiry instead of the reply being lost.
        return false;
    }
    expired();
    return true;
}

VrelHttpRequest makeRequest(const std::string &method, const std::string &url, const std::string *body, unsigned shape,
                            int64_t timeoutMicros) {
    VrelHttpRequest request;
    request.setUrl(url);
    request.setMethod(method);
    // A null pointer means no body is set; an empty string is still passed on as one.
    if (body) {
        request.setBody(*body);
    }
    // Each bit is tested on its own: kStandard is 1 + 2 + 4 = 7 and adds everything, while 5
    // leaves out the device headers.
    if (shape & kJsonType) {
        request.setContentType("application/json");
    }
    if (shape & kDeviceHeaders) {
        request.addDeviceHeaders();
    }
    if (shape & kUserAuth) {
        request.addUserAuthHeaders();
    }
    if (timeoutMicros > 0) {
        request.setTimeout(timeoutMicros);
    }
    return request;
}

namespace {
// Created on first use, so it is ready even during static initialisation. No lock guards later
// changes.
RequestObserver &observer() {
    static RequestObserver instance;
    return instance;
}
} // namespace

void setRequestObserver(RequestObserver o) {
    observer() = std::move(o);
}

void dispatch(VrelHttpRequest &request, VrelHttpCallback handler, const Send &how) {
    if (observer()) {
        observer()(request, how);
    }
    VrelHttpManager *manager = VrelBusinessEntry::getHttpManager();
    // usePluginKey has no effect on this path, since the synchronous call does not take it.
    if (how.sync) {
        manager->sendRequestSync(request, std::move(handler), how.logResponse);
    } else {
        manager->sendRequest2(request, std::move(handler), how.logResponse, how.usePluginKey);
    }
}

} // namespace VrelReply
