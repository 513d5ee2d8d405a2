/*
 * Packs a bitmap into one string, four bytes each of width and height before the pixels, and
 * unpacks it again.
 */
#include "platform/clipboard/desktop_clipboard.h"

#include <cstring>

namespace platform {

std::string DesktopClipboard::makeBitmap(int32_t width, int32_t height, const std::string &pixels32) {
    std::string bitmap(8, '\0');
    std::memcpy(bitmap.data(), &width, 4);
    std::memcpy(bitmap.data() + 4, &height, 4);
    return bitmap + pixels32;
}

bool DesktopClipboard::readBitmap(const std::string &bitmap, int32_t *width, int32_t *height, std::string *pixels32) {
    if (bitmap.size() < 8) {
        return false;
    }
    std::memcpy(width, bitmap.data(), 4);
    std::memcpy(height, bitmap.data() + 4, 4);
    // A 2 by 3 bitmap needs 24 pixel bytes, 32 in all. In 64 bits the product cannot overflow for
    // positive sizes.
    if (*width <= 0 || *height <= 0 ||
        static_cast<uint64_t>(*width) * static_cast<uint64_t>(*height) * 4 != bitmap.size() - 8) {
        return false;
    }
    *pixels32 = bitmap.substr(8);
    return true;
}

} // namespace platform
