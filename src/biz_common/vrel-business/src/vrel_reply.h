#pragma once

// The one reply handler of the API client classes (devices, cloud PCs, login,
// plugins). Each operation describes its handler as a rule plus a reader:
//
//   VrelReply::send(request, VrelReply::Rule{"renameDevice", Guard::Skip, Check::Checker, Expiry::Yes, Policy::Keep},
//                   callback, [](const DataPtr &data, RenameDeviceResponse &r) { ... });
//
// The handler runs on a transport pool thread; it never lets an exception out
// (a throwing reader is the malformed-reply path) and never invokes an empty
// callback. Records are created on the handler's stack and live for one call of
// the callback.

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "biz_common/vrel-business/src/vrel_response.h"
#include "biz_common/vrel-business/src/vrelhttprequest.h"

namespace VrelReply {

using DataPtr = Poco::JSON::Object::Ptr;

// What the handler does with an empty callback.
enum class Guard {
    Skip,   // nothing at all
    Log,    // logs "callback is null", nothing else
    After,  // handles the reply, calls only a set callback
    Always, // handles the reply; the operation refused to send without a callback
};

// How the envelope is read.
enum class Check {
    Checker,               // status first, then code, msg and data (the common checker)
    Inline,                // status only once the root is an object; code, expiry, then msg and data
    InlineStatusFirst,     // status first; code, expiry, then msg and data
    InlineStatusAfterCode, // like Inline, but the status only once "code" was read
};

// Code 1120 (login expired).
enum class Expiry {
    None,   // no special step: the callback sees 1120
    Yes,    // the entry's token-expired callback runs instead of the operation's
    Logged, // the same, after logging "token expired"
};

// A malformed reply (bad JSON, missing envelope member, required field missing).
enum class Policy {
    Keep,         // info "unexpected json data: ...", record as it stood
    Reset,        // the same log; code -1, msg the failure's message
    ErrorKeep,    // error "error: ...", record as it stood
    Fresh,        // info log; a fresh record with the status, code -1 and the message
    KeepWithBody, // error log with the (masked) body; record as it stood
    FailWithBody, // info log with the (masked) body; code -1, msg as it stood
    FailMsg,      // info log; code -1 and msg the message, fields read so far kept
    FailKeepMsg,  // info log; code -1, msg as it stood, fields read so far kept
};

struct Rule {
    const char *operation; // function name of the log lines
    Guard guard;
    Check check;
    Expiry expiry;
    Policy policy;
};

constexpr int32_t kTokenExpiredCode = 1120;

// An optional member that resets: missing or null gives T's empty value.
template <typename T> T optionalOr(const DataPtr &object, const std::string &key) {
    if (!object->has(key) || object->isNull(key)) {
        return T();
    }
    return object->getValue<T>(key);
}

// The array member `key`; throws Poco::NullPointerException naming it when it
// is missing, null or of another type.
Poco::JSON::Array::Ptr requireArray(const DataPtr &object, const std::string &key);
// The object at `index`; throws Poco::NullPointerException naming `what` when
// that element is not an object.
DataPtr requireObjectAt(const Poco::JSON::Array::Ptr &array, size_t index, const std::string &what);
// The array at `index`, likewise.
Poco::JSON::Array::Ptr requireArrayAt(const Poco::JSON::Array::Ptr &array, size_t index, const std::string &what);

// The common reply checker: status, parsed root object, "code", "msg"; returns
// "data" when it is an object, else null. Throws Poco exceptions when malformed.
DataPtr checkEnvelope(const VrelHttpResponse &response, CommonResponse &record);

// A reply body fit for a log line: token-like values masked, cut to 1 KiB,
// line breaks escaped.
std::string maskedBody(const std::string &body);

// Writes the malformed-reply log line and applies `policy` to `record`.
void applyPolicy(const Rule &rule, const Poco::Exception &e, const VrelHttpResponse &response, CommonResponse &record);

// Logs "callback is null" under the operation's name.
void logCallbackIsNull(const char *operation);

// Runs the entry's token-expired callback; false when none is set (the
// operation's own callback then gets the 1120 record).
bool runTokenExpired(const Rule &rule);

template <typename R, typename Callback> void deliver(const Callback &callback, R &record) {
    if (!callback) {
        return;
    }
    if constexpr (std::is_invocable_v<const Callback &, R &>) {
        callback(record);
    } else {
        callback(std::move(record));
    }
}

template <typename R>
void fail(const Rule &rule, const Poco::Exception &e, const VrelHttpResponse &response, R &record, const R &prototype) {
    if (rule.policy == Policy::Fresh) {
        record = prototype;
        record.httpStatusCode = response.code;
    }
    applyPolicy(rule, e, response, record);
}

// Reads an operation's fields from "data" (only called when "data" is an object).
template <typename R> using Reader = std::function<void(const DataPtr &data, R &record)>;
// Runs after a well-formed reply, with "data" or null, before the callback.
template <typename R> using Finish = std::function<void(const DataPtr &data, R &record)>;

// Handles one reply by `rule`. `R` starts from `prototype` (request values the
// record echoes), with status 0 and code -1.
template <typename R, typename Callback>
void handle(const Rule &rule, const VrelHttpResponse &response, const Callback &callback, const Reader<R> &read,
            const Finish<R> &finish = nullptr, const R &prototype = R()) {
    if (!callback && (rule.guard == Guard::Skip || rule.guard == Guard::Always)) {
        return;
    }
    if (!callback && rule.guard == Guard::Log) {
        logCallbackIsNull(rule.operation);
        return;
    }
    R record = prototype;
    record.httpStatusCode = 0;
    record.code = -1;
    try {
        DataPtr data;
        if (rule.check == Check::Checker) {
            data = checkEnvelope(response, record);
        } else {
            if (rule.check == Check::InlineStatusFirst) {
                record.httpStatusCode = response.code;
            }
            Poco::JSON::Object::Ptr root = VrelJsonRead::parseObject(response.content);
            if (rule.check != Check::InlineStatusAfterCode) {
                record.httpStatusCode = response.code;
            }
            record.code = root->getValue<int32_t>("code");
            record.httpStatusCode = response.code;
            if (rule.expiry != Expiry::None && record.code == kTokenExpiredCode && runTokenExpired(rule)) {
                return;
            }
            record.msg = root->getValue<std::string>("msg");
            data = root->getObject("data");
        }
        if (rule.check == Check::Checker && rule.expiry != Expiry::None && record.code == kTokenExpiredCode &&
            runTokenExpired(rule)) {
            return;
        }
        if (data && read) {
            read(data, record);
        }
        if (finish) {
            finish(data, record);
        }
    } catch (const Poco::Exception &e) {
        fail(rule, e, response, record, prototype);
    } catch (const std::exception &e) {
        // A reader that throws outside the JSON library (range checks of our own)
        // is still a malformed reply.
        fail(rule, Poco::Exception(e.what()), response, record, prototype);
    }
    deliver(callback, record);
}

// Wraps `handle` into the transport's reply callback; the handler owns copies
// of the callback, reader and prototype.
template <typename R, typename Callback>
VrelHttpCallback makeHandler(const Rule &rule, Callback callback, Reader<R> read, Finish<R> finish = nullptr,
                             R prototype = R()) {
    return [rule, callback = std::move(callback), read = std::move(read), finish = std::move(finish),
            prototype = std::move(prototype)](const VrelHttpResponse &response) {
        handle<R>(rule, response, callback, read, finish, prototype);
    };
}

// The headers and content type of a request, as bits.
enum Shape : unsigned {
    kBare = 0,
    kJsonType = 1,      // "Content-Type: application/json"
    kDeviceHeaders = 2, // client, device and system id
    kUserAuth = 4,      // "Authorization" and the user or guest id
    kStandard = kJsonType | kDeviceHeaders | kUserAuth,
};

// One request by the common pattern: address (a path or an absolute URL),
// method, body (none when null), then content type, device headers, user
// authorisation and the time-out (microseconds, 0 for the default).
VrelHttpRequest makeRequest(const std::string &method, const std::string &url, const std::string *body, unsigned shape,
                            int64_t timeoutMicros = 0);

// How an operation's request goes out.
struct Send {
    bool logResponse = true;
    bool usePluginKey = false;
    bool sync = false; // on the calling thread (second key)
};

// Hands the request to the entry's HTTP manager.
void dispatch(VrelHttpRequest &request, VrelHttpCallback handler, const Send &how = Send());

// Sees every request `dispatch` hands over, with how it goes out (tests read
// time-outs and keys here, which the server cannot observe). Set it while no
// request is being built.
using RequestObserver = std::function<void(const VrelHttpRequest &, const Send &)>;
void setRequestObserver(RequestObserver observer);

} // namespace VrelReply
