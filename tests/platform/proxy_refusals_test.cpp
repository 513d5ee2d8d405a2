#include "platform/proxy_refusals.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each case feeds a transfer's header lines in order; `ends` is the index of
// the line at which the transfer is to end, -1 for none.
TEST(ProxyRefusals, EndsATransferAtTheFirst407BeyondTheAnswersGiven) {
    const std::string refusal = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    const struct {
        const char *what;
        std::vector<std::string> lines;
        int ends;
    } cases[] = {
        {"no proxy in the way", {"HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n", "\r\n"}, -1},
        {"Digest answered once", {refusal, "Proxy-Authenticate: Digest x\r\n", "\r\n", "HTTP/1.1 200 OK\r\n"}, -1},
        {"NTLM's two rounds and a stale nonce",
         {refusal, refusal, refusal, "HTTP/1.1 200 Connection established\r\n"},
         -1},
        {"a fourth 407", {refusal, refusal, refusal, refusal}, 3},
        {"every 407 of a stale-for-ever proxy", {refusal, refusal, refusal, refusal, refusal}, 3},
        {"lines without a line end, HTTP/1.0 and HTTP/2",
         {"HTTP/1.0 407 Proxy Authentication Required", "HTTP/2 407", "HTTP/1.1 407", "HTTP/2 407"},
         3},
        {"an interim answer between them counts for nothing",
         {refusal, "HTTP/1.1 100 Continue\r\n", refusal, refusal, "HTTP/1.1 100 Continue\r\n", refusal},
         5},
        {"a tunnel set up starts the count anew (a redirect's next tunnel)",
         {refusal, refusal, "HTTP/1.1 200 Connection established\r\n", "HTTP/1.1 302 Found\r\n", refusal, refusal,
          refusal, "HTTP/1.1 200 OK\r\n"},
         -1},
        {"the server's own refusal starts it anew too",
         {refusal, refusal, refusal, "HTTP/1.1 401 Unauthorized\r\n", refusal},
         -1},
        {"407 only as a status",
         {"X-Note: HTTP/1.1 407\r\n", "HTTP/1.1 40 Short\r\n", "HTTP/1.1\r\n", "HTTP/1.1 40\r\n", "HTTP/\r\n", refusal,
          refusal, refusal},
         -1},
        {"the name in lower case, more digits, more blanks, as curl takes them",
         {"http/1.1 407 x\r\n", "HTTP/1.1 4070 Odd\r\n", "HTTP/1.1   407\r\n", refusal},
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        platform::ProxyRefusals refusals;
        int ended = -1;
        for (size_t i = 0; i < c.lines.size() && ended < 0; ++i) {
            if (!refusals.take(c.lines[i])) {
                ended = static_cast<int>(i);
            }
        }
        EXPECT_EQ(ended, c.ends);
    }
    EXPECT_NE(platform::ProxyRefusals::reason().find("proxy answered 407"), std::string::npos);
    EXPECT_NE(platform::ProxyRefusals::reason().find("kept refusing"), std::string::npos);
}

} // namespace
