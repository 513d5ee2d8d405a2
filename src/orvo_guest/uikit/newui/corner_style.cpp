/*
 * Picks the corner style from the Windows build number: 19045 gives true, 22000 or a zero major
 * version false.
 */
#include "orvo_guest/uikit/newui/corner_style.h"

#include <cstdint>

#include "orvo_guest/uikit/basic_window/BasicMainWindow.h"

namespace UiKit {

bool useLegacyCorners() {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    getNtVersionNumbers(major, minor, build);
    return major != 0 && build < 22000;
}

} // namespace UiKit
