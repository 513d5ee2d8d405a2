#pragma once

// A 28 x 28 arrow that turns by 180 degrees to show expanded (0 degrees) or
// collapsed (-180 degrees). It does not turn itself on a click: its owner
// decides and calls toggle or setExpanded.
//
//   auto *arrow = new UiKit::CircularArrowButton(parent);
//   arrow->init("circular_arrow.svg", true);
//   connect(arrow, &UiKit::CircularArrowButton::buttonClicked, arrow, &UiKit::CircularArrowButton::toggle);
//
// GUI thread only.

#include <QGraphicsView>

class QGraphicsSvgItem;
class QPropertyAnimation;

namespace UiKit {

class CircularArrowButton : public QGraphicsView {
    Q_OBJECT
public:
    explicit CircularArrowButton(QWidget *parent = nullptr);

    // Name of the image under the device-list image folder.
    void init(const QString &name, bool expanded);
    void setExpanded(int expanded);
    void toggle();

    int expanded() const { return expanded_; }
    QGraphicsSvgItem *arrowItem() const { return arrowItem_; }
    QPropertyAnimation *rotationAnimation() const { return rotationAnimation_; }

signals:
    void buttonClicked();

protected:
    void mouseReleaseEvent(QMouseEvent *e) override;

private:
    int expanded_ = 1;
    QGraphicsSvgItem *arrowItem_ = nullptr;
    QPropertyAnimation *rotationAnimation_ = nullptr;
};

} // namespace UiKit
