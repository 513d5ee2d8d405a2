#pragma once

// Machine identifiers, registry reads and session queries of the business utilities.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry.h"

// The identifier used when the machine's own cannot be read.
inline constexpr const char *kFallbackMachineGuid = "D1F7C0A2-5B3E-4C69-8A1D-F02E7B95C3A4";

// A new GUID text (36 lower-case characters), or "Null-Null-Null".
std::u16string createGuidString();

// The machine's GUID from HKLM\SOFTWARE\Microsoft\Cryptography "MachineGuid",
// or kFallbackMachineGuid.
std::string getMachineGuid();

// SHA-256, as 64 lower-case hexadecimal characters, of the text followed by
// getMachineGuid(): the same text gives the same key on one machine only.
std::string get_steady_key(std::string_view text);

namespace biz_common::utils {
// Reads a REG_DWORD value; false (logged, value untouched) on any failure.
bool readDwordFromRegistry(platform::registry::Hive root, const std::u16string &subkey, const std::u16string &valueName,
                           uint32_t &value);
} // namespace biz_common::utils

// Whether the installation is marked as a test environment: HKLM
// "SOFTWARE\Kelvora\QuillonLiteSetup" value "report_test_env" is REG_SZ
// "true" exactly. Read once per process.
bool isReportTestEnv();
// The uncached registry read behind isReportTestEnv.
bool readReportTestEnv();

// Whether the program runs in a remote session.
bool isRemoteSession();
