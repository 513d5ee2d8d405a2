/*
 * Sends insert, remove and shift requests to a real ContentScene and checks where the blocks end
 * up and how tall the scene becomes. A request goes in either as a MoveAnimationInfo, which names
 * its anchor or has a creator make it, or straight through moveWidget. With duration 0 the end
 * positions can be read as soon as the call returns; after a longer duration a test has to call
 * settle() first. Requests made during a slide wait in a queue, which two of the tests rely on.
 * The last test needs no scene and covers the stored visibility flag.
 */
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/animationanchorwidget.h"
#include "orvo_guest/uikit/contentscene.h"
#include "orvo_guest/uikit/trianglemessagewidget.h"
#include "support/log_capture.h"

namespace {

using UiKit::AnimationAnchorWidget;
using UiKit::ContentScene;
using UiKit::MoveAnimationInfo;

// A scene of three 30 px blocks stacked at 0, 30 and 60.
class Scene : public ::testing::Test {
protected:
    void SetUp() override {
        scene_.setFixedSize(200, 90);
        for (int i = 0; i < 3; ++i) {
            auto *block = new AnimationAnchorWidget(&scene_);
            block->setObjectName(QString("block%1").arg(i));
            block->setGeometry(0, i * 30, 200, 30);
            blocks_.append(block);
        }
    }
    // A creator that makes a 40 px block at y 30.
    std::function<QWidget *()> creator(const QString &name, bool unique = false) {
        // The y of 30 decides which blocks have to move: the ones starting at 30 or lower make
        // room for the 40 px, while block0 at 0 stays. created_ counts the calls, so a test can
        // tell a reused block from a second one.
        return [this, name, unique]() -> QWidget * {
            auto *block = new AnimationAnchorWidget(&scene_);
            block->setObjectName(name);
            block->setUnique(unique);
            block->setGeometry(0, 30, 200, 40);
            ++created_;
            return block;
        };
    }
    bool settle() {
        // qWaitFor keeps the event loop running, without which the slide's timers would not fire.
        // It gives false after two seconds, so callers wrap it in ASSERT_TRUE.
        return QTest::qWaitFor([this] { return !scene_.isRunning(); }, 2000);
    }

