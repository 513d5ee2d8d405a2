#pragma once

// One 36 px entry of a navigation list whose selection is a short blue strip
// at its left: when another entry is chosen the old strip stretches towards it
// and vanishes and the new one shrinks into place from that side. The list's
// owner implements LeafAnimationManager (which entry is current) and the
// manager locks clicks while a move runs.
//
//   class NavList : public QWidget, public UiKit::LeafAnimationManager { ... };
//   auto *entry = new UiKit::AnimationLeafItem(list);
//   entry->setManager(list);
//
// GUI thread only; the strip animations end through queued `finished`.

#include <QPointer>

#include "orvo_guest/uikit/animationanchorwidget.h"

class QAbstractAnimation;

// Mouse state carried by sigStatusChanged: 0 normal, 1 hover, 2 pressed (3 paints like 0).
enum WindowMouseStatus : int { MouseNormal = 0, MouseHover = 1, MousePressed = 2, MouseDisabled = 3 };

namespace UiKit {

class LeafAnimationManager;

class AnimationLeafItem : public AnimationAnchorWidget {
    Q_OBJECT
    Q_PROPERTY(int stripLength READ stripLength WRITE setStripLength)
public:
    static constexpr int itemHeight = 36;
    static constexpr int maxStripLength = 10;

    explicit AnimationLeafItem(QWidget *parent = nullptr);

    void setManager(LeafAnimationManager *manager) { manager_ = manager; }
    void setAnimState(int state) { animState_ = state; }
    void setDirection(int direction) { direction_ = direction; }
    void setDuration(int duration) { duration_ = duration; }
    void setAnimationEnabled(bool enabled) { animationEnabled_ = enabled; }
    void setReselectable(bool reselectable) { reselectable_ = reselectable; }
    void setSelected(bool selected);
    void setStripLength(int length);

    bool isSelected() const { return selected_; }
    bool isAnimationEnabled() const { return animationEnabled_; }
    bool isReselectable() const { return reselectable_; }
    int stripLength() const { return stripLength_; }
    int animState() const { return animState_; }
    int direction() const { return direction_; }
    int mouseStatus() const { return mouseStatus_; }

    int lockDuration() const;
    void selectWithoutAnimation();
    void click();
    void startAnimation();
    // The strip's rectangle as painted now; empty when no strip is drawn.
    QRect stripRect() const;

signals:
    void sigAnimationStart();
    void sigAnimationEnd();
    void sigStatusChanged(WindowMouseStatus status);
    void sigDbClicked();

public slots:
    void onAnimationChanged(QAbstractAnimation *current);
    void onAnimationFinished();

protected:
    bool event(QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
    virtual bool clickItem();

private:
    void setMouseStatus(int status);

    LeafAnimationManager *manager_ = nullptr;
    int animState_ = 0;
    int direction_ = 0;
    int mouseStatus_ = 0;
    int stripLength_ = 0;
    bool selected_ = false;
    bool animationEnabled_ = true;
    int duration_ = 0;
    bool reselectable_ = false;
};

class LeafAnimationManager {
public:
    virtual ~LeafAnimationManager() = default;
    virtual QPointer<AnimationLeafItem> currentItem() = 0;

    bool isBusy() const { return busy_; }
    void setBusy(bool busy) { busy_ = busy; }
    void doLeafAnimation(AnimationLeafItem *item);

    // Strip travel time of each half of a move; tests shorten it.
    static void setStripDurationForTesting(int ms);

private:
    bool busy_ = false;
};

} // namespace UiKit
