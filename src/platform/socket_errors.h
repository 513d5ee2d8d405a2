#pragma once

namespace platform {

// The Windows socket error number for a native socket error code, so that
// callers compare the numbers they know (10051 network unreachable, 10060 timed
// out, 10061 refused, 10065 host unreachable,
// 10035 would block, 10013 access denied, 10048 address in use, 10024 no
// descriptor left). Unknown codes pass unchanged.
int toWinsockError(int nativeCode);

inline constexpr int kWsaTooManyOpenSockets = 10024;

// A plain Windows bind takes a port again as soon as its last listener and
// streams are closed; here a port whose streams this side closed would stay
// taken for a minute (TIME_WAIT) unless the listen socket asks for address
// reuse. A port someone still listens on fails either way.
inline constexpr bool kListenSocketReusesAddress = true;

} // namespace platform
