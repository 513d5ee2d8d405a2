#pragma once

// Data protection for the current user (CryptProtectData /
// CryptUnprotectData): AES-256-GCM under a key that belongs to this user of
// the simulated host, kept in a key file readable by the user only (mode
// 0600) and created on first use. A blob made under another key does not
// open. No entropy and no prompt, as the program uses the calls.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// <sysroot>/Users/<user>/AppData/Roaming/Microsoft/Protect/user.key
std::filesystem::path dpapiKeyFile();

// False when the key cannot be read or made, or encryption fails.
bool cryptProtectData(const std::vector<uint8_t> &data, const std::u16string &description, std::vector<uint8_t> &blob);
// False for a blob of another key, a damaged blob or a missing key.
bool cryptUnprotectData(const std::vector<uint8_t> &blob, std::vector<uint8_t> &data);

} // namespace platform
