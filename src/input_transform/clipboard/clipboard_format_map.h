#pragma once

// Translates clipboard format lists between Windows format names and Mac type
// identifiers, and gives the formats each desktop platform shares.

#include <cstdint>
#include <vector>

#include "input_transform/common/input_types.h"

namespace InputTransform {

class ClipboardFormatMap {
public:
    // Same platform on both sides: the list unchanged. Mac<->Windows: the
    // counterpart names, each name once, in order of first appearance. Any other
    // pair: empty.
    std::vector<ClipboardFormatEntry> convert(PlatformType source, PlatformType target,
                                              const std::vector<ClipboardFormatEntry> &formats) const;

    // The fixed list of Windows or Mac; empty for every other platform.
    std::vector<ClipboardFormatEntry> getSupportedFormats(PlatformType platform) const;
};

} // namespace InputTransform
