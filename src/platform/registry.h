#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

// The simulated host's registry: HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE kept
// as typed stores in <sysroot>/registry/, shared by every process that uses
// the same sysroot. Key and value names compare ASCII case-insensitively and
// keep the spelling they were created with; subkeys and values enumerate in
// creation order. Every change is a read-modify-replace of the hive file under
// an exclusive cross-process lock, so concurrent writers never lose each
// other's values. Results are Win32 error numbers (LSTATUS).

enum class Hive { CurrentUser, LocalMachine };

enum ValueType : uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
    REG_QWORD = 11,
};

inline constexpr long kSuccess = 0;
inline constexpr long kNotFound = 2;
inline constexpr long kAccessDenied = 5;
inline constexpr long kInvalidParameter = 87;
inline constexpr long kMoreData = 234;
inline constexpr long kNoMoreItems = 259;
inline constexpr long kKeyDeleted = 1018;

enum class Access { Read, ReadWrite };

// The 32- and 64-bit views of the host (KEY_WOW64_32KEY / KEY_WOW64_64KEY) map
// to the same store here; the parameter only documents the caller's intent.
enum class View { Default, Registry32, Registry64 };

// One value of a key as Key::readValues hands it out: its data as the host stores it.
struct ValueEntry {
    std::u16string name;
    uint32_t type = REG_NONE;
    std::string data;
};

// An open key. It remembers its hive and path; the key's data stays on disk.
class Key {
public:
    Key() = default;

    // RegOpenKeyEx: kNotFound when the key does not exist.
    static long open(Hive hive, std::u16string_view path, Access access, Key &out, View view = View::Default);
    // RegCreateKeyEx: opens the key for reading and writing, creating it and
    // its missing parents; *created tells whether it was new.
    static long create(Hive hive, std::u16string_view path, Key &out, bool *created = nullptr,
                       View view = View::Default);

    bool valid() const { return valid_; }
    void close() { valid_ = false; }
    Hive hive() const { return hive_; }
    const std::vector<std::u16string> &components() const { return components_; }

    // RegQueryValueExW: strings come back as UTF-16 (little-endian bytes).
    // data null: *size receives the needed size. *size too small: kMoreData
    // with the needed size and the type set. Either of type, data, size may be null
    // (data requires size).
    long queryValue(std::u16string_view name, uint32_t *type, void *data, uint32_t *size) const;
    // RegQueryValueExA: the same, with REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ
    // data converted to UTF-8 (the host's ANSI code page).
    long queryValueNarrow(std::u16string_view name, uint32_t *type, void *data, uint32_t *size) const;
    // RegSetValueExW: data as the host stores it (UTF-16 strings with their terminator).
    long setValue(std::u16string_view name, uint32_t type, const void *data, uint32_t size);
    long deleteValue(std::u16string_view name);

    // RegEnumKeyEx / RegEnumValue: kNoMoreItems past the last one.
    long enumKey(uint32_t index, std::u16string &name) const;
    long enumValue(uint32_t index, std::u16string &name, uint32_t *type = nullptr) const;
    // Every value of the key with its type and data, in enumeration order, from
    // one read of the hive: each call above reads and parses the whole hive
    // file, so walking a key of n values with them costs n such reads.
    long readValues(std::vector<ValueEntry> &out) const;
    // The names of every subkey, in enumeration order, from one read of the hive.
    long readSubkeyNames(std::vector<std::u16string> &out) const;

    // RegDeleteTree: removes the subkey with everything below it; with an empty
    // subkey, every value and subkey of this key (the key itself stays).
    long deleteTree(std::u16string_view subkey);
    // RegDeleteKey: removes a subkey that has no subkeys (kAccessDenied otherwise).
    long deleteKey(std::u16string_view subkey);

    // Typed forms over queryValue / setValue.
    long getString(std::u16string_view name, std::u16string &out, uint32_t *type = nullptr) const; // SZ, EXPAND_SZ
    long getDword(std::u16string_view name, uint32_t &out) const;
    long getQword(std::u16string_view name, uint64_t &out) const;
    long getBinary(std::u16string_view name, std::vector<uint8_t> &out) const;
    long getMultiString(std::u16string_view name, std::vector<std::u16string> &out) const;
    long setString(std::u16string_view name, std::u16string_view value, uint32_t type = REG_SZ);
    long setDword(std::u16string_view name, uint32_t value);
    long setQword(std::u16string_view name, uint64_t value);
    long setBinary(std::u16string_view name, const std::vector<uint8_t> &value);
    long setMultiString(std::u16string_view name, const std::vector<std::u16string> &value);

private:
    Hive hive_ = Hive::CurrentUser;
    std::vector<std::u16string> components_;
    Access access_ = Access::Read;
    bool valid_ = false;
};

// How many times this process has read a hive file: what a registry operation
// costs, for the tests and benchmarks that watch it.
uint64_t hiveReads();

// Splits "A\B\\C" into its components (empty ones dropped).
std::vector<std::u16string> splitKeyPath(std::u16string_view path);

// Host texts for the hives: "HKEY_CURRENT_USER" / "HKCU" and "HKEY_LOCAL_MACHINE" / "HKLM".
bool hiveFromName(std::u16string_view name, Hive &out);

// The machine's GUID in the host's form (lower-case 8-4-4-4-12) made from
// /etc/machine-id; empty when that file is missing or malformed.
std::string machineGuidFromMachineId();

} // namespace platform::registry
