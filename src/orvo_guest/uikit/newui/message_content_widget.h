#pragma once

// Base of every widget a message frame can carry: frameless, translucent,
// optionally of fixed size, with the two requests a content makes of its host
// (close me; stop or resume dragging) and the geometry the host asks of it.
//
//   class MyBox : public UiKit::MessageContentWidget { ... };
//   connect(box, &UiKit::MessageContentWidget::sigCloseWindow, frame, &QWidget::close);
//
// GUI thread only.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

namespace UiKit {

class MessageContentWidget : public QWidget {
    Q_OBJECT
public:
    MessageContentWidget(const QSize &size, QWidget *parent = nullptr);
    explicit MessageContentWidget(QWidget *parent = nullptr);

    // Where a left press starts dragging a modal host; null: not draggable.
    virtual QRect dragArea();
    // The top-left at which this widget is centred in an area of that size.
    virtual QPoint centeredPosition(int width, int height);

    void setMoveBlocked(bool block);

signals:
    void sigCloseWindow();
    void sigBlockMove(bool block);
};

} // namespace UiKit
