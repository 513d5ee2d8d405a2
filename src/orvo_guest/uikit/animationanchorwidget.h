#pragma once

// Base of the blocks that a ContentScene slides in and out: it remembers the
// visibility last set on it (so the scene can tell, after a move, whether a
// block that is on its way out was hidden) and carries the scene's two flags.
//
//   auto *block = new MyBlock(scene);   // MyBlock : public UiKit::AnimationAnchorWidget
//   block->setObjectName("banner");
//   block->setUnique(true);
//
// GUI thread only.

#include <QWidget>

namespace UiKit {

class AnimationAnchorWidget : public QWidget {
public:
    explicit AnimationAnchorWidget(QWidget *parent = nullptr);

    void setVisible(bool visible) override;

    bool isDeleteWhenHidden() const { return deleteWhenHidden_; }
    void setDeleteWhenHidden(bool value) { deleteWhenHidden_ = value; }
    bool isUnique() const { return unique_; }
    void setUnique(bool value) { unique_ = value; }

    // The last visibility set through setVisible; a widget that never had one
    // is judged by isVisible().
    static bool getVisibleProperty(QObject *object);

private:
    bool deleteWhenHidden_ = false;
    bool unique_ = false;
};

} // namespace UiKit
