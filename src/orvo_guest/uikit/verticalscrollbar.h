#pragma once

// A hand-drawn 4 px vertical track with one rounded slider whose length is a
// fixed share of the track. Dragging, clicking the track or turning the wheel
// moves the slider and reports its position as a ratio 0..1; the owner
// scrolls its content and moves the slider back with setScrollRatio, which
// reports nothing.
//
//   auto *bar = new UiKit::VerticalScrollBar(visible / total, 300, list);
//   connect(bar, &UiKit::VerticalScrollBar::sendVerticalScroll, list, &List::scrollTo);
//
// GUI thread only.

#include <QWidget>

#include "orvo_guest/uikit/scrollsliderbase.h"

namespace UiKit {

class VerticalScrollSlider : public ScrollSliderBase {
    Q_OBJECT
public:
    VerticalScrollSlider(double ratio, int trackHeight, QWidget *parent = nullptr);

    void jumpTo(int y) { jumpTowards(y); }
    void setSliderPosition(int top) { moveToPosition(top); }

signals:
    void sendVerticalScroll(double scrollRatio);

protected:
    void reportRatio(double ratio) override { emit sendVerticalScroll(ratio); }
    QColor colourFor(int hoverState) const override;
    int cornerRadius() const override;
};

class VerticalScrollBar : public QWidget {
    Q_OBJECT
public:
    VerticalScrollBar(double ratio, int height, QWidget *parent = nullptr);

    void setScrollRatio(double ratio) { slider_->setScrollRatio(ratio); }
    VerticalScrollSlider *slider() const { return slider_; }

signals:
    void sendVerticalScroll(double scrollRatio);

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void wheelEvent(QWheelEvent *e) override;

private:
    VerticalScrollSlider *slider_;
};

} // namespace UiKit
