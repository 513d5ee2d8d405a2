#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

// Reads the answer envelope {"code", "msg", "data"} into `out`; false when the
// body is not a JSON object (code stays -1, msg holds the parser's message).
bool parseCommonResponse(const VrelHttpResponse &response, CommonResponse &out);
