#pragma once

// Turns a staged event of one source platform into a common event for one
// target platform. One stateless instance per (source, target) pair serves the
// whole process.

#include <cstdint>
#include <memory>

#include "input_transform/common/input_types.h"
#include "input_transform/event/common_event.h"
#include "input_transform/processor/staged_event.h"

namespace InputTransform {

class LabelKeycodeConverter;

class Transformer {
public:
    virtual ~Transformer() = default;

    // Null when the event has nothing to say to the target. The rect and corners
    // are the source device's geometry.
    virtual std::unique_ptr<CommonEvent> transform(ScreenRect screenRect, ScreenCorners screenCorners,
                                                   const StagedEvent *stagedEvent) const = 0;
    // The target's code for a source code; the same-platform transformers keep it.
    virtual int32_t transformKeycode(int32_t keycode) const { return keycode; }
    virtual int32_t transformMouseButton(int32_t button) const { return button; }

protected:
    // The desktop rules shared by every Windows/Mac source. A transformer that
    // maps codes refuses a button its tables cannot map; variety-relative moves
    // go through the corners or through the view only, as the caller says.
    enum class VarietyMove { ThroughCorners, ThroughView };
    std::unique_ptr<CommonEvent> transformDesktop(PlatformType target, bool mapsCodes, VarietyMove variety,
                                                  const ScreenRect &screenRect, const ScreenCorners &screenCorners,
                                                  const StagedEvent *stagedEvent) const;
};

// Maps codes through the label: source code -> label (source table) -> target
// code (target table).
class ConverterPairTransformer : public Transformer {
public:
    int32_t transformKeycode(int32_t keycode) const override;
    int32_t transformMouseButton(int32_t button) const override;

protected:
    ConverterPairTransformer(const LabelKeycodeConverter *sourceConverter, const LabelKeycodeConverter *targetConverter)
        : sourceConverter_(sourceConverter), targetConverter_(targetConverter) {}

    const LabelKeycodeConverter *targetConverter() const { return targetConverter_; }

private:
    const LabelKeycodeConverter *sourceConverter_;
    const LabelKeycodeConverter *targetConverter_;
};

class TransformerFactory {
public:
    // The singleton for the pair; null for any target other than Windows or Mac
    // and for unknown platforms.
    const Transformer *getTransformer(PlatformType source, PlatformType target) const;
};

} // namespace InputTransform
