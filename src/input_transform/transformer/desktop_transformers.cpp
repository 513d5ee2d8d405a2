#include "input_transform/transformer/desktop_transformers.h"

#include "input_transform/converter/label_keycode_converter.h"

namespace InputTransform {

// Same platform on both sides: codes pass unchanged and a variety-relative move
// is placed in the remote screen's area like an absolute one.
std::unique_ptr<CommonEvent> WindowsToWindowsTransformer::transform(ScreenRect screenRect, ScreenCorners screenCorners,
                                                                    const StagedEvent *stagedEvent) const {
    return transformDesktop(kPlatformWindows, false, VarietyMove::ThroughCorners, screenRect, screenCorners,
                            stagedEvent);
}

std::unique_ptr<CommonEvent> MacToMacTransformer::transform(ScreenRect screenRect, ScreenCorners screenCorners,
                                                            const StagedEvent *stagedEvent) const {
    return transformDesktop(kPlatformMac, false, VarietyMove::ThroughCorners, screenRect, screenCorners, stagedEvent);
}

// Across platforms codes go through the label tables, and a variety-relative
// move is a fraction of the whole view.
std::unique_ptr<CommonEvent> DeskCommonToWindowsTransformer::transform(ScreenRect screenRect,
                                                                       ScreenCorners screenCorners,
                                                                       const StagedEvent *stagedEvent) const {
    return transformDesktop(kPlatformWindows, true, VarietyMove::ThroughView, screenRect, screenCorners, stagedEvent);
}

std::unique_ptr<CommonEvent> DeskCommonToMacTransformer::transform(ScreenRect screenRect, ScreenCorners screenCorners,
                                                                   const StagedEvent *stagedEvent) const {
    return transformDesktop(kPlatformMac, true, VarietyMove::ThroughView, screenRect, screenCorners, stagedEvent);
}

MacToWindowsTransformer::MacToWindowsTransformer()
    : DeskCommonToWindowsTransformer(platformConverter(kPlatformMac), platformConverter(kPlatformWindows)) {}

WindowsToMacTransformer::WindowsToMacTransformer()
    : DeskCommonToMacTransformer(platformConverter(kPlatformWindows), platformConverter(kPlatformMac)) {}

} // namespace InputTransform
