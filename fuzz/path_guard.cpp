// The path guards with a relative path of any bytes, as a peer or a copied
// folder hands one over. The first byte picks the base folder (one with links
// inside that point out of it, in a loop or nowhere) and which guards run; the
// rest is the relative path. What a guard accepts must stay inside the base, and
// no conversion or fold makes more of the path than its bytes.
#include <filesystem>
#include <string>
#include <vector>

#include "biz_common/utils/path_utils.h"
#include "biz_common/utils/text_utils.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
    fs::path base;
    fs::path nested;
};

const Tree &tree() {
    static const Tree t = [] {
        const fs::path root = quillon::fuzz::sysroot() / "guard";
        const fs::path base = root / "base";
        const fs::path outside = root / "outside";
        std::error_code ec;
        fs::create_directories(base / "sub" / "deeper", ec);
        fs::create_directories(outside, ec);
        fs::create_directory_symlink(outside, base / "out", ec);
        fs::create_directory_symlink(base / "sub", base / "in", ec);
        fs::create_symlink(outside / "missing", base / "dangling", ec);
        fs::create_symlink(base / "loop", base / "loop", ec);
        fs::create_symlink("..", base / "sub" / "up", ec);
        return Tree{base, base / "sub"};
    }();
    return t;
}

void check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    const std::string relative(reinterpret_cast<const char *>(data + 1), size - 1);
    const fs::path base = (mode & 1) ? tree().nested : tree().base;

    // A conversion gives at most one UTF-16 unit per byte.
    const std::u16string wide = towstring(relative);
    check(wide.size() <= relative.size());
    std::vector<std::u16string> components;
    if (foldRelativePath(wide, components)) {
        check(!components.empty() && components.size() <= relative.size());
    }
    if (splitPeerRelativePath(wide, components)) {
        for (const auto &component : components) {
            check(isSafeFileName(component));
        }
    }

    fs::path joined;
    if (safeJoinPath(base, fs::path(relative), joined)) {
        check(!joined.empty() && isPathUnderBase(base, joined));
        const fs::path inside = joined.lexically_relative(getCanonicalPath(base));
        check(!inside.empty() && *inside.begin() != "..");
    } else {
        check(joined.empty());
    }
    if (mode & 2) {
        // The same bytes as a candidate of their own, absolute or relative.
        isPathUnderBase(base, fs::path(relative));
        isPathUnderBase(base, base / fs::path(relative));
    }
    return 0;
}
