#pragma once

// The kit's 40 px soft drop shadow around a light box, rendered for a widget's
// current size at its screen's pixel ratio (48 px corners reach 8 px into the box).
//
//   shadow_ = UiKit::buildShadowPixmap(this);   // then drawn stretched to rect()
//
// GUI thread only.

#include <QPixmap>
#include <QSize>

#include "orvo_guest/uikit/nine_slice.h"

class QWidget;

namespace UiKit {

QPixmap buildShadowPixmap(QWidget *widget);
// The same for a logical size at a given device-pixel ratio.
QPixmap buildShadowPixmap(const QSize &logicalSize, double ratio);
// Where the pieces of that shadow come from and go (device pixels).
NineSliceLayout shadowSliceLayout(const QSize &sourcePixels, const QSize &logicalSize, double ratio);

} // namespace UiKit
