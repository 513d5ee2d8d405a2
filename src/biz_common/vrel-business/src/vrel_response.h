#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

// What the transport hands to every business callback: the HTTP status (-1
// when none was read or the answer failed verification) and the body text.
struct VrelHttpResponse {
    int32_t code = -1;
    std::string content;
};

using VrelHttpCallback = std::function<void(const VrelHttpResponse &)>;

// The generic result record of a business call: HTTP status, business code
// (-1 until a body was read, 0 for success) and message.
struct CommonResponse {
    int32_t httpStatusCode = -1;
    int32_t code = -1;
    std::string msg;
};

using CommonCallback = std::function<void(const CommonResponse &)>;

// Reads the answer envelope {"code", "msg"} into `out` by the common rules
// below; false when the body is not a JSON object or "code"/"msg" is missing
// (code -1, msg holds the JSON library's message).
bool parseCommonResponse(const VrelHttpResponse &response, CommonResponse &out);

// The reading rules every answer handler shares. All of them throw
// Poco::Exception on malformed data; the handler catches it once.
namespace VrelJsonRead {

// The body as a JSON object (new parser per answer); throws when the body is
// not JSON or its top level is not an object.
Poco::JSON::Object::Ptr parseObject(const std::string &body);

// "code" then "msg", both required.
void readEnvelope(const Poco::JSON::Object::Ptr &object, CommonResponse &out);

// A required member converted to T: missing, null, out-of-range or
// unconvertible values throw.
template <typename T> T required(const Poco::JSON::Object::Ptr &object, const std::string &key) {
    return object->getValue<T>(key);
}

// An optional member: read only when present and not null; a present value
// that does not convert still throws.
template <typename T> void optional(const Poco::JSON::Object::Ptr &object, const std::string &key, T &out) {
    if (object->has(key) && !object->isNull(key)) {
        out = object->getValue<T>(key);
    }
}

// Poco's display text of an exception: its name, then ": " and the message.
std::string displayText(const Poco::Exception &e);

} // namespace VrelJsonRead

// The common failure path of an answer handler: logs `text` and the
// exception's display text, sets code -1 and msg to the exception's message.
void vrelCommonFailure(const Poco::Exception &e, CommonResponse &out, const char *text = "unexpected json data: ");

// Hands `record` to `callback` when there is one. Every contract of the
// handlers goes through here, so an empty callback is never invoked.
template <typename R> void vrelDeliver(const std::function<void(const R &)> &callback, const R &record) {
    if (callback) {
        callback(record);
    }
}
