/*
 * Feeds hand-built Poco responses to VrelProxyAnswer and vrelProxyKeepsConnection and checks the
 * results without opening a connection. In the first test take() gets one refusal at a time and
 * says whether it can be answered, then apply() writes the Proxy-Authorization header that
 * answerTo() reads back. The answer object remembers earlier rounds, so each case builds its own
 * and plays its refusals in order. The second test needs no such state: a version and some headers
 * go in, one boolean comes out.
 */
#include "biz_common/vrel-business/src/vrel_proxy_answer.h"
#include "biz_common/vrel-business/src/vrel_request_sockets.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Poco::Net::HTTPRequest;
using Poco::Net::HTTPResponse;

// Challenges go in with add(), which appends a further Proxy-Authenticate line where set() would
// keep only the last one. So {"Negotiate", "NTLM"} gives two headers, and an empty list gives a
// 407 with none.
HTTPResponse refusal(const std::vector<std::string> &challenges,
                     HTTPResponse::HTTPStatus status = HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED) {
    HTTPResponse response(status);
    response.set("Content-Type", "text/html");
    for (const std::string &challenge : challenges) {
        response.add("Proxy-Authenticate", challenge);
    }
    return response;
}

// Uses a fresh CONNECT request each time, so a header left by an earlier apply() cannot show up in
// the result. An absent header reads as "", which stands for no answer.
std::string answerTo(VrelProxyAnswer &answer) {
    HTTPRequest request(HTTPRequest::HTTP_CONNECT, "host:443", HTTPRequest::HTTP_1_1);
    answer.apply(request);
    return request.get("Proxy-Authorization", "");
}

// Has no stale flag, so a second one after an answer counts as refused credentials, not as an
// expired nonce.
const char kDigest[] = R"(Digest realm="r", nonce="n1", qop="auth", algorithm=MD5)";

