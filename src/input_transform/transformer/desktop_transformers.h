/*
 * Declares the transformers for a Windows or Mac source and a Windows or Mac target, which differ
 * in the arguments their transform() passes to the shared desktop rules. Same-platform classes sit
 * directly on Transformer and need no converters, while cross-platform ones inherit the code
 * mapping and get their table pair from the most derived constructor.
 */
#pragma once

// Transformers whose source is a desktop (Windows or Mac).

#include "input_transform/transformer/transformer.h"

namespace InputTransform {

class WindowsToWindowsTransformer : public Transformer {
public:
    std::unique_ptr<CommonEvent> transform(ScreenRect screenRect, ScreenCorners screenCorners,
                                           const StagedEvent *stagedEvent) const override;
};

class MacToMacTransformer : public Transformer {
public:
    std::unique_ptr<CommonEvent> transform(ScreenRect screenRect, ScreenCorners screenCorners,
                                           const StagedEvent *stagedEvent) const override;
};

// Fixes the target only; the inherited constructor stays protected, so a derived class must supply
// the source and target tables.
class DeskCommonToWindowsTransformer : public ConverterPairTransformer {
public:
    std::unique_ptr<CommonEvent> transform(ScreenRect screenRect, ScreenCorners screenCorners,
                                           const StagedEvent *stagedEvent) const override;

protected:
    using ConverterPairTransformer::ConverterPairTransformer;
};

class DeskCommonToMacTransformer : public ConverterPairTransformer {
public:
    std::unique_ptr<CommonEvent> transform(ScreenRect screenRect, ScreenCorners screenCorners,
                                           const StagedEvent *stagedEvent) const override;

protected:
    using ConverterPairTransformer::ConverterPairTransformer;
};

class MacToWindowsTransformer : public DeskCommonToWindowsTransformer {
public:
    MacToWindowsTransformer();
};

class WindowsToMacTransformer : public DeskCommonToMacTransformer {
public:
    WindowsToMacTransformer();
};

} // namespace InputTransform
