// The plain operations of IniSettings: the platform's private-profile functions
// with the buffer sizes the program has always used.
#include <filesystem>
#include <string>

#include "base/log/log.h"
#include "biz_common/utils/ini_settings.h"
#include "biz_common/utils/path_utils.h"
#include "biz_common/utils/text_utils.h"
#include "platform/last_error.h"
#include "platform/private_profile.h"
#include "xbase/file_util.h"

namespace {

// Capacities handed to the read calls. They bound the text one call can return: a single value,
// the key names of one section, or the section names of a file.
constexpr uint32_t kValueBufferSize = 1024;
constexpr uint32_t kKeyListBufferSize = 16384;
constexpr uint32_t kSectionListBufferSize = 260;

// makePath answers an empty path for text it cannot convert, and that empty path then goes to the
// profile call.
std::filesystem::path fsPath(const std::u16string &path) {
    return makePath(path);
}

} // namespace

std::u16string IniSettings::getValueByGroup(const std::u16string &section, const std::u16string &key) {
    std::u16string buffer;
    const uint32_t copied =
        platform::getPrivateProfileString(section, key, std::nullopt, buffer, kValueBufferSize, fsPath(path_));
    // Zero characters can mean a missing key or a key stored with an empty value. Both are logged
    // and both return an empty text, so callers cannot tell them apart.
    if (copied == 0) {
        LOG_ERROR(LogModule::Global) << "getValue failed with error:" << platform::getLastError()
                                     << ", getting: " << tostring(key);
        return {};
    }
    return buffer.substr(0, copied);
}

int IniSettings::getValueByGroup(const std::u16string &section, const std::u16string &key, int defaultValue) {
    const int result = platform::getPrivateProfileInt(section, key, defaultValue, fsPath(path_));
    // Zero may be a stored 0 or a defaultValue of 0 as well as a failure, so it is logged but
    // still returned unchanged.
    if (result == 0) {
        LOG_ERROR(LogModule::Global) << "getValue failed with error:" << platform::getLastError()
                                     << ", getting: " << tostring(key) << ", dwRet: " << result;
    }
    return result;
}

// The short forms work on the section given to the constructor; an object built from a path alone
// has none to offer.
std::u16string IniSettings::getValue(const std::u16string &key) {
    return getValueByGroup(section_, key);
}

int IniSettings::getValue(const std::u16string &key, int defaultValue) {
    return getValueByGroup(section_, key, defaultValue);
}

void IniSettings::setValueByGroup(const std::u16string &section, const std::u16string &key,
                                  const std::u16string &value) {
    // The profile write can create the file but not its folder, so the folder has to come first.
    ensureFolder();
    if (!platform::writePrivateProfileString(section, std::u16string_view(key), std::u16string_view(value),
                                             fsPath(path_))) {
        LOG_ERROR(LogModule::Global) << "setValue failed with error:" << platform::getLastError()
                                     << ", setting: " << tostring(key) << "=" << tostring(value);
    }
}

void IniSettings::setValueByGroup(const std::u16string &section, const std::u16string &key, int value) {
    const std::string text = std::to_string(value);
    // Decimal digits and the minus sign are ASCII, so widening each char is exact: -5 is stored as
    // the text "-5".
    setValueByGroup(section, key, std::u16string(text.begin(), text.end()));
}

void IniSettings::setValue(const std::u16string &key, const std::u16string &value) {
    setValueByGroup(section_, key, value);
}

void IniSettings::setValue(const std::u16string &key, int value) {
    setValueByGroup(section_, key, value);
}

void IniSettings::deleteKeyByGroup(const std::u16string &section, const std::u16string &key) {
    ensureFolder();
    // The absent value is what deletes the key; an empty text in its place would keep the key with
    // an empty value.
    if (!platform::writePrivateProfileString(section, std::u16string_view(key), std::nullopt, fsPath(path_))) {
        LOG_ERROR(LogModule::Global) << "deleteValue failed with error:" << platform::getLastError()
                                     << ", setting: " << tostring(key);
    }
}

void IniSettings::deleteKey(const std::u16string &key) {
    deleteKeyByGroup(section_, key);
}

std::vector<std::u16string> IniSettings::getKeysByGroup(const std::u16string &section) {
    std::u16string buffer;
    // Leaving out the key asks for the names of the section's keys instead of a value. A section
    // holding a=1 and b=2 gives a and b.
    platform::getPrivateProfileString(std::u16string_view(section), std::nullopt, std::nullopt, buffer,
                                      kKeyListBufferSize, fsPath(path_));
    return platform::splitProfileList(buffer);
}

std::vector<std::u16string> IniSettings::getKeys() {
    return getKeysByGroup(section_);
}

bool IniSettings::hasGroup(const std::u16string &section) {
    // A section whose header is present but which has no keys answers false, the same as a missing
    // section.
    return !getKeysByGroup(section).empty();
}

std::vector<std::u16string> IniSettings::getSections(const std::u16string &path) {
    if (!xbase::pathExists(path)) {
        WLOG_INFO(LogModule::Global) << u"file is not exist path:" << path;
        return {};
    }
    std::u16string buffer;
    // The returned count is only logged; the list is taken from the buffer itself.
    const uint32_t result = platform::getPrivateProfileSectionNames(buffer, kSectionListBufferSize, fsPath(path));
    LOG_INFO(LogModule::Global) << "result:" << result;
    return platform::splitProfileList(buffer);
}
