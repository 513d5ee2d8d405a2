/*
 * Holds the event rules for desktop sources, the code mapping by label, and the choice of
 * transformer for a platform pair. A caller asks the factory for a transformer and calls its
 * transform(); desktop transformers forward to transformDesktop, which builds the common event and
 * gets mapped codes from the virtual transformKeycode and transformMouseButton. Those return a
 * code unchanged in the base class and go through two converter tables in
 * ConverterPairTransformer. Null is returned both for an unsupported pair and for an event that
 * yields nothing to send.
 */
#include "input_transform/transformer/transformer.h"

#include "input_transform/common/input_config_keys.h"
#include "input_transform/converter/label_keycode_converter.h"
#include "input_transform/transformer/desktop_transformers.h"
#include "input_transform/transformer/mobile_transformers.h"

namespace InputTransform {
namespace {

bool isOneOf(const std::string &action, std::string_view a, std::string_view b, std::string_view c) {
    return action == a || action == b || action == c;
}

} // namespace

std::unique_ptr<CommonEvent> Transformer::transformDesktop(PlatformType target, bool mapsCodes, VarietyMove variety,
                                                           const ScreenRect &screenRect,
                                                           const ScreenCorners &screenCorners,
                                                           const StagedEvent *stagedEvent) const {
    if (stagedEvent == nullptr) {
        return nullptr;
    }
    const StagedFields &in = stagedEvent->fields();
    const std::string &action = in.action;
    if (isOneOf(action, keys::kMousePress, keys::kMouseRelease, keys::kMouseClick)) {
        // Without mapping the button passes as it is, even if it equals kNoMouseButton, since that
        // value is checked only after a lookup.
        int32_t code = mapsCodes ? transformMouseButton(in.button) : in.button;
        if (mapsCodes && code == kNoMouseButton) {
            return nullptr;
        }
        return std::make_unique<MouseButtonCommonEvent>(target, action, code);
    }
    if (action == keys::kMouseScroll) {
        return std::make_unique<MouseScrollCommonEvent>(target, action, in.deltaX, in.deltaY);
    }
    if (action == keys::kMouseMoveAbsolute) {
        auto event = std::make_unique<MouseMoveCommonEvent>(target, action, in.absX, in.absY);
        event->fractionOfCorners(screenRect, screenCorners);
        return event;
    }
    if (action == keys::kMouseMoveRelative) {
        auto event = std::make_unique<MouseMoveCommonEvent>(target, action, in.deltaX, in.deltaY);
        event->rawValues();
        return event;
    }
    if (action == keys::kMouseMoveVarietyRelative) {
        auto event = std::make_unique<MouseMoveCommonEvent>(target, action, in.relX, in.relY);
        // Same-platform transformers ask for the corners, cross-platform ones for the rect alone;
        // absolute moves use the corners in both cases.
        if (variety == VarietyMove::ThroughCorners) {
            event->fractionOfCorners(screenRect, screenCorners);
        } else {
            event->fractionOfRect(screenRect);
        }
        return event;
    }
    if (isOneOf(action, keys::kKbdPress, keys::kKbdRelease, keys::kKbdClick)) {
        // Called whatever mapsCodes says: same-platform classes inherit the version that returns
        // the key unchanged, so virtual dispatch makes the choice here.
        int32_t code = transformKeycode(in.key);
        if (code == kNoKeycode) {
            return nullptr;
        }
        return std::make_unique<KeyboardEvent>(target, action, code);
    }
    // Reached by actions outside the desktop set, among them the initial "unknown" of an event
    // that failed to parse.
    return nullptr;
}

// Both tables are needed, since the label is the only link between the two platforms' codes.
// Callers take kNoKeycode as a key that cannot be expressed on the target.
int32_t ConverterPairTransformer::transformKeycode(int32_t keycode) const {
    if (sourceConverter_ == nullptr || targetConverter_ == nullptr) {
        return kNoKeycode;
    }
    return targetConverter_->keyLabelToKeycode(sourceConverter_->keycodeToKeyLabel(keycode));
}

int32_t ConverterPairTransformer::transformMouseButton(int32_t button) const {
    if (sourceConverter_ == nullptr || targetConverter_ == nullptr) {
        return kNoMouseButton;
    }
    return targetConverter_->mouseButtonLabelToCode(sourceConverter_->mouseButtonCodeToLabel(button));
}

// Each static is built on the first request for its pair and lives until the program ends, so
// callers share the pointer and must not delete it. Since C++11, concurrent first calls still
// build it only once.
const Transformer *TransformerFactory::getTransformer(PlatformType source, PlatformType target) const {
    if (target == kPlatformWindows) {
        switch (source) {
        case kPlatformWindows: {
            static const WindowsToWindowsTransformer transformer;
            return &transformer;
        }
        case kPlatformAndroid: {
            static const AndroidToWindowsTransformer transformer;
            return &transformer;
        }
        case kPlatformIOS: {
            static const IOSToWindowsTransformer transformer;
            return &transformer;
        }
        case kPlatformMac: {
            static const MacToWindowsTransformer transformer;
            return &transformer;
        }
        default:
            return nullptr;
        }
    }
    if (target == kPlatformMac) {
        switch (source) {
        case kPlatformWindows: {
            static const WindowsToMacTransformer transformer;
            return &transformer;
        }
        case kPlatformAndroid: {
            static const AndroidToMacTransformer transformer;
            return &transformer;
        }
        case kPlatformIOS: {
            static const IOSToMacTransformer transformer;
            return &transformer;
        }
        case kPlatformMac: {
            static const MacToMacTransformer transformer;
            return &transformer;
        }
        default:
            return nullptr;
        }
    }
    return nullptr;
}

} // namespace InputTransform
