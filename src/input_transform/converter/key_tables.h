#pragma once

// The fixed label/code tables of the four platforms. Row order matters: every
// lookup returns the first matching row.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "input_transform/common/input_types.h"

namespace InputTransform {

struct LabelCodeEntry {
    std::string_view label;
    int32_t code;
};

struct LabelCodeTable {
    const LabelCodeEntry *rows = nullptr;
    size_t size = 0;

    const LabelCodeEntry *begin() const { return rows; }
    const LabelCodeEntry *end() const { return rows + size; }
};

// Empty tables for a platform outside 0-3.
LabelCodeTable keyTable(PlatformType platform);
LabelCodeTable mouseButtonTable(PlatformType platform);

} // namespace InputTransform
