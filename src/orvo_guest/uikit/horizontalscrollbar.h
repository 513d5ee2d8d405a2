#pragma once

// A slim 120 x 4 indicator bar for content that scrolls sideways: the
// slider's width is the visible fraction; dragging it, clicking the bar or
// turning the wheel moves it and reports the position as a ratio 0..1.
//
//   auto *bar = new UiKit::HorizontalScrollBar(0.5, strip);
//   connect(bar, &UiKit::HorizontalScrollBar::sendHorizontalScroll, strip, &Strip::scrollTo);
//   bar->setScrollRatio(0.25); // follows the content, without a report
//
// GUI thread only.

#include <QWidget>

#include "orvo_guest/uikit/scrollsliderbase.h"

namespace UiKit {

class HorizontalScrollSlider : public ScrollSliderBase {
    Q_OBJECT
public:
    HorizontalScrollSlider(double ratio, QWidget *parent = nullptr);

    void moveTo(int x) { moveToPosition(x); }
    void moveTowards(int x) { jumpTowards(x); }

signals:
    void sendHorizontalScroll(double scrollRatio);

protected:
    void reportRatio(double ratio) override { emit sendHorizontalScroll(ratio); }
    QColor colourFor(int hoverState) const override;
    int cornerRadius() const override;
};

class HorizontalScrollBar : public QWidget {
    Q_OBJECT
public:
    HorizontalScrollBar(double ratio, QWidget *parent = nullptr);

    void setScrollRatio(double ratio) { slider_->setScrollRatio(ratio); }
    HorizontalScrollSlider *slider() const { return slider_; }

signals:
    void sendHorizontalScroll(double scrollRatio);

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void wheelEvent(QWheelEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    HorizontalScrollSlider *slider_;
};

} // namespace UiKit
