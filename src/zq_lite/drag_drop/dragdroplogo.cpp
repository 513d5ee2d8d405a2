/*
 * Draws the SVG logo onto a transparent pixmap, or returns a null pixmap when the resource cannot
 * be used.
 */
#include "zq_lite/drag_drop/dragdroplogo.h"

#include <QPainter>
#include <QSvgRenderer>

QPixmap renderDragDropLogo() {
    QSvgRenderer renderer(QStringLiteral(":/OrvoGuest/resource/images/drag/logo.svg"));
    if (!renderer.isValid()) {
        return QPixmap();
    }
    QPixmap logo(94, 32);
    logo.fill(Qt::transparent);
    QPainter painter(&logo);
    renderer.render(&painter, QRectF(0, 0, 94, 32));
    return logo;
}
