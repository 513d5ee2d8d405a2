#pragma once

// Converts between platform-neutral key/mouse-button labels and one platform's
// native codes. Converters are stateless process-wide singletons.

#include <cstdint>
#include <string>

#include "input_transform/common/input_types.h"
#include "input_transform/converter/key_tables.h"

namespace InputTransform {

class LabelKeycodeConverter {
public:
    virtual ~LabelKeycodeConverter() = default;
    // Empty when no row holds the code.
    virtual std::string keycodeToKeyLabel(int32_t keycode) const = 0;
    virtual std::string mouseButtonCodeToLabel(int32_t code) const = 0;
    // kNoMouseButton / kNoKeycode when no row holds the label.
    virtual int32_t mouseButtonLabelToCode(const std::string &label) const = 0;
    virtual int32_t keyLabelToKeycode(const std::string &label) const = 0;
};

// The one lookup algorithm, over the two tables of a platform.
class TableLabelKeycodeConverter : public LabelKeycodeConverter {
public:
    std::string keycodeToKeyLabel(int32_t keycode) const override;
    std::string mouseButtonCodeToLabel(int32_t code) const override;
    int32_t mouseButtonLabelToCode(const std::string &label) const override;
    int32_t keyLabelToKeycode(const std::string &label) const override;

protected:
    explicit TableLabelKeycodeConverter(PlatformType platform);

private:
    LabelCodeTable keys_;
    LabelCodeTable mouseButtons_;
};

class WindowsLabelKeycodeConverter : public TableLabelKeycodeConverter {
public:
    WindowsLabelKeycodeConverter() : TableLabelKeycodeConverter(kPlatformWindows) {}
};

class AndroidLabelKeycodeConverter : public TableLabelKeycodeConverter {
public:
    AndroidLabelKeycodeConverter() : TableLabelKeycodeConverter(kPlatformAndroid) {}
};

class IOSLabelKeycodeConverter : public TableLabelKeycodeConverter {
public:
    IOSLabelKeycodeConverter() : TableLabelKeycodeConverter(kPlatformIOS) {}
};

class MACLabelKeycodeConverter : public TableLabelKeycodeConverter {
public:
    MACLabelKeycodeConverter() : TableLabelKeycodeConverter(kPlatformMac) {}
};

// The platform's converter singleton (created on first use), or null outside 0-3.
// Transformers and the converter factory share these objects.
const LabelKeycodeConverter *platformConverter(PlatformType platform);

class LabelKeycodeConverterFactory {
public:
    // Serves all four platforms: a Mac device answers label lookups from the Mac
    // tables that its transformers use anyway.
    const LabelKeycodeConverter *getConverter(PlatformType platform) const { return platformConverter(platform); }
};

} // namespace InputTransform
