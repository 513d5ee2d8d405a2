#pragma once

// The kit's 40 px soft drop shadow around a light box, rendered for a widget's
// current size at its screen's pixel ratio (48 px corners reach 8 px into the box).
//
//   shadow_ = UiKit::buildShadowPixmap(this);   // then drawn stretched to rect()
//
// GUI thread only.

#include <QPixmap>

class QWidget;

namespace UiKit {

QPixmap buildShadowPixmap(QWidget *widget);

} // namespace UiKit
