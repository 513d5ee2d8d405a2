#pragma once

// What the kit's hand-drawn scroll sliders share: a slider of fixed length
// that moves along a track, reports its position as a ratio from 0 to 1, can
// be dragged (a drag that strays too far from the slider stops following until
// the cursor comes back) and jumps so that its near edge lands on a click.
// The horizontal and vertical sliders derive from it and add their signal.
//
// GUI thread only.

#include <QColor>
#include <QPoint>
#include <QWidget>

namespace UiKit {

// A requested slider position clamped to 0..travel, and its ratio. A slider
// without travel reports 0 at 0 and 1 beyond it (never a division by zero).
double clampScrollPosition(int &position, int travel);
// The slider position of a ratio, clamped to 0..travel.
int scrollPositionForRatio(double ratio, int travel);

class ScrollSliderBase : public QWidget {
public:
    int travel() const { return travel_; }
    int sliderLength() const { return length_; }
    int hoverState() const { return hoverState_; }
    bool isPressed() const { return pressed_; }
    bool isCursorNear() const;

    // Moves without reporting.
    void setScrollRatio(double ratio);

protected:
    ScrollSliderBase(Qt::Orientation orientation, int length, int travel, int nearMargin, QWidget *parent);

    // Clamps, moves and reports the ratio.
    void moveToPosition(int position);
    // The near edge of the slider lands on a click outside it.
    void jumpTowards(int position);
    virtual void reportRatio(double ratio) = 0;
    virtual QColor colourFor(int hoverState) const = 0;
    virtual int cornerRadius() const = 0;

    bool event(QEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    int along(const QPoint &p) const { return orientation_ == Qt::Horizontal ? p.x() : p.y(); }
    void placeAt(int position);

    Qt::Orientation orientation_;
    int length_;
    int travel_;
    int nearMargin_;
    bool pressed_ = false;
    QPoint pressOffset_;
    int hoverState_ = 0;
};

} // namespace UiKit
