/*
 * Plays the header lines of scripted transfers into ProxyRefusals and checks at which line take()
 * returns false, which ends the transfer. Challenges from the proxy (407) and from the server
 * (401) have a count each; three of a kind pass and the fourth ends it. The tables show which
 * answers in between start a count anew and which leave it alone. The counts live in the object
 * from one line to the next, so each row begins with a fresh one.
 */
#include "platform/proxy_refusals.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each case feeds a transfer's header lines in order; `ends` is the index of
// the line at which the transfer is to end, -1 for none.
TEST(ProxyRefusals, EndsATransferAtTheFirst407BeyondTheAnswersGiven) {
    const std::string refusal = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    // The index counts all lines, not just the refusals: with interim answers at 1 and 4, the
    // fourth 407 stands at 5. In the tunnel row two 407s come before the 200 and three after it;
    // without the new start the second of those three would be the fourth and end the transfer.
    // The row on odd status lines ends in three real refusals, so a single false match among the
    // others would show.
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
        // Stops at the first line refused, as a transfer would. Of five 407s the last is therefore
        // not fed, and the result is 3.
        for (size_t i = 0; i < c.lines.size() && ended < 0; ++i) {
            if (!refusals.take(c.lines[i])) {
                ended = static_cast<int>(i);
            }
        }
        EXPECT_EQ(ended, c.ends);
    }
    // The reason is asked of the class and not of an object, so it does not depend on the lines
    // taken.
    EXPECT_NE(platform::ProxyRefusals::reason().find("proxy answered 407"), std::string::npos);
    EXPECT_NE(platform::ProxyRefusals::reason().find("kept refusing"), std::string::npos);
}

// A server that asks again and again (its Digest nonces stale for ever) is
// answered as few times as a proxy, counted apart from the proxy's challenges.
TEST(ProxyRefusals, EndsATransferAtTheFirst401BeyondTheAnswersGiven) {
    const std::string proxy = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    const std::string server = "HTTP/1.1 401 Unauthorized\r\n";
    const std::string tunnel = "HTTP/1.1 200 Connection established\r\n";
    // With a tunnel before each 401, the refusals stand at 1, 3, 5 and 7, so the fourth is at 7
    // although the proxy's count starts anew every time. In the mixed row three 407s and three
    // 401s pass, six challenges in all, which a shared count would have stopped. A redirect does
    // clear the server's count: three 401s may come before it and three after.
    const struct {
        const char *what;
        std::vector<std::string> lines;
        int ends;
        const char *why; // the error's start, when it ends
    } cases[] = {
        {"Digest answered once, and a stale nonce", {server, server, "HTTP/1.1 200 OK\r\n"}, -1, ""},
        {"a fourth 401", {server, server, server, server}, 3, "server answered 401 again"},
        {"a new tunnel for each answer does not start the server's count anew",
         {tunnel, server, tunnel, server, tunnel, server, tunnel, server},
         7,
         "server answered 401 again"},
        {"a proxy's and the server's challenges are counted apart",
         {proxy, proxy, tunnel, server, server, proxy, tunnel, server, "HTTP/1.1 200 OK\r\n"},
         -1,
         ""},
        {"the proxy's fourth after the server's", {server, proxy, proxy, proxy, proxy}, 4, "proxy answered 407 again"},
        {"a redirect starts the server's count anew",
         {server, server, server, "HTTP/1.1 302 Found\r\n", server, server, server, "HTTP/1.1 200 OK\r\n"},
         -1,
         ""},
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
        if (ended >= 0) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test: 0 when the message begins with the text, npos otherwise. It checks that
            // the message blames the side whose count ran out.
            EXPECT_EQ(refusals.why().rfind(c.why, 0), 0u) << refusals.why();
        }
    }
}

} // namespace
