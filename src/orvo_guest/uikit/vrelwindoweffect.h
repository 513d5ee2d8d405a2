#pragma once

// Compositor effects for a native top-level window given by its id (a
// widget's winId()): acrylic, Mica, blur behind and their removal, compositor
// frame extension and shadow, rounded corners, frame animation style bits,
// removal of the class drop shadow, and the system's window-move loop. Each
// operation reports failure only through its result.
//
//   UiKit::VrelWindowEffect effect(nullptr);
//   if (!effect.setAcrylicEffect(window->winId(), true, 0)) { paintOwnBackground(); }
//
// GUI thread that owns the window.

#include <cstdint>

#include <QColor>
#include <QWidget>

#include "platform/window_composition.h"

namespace UiKit {

class VrelWindowEffect : public QWidget {
    Q_OBJECT
public:
    using WindowHandle = platform::window::WindowId;

    explicit VrelWindowEffect(QWidget *parent = nullptr);

    bool setAcrylicEffect(WindowHandle hwnd, bool accentBorders, int animationId);
    bool setMicaEffect(WindowHandle hwnd);
    bool setBlurBehindEffect(WindowHandle hwnd);
    bool removeBackgroundEffect(WindowHandle hwnd);
    bool addDwmShadow(WindowHandle hwnd);
    bool extendFrameIntoClientArea(WindowHandle hwnd);
    long setRoundedCorners(WindowHandle hwnd);
    long enableFrameAnimations(WindowHandle hwnd);
    uint32_t removeClassDropShadow(WindowHandle hwnd);
    bool disableNonClientRendering(WindowHandle hwnd);
    intptr_t startSystemMove(WindowHandle hwnd);
    QColor acrylicTintColor() const { return QColor(255, 255, 255, 255); }

    const platform::window::AccentPolicy &accentPolicy() const { return accentPolicy_; }

private:
    // Resolves the entry point and calls it; false when it is missing.
    bool callCompositionAttribute(WindowHandle hwnd, bool *callResult);

    platform::window::AccentPolicy accentPolicy_;
    platform::window::WindowCompositionAttributeData compositionData_;
};

} // namespace UiKit
