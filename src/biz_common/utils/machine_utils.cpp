/*
 * Reads machine-wide identifiers and flags, mostly from the registry, and turns failures into
 * return values: a fallback GUID, the input text or false. The steady key is built on the machine
 * GUID, so it changes whenever that GUID does. Only the test-environment flag is cached; the other
 * registry reads open their key again on each call.
 */
#include "biz_common/utils/machine_utils.h"

#include <cstring>
#include <exception>

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include "base/log/log.h"
#include "platform/system_info.h"
#include "xbase/system_info.h"

using platform::registry::Access;
using platform::registry::Hive;
using platform::registry::Key;

std::u16string createGuidString() {
    return xbase::createGuidString();
}

std::string getMachineGuid() {
    Key key;
    // The 64-bit view is named explicitly because a 32-bit process would otherwise be redirected
    // to a separate copy of the SOFTWARE tree.
    if (Key::open(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Cryptography", Access::Read, key,
                  platform::registry::View::Registry64) != platform::registry::kSuccess) {
        return kFallbackMachineGuid;
    }
    char buffer[256] = {};
    uint32_t size = sizeof buffer;
    if (key.queryValueNarrow(u"MachineGuid", nullptr, buffer, &size) != platform::registry::kSuccess) {
        return kFallbackMachineGuid;
    }
    // The length stops at the first NUL and never passes the end of the buffer, even if the value
    // fills it.
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

std::string get_steady_key(std::string_view text) {
    // Seeded with the input, so after an exception the caller gets the text itself back, not a
    // digest.
    std::string result(text);
    try {
        std::string bytes(text);
        // The GUID follows the text with no separator. Changing the order or adding one would
        // change every key already derived.
        bytes += getMachineGuid();
        Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
        engine.update(bytes.data(), static_cast<unsigned>(bytes.size()));
        result = Poco::DigestEngine::digestToHex(engine.digest());
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << "Exception in get_steady_key: " << e.what();
    }
    return result;
}

namespace biz_common::utils {

bool readDwordFromRegistry(Hive root, const std::u16string &subkey, const std::u16string &valueName, uint32_t &value) {
    Key key;
    long rc = Key::open(root, subkey, Access::Read, key);
    if (rc != platform::registry::kSuccess) {
        LOG_ERROR(LogModule::Global) << "RegOpenKeyEx failed, error:" << rc;
        return false;
    }
    uint32_t type = 0;
    // Read into a local first, so the caller's value changes only once both the query and the type
    // check have passed.
    uint32_t data = 0;
    uint32_t size = sizeof data;
    rc = key.queryValue(valueName, &type, &data, &size);
    key.close();
    if (rc != platform::registry::kSuccess) {
        LOG_ERROR(LogModule::Global) << "RegQueryValueEx failed, error:" << rc;
        return false;
    }
    // Another type of four bytes or fewer, such as REG_BINARY, also fits the buffer, so a
    // successful query alone does not prove a DWORD.
    if (type != platform::registry::REG_DWORD) {
        LOG_ERROR(LogModule::Global) << "data type not dword";
        return false;
    }
    value = data;
    return true;
}

} // namespace biz_common::utils

bool readReportTestEnv() {
    Key key;
    if (Key::open(Hive::LocalMachine, u"SOFTWARE\\Kelvora\\QuillonLiteSetup", Access::Read, key) !=
        platform::registry::kSuccess) {
        return false;
    }
    char buffer[64] = {};
    uint32_t size = sizeof buffer;
    uint32_t type = 0;
    if (key.queryValueNarrow(u"report_test_env", &type, buffer, &size) != platform::registry::kSuccess) {
        return false;
    }
    // The comparison is exact: "True" or "1" answers false.
    return type == platform::registry::REG_SZ && std::strcmp(buffer, "true") == 0;
}

namespace {
// Kept apart from the answer so that a false result is cached too.
bool g_reportTestEnvRead = false;
bool g_reportTestEnv = false;
} // namespace

bool isReportTestEnv() {
    if (g_reportTestEnvRead) {
        return g_reportTestEnv;
    }
    g_reportTestEnvRead = true;
    g_reportTestEnv = readReportTestEnv();
    return g_reportTestEnv;
}

bool isRemoteSession() {
    if (platform::isRemoteSessionMetric()) {
        return true;
    }
    Key key;
    if (Key::open(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\", Access::Read, key) !=
        platform::registry::kSuccess) {
        return false;
    }
    uint32_t glassSessionId = 999;
    uint32_t size = sizeof glassSessionId;
    if (key.queryValue(u"GlassSessionId", nullptr, &glassSessionId, &size) != platform::registry::kSuccess) {
        return false;
    }
    // A session other than the glass session counts as remote: with glass session 1, a process in
    // session 2 gets true.
    return glassSessionId != platform::currentSessionId();
}
