/*
 * Reads the business envelope out of an HTTP answer's body. parseObject turns the text into an
 * object, readEnvelope takes the two members, and parseCommonResponse runs both and converts a
 * Poco exception into a failure record through vrelCommonFailure.
 */
#include "biz_common/vrel-business/src/vrel_response.h"

#include <Poco/JSON/Parser.h>

#include "base/log/log.h"
#include "platform/json_depth.h"

namespace VrelJsonRead {

Poco::JSON::Object::Ptr parseObject(const std::string &body) {
    // A parsed answer is written out again and freed by recursive code (the
    // pin list keeps its data as text): a deeper document is refused unread.
    if (!platform::jsonNestingWithin(body)) {
        throw Poco::JSON::JSONException("answer nests deeper than " + std::to_string(platform::kMaxJsonDepth) +
                                        " levels");
    }
    Poco::JSON::Parser parser;
    // A top-level array such as [1] already throws in extract, because the parsed value holds
    // another type; the check below handles an empty pointer.
    Poco::JSON::Object::Ptr object = parser.parse(body).extract<Poco::JSON::Object::Ptr>();
    if (!object) {
        throw Poco::JSON::JSONException("answer is not a JSON object");
    }
    return object;
}

void readEnvelope(const Poco::JSON::Object::Ptr &object, CommonResponse &out) {
    out.code = required<int32_t>(object, "code");
    out.msg = required<std::string>(object, "msg");
}

std::string displayText(const Poco::Exception &e) {
    return e.displayText();
}

} // namespace VrelJsonRead

void vrelCommonFailure(const Poco::Exception &e, CommonResponse &out, const char *text) {
    LOG_INFO(LogModule::Global) << text << e.displayText();
    out.code = -1;
    out.msg = e.message();
}

bool parseCommonResponse(const VrelHttpResponse &response, CommonResponse &out) {
    out.httpStatusCode = response.code;
    out.code = -1;
    try {
        VrelJsonRead::readEnvelope(VrelJsonRead::parseObject(response.content), out);
        return true;
    } catch (const Poco::Exception &e) {
        // If "code" was 0 but "msg" is missing, out.code already holds 0 here; this call puts it
        // back to -1.
        vrelCommonFailure(e, out);
    }
    return false;
}
