/*
 * Reads and writes two on/off settings in an ini file, stored as "1" or "0". The public functions
 * go through readKey and writeKey, which lock the mutex and open the accessor if there is none
 * yet. The global flag is cached by isGlobalEnt on its first call, while the language flag is read
 * afresh for each query.
 */
#include "biz_common/global_config/global_config.h"

#include <memory>
#include <mutex>

#include "biz_common/utils/app_data_dir.h"
#include "biz_common/utils/ini_settings.h"

namespace {

constexpr char16_t kGlobalEntKey[] = u"global_ent_kvra";
constexpr char16_t kGlobalLanguageKey[] = u"global_language";

// The accessor is created on first use and may be replaced by openGlobalConfig;
// every use holds the mutex so that no thread uses an accessor being replaced.
std::mutex g_settingsMutex;
std::unique_ptr<IniSettings> g_settings;

// The caller must hold g_settingsMutex; it is not recursive, so locking it here again would
// deadlock.
void openLocked() {
    g_settings = std::make_unique<IniSettings>(BizCommon::getCommonAppDataDir() + u"/global_config.ini", u"General");
}

IniSettings &settingsLocked() {
    if (!g_settings) {
        openLocked();
    }
    return *g_settings;
}

std::u16string readKey(const char16_t *key) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return settingsLocked().getValue(key);
}

void writeKey(const char16_t *key, bool set) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    settingsLocked().setValue(key, set ? u"1" : u"0");
}

} // namespace

void openGlobalConfig() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    openLocked();
}

bool isGlobalEnt() {
    // A later setGlobalEnt or openGlobalConfig does not change this value.
    static const bool global = loadGlobalEnt();
    return global;
}

bool loadGlobalEnt() {
    if (hasGlobalEntValue()) {
        return readGlobalEnt();
    }
    setGlobalEnt(false);
    return false;
}

bool hasGlobalEntValue() {
    return !readKey(kGlobalEntKey).empty();
}

bool readGlobalEnt() {
    return readKey(kGlobalEntKey) == u"1";
}

void setGlobalEnt(bool global) {
    writeKey(kGlobalEntKey, global);
}

bool isGlobalLanguageEnglish() {
    return readKey(kGlobalLanguageKey) == u"1";
}

void setGlobalLanguage(bool english) {
    writeKey(kGlobalLanguageKey, english);
}

std::string getGlobalLanguageName() {
    // The flag is tested first, so this getter may write "0" to the file when the flag has no
    // value yet.
    if (isGlobalEnt() || isGlobalLanguageEnglish()) {
        return "en_US";
    }
    return "zh_CN";
}
