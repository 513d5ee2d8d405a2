/*
 * Checks how a request object turns a URL, headers, method and body into what is sent and what is
 * signed. The tests set up requests directly or through the builder functions, then compare header
 * order, signing text, scheme and address handling with literal expectations. No server is
 * involved: the results are read back from the objects themselves. The last two tests cover the
 * hashing, hex, nonce and path-escaping helpers and the shared entry object, whose login state
 * outlives a single test.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelbusiness_request.h"
#include "biz_common/vrel-business/src/vrelhttprequest.h"
#include "biz_common/vrel-business/src/vrellogin.h"

namespace {

// The header lines in the order they go out.
std::vector<std::string> headerNames(const VrelHttpRequest &r) {
    std::vector<std::string> out;
    for (const auto &[name, value] : r) {
        out.push_back(name);
    }
    return out;
}

TEST(VrelHttpRequest, UrlFormsAndAddressSwitching) {
    VrelHttpRequest empty;
    empty.setUrl("");
    EXPECT_EQ(empty.getPath(), "");
    EXPECT_FALSE(empty.isFixedUrl());

    VrelHttpRequest relative;
    relative.setUrl("/api/v1/x?a=1");
    // A relative URL takes its scheme and host from the address, and the index passed with it (1)
    // is remembered.
    relative.setRemoteAddress(1, "https://a.example");
    EXPECT_EQ(relative.getFullUrl(), "https://a.example/api/v1/x?a=1");
    EXPECT_EQ(relative.getAddressIndex(), 1);
    EXPECT_EQ(relative.getURI(), "/api/v1/x?a=1");
    EXPECT_TRUE(relative.isHttps());

    VrelHttpRequest absolute;
    absolute.setUrl("http://b.example:81/p/q?z=2");
    EXPECT_TRUE(absolute.isFixedUrl());
    EXPECT_EQ(absolute.getPath(), "/p/q?z=2");
    EXPECT_FALSE(absolute.isHttps());
    absolute.setRemoteAddress(2, "https://c.example");
    // A fixed URL ignores the address: host and port stay as given, and the index stays 0 although
    // 2 was passed.
    EXPECT_EQ(absolute.getFullUrl(), "http://b.example:81/p/q?z=2");
    EXPECT_EQ(absolute.getAddressIndex(), 0);

    // A scheme compares without regard to case; one the transport does not
    // speak is kept as it is, for the transport to refuse.
    const struct {
        const char *url, *scheme;
    } schemes[] = {
        {"HTTPS://d.example/x", "https"},   {"HtTpS://d.example/x", "https"},     {"Http://d.example/x", "http"},
        {"httpsx://d.example/x", "httpsx"}, {"https+x://d.example/x", "https+x"}, {"FTP://d.example/x", "ftp"},
        {"1https://d.example/x", ""},       {"ht tps://d.example/x", ""},
    };
    for (const auto &c : schemes) {
        VrelHttpRequest r;
        r.setFullUrl(c.url);
        EXPECT_EQ(r.getScheme(), c.scheme) << c.url;
        // The whole scheme has to match, not a prefix, so "httpsx" and "https+x" do not count as
        // HTTPS. The last two rows have no valid scheme, because one starts with a digit and the
        // other holds a space.
        EXPECT_EQ(r.isHttps(), std::string(c.scheme) == "https") << c.url;
    }
    absolute.setRemoteAddress(0, "HTTPS://c.example");
    EXPECT_FALSE(absolute.isHttps()); // a fixed URL keeps its own scheme
    relative.setRemoteAddress(0, "HTTPS://c.example");
    EXPECT_TRUE(relative.isHttps());
    // The latest address decides for a relative URL, so the same object moves from HTTPS to HTTP
    // here.
    relative.setRemoteAddress(0, "http://c.example");
    EXPECT_FALSE(relative.isHttps());
}

TEST(VrelHttpRequest, HeadersSignedByLowerCaseNameLastValueWins) {
    VrelHttpRequest r(true);
    r.setHeader("X-Param-Foo", "One");
    r.setHeader("Accept", "*/*");
    // This name differs from the first one only in case, so it replaces the value "One" but keeps
    // the first spelling and position.
    r.setHeader("x-param-foo", "Two");
    EXPECT_EQ(r.getSigningHeaders().at("x-param-foo"), "Two");
    // The line that goes out is the one that was signed, in its first place.
    std::vector<std::string> lines;
    for (const auto &[name, value] : r) {
        lines.push_back(name + ": " + value);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Accept-Encoding: gzip", "X-Param-Foo: Two", "Accept: */*"}));
    r.setMethod("GET");
    r.setUrl("/p");
    // The parts are joined without separators: "GET", then "/p", then "x-param-foo=Two". Accept
    // and Accept-Encoding are sent but not signed.
    EXPECT_EQ(r.signingText(), "GET/px-param-foo=Two");
}

TEST(VrelHttpRequest, BareRequestSignsMethodPathAndBodyOnly) {
    VrelHttpRequest r(true);
    EXPECT_EQ(r.getSigningHeaders().size(), 0u);
    EXPECT_EQ(r.get("Accept-Encoding"), "gzip");
    r.setUrl("/up");
    r.setMethod("POST");
    r.setBody("{}");
    EXPECT_EQ(r.signingText(), "POST/up{}");
}

TEST(VrelHttpRequest, CommonHeadersAndEmptyLoginAddNoAuth) {
    VrelHttpRequest r;
    auto h = r.getSigningHeaders();
    EXPECT_EQ(h.at("x-param-plat"), "1");
    EXPECT_EQ(h.at("x-param-pkgn"), "com.kelvora.orvoremote");
    EXPECT_EQ(h.at("x-param-rel"), "prod");
    EXPECT_EQ(h.count("x-param-opr"), 1u);
    EXPECT_EQ(h.count("x-param-ent"), 0u);
    EXPECT_FALSE(h.at("x-param-ts").empty());
    // The login is the process's: another test of this process may have left one.
    VrelBusinessEntry::instance()->getLogin()->clearUserInfo();
    VrelHttpRequest auth(true);
    // With the login emptied, this call must add neither an Authorization line nor a signed
    // header.
    auth.addUserAuthHeaders();
    EXPECT_FALSE(auth.has("Authorization"));
    EXPECT_EQ(auth.getSigningHeaders().size(), 0u);
}

TEST(VrelHttpRequest, HeaderLinesGoOutInTheirFixedOrder) {
    // Plain form: the common headers first, "Accept-Encoding" after them.
    const std::vector<std::string> plain = {"X-Param-PLAT", "X-Param-VN",   "X-Param-VC",     "X-Param-PKGN",
                                            "X-Param-CHN",  "X-Param-LANG", "X-Param-CNT",    "X-Param-REL",
                                            "X-Param-OPR",  "X-Param-TS",   "Accept-Encoding"};
    VrelHttpRequest r;
    std::vector<std::string> got = headerNames(r);
    // The optional line makes 12 names instead of 11. It must sit at index 10, between X-Param-TS
    // and Accept-Encoding, and is removed so that one list serves both builds.
    if (got.size() == plain.size() + 1) {
        // An international build adds the enterprise header after the time stamp.
        EXPECT_EQ(got[plain.size() - 1], "X-Param-ENT");
        got.erase(got.begin() + static_cast<long>(plain.size()) - 1);
    }
    EXPECT_EQ(got, plain);
    // Bare form: "Accept-Encoding" is the only line until the builder adds more.
    VrelHttpRequest bare(true);
    bare.setHeader("X-Param-client-id", "c");
    EXPECT_EQ(headerNames(bare), (std::vector<std::string>{"Accept-Encoding", "X-Param-client-id"}));
}

TEST(VrelHttpRequest, EntryOperationsBuildThePlainForm) {
    // The expected list comes from a default request, not from literals, so the comparison holds
    // with or without the enterprise header.
    const std::vector<std::string> plain = headerNames(VrelHttpRequest());
    ASSERT_EQ(plain.back(), "Accept-Encoding");
    EXPECT_EQ(headerNames(VrelBusinessRequest::make("/api/v1/x", "GET", 3)), plain);
    EXPECT_EQ(headerNames(VrelBusinessRequest::make("https://a.example/x", "POST")), plain);
    EXPECT_EQ(headerNames(VrelHttpRequest(false)), plain);
    EXPECT_EQ(headerNames(VrelBusinessRequest::makeBare("https://a.example/up", "POST")),
              (std::vector<std::string>{"Accept-Encoding"}));
}

TEST(VrelHttpRequest, ContentLengthOnlyForEmptyWrites) {
    struct Case {
        const char *method;
        const char *body;
        bool hasLength;
    };
    for (const Case &c : {Case{"GET", "", false}, Case{"DELETE", "", false}, Case{"POST", "", true},
                          Case{"PUT", "", true}, Case{"PATCH", "", true}}) {
        VrelHttpRequest r(true);
        r.setMethod(c.method);
        // The method has to be set before this call, because it decides whether an empty body gets
        // a Content-Length line.
        r.ensureContentLength();
        EXPECT_EQ(r.has("Content-Length"), c.hasLength) << c.method;
    }
    VrelHttpRequest withBody(true);
    withBody.setMethod("POST");
    withBody.setBody("abc");
    withBody.ensureContentLength();
    EXPECT_EQ(withBody.getContentLength(), 3);
}

TEST(VrelSigning, KnownHmacAndHexPairs) {
    // RFC 4231 test case 2.
    EXPECT_EQ(vrelHmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Digits are read in pairs and in either case: "0a" and "Ff" give two bytes, and the unpaired
    // "1" is dropped.
    EXPECT_EQ(hexToBytes("0aFf1"), std::string("\x0a\xff", 2));
    // A pair that is not hex yields a zero byte. The explicit length is needed, since a plain
    // literal would end at that byte and compare as empty.
    EXPECT_EQ(hexToBytes("zz"), std::string("\0", 1));
    std::string nonce = generate_nonce();
    EXPECT_EQ(nonce.size(), 64u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(nonce, generate_nonce());
}

TEST(VrelBusinessEntry, VersionCodeAndSingleton) {
    VrelBusinessEntry *a = nullptr;
    VrelBusinessEntry *b = nullptr;
    std::thread t1([&] { a = VrelBusinessEntry::instance(); });
    std::thread t2([&] { b = VrelBusinessEntry::instance(); });
    // Both threads must be joined before a and b are compared, or the reads would race with the
    // writes.
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    // Slash and question mark are escaped too, so the argument stays a single path segment and
    // cannot start a query.
    EXPECT_EQ(vrelEncodePathArg("a b/c?d"), "a%20b%2Fc%3Fd");
}

} // namespace
