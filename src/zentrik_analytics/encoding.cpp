/*
 * Turns the JSON text of a record batch into an upload form body and back-converts URL-encoded
 * text. EncodeToRequestBody runs the steps in a fixed order: gzip first, then Base64 to make the
 * bytes printable, then URL encoding for the form field. The functions share no state, and
 * failures show up as a false result or an empty string.
 */
#include "zentrik_analytics/encoding.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <zlib.h>

namespace zentrik_analytics {

namespace {

struct CurlFree {
    void operator()(char *text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

} // namespace

bool EncodeToRequestBody(const std::string &json_array, std::string &body) {
    std::string compressed;
    if (!GzipCompress(json_array, 9, compressed)) {
        return false;
    }
    // Base64 text can contain "+", "/" and "=", which have meanings of their own in a form body;
    // an unescaped "+" would arrive as a space.
    body = "data_list=" + UrlEncode(Base64Encode(compressed)) + "&gzip=1";
    return true;
}

bool GzipCompress(const std::string &text, int level, std::string &compressed) {
    z_stream stream{};
    // Window bits 15 + 16: a 32 KB window inside a gzip header and trailer.
    if (deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::cerr << "deflateInit2 failed while compressing." << std::endl;
        return false;
    }
    compressed.clear();
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    char buffer[32768];
    int result = Z_OK;
    // With Z_FINISH, deflate returns Z_OK while output is still waiting for room, so 70000
    // compressed bytes take three passes: 32768, 32768 and 4464.
    do {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        result = deflate(&stream, Z_FINISH);
        compressed.append(buffer, sizeof buffer - stream.avail_out);
    } while (result == Z_OK);
    const std::string message = stream.msg ? stream.msg : "";
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        std::cerr << "Exception during zlib compression: (" << result << ") " << message << std::endl;
        return false;
    }
    return true;
}

std::string Base64Encode(const std::string &data) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes: 5 bytes need 8 + 1. The resize below cuts the NUL off.
    std::string encoded(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(encoded.data()),
                        reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
    encoded.resize(static_cast<size_t>(std::max(length, 0)));
    return encoded;
}

std::string UrlEncode(const std::string &text) {
    // Since libcurl 7.82 the handle argument is not used.
    CurlText escaped(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
    return escaped ? std::string(escaped.get()) : std::string();
}

std::string UrlDecode(const std::string &text) {
    // "+" first, so that an escaped %2B still decodes to a plus sign.
    std::string plusAsSpace = text;
    std::replace(plusAsSpace.begin(), plusAsSpace.end(), '+', ' ');
    int length = 0;
    CurlText decoded(curl_easy_unescape(nullptr, plusAsSpace.data(), static_cast<int>(plusAsSpace.size()), &length));
    // The explicit length keeps a decoded %00 from ending the string early.
    return decoded ? std::string(decoded.get(), static_cast<size_t>(length)) : std::string();
}

} // namespace zentrik_analytics
