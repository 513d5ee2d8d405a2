#pragma once

// An address as the log may show it: the password of its user information
// ("scheme://user:password@host/...") becomes "***", the rest stays, so a
// release or API address that carries credentials never reaches the log in
// clear.
//
//   LOG_INFO(LogModule::Global) << "url: " << platform::loggedUrl(url);
#include <string>

namespace platform {

std::string loggedUrl(const std::string &url);

} // namespace platform
