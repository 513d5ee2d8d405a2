#pragma once

// A small white card with a soft shadow behind its children, cut from
// "bk_frame_tiny.png" with unequal borders and rebuilt at the widget's size on
// every paint (the small sibling of BackgroundFrame).
//
//   auto *card = new UiKit::TinyBackgroundFrame(parent);
//   card->setContentSize(200, 40); // 232 x 72 with the shadow
//
// GUI thread only.

#include <QPixmap>
#include <QWidget>

namespace UiKit {

class TinyBackgroundFrame : public QWidget {
    Q_OBJECT
public:
    explicit TinyBackgroundFrame(QWidget *parent = nullptr);

    void setContentSize(int width, int height);
    QPixmap backgroundPixmap() const;

protected:
    void paintEvent(QPaintEvent *e) override;
};

} // namespace UiKit
