#pragma once

// A dark translucent layer over its parent window that holds one centred
// content widget (a confirmation card). While it shows, nothing under it can
// be clicked; Escape hides it together with its content.
//
//   auto *overlay = new ZqLiteOverlay(window);
//   overlay->showWithContent(card);   // card becomes the overlay's child
//
// GUI thread only.

#include <QPointer>
#include <QWidget>

class ZqLiteOverlay : public QWidget {
    Q_OBJECT
public:
    explicit ZqLiteOverlay(QWidget *parent = nullptr);

    void showWithContent(QWidget *content);
    void hideOverlay();
    void centerContent();
    QWidget *content() const { return content_; }

signals:
    void overlayHidden();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QPointer<QWidget> content_;
    bool repaintingWhole_ = false;
};
