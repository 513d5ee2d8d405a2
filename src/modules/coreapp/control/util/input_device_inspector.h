#pragma once

// Counts the physical mice and keyboards of this machine and tells whether one
// USB device provides both (a wireless receiver, say). Stateless: call it from
// any thread, on several at once.
//   InputDeviceStats stats = CollectInputDeviceStats();
#include <cstdint>

struct InputDeviceStats {
    bool have_composite_device = false;
    bool multi_keyboard = false;
    bool multi_mouse = false;
    int32_t keyboard_count = 0;
    int32_t mouse_count = 0;
};

// Never throws: any failure inside gives the all-zero record.
InputDeviceStats CollectInputDeviceStats();
