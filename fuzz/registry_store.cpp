// The simulated registry loading a hive file of any content, enumerating it
// and writing one value.
#include <string>

#include "fuzz_support.h"
#include "platform/registry.h"

using namespace platform::registry;

namespace {

// Reads the values of one key, then goes into its subkeys. The caps on width and depth bound the
// work that one input can cause.
void walk(const Key &key, int depth) {
    std::u16string name;
    for (uint32_t i = 0; key.enumValue(i, name) == kSuccess && i < 64; ++i) {
        uint32_t type = 0;
        uint32_t bytes = 0;
        key.queryValue(name, &type, nullptr, &bytes);
        std::u16string text;
        key.getString(name, text);
    }
    // The test comes after the values, so with the root at depth 0 a key at depth 5 still has its
    // values read, but none of its subkeys are opened.
    if (depth > 4) {
        return;
    }
    for (uint32_t i = 0; key.enumKey(i, name) == kSuccess && i < 16; ++i) {
        Key child;
        if (Key::open(Hive::CurrentUser, name, Access::Read, child) == kSuccess) {
            walk(child, depth + 1);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quillon::fuzz::writeInput("registry/HKCU.json", quillon::fuzz::asText(data, size));
    Key root;
    if (Key::open(Hive::CurrentUser, u"", Access::Read, root) == kSuccess) {
        walk(root, 0);
    }
    Key written;
    // This runs even when the root did not open.
    if (Key::create(Hive::CurrentUser, u"Software\\Fuzz", written) == kSuccess) {
        written.setString(u"v", u"text");
    }
    return 0;
}
