#pragma once

// A container whose children sit at absolute heights: inserting a block pushes
// everything at or below it down by the block's height, removing one pulls them
// up, with a sliding animation; the container's height follows. Requests that
// arrive during a slide wait and run in arrival order.
//
//   UiKit::MoveAnimationInfo info;
//   info.objectName = "banner";
//   info.createIfMissing = true;
//   info.duration = 200;
//   info.creator = [scene] { return makeBanner(scene); }; // a direct child at its height
//   scene->doMoveAnimation(info);
//
// GUI thread only; a slide ends from the event loop (queued `finished`).

#include <functional>

#include <QList>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QWidget>

namespace UiKit {

struct MoveAnimationInfo {
    QString objectName;
    // Delete the anchor once it is hidden after the move.
    bool autoDelete = false;
    // Positive inserts or grows, negative removes or shrinks.
    int distance = 0;
    int duration = 0;
    // Show the anchor for a positive final distance, hide it otherwise.
    bool changeVisibility = false;
    QWidget *excludedWidget = nullptr;
    bool createIfMissing = false;
    std::function<QWidget *()> creator;
    // Null: looked up by objectName.
    QWidget *anchorWidget = nullptr;
};

class ContentScene : public QWidget {
    Q_OBJECT
public:
    explicit ContentScene(QWidget *parent = nullptr);
    ~ContentScene() override;

    void doMoveAnimation(const MoveAnimationInfo &info);
    void doMoveAnimation(const MoveAnimationInfo &info, bool fromQueue);
    void moveWidget(QWidget *anchorWidget, bool autoDelete, int distance, int duration, bool changeVisibility,
                    QWidget *excludedWidget);
    void stopAnimation();

    bool isRunning() const { return running_; }
    int queuedCount() const { return animationQueue_.size(); }

private slots:
    void onAnimationFinished();

private:
    // A waiting request remembers whether it named widgets, so a widget
    // destroyed while it waited is not touched when the request runs.
    struct QueuedMove {
        MoveAnimationInfo info;
        QPointer<QWidget> anchor;
        QPointer<QWidget> excluded;
    };

    QWidget *findAnchor(const QString &name) const;
    void runMove(const MoveAnimationInfo &info, bool anchorGone);
    void resizeBy(int distance);

    QPointer<QWidget> anchor_;
    bool running_ = false;
    QList<QueuedMove> animationQueue_;
    QPointer<QParallelAnimationGroup> animationGroup_;
};

} // namespace UiKit
