/*
 * Checks the encodings an upload passes through: URL escaping, Base64, gzip and the form body
 * built from all three. The body test peels the layers off in reverse with the test collector's
 * decoders until the original text is back.
 */
#include <string>

#include <gtest/gtest.h>

#include "support/analytics_collector.h"
#include "zentrik_analytics/encoding.h"

using namespace zentrik_analytics;
using quillon::test::AnalyticsCollector;

namespace {

TEST(EncodingTest, UrlEncodeAndDecode) {
    // Each row is checked in both directions.
    const struct {
        std::string in;
        std::string encoded;
    } encodeCases[] = {
        {"a b", "a%20b"}, {"+/=", "%2B%2F%3D"}, {"AZaz09-._~", "AZaz09-._~"}, {"\xff\x01", "%FF%01"}, {"", ""}};
    for (const auto &c : encodeCases) {
        EXPECT_EQ(UrlEncode(c.in), c.encoded) << c.in;
        EXPECT_EQ(UrlDecode(c.encoded), c.in) << c.encoded;
    }
    // These only decode: a plus becomes a space, hex digits may be in either case, and an escape
    // that is cut short or not hex stays as it stands.
    const struct {
        std::string in;
        std::string decoded;
    } decodeCases[] = {{"a+b%2Fc", "a b/c"}, {"%2b", "+"},   {"abc%", "abc%"},
                       {"abc%4", "abc%4"},   {"%zz", "%zz"}, {"%41%42", "AB"}};
    for (const auto &c : decodeCases) {
        EXPECT_EQ(UrlDecode(c.in), c.decoded) << c.in;
    }
}

TEST(EncodingTest, Base64UsesTheStandardAlphabetWithPadding) {
    EXPECT_EQ(Base64Encode(""), "");
    EXPECT_EQ(Base64Encode("f"), "Zg==");
    EXPECT_EQ(Base64Encode("fo"), "Zm8=");
    EXPECT_EQ(Base64Encode("foo"), "Zm9v");
    // The bits regroup as 62, 63 and 60, which covers the two symbols in which the standard
    // alphabet differs from the URL-safe one.
    EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
    const std::string longText(1000, 'a');
    // Some encoders break long output into lines; a line break would end up inside the form value.
    EXPECT_EQ(Base64Encode(longText).find('\n'), std::string::npos);
}

TEST(EncodingTest, RequestBodyIsGzipBase64UrlEncodedForm) {
    std::string body;
    ASSERT_TRUE(EncodeToRequestBody("[]", body));
    const std::string prefix = "data_list=";
    const std::string suffix = "&gzip=1";
    ASSERT_EQ(body.rfind(prefix, 0), 0u);
    ASSERT_EQ(body.substr(body.size() - suffix.size()), suffix);
    const std::string encoded = body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
    // Base64 of the bytes 1f 8b 08, with which a gzip stream using deflate starts.
    EXPECT_EQ(encoded.rfind("H4sI", 0), 0u);
    // Left unescaped, a plus would be read back as a space and the data would no longer decode.
    EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
    const std::string gzip = AnalyticsCollector::base64Decode(UrlDecode(encoded));
    // The header's extra-flags byte is 2 only for the strongest compression level.
    ASSERT_GT(gzip.size(), 9u);
    EXPECT_EQ(static_cast<unsigned char>(gzip[8]), 2u);
    EXPECT_EQ(AnalyticsCollector::gunzip(gzip), "[]");
}

TEST(EncodingTest, GzipRoundTripsLargeText) {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        // The largest product, 19999 * 7919, is about 158 million and fits an int.
        text += std::to_string(i * 7919 % 10007) + ",";
    }
    std::string compressed;
    ASSERT_TRUE(GzipCompress(text, 9, compressed));
    EXPECT_LT(compressed.size(), text.size());
    EXPECT_EQ(AnalyticsCollector::gunzip(compressed), text);

    testing::internal::CaptureStderr();
    // zlib takes levels up to 9, so initialising the stream fails before any data is compressed.
    EXPECT_FALSE(GzipCompress(text, 42, compressed));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("deflateInit2 failed while compressing."), std::string::npos);
}

} // namespace
