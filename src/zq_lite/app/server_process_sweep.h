#pragma once

#include <cstdint>
#include <string_view>

// Ends the service's server processes left over when the program exits. Only
// processes of this user that work against this sysroot are touched: another
// sysroot is another simulated host, whose server is none of our business.
// Returns how many were terminated.
int terminateServerProcesses();

// The first process of this sysroot whose image name matches (without regard to
// case); 0 when there is none.
uint32_t findProcessIdInThisSysroot(std::string_view imageName);
