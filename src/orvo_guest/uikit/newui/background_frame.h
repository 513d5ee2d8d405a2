#pragma once

// Painted containers of the kit: a translucent frameless card with a soft
// shadow cut as a nine-slice from one image, and the same card with a light
// header band. Toasts and message boxes derive from them.
//
//   auto *card = new UiKit::BackgroundFrame(nullptr, true);
//   card->setContentFixedSize(300, 100);   // 340 x 140 with the shadow
//
// GUI thread only. The card is rebuilt from the image on every paint.

#include <QPixmap>
#include <QWidget>

namespace UiKit {

class BackgroundFrame : public QWidget {
    Q_OBJECT
public:
    explicit BackgroundFrame(QWidget *parent = nullptr, bool asWindow = false);

    static int shadowWidth();
    void setContentFixedSize(int width, int height);
    // The nine-slice card of the widget's current size.
    static QPixmap buildBackgroundPixmap(QWidget *widget);

protected:
    void paintEvent(QPaintEvent *e) override;
};

class BackgroundMessageBox : public BackgroundFrame {
    Q_OBJECT
public:
    explicit BackgroundMessageBox(QWidget *parent = nullptr, bool asWindow = false);

protected:
    void paintEvent(QPaintEvent *e) override;
};

} // namespace UiKit
