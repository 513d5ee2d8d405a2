#include "orvo_guest/uikit/newui/shadow_pixmap.h"

#include <QWidget>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/nine_slice.h"

namespace UiKit {

QPixmap buildShadowPixmap(QWidget *widget) {
    const double r = Common::getDevicePixelRatio(widget, true);
    const int side = static_cast<int>(r * 140);
    const QPixmap source = QPixmap(":/OrvoGuest/resource/images/remoteboot/common_box_bk@2x.png")
                               .scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    NineSliceGeometry sliceGeometry;
    sliceGeometry.corner = static_cast<int>(r * 48);
    sliceGeometry.sampleOffset = Common::scaled(static_cast<int>(r * 50));
    sliceGeometry.sampleThickness = Common::scaled(1);
    const NineSliceLayout layout =
        computeNineSlice(source.size(), QSizeF(widget->width() * r, widget->height() * r), sliceGeometry);
    return composeNineSlice(source, layout, r, QColor(248, 251, 253));
}

} // namespace UiKit
