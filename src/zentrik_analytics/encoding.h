#pragma once

#include <string>

namespace zentrik_analytics {

// The upload form body: "data_list=" + URL-encoded Base64 of the gzip of the
// JSON array text + "&gzip=1". False when compression fails.
bool EncodeToRequestBody(const std::string &json_array, std::string &body);

// gzip container (header and trailer), deflate at `level`.
bool GzipCompress(const std::string &text, int level, std::string &compressed);

// Standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(const std::string &data);

// Every byte but ASCII letters, digits and "-._~" becomes %XX (upper-case hex).
std::string UrlEncode(const std::string &text);

// "+" becomes a space and %XX its byte; a "%" without two hex digits after it is
// copied as it stands.
std::string UrlDecode(const std::string &text);

} // namespace zentrik_analytics
