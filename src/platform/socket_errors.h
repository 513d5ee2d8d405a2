#pragma once

namespace platform {

// The Windows socket error number for a native socket error code, so that
// callers compare the numbers they know (10051 network unreachable, 10060 timed
// out, 10061 refused, 10065 host unreachable,
// 10035 would block, 10013 access denied). Unknown codes pass unchanged.
int toWinsockError(int nativeCode);

} // namespace platform
