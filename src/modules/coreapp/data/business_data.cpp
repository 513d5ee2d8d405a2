/*
 * Serves the identifiers and settings of the installation from the registry, two ini files and
 * WMI, and holds the ids that a login supplies. Getters fill a cached field on demand, guarded
 * either by a read flag, which accepts an empty answer as final, or by an emptiness test, which
 * asks the source again. The overseas switch is not cached. Setters replace the cached value, and
 * a non-empty user id or guest id displaces the other. One non-recursive mutex covers the fields,
 * so a helper either relies on its caller's lock or takes the lock itself, and must be called
 * accordingly.
 */
#include "modules/coreapp/data/business_data.h"

#include "base/log/log.h"
#include "biz_common/utils/app_data_dir.h"
#include "biz_common/utils/ini_settings.h"
#include "platform/registry.h"
#include "xbase/string_conv.h"
#include "xbase/system_info.h"
#include "xbase/wmi_query.h"

namespace {

constexpr char kProductKey[] = "QuillonLite";
constexpr char16_t kSetupKey[] = u"SOFTWARE\\Kelvora\\QuillonLiteSetup";

// The ini values leave this class in the ANSI code page, while the registry and WMI values are
// converted to UTF-8. For plain ASCII ids the bytes are the same.
std::string toAnsi(const std::u16string &text) {
    return xbase::toNarrowString(text, xbase::kCodePageAnsi);
}

// A string value of the setup key; the registry's result code otherwise.
long readSetupValue(const char16_t *name, std::string &out) {
    platform::registry::Key key;
    long result = platform::registry::Key::open(platform::registry::Hive::LocalMachine, kSetupKey,
                                                platform::registry::Access::Read, key);
    if (result != platform::registry::kSuccess) {
        return result;
    }
    std::u16string value;
    result = key.getString(name, value);
    // On failure `out` keeps what the caller put there, so a default survives an absent key or
    // value.
    if (result == platform::registry::kSuccess) {
        out = xbase::utf16ToUtf8(value);
    }
    return result;
}

} // namespace

BusinessData::BusinessData() {
    const std::u16string folder = BizCommon::getCommonAppDataDir();
    m_configFile = std::make_unique<IniSettings>(folder + u"/config.ini", u"General");
    m_userInfoFile = std::make_unique<IniSettings>(folder + u"/user_info.ini", u"General");
}

// Defined here because the header only forward-declares IniSettings, and deleting through the
// unique_ptr members needs the complete type.
BusinessData::~BusinessData() = default;

std::string BusinessData::getChannel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_channelRead) {
        // Set before the read, so a failed read is final too: the channel stays empty for the life
        // of this object.
        m_channelRead = true;
        // No setup key means no channel; that is normal for a portable copy.
        readSetupValue(u"Channel", m_channel);
    }
    return m_channel;
}

std::string BusinessData::getLastChannel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_lastChannelRead) {
        m_lastChannelRead = true;
        std::string value;
        const long result = readSetupValue(u"LastChannel", value);
        if (result == platform::registry::kSuccess) {
            // Only a successful read replaces the initial "nochannel". A value that is present but
            // empty counts as success and yields an empty string.
            m_lastChannel = value;
        } else {
            LOG_ERROR(LogModule::Global) << "getLastChannel error: registry value not readable, code " << result;
        }
    }
    return m_lastChannel;
}

// Takes no lock: the callers already hold m_mutex, and locking it a second time on the same thread
// would be undefined.
std::string BusinessData::readUserInfo(const char16_t *key) {
    return toAnsi(m_userInfoFile->getValue(key));
}

std::string BusinessData::getUserId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag decides here, not emptiness, because setGuestId() empties the user id on purpose
    // and the file must not refill it.
    if (!m_userIdRead) {
        m_userIdRead = true;
        m_userId = readUserInfo(u"userId");
    }
    return m_userId;
}

std::string BusinessData::getDeviceId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty id is never final: after setDeviceId("") the next call goes back to the file.
    if (!m_deviceIdRead || m_deviceId.empty()) {
        m_deviceIdRead = true;
        m_deviceId = readUserInfo(u"deviceId");
    }
    return m_deviceId;
}

std::string BusinessData::getUuid() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_uuid.empty()) {
        m_uuid = readUserInfo(u"uuid");
    }
    return m_uuid;
}

std::string BusinessData::queryHardwareUuid() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The query runs under the lock, so other getters wait for it. A non-empty answer is kept,
    // while an empty one is asked for again next time.
    if (m_hardwareUuid.empty()) {
        m_hardwareUuid = xbase::utf16ToUtf8(
            xbase::WmiQuery::instance().queryProperty(u"Win32_ComputerSystemProduct", u"UUID", false));
    }
    return m_hardwareUuid;
}

std::string BusinessData::getGuestId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // No file or registry value backs the guest id: it is empty until setGuestId() supplies one.
    return m_guestId;
}

std::string BusinessData::getProductName() const {
    return kProductKey;
}

std::string BusinessData::createUuid() const {
    return xbase::utf16ToUtf8(xbase::createGuidString());
}

// Takes the lock itself, so a caller must not hold m_mutex.
std::u16string BusinessData::readOverseas() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_configFile->getValue(u"overseas");
}

bool BusinessData::hasOverseasConfig() {
    const std::u16string value = readOverseas();
    const bool answer = !value.empty();
    LOG_INFO(LogModule::Global) << "hasOverseasConfig: " << toAnsi(value);
    LOG_INFO(LogModule::Global) << "hasOverseasConfig: " << (answer ? "true" : "false");
    return answer;
}

bool BusinessData::isOverseas() {
    const std::u16string value = readOverseas();
    // Only the exact text "1" means overseas. With "0" in the file hasOverseasConfig() is true and
    // this is false.
    const bool answer = value == u"1";
    LOG_INFO(LogModule::Global) << "isOverseas: " << toAnsi(value);
    LOG_INFO(LogModule::Global) << "isOverseas: " << (answer ? "true" : "false");
    return answer;
}

void BusinessData::setDeviceId(const std::string &deviceId) {
    LOG_INFO(LogModule::Global) << "setDeviceId";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceId = deviceId;
    // A stored id is not overwritten by a first read of the file afterwards.
    m_deviceIdRead = true;
}

void BusinessData::setUserId(const std::string &userId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_userId = userId;
    m_userIdRead = true;
    // An empty user id leaves the guest id alone, so a guest login that reports no user id does
    // not lose it.
    if (!userId.empty()) {
        m_guestId.clear();
    }
}

void BusinessData::setGuestId(const std::string &guestId) {
    LOG_INFO(LogModule::Global) << "guestId: " << guestId;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_guestId = guestId;
    if (!guestId.empty()) {
        m_userId.clear();
        // A first read of the file afterwards must not bring back a user id
        // beside the guest id.
        m_userIdRead = true;
    }
}

void BusinessData::setUuid(const std::string &uuid) {
    LOG_INFO(LogModule::Global) << "uuid:" << uuid;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uuid = uuid;
}
