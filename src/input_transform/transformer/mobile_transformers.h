#pragma once

// Transformers whose source is a touch device (Android or iOS): finger taps
// become mouse buttons, finger moves pointer moves, on-screen virtual keys
// single keys, buttons or key combinations.

#include <string>
#include <vector>

#include "input_transform/transformer/transformer.h"

namespace InputTransform {

// The pieces between delimiters, as a line reader splits a string stream: an
// empty text gives none, empty inner or leading pieces stay, a trailing
// delimiter adds none.
std::vector<std::string> splitString(const std::string &text, char delimiter);

class MobileCommonTransformer : public ConverterPairTransformer {
public:
    std::unique_ptr<CommonEvent> transform(ScreenRect screenRect, ScreenCorners screenCorners,
                                           const StagedEvent *stagedEvent) const override;

    // Reads the event's virtual-key description and resolves it in the target tables.
    std::unique_ptr<CommonEvent> transformVirtualKey(const StagedEvent &stagedEvent) const;
    std::unique_ptr<CommonEvent> transformSingleKey(const std::string &action, const std::string &label) const;
    std::unique_ptr<CommonEvent> transformCombinationKeys(const std::string &action, const std::string &label) const;

protected:
    MobileCommonTransformer(PlatformType target, const LabelKeycodeConverter *sourceConverter,
                            const LabelKeycodeConverter *targetConverter)
        : ConverterPairTransformer(sourceConverter, targetConverter), target_(target) {}

private:
    PlatformType target_;
};

class MobileCommonToWindowsTransformer : public MobileCommonTransformer {
protected:
    MobileCommonToWindowsTransformer(const LabelKeycodeConverter *sourceConverter,
                                     const LabelKeycodeConverter *targetConverter)
        : MobileCommonTransformer(kPlatformWindows, sourceConverter, targetConverter) {}
};

class MobileCommonToMacTransformer : public MobileCommonTransformer {
protected:
    MobileCommonToMacTransformer(const LabelKeycodeConverter *sourceConverter,
                                 const LabelKeycodeConverter *targetConverter)
        : MobileCommonTransformer(kPlatformMac, sourceConverter, targetConverter) {}
};

class AndroidToWindowsTransformer : public MobileCommonToWindowsTransformer {
public:
    AndroidToWindowsTransformer();
};

class IOSToWindowsTransformer : public MobileCommonToWindowsTransformer {
public:
    IOSToWindowsTransformer();
};

class AndroidToMacTransformer : public MobileCommonToMacTransformer {
public:
    AndroidToMacTransformer();
};

class IOSToMacTransformer : public MobileCommonToMacTransformer {
public:
    IOSToMacTransformer();
};

} // namespace InputTransform