// Which challenges get an answer, in which scheme, and how often.
TEST(VrelProxyAnswer, AnswersTheSchemeTheProxyNamesOnlyAfterItsChallenge) {
    // The rows with several refusals fix when a scheme may be tried again. A plain repeat is
    // declined, while a stale nonce earns another try, up to a limit: in "stale for ever" the n1,
    // n2 and n3 challenges are taken and n4 is declined, so a proxy that keeps sending new nonces
    // cannot cause an endless loop.
    const struct {
        const char *what;
        VrelProxy proxy;
        std::vector<std::vector<std::string>> refusals; // one 407 after another
        // Expected take() results, matched to refusals by index, so both lists need the same
        // length.
        std::vector<bool> taken;
        std::string lastAnswerStart; // of the answer after the last taken refusal
    } cases[] = {
        {"Basic", {"h", 1, "du", "dp"}, {{"Basic realm=\"r\""}}, {true}, "Basic ZHU6ZHA="},
        {"Digest", {"h", 1, "du", "dp"}, {{kDigest}}, {true}, "Digest username=\"du\""},
        {"Negotiate passed over for NTLM", {"h", 1, "du", "dp"}, {{"Negotiate", "NTLM"}}, {true}, "NTLM "},
        {"Negotiate passed over for Digest", {"h", 1, "du", "dp"}, {{"Negotiate", kDigest}}, {true}, "Digest "},
        {"Negotiate alone", {"h", 1, "du", "dp"}, {{"Negotiate"}}, {false}, ""},
        {"no challenge", {"h", 1, "du", "dp"}, {{}}, {false}, ""},
        {"no credentials", {"h", 1, "", ""}, {{"Basic realm=\"r\""}}, {false}, ""},
        {"Basic refused again",
         {"h", 1, "du", "dp"},
         {{"Basic realm=\"r\""}, {"Basic realm=\"r\""}},
         {true, false},
         "Basic "},
        {"NTLM's two rounds",
         {"h", 1, "DOMAIN\\du", "dp"},
         {{"NTLM"}, {"NTLM TlRMTVNTUAACAAAAAAAAADQAAAABAogAAQIDBAUGBwgAAAAAAAAAAAQABAAwAAAAAAAAAA=="}},
         {true, true},
         "NTLM TlRMTVNTUAADAAAA"},
        {"Digest refused again", {"h", 1, "du", "dp"}, {{kDigest}, {kDigest}}, {true, false}, "Digest "},
        {"a stale Digest nonce",
         {"h", 1, "du", "dp"},
         {{kDigest}, {R"(Digest realm="r", nonce="n2", qop="auth", stale=true)"}},
         {true, true},
         "Digest "},
        {"stale for ever",
         {"h", 1, "du", "dp"},
         {{kDigest},
          {R"(Digest realm="r", nonce="n2", stale=true)"},
          {R"(Digest realm="r", nonce="n3", stale=true)"},
          {R"(Digest realm="r", nonce="n4", stale=true)"}},
         {true, true, true, false},
         "Digest "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        VrelProxyAnswer answer(c.proxy);
        EXPECT_EQ(answerTo(answer), "") << "nothing before the proxy asks";
        for (size_t i = 0; i < c.refusals.size(); ++i) {
            // No apply() runs between rounds, so take() alone has to carry the exchange forward,
            // as in the NTLM row with its two challenges.
            EXPECT_EQ(answer.take(refusal(c.refusals[i])), c.taken[i]) << i;
        }
        // A declined refusal does not wipe the earlier answer: "Basic refused again" ends in false
        // and still expects a header starting with "Basic ".
        const std::string last = answerTo(answer);
        // Only the start is compared, because the rest of a Digest or NTLM answer can hold
        // client-generated values that differ between runs.
        EXPECT_EQ(last.substr(0, c.lastAnswerStart.size()), c.lastAnswerStart) << last;
    }
    // Only a 407 is a proxy's challenge.
    VrelProxyAnswer answer(VrelProxy{"h", 1, "du", "dp"});
    EXPECT_FALSE(answer.take(refusal({"Basic realm=\"r\""}, HTTPResponse::HTTP_UNAUTHORIZED)));
    EXPECT_EQ(answerTo(answer), "");
}

// Whether the tunnel's next request may go on the connection a proxy's answer
// came on: either header's "close" ends it, as older proxies say it in
// "Proxy-Connection"; HTTP/1.0 keeps it only when asked to.
TEST(VrelProxyAnswer, AConnectionIsKeptUnlessEitherHeaderClosesIt) {
    const struct {
        const char *what;
        // Refers to Poco's static version strings, which outlive the table.
        const std::string &version;
        std::vector<std::pair<std::string, std::string>> headers;
        bool kept;
    } cases[] = {
        {"HTTP/1.1 without a word", HTTPResponse::HTTP_1_1, {}, true},
        {"Connection: close", HTTPResponse::HTTP_1_1, {{"Connection", "close"}}, false},
        {"Proxy-Connection: close", HTTPResponse::HTTP_1_1, {{"Proxy-Connection", "close"}}, false},
        {"names and values in any case", HTTPResponse::HTTP_1_1, {{"proxy-connection", "Close"}}, false},
        {"close among other tokens", HTTPResponse::HTTP_1_1, {{"Connection", "Upgrade, close"}}, false},
        {"close beside a keep-alive",
         HTTPResponse::HTTP_1_1,
         {{"Connection", "keep-alive"}, {"Proxy-Connection", "close"}},
         false},
        {"another token", HTTPResponse::HTTP_1_1, {{"Connection", "Upgrade"}}, true},
        {"HTTP/1.0 without a word", HTTPResponse::HTTP_1_0, {}, false},
        {"HTTP/1.0 with Connection: Keep-Alive", HTTPResponse::HTTP_1_0, {{"Connection", "Keep-Alive"}}, true},
        {"HTTP/1.0 with Proxy-Connection: keep-alive",
         HTTPResponse::HTTP_1_0,
         {{"Proxy-Connection", "keep-alive"}},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HTTPResponse response(HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED);
        // Set for every row because the default without a header depends on it: 1.1 keeps the
        // connection, 1.0 drops it.
        response.setVersion(c.version);
        for (const auto &[name, value] : c.headers) {
            response.add(name, value);
        }
        EXPECT_EQ(vrelProxyKeepsConnection(response), c.kept);
    }
}

} // namespace
