#pragma once

// The marker of an object that any thread may call at any time: it answers
// QueryInterface for this id (as IUnknown). A caller that finds it may use the
// object away from the thread it was handed out on.
#include "platform/com_object.h"

namespace platform {

inline constexpr Iid IID_IAgileObject{0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

} // namespace platform
