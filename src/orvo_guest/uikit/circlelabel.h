#pragma once

// A "refresh" icon: an SVG label with hover and pressed images that spins its
// pressed image once around its centre when clicked, ignoring the mouse while
// it turns.
//
//   auto *refresh = new UiKit::CircleLabel(parent);
//   refresh->setImage(QSize(16, 16), "devicelist/refresh");
//   connect(refresh, &UiKit::CircleLabel::btnClicked, model, &Model::reload);
//
// GUI thread only.

#include <QLabel>

class QTimer;

namespace UiKit {

class CircleLabel : public QLabel {
    Q_OBJECT
public:
    explicit CircleLabel(QWidget *parent = nullptr);

    void setImage(const QSize &size, const QString &name);
    // 0 normal, 1 hover, 2 pressed, at the label's size.
    QPixmap statePixmap(int index) const;
    void startRotation();

    bool isRotating() const;
    int tickCount() const { return tickCount_; }

signals:
    void btnClicked();

protected:
    bool event(QEvent *e) override;

private slots:
    void onTimer();

private:
    QTimer *rotateTimer_ = nullptr;
    QString normalImage_;
    QString hoverImage_;
    QString clickedImage_;
    int tickCount_ = 0;
};

} // namespace UiKit
