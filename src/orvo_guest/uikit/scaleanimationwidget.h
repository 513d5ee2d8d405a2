#pragma once

// A widget that animates its look on every mouse-state change with a parallel
// group its subclass builds. A change that arrives while a group runs waits;
// when the group ends only the latest waiting state is played.
//
//   class Card : public UiKit::ScaleAnimationWidget {
//       void buildAnimations(int status) override { group()->addAnimation(...); }
//   };
//
// GUI thread only; a group's end arrives through a queued `finished`.

#include <QList>
#include <QParallelAnimationGroup>
#include <QWidget>

namespace UiKit {

class ScaleAnimationWidget : public QWidget {
    Q_OBJECT
public:
    explicit ScaleAnimationWidget(QWidget *parent = nullptr);
    ~ScaleAnimationWidget() override;

    void startAnimation(const int &status, bool fromQueue);
    void stopAnimation();
    bool isRunning() const { return running_; }
    int status() const { return status_; }
    void setStatus(int status) { status_ = status; }

public slots:
    void onAnimationFinished();

protected:
    bool event(QEvent *e) override;
    virtual void onClicked() {}
    virtual void onAnimationGroupFinished() {}
    virtual void buildAnimations(int status) = 0;
    QParallelAnimationGroup *group() const { return animationGroup_; }

private:
    int status_ = 0;
    QList<int> pendingStatuses_;
    QParallelAnimationGroup *animationGroup_ = nullptr;
    bool running_ = false;
};

} // namespace UiKit
