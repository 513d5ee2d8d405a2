#pragma once

// What the test proxies (RecordingProxy, DigestGateProxy) do alike on the
// wire: read a request head, look a header up in it, answer, and carry a
// connection on to a loopback port.
#include <string>
#include <vector>

namespace quillon::test::proxy_wire {

// Whether all of `bytes` went out.
bool sendAll(int fd, const std::string &bytes);

// The head's lines, reading on from `bytes`; what came after the head stays in
// `bytes`. Empty when the client closed or stayed quiet for 10 s.
std::vector<std::string> readHead(int fd, std::string &bytes);

// The value of header `name` (lower case) in `head`, without leading blanks;
// empty when missing.
std::string headerValue(const std::vector<std::string> &head, const std::string &name);

// Connects to 127.0.0.1:`port`, sends `forward` there, then copies both ways
// between `client` and it until either side closes or both stay quiet for 10 s.
void carryTo(int client, int port, const std::string &forward);

} // namespace quillon::test::proxy_wire
