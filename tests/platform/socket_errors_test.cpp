/*
 * Checks a table of errno values against the Winsock numbers that platform::toWinsockError gives
 * for them.
 */
#include "platform/socket_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(SocketErrors, NativeCodesBecomeWinsockNumbers) {
    // EINVAL and 0 are expected to come back unchanged.
    const struct {
        int native;
        int winsock;
    } cases[] = {{EADDRINUSE, 10048}, {EACCES, 10013},  {EAGAIN, 10035}, {ECONNREFUSED, 10061},
                 {ETIMEDOUT, 10060},  {EINVAL, EINVAL}, {0, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(platform::toWinsockError(c.native), c.winsock) << c.native;
    }
}

} // namespace
