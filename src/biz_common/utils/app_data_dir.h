#pragma once

#include <string>

namespace BizCommon {

// The product's folder in the all-users application data: <common app data>/Kelvora/QuillonLite.
// Not created here; each user of the path creates what it needs.
std::u16string getCommonAppDataDir();

// The product's folder in the user's local application data: <local app data>/QuillonLite.
// Not created here.
std::u16string getLocalAppDataDir();

} // namespace BizCommon
