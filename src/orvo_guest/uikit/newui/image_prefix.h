#pragma once

namespace UiKit {

// The kit's widgets take image names relative to the compiled-in resources.
inline constexpr char kImagePrefix[] = ":/OrvoGuest/resource/images/";

} // namespace UiKit
