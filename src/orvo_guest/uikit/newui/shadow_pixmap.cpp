#include "orvo_guest/uikit/newui/shadow_pixmap.h"

#include <QWidget>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/nine_slice.h"

namespace UiKit {

QPixmap buildShadowPixmap(QWidget *widget) {
    return buildShadowPixmap(widget->size(), Common::getDevicePixelRatio(widget, true));
}

NineSliceLayout shadowSliceLayout(const QSize &sourcePixels, const QSize &logicalSize, double r) {
    NineSliceGeometry sliceGeometry;
    sliceGeometry.corner = static_cast<int>(r * 48);
    sliceGeometry.sampleOffset = Common::scaled(static_cast<int>(r * 50));
    sliceGeometry.sampleThickness = Common::scaled(1);
    return computeNineSlice(sourcePixels, QSizeF(logicalSize.width() * r, logicalSize.height() * r), sliceGeometry);
}

QPixmap buildShadowPixmap(const QSize &logicalSize, double r) {
    const int side = static_cast<int>(r * 140);
    const QPixmap source = QPixmap(":/OrvoGuest/resource/images/remoteboot/common_box_bk@2x.png")
                               .scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return composeNineSlice(source, shadowSliceLayout(source.size(), logicalSize, r), r, QColor(248, 251, 253));
}

} // namespace UiKit
