#include "biz_common/vrel-business/src/vrel_response.h"

#include <Poco/JSON/Parser.h>

bool parseCommonResponse(const VrelHttpResponse &response, CommonResponse &out) {
    out.httpStatusCode = response.code;
    try {
        Poco::JSON::Parser parser;
        auto obj = parser.parse(response.content).extract<Poco::JSON::Object::Ptr>();
        if (!obj) {
            out.code = -1;
            out.msg = "response is not a JSON object";
            return false;
        }
        out.code = obj->has("code") && !obj->isNull("code") ? obj->getValue<int32_t>("code") : -1;
        out.msg = obj->has("msg") && !obj->isNull("msg") ? obj->getValue<std::string>("msg") : std::string();
        return true;
    } catch (const Poco::Exception &e) {
        out.code = -1;
        out.msg = e.displayText();
    } catch (const std::exception &e) {
        out.code = -1;
        out.msg = e.what();
    }
    return false;
}
