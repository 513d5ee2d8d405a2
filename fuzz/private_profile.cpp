// The private-profile (INI) engine reading a file of any content, then writing
// one key of any name into it. The input is the file, a NUL, and the key name.
#include <string>

#include "fuzz_support.h"
#include "platform/private_profile.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input = quillon::fuzz::asText(data, size);
    const size_t nul = input.find('\0');
    const auto file = quillon::fuzz::writeInput("profile.ini", input.substr(0, nul));
    const std::u16string key =
        platform::utf8ToUtf16(nul == std::string_view::npos ? std::string_view("key") : input.substr(nul + 1));
    std::u16string buffer;
    for (const auto &section : platform::privateProfileSectionNames(file)) {
        for (const auto &name : platform::privateProfileKeyNames(section, file)) {
            platform::getPrivateProfileString(section, name, u"", buffer, 64, file);
            platform::getPrivateProfileInt(section, name, 0, file);
        }
    }
    platform::getPrivateProfileString(std::nullopt, std::nullopt, u"", buffer, 16, file);
    const auto before = platform::privateProfileSectionNames(file);
    if (platform::writePrivateProfileString(u"a", std::u16string_view(key), std::u16string_view(u"value"), file)) {
        // A key that was written reads back, and adds no section of its own.
        platform::getPrivateProfileString(u"a", key, u"", buffer, 1024, file);
        if (buffer.substr(0, 5) != u"value" || platform::privateProfileSectionNames(file).size() > before.size() + 1) {
            __builtin_trap();
        }
    }
    return 0;
}
