#pragma once

// The platform-neutral result of one transformation, already in the target's
// codes; it writes itself as the JSON text the peer receives.

#include <cstdint>
#include <string>

#include "input_transform/common/input_types.h"

namespace InputTransform {

class CommonEvent {
public:
    virtual ~CommonEvent() = default;
    CommonEvent(const CommonEvent &) = delete;
    CommonEvent &operator=(const CommonEvent &) = delete;

    PlatformType platformType() const { return platformType_; }
    const std::string &action() const { return action_; }

    // The compact JSON of the event, or empty when there is nothing to send.
    virtual std::string toJson() const = 0;

protected:
    CommonEvent(PlatformType platform, std::string action) : platformType_(platform), action_(std::move(action)) {}

private:
    PlatformType platformType_;
    std::string action_;
};

class MouseButtonCommonEvent : public CommonEvent {
public:
    MouseButtonCommonEvent(PlatformType platform, std::string action, int32_t button)
        : CommonEvent(platform, std::move(action)), button_(button) {}
    int32_t button() const { return button_; }
    std::string toJson() const override;

private:
    int32_t button_;
};

class MouseMoveCommonEvent : public CommonEvent {
public:
    MouseMoveCommonEvent(PlatformType platform, std::string action, int32_t x, int32_t y)
        : CommonEvent(platform, std::move(action)), x_(x), y_(y) {}

    int32_t x() const { return x_; }
    int32_t y() const { return y_; }
    double fractionX() const { return fractionX_; }
    double fractionY() const { return fractionY_; }

    // Exactly one of these fills the fractions, right after construction.
    // The position as a fraction of the view; a view of zero size leaves them unset.
    void fractionOfRect(const ScreenRect &screenRect);
    // The position as a fraction of the area the corners enclose (top-left, the
    // top-right x and the bottom-left y take part); the view when a corner is
    // unset. A point outside the area, an area of zero size or one wider than
    // 32 bits leaves them unset.
    void fractionOfCorners(const ScreenRect &screenRect, const ScreenCorners &screenCorners);
    // The values unchanged.
    void rawValues();

    std::string toJson() const override;

private:
    int32_t x_;
    int32_t y_;
    double fractionX_ = kUnsetFraction;
    double fractionY_ = kUnsetFraction;
};

class MouseScrollCommonEvent : public CommonEvent {
public:
    MouseScrollCommonEvent(PlatformType platform, std::string action, int32_t deltaX, int32_t deltaY)
        : CommonEvent(platform, std::move(action)), deltaX_(deltaX), deltaY_(deltaY) {}
    int32_t deltaX() const { return deltaX_; }
    int32_t deltaY() const { return deltaY_; }
    std::string toJson() const override;

private:
    int32_t deltaX_;
    int32_t deltaY_;
};

class KeyboardEvent : public CommonEvent {
public:
    KeyboardEvent(PlatformType platform, std::string action, int32_t keycode)
        : CommonEvent(platform, std::move(action)), keycode_(keycode) {}
    KeyboardEvent(PlatformType platform, std::string action, std::string label)
        : CommonEvent(platform, std::move(action)), label_(std::move(label)) {}
    int32_t keycode() const { return keycode_; }
    const std::string &label() const { return label_; }
    std::string toJson() const override;

private:
    int32_t keycode_ = kNoKeycode;
    std::string label_;
};

class CombinationKeysCommonEvent : public CommonEvent {
public:
    CombinationKeysCommonEvent(PlatformType platform, std::string action, std::string inputKeys)
        : CommonEvent(platform, std::move(action)), inputKeys_(std::move(inputKeys)) {}
    const std::string &inputKeys() const { return inputKeys_; }
    std::string toJson() const override;

private:
    std::string inputKeys_;
};

} // namespace InputTransform
