/*
 * Translates labels to native codes and back by scanning a platform's key and mouse-button tables
 * from the top. Both directions use the same rows, and platformConverter hands out one shared
 * converter for each known platform.
 */
#include "input_transform/converter/label_keycode_converter.h"

namespace InputTransform {
namespace {

std::string labelOf(const LabelCodeTable &table, int32_t code) {
    for (const LabelCodeEntry &row : table) {
        if (row.code == code) {
            return std::string(row.label);
        }
    }
    return {};
}

// The caller picks notFound, so that a failed key lookup and a failed button lookup stay
// distinguishable. If two labels share a code, label to code to label yields the label of the
// earlier row.
int32_t codeOf(const LabelCodeTable &table, const std::string &label, int32_t notFound) {
    for (const LabelCodeEntry &row : table) {
        if (row.label == label) {
            return row.code;
        }
    }
    return notFound;
}

} // namespace

// The members are pointer-and-size views, so the rows themselves must outlive the converter.
TableLabelKeycodeConverter::TableLabelKeycodeConverter(PlatformType platform)
    : keys_(keyTable(platform)), mouseButtons_(mouseButtonTable(platform)) {}

std::string TableLabelKeycodeConverter::keycodeToKeyLabel(int32_t keycode) const {
    return labelOf(keys_, keycode);
}

std::string TableLabelKeycodeConverter::mouseButtonCodeToLabel(int32_t code) const {
    return labelOf(mouseButtons_, code);
}

int32_t TableLabelKeycodeConverter::mouseButtonLabelToCode(const std::string &label) const {
    return codeOf(mouseButtons_, label, kNoMouseButton);
}

int32_t TableLabelKeycodeConverter::keyLabelToKeycode(const std::string &label) const {
    return codeOf(keys_, label, kNoKeycode);
}

const LabelKeycodeConverter *platformConverter(PlatformType platform) {
    switch (platform) {
    case kPlatformWindows: {
        // A function-local static is built once, even when threads race for the first call. The
        // caller gets a pointer it must not delete.
        static const WindowsLabelKeycodeConverter converter;
        return &converter;
    }
    case kPlatformAndroid: {
        static const AndroidLabelKeycodeConverter converter;
        return &converter;
    }
    case kPlatformIOS: {
        static const IOSLabelKeycodeConverter converter;
        return &converter;
    }
    case kPlatformMac: {
        static const MACLabelKeycodeConverter converter;
        return &converter;
    }
    default:
        return nullptr;
    }
}

} // namespace InputTransform
