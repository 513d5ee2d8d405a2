#pragma once

// Windows before build 22000 draws square window corners; the kit's frames
// match the system there and round their corners from 22000 on. A version
// query that fails (major version 0) counts as a newer system.
//
//   legacyCorners_ = UiKit::useLegacyCorners();   // once, at construction

namespace UiKit {

bool useLegacyCorners();

} // namespace UiKit
