/*
 * Renders platform-neutral input events as JSON texts and works out the pointer position a move
 * event carries. Each toJson hands writeEvent a lambda that adds its own members, so the action
 * comes first in every text. A move event needs fractionOfRect, fractionOfCorners or rawValues to
 * run before toJson; until one of them fills the fractions they hold kUnsetFraction and the text
 * stays empty.
 */
#include "input_transform/event/common_event.h"

#include <cmath>
#include <limits>
#include <string_view>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "input_transform/common/input_config_keys.h"

namespace InputTransform {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The length goes along explicitly because a string_view need not end in a null character.
void writeString(JsonWriter &writer, std::string_view text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void writeKey(JsonWriter &writer, std::string_view key) {
    writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}

// Writes {"action":..., <members>} and returns the text.
template <typename Members> std::string writeEvent(std::string_view action, Members &&members) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writeKey(writer, keys::kAction);
    writeString(writer, action);
    members(writer);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Guards the casts in MouseMoveCommonEvent::toJson, since converting a double outside the int32
// range is undefined behaviour. The bounds lie one beyond the limits because the cast truncates
// toward zero: 2147483647.5 passes and becomes 2147483647, while 2147483648.0 is refused.
bool fitsInt32(double value) {
    return std::isfinite(value) && value > static_cast<double>(std::numeric_limits<int32_t>::min()) - 1.0 &&
           value < static_cast<double>(std::numeric_limits<int32_t>::max()) + 1.0;
}

// A single kUnset among the eight coordinates makes the whole set count as missing. The
// bottom-right corner counts too, although fractionOfCorners measures nothing from it.
bool cornersSet(const ScreenCorners &c) {
    for (int32_t v : {c.topLeft.x, c.topLeft.y, c.topRight.x, c.topRight.y, c.bottomRight.x, c.bottomRight.y,
                      c.bottomLeft.x, c.bottomLeft.y}) {
        if (v == kUnset) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string MouseButtonCommonEvent::toJson() const {
    return writeEvent(action(), [&](JsonWriter &writer) {
        writeKey(writer, keys::kButton);
        writer.Int(button_);
    });
}

void MouseMoveCommonEvent::fractionOfRect(const ScreenRect &screenRect) {
    // A zero-sized view has no fraction to give: sending nothing beats NaN/inf.
    if (screenRect.viewWidth == 0 || screenRect.viewHeight == 0) {
        return;
    }
    // Cast before dividing, or integer division would drop the fraction: x 480 in a view 1920 wide
    // gives 0.25. Nothing is clamped, so an x beyond the view gives a value above 1.
    fractionX_ = static_cast<double>(x_) / static_cast<double>(screenRect.viewWidth);
    fractionY_ = static_cast<double>(y_) / static_cast<double>(screenRect.viewHeight);
}

void MouseMoveCommonEvent::fractionOfCorners(const ScreenRect &screenRect, const ScreenCorners &screenCorners) {
    if (!cornersSet(screenCorners)) {
        fractionOfRect(screenRect);
        return;
    }
    // In 64 bits, so that far-apart coordinates cannot wrap around into a
    // plausible-looking position.
    const int64_t dx = int64_t{x_} - screenCorners.topLeft.x;
    const int64_t width = int64_t{screenCorners.topRight.x} - screenCorners.topLeft.x;
    const int64_t dy = int64_t{y_} - screenCorners.topLeft.y;
    const int64_t height = int64_t{screenCorners.bottomLeft.y} - screenCorners.topLeft.y;
    // Both edges belong to the area, so the fractions run from 0 to 1 inclusive. Corners in
    // swapped order end here as well: no dx is at least 0 and at most a negative width.
    if (dx < 0 || dx > width || dy < 0 || dy > height) {
        return; // outside the remote screen
    }
    // With width 0 a point at dx 0 passes the test above and would divide 0 by 0.
    if (width == 0 || height == 0 || !fitsInt32(width) || !fitsInt32(height)) {
        return; // a degenerate or impossible area
    }
    // With the left edge at 100 and the right at 1100, x 350 gives 250 / 1000 = 0.25.
    fractionX_ = static_cast<double>(dx) / static_cast<double>(width);
    fractionY_ = static_cast<double>(dy) / static_cast<double>(height);
}

void MouseMoveCommonEvent::rawValues() {
    fractionX_ = static_cast<double>(x_);
    fractionY_ = static_cast<double>(y_);
}

std::string MouseMoveCommonEvent::toJson() const {
    // One unset axis is enough to hold back the whole event.
    if (fractionX_ == kUnsetFraction || fractionY_ == kUnsetFraction) {
        return {};
    }
    if (action() == keys::kMouseMoveRelative) {
        if (!fitsInt32(fractionX_) || !fitsInt32(fractionY_)) {
            return {};
        }
        return writeEvent(action(), [&](JsonWriter &writer) {
            writeKey(writer, keys::kDeltaX);
            // Relative moves travel as whole numbers; an int32 from rawValues fits a double
            // exactly, so it comes back unchanged.
            writer.Int(static_cast<int32_t>(fractionX_));
            writeKey(writer, keys::kDeltaY);
            writer.Int(static_cast<int32_t>(fractionY_));
        });
    }
    // The writer cannot express NaN or infinity in JSON.
    if (!std::isfinite(fractionX_) || !std::isfinite(fractionY_)) {
        return {};
    }
    const bool absolute = action() == keys::kMouseMoveAbsolute;
    return writeEvent(action(), [&](JsonWriter &writer) {
        writeKey(writer, absolute ? keys::kAbsX : keys::kRelX);
        writer.Double(fractionX_);
        writeKey(writer, absolute ? keys::kAbsY : keys::kRelY);
        writer.Double(fractionY_);
    });
}

std::string MouseScrollCommonEvent::toJson() const {
    return writeEvent(action(), [&](JsonWriter &writer) {
        writeKey(writer, keys::kDeltaX);
        writer.Int(deltaX_);
        writeKey(writer, keys::kDeltaY);
        writer.Int(deltaY_);
    });
}

std::string KeyboardEvent::toJson() const {
    if (keycode_ == kNoKeycode && label_.empty()) {
        return {};
    }
    return writeEvent(action(), [&](JsonWriter &writer) {
        writeKey(writer, keys::kKey);
        // The same member holds a number or a string: a known keycode wins, and the label is sent
        // only without one.
        if (keycode_ == kNoKeycode) {
            writeString(writer, label_);
        } else {
            writer.Int(keycode_);
        }
    });
}

std::string CombinationKeysCommonEvent::toJson() const {
    // The key list travels as one JSON string, not as a nested array.
    return writeEvent(action(), [&](JsonWriter &writer) {
        writeKey(writer, keys::kInputKeys);
        writeString(writer, inputKeys_);
    });
}

} // namespace InputTransform
