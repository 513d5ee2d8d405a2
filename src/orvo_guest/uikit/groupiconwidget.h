#pragma once

// The expand/collapse mark of a group: an icon that turns a quarter turn in
// ten-degree steps, from 0 (expanded) to -90 degrees (collapsed) and back.
//
//   auto *mark = new UiKit::GroupIconWidget(QSize(16, 16), header);
//   mark->startAnimation();   // towards the other state
//
// GUI thread only.

#include <QPixmap>
#include <QWidget>

class QTimer;

namespace UiKit {

class GroupIconWidget : public QWidget {
    Q_OBJECT
public:
    GroupIconWidget(const QSize &size, QWidget *parent = nullptr);

    void startAnimation();
    void startAnimationFromZero();
    void stopAnimation();

    double angle() const { return angle_; }
    bool isExpanded() const { return expanded_; }
    bool isAnimating() const;

signals:
    void sigAnimationFinished(bool bExpand);

protected:
    void paintEvent(QPaintEvent *e) override;

private slots:
    void onTimer();

private:
    QPixmap icon_;
    QTimer *rotateTimer_ = nullptr;
    double angle_ = 0;
    bool expanded_ = true;
};

} // namespace UiKit