    ContentScene scene_;
    // The scene owns the blocks as their parent. A QPointer turns null when its block is
    // destroyed, which is how the removal test sees the deletion.
    QList<QPointer<AnimationAnchorWidget>> blocks_;
    int created_ = 0;
};

TEST_F(Scene, InsertWithACreatorPushesTheBlocksBelowDown) {
    MoveAnimationInfo info;
    info.objectName = "banner";
    info.createIfMissing = true;
    info.duration = 0;
    info.creator = creator("banner");
    scene_.doMoveAnimation(info);
    EXPECT_FALSE(scene_.isRunning());
    EXPECT_EQ(scene_.height(), 130);
    EXPECT_EQ(blocks_[0]->y(), 0);
    EXPECT_EQ(blocks_[1]->y(), 70);
    EXPECT_EQ(blocks_[2]->y(), 100);

    // Animated: the same end positions once the slide has run.
    info.objectName = "banner2";
    // The second banner also goes in at y 30, so block1 moves from 70 to 110 and the height from
    // 130 to 170. The height is checked before the slide has ended, the block after it.
    info.duration = 20;
    info.creator = creator("banner2");
    scene_.doMoveAnimation(info);
    EXPECT_TRUE(scene_.isRunning());
    EXPECT_EQ(scene_.height(), 170) << "the scene grows when the slide starts";
    ASSERT_TRUE(settle());
    EXPECT_EQ(blocks_[1]->y(), 110);
}

TEST_F(Scene, RemovingByNameSlidesUpAndDeletesTheHiddenBlock) {
    MoveAnimationInfo info;
    info.objectName = "block1";
    info.autoDelete = true;
    info.changeVisibility = true;
    info.duration = 20;
    scene_.doMoveAnimation(info);
    // The block must outlive the call: it is hidden and marked for deletion at once, but goes away
    // later from the event loop. The scene has already shrunk from 90 to 60 here, while block2 is
    // checked at 30 after the slide.
    ASSERT_TRUE(blocks_[1]);
    EXPECT_TRUE(blocks_[1]->isDeleteWhenHidden());
    EXPECT_FALSE(blocks_[1]->isVisible());
    EXPECT_EQ(scene_.height(), 60);
    ASSERT_TRUE(settle());
    EXPECT_EQ(blocks_[2]->y(), 30);
    EXPECT_EQ(blocks_[0]->y(), 0);
    EXPECT_TRUE(QTest::qWaitFor([this] { return blocks_[1].isNull(); }, 1000)) << "deleted once hidden";
}

TEST_F(Scene, QueuedRequestsRunInOrderAndAUniqueBlockIsNotCreatedTwice) {
    MoveAnimationInfo insert;
    insert.objectName = "tip";
    insert.createIfMissing = true;
    insert.duration = 20;
    insert.creator = creator("tip", true);
    scene_.doMoveAnimation(insert);
    scene_.doMoveAnimation(insert); // waits, then finds the unique block
    MoveAnimationInfo remove;
    remove.objectName = "block2";
    remove.duration = 0;
    scene_.doMoveAnimation(remove);
    // The first insert is already running, so the two requests behind it are the ones counted.
    EXPECT_EQ(scene_.queuedCount(), 2);
    // The wait relies on isRunning() staying true until the queue is empty as well. The repeated
    // insert then adds no height: 90 plus one block of 40 minus the removed 30 gives 100.
    ASSERT_TRUE(settle());
    EXPECT_EQ(created_, 1);
    EXPECT_EQ(scene_.queuedCount(), 0);
    EXPECT_EQ(scene_.height(), 90 + 40 - 30);
}

TEST_F(Scene, BlocksNeverGoAboveTheTopAndBadRequestsDoNothing) {
    // A shift of -100 would put block1 at -70 and block2 at -40; both stop at 0 instead and so
    // overlap.
    scene_.moveWidget(blocks_[0], false, -100, 0, false, nullptr);
    EXPECT_EQ(blocks_[1]->y(), 0);
    EXPECT_EQ(blocks_[2]->y(), 0);

    const QRect before = blocks_[2]->geometry();
    const int height = scene_.height();
    // Three requests that must change nothing: a distance of 0, a duration of -1 and an anchor
    // without an object name.
    scene_.moveWidget(blocks_[2], false, 0, 10, false, nullptr);
    scene_.moveWidget(blocks_[2], false, 10, -1, false, nullptr);
    AnimationAnchorWidget unnamed(&scene_);
    scene_.moveWidget(&unnamed, false, 10, 0, false, nullptr);
    EXPECT_EQ(blocks_[2]->geometry(), before);
    EXPECT_EQ(scene_.height(), height);

    quillon::test::LogCapture log;
    MoveAnimationInfo missing;
    missing.objectName = "nothing";
    missing.distance = -10;
    scene_.doMoveAnimation(missing);
    EXPECT_TRUE(log.has("info", "Anchor Widget is null, error. ObjectName: nothing"));
    EXPECT_FALSE(scene_.isRunning());
}

TEST_F(Scene, ExcludedChildStaysAndAGoneAnchorIsNotTouched) {
    // block1 goes from 30 to 50, while block2, passed as the excluded child, keeps its 60 although
    // it also lies below the anchor.
    scene_.moveWidget(blocks_[0], false, 20, 0, false, blocks_[2]);
    EXPECT_EQ(blocks_[1]->y(), 50);
    EXPECT_EQ(blocks_[2]->y(), 60);

    MoveAnimationInfo slow;
    slow.objectName = "block0";
    slow.anchorWidget = blocks_[0];
    slow.distance = 10;
    slow.duration = 20;
    scene_.doMoveAnimation(slow);
    // The slow slide is still running, so this request is queued with block1 as its anchor. The
    // scene has to notice that the anchor is gone when the request's turn comes, and still reach
    // the idle state.
    scene_.moveWidget(blocks_[1], false, 10, 0, false, nullptr);
    delete blocks_[1].data(); // destroyed while its request waits
    ASSERT_TRUE(settle());
}

TEST(VisibleProperty, ReadAndWriteAndTheAnchorsFallback) {
    QObject object;
    // Starts as true so that the check below proves the read clears it when no value was stored.
    bool hasValue = true;
    EXPECT_FALSE(UiKit::readVisibleProperty(&object, &hasValue));
    EXPECT_FALSE(hasValue);
    UiKit::writeVisibleProperty(&object, true);
    EXPECT_TRUE(UiKit::readVisibleProperty(&object, &hasValue));
    EXPECT_TRUE(hasValue);

    quillon::test::LogCapture log;
    QWidget plain;
    plain.setObjectName("plain");
    plain.show();
    // A plain widget has no stored flag, so the result comes from its real visibility, which
    // show() has made true, and the fallback is logged. The anchor below stores the flag itself in
    // setVisible().
    EXPECT_TRUE(AnimationAnchorWidget::getVisibleProperty(&plain));
    EXPECT_TRUE(log.has("info", "bHasValue is false. Object name:plain"));
    AnimationAnchorWidget anchor;
    anchor.setVisible(false);
    EXPECT_FALSE(AnimationAnchorWidget::getVisibleProperty(&anchor));
    EXPECT_EQ(anchor.property("visibleProperty"), QVariant(false));
}

} // namespace
