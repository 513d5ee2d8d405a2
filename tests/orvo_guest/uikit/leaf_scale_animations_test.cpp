/*
 * Checks list entries that move a selection strip between them, and a widget that plays an
 * animation for each mouse status. NavList is the manager of its entries: a click starts a move,
 * sigAnimationEnd makes the entry current, and the list stays busy for a while so that other
 * clicks are refused. Pulse records what its base class asks it to play. Strip geometry is checked
 * from set values, while the moves run in real time, so those tests wait in the event loop with a
 * limit of one second.
 */
#include <vector>

#include <QCursor>
#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/animationleafitem.h"
#include "orvo_guest/uikit/scaleanimationwidget.h"

namespace {

using UiKit::AnimationLeafItem;

// A list that takes the entry that finished its move as the current one.
class NavList : public QWidget, public UiKit::LeafAnimationManager {
public:
    // Stacks three rows of 36 pixels and registers the list as their manager. The rows are
    // children of the list, which deletes them; the vector just holds plain pointers to them.
    NavList() {
        resize(200, 3 * 36);
        for (int i = 0; i < 3; ++i) {
            auto *item = new AnimationLeafItem(this);
            item->setGeometry(0, i * 36, 200, 36);
            item->setManager(this);
            QObject::connect(item, &AnimationLeafItem::sigAnimationEnd, [this, item] { current = item; });
            items.push_back(item);
        }
        show();
    }
    // Null until a first move has ended or a test sets it, so the first click finds no old entry
    // to move away from.
    QPointer<AnimationLeafItem> currentItem() override { return current; }

    std::vector<AnimationLeafItem *> items;
    QPointer<AnimationLeafItem> current;
};

class LeafList : public ::testing::Test {
protected:
    // The strip duration is a static setting, shared by lists in other tests too, so TearDown()
    // puts 100 back.
    void SetUp() override { UiKit::LeafAnimationManager::setStripDurationForTesting(10); }
    void TearDown() override { UiKit::LeafAnimationManager::setStripDurationForTesting(100); }
};

TEST(LeafStrip, GeometryByStateDirectionAndLength) {
    // At rest the strip starts at y = 10 and is 16 high. The length is added to the height, and
    // for states 1/1 and 2/0 it is also taken off the top. Length 10 with 1/1 gives y = 0 and
    // height 26; with 1/0 it gives y = 10 and height 26, ending at 36. Length 4 with 2/0 gives y =
    // 6 and height 20.
    struct Case {
        int state, direction, length;
        QRect strip;
    } cases[] = {
        {0, 1, 0, QRect()},         {1, 1, 10, {4, 0, 4, 26}}, // incoming from above: at the top edge
        {1, 1, 0, {4, 10, 4, 16}},                             // at rest
        {1, 0, 10, {4, 10, 4, 26}},                            // incoming from below: reaches the bottom edge
        {2, 1, 10, {4, 10, 4, 26}},                            // outgoing downward
        {2, 0, 4, {4, 6, 4, 20}},                              // outgoing upward
    };
    AnimationLeafItem item;
    for (const Case &c : cases) {
        item.setAnimState(c.state);
        item.setDirection(c.direction);
        item.setStripLength(c.length);
        EXPECT_EQ(item.stripRect(), c.strip) << c.state << "/" << c.direction << "/" << c.length;
    }
}

TEST(LeafStrip, LockDurations) {
    AnimationLeafItem item;
    EXPECT_EQ(item.lockDuration(), 450);
    item.setAnimationEnabled(false);
    EXPECT_EQ(item.lockDuration(), 200);
    // The set value takes the place of the default, which is 450 with animation and 200 without.
    item.setDuration(70);
    EXPECT_EQ(item.lockDuration(), 70);
}

TEST_F(LeafList, FirstSelectionShrinksIntoPlaceFromTheTopEdge) {
    NavList list;
    for (auto *item : list.items) {
        item->setDuration(30);
    }
    QSignalSpy started(list.items[1], &AnimationLeafItem::sigAnimationStart);
    QSignalSpy ended(list.items[1], &AnimationLeafItem::sigAnimationEnd);
    QTest::mouseClick(list.items[1], Qt::LeftButton);
    EXPECT_EQ(started.count(), 1);
    EXPECT_TRUE(list.isBusy());
    // Without a current entry the strip comes in from above: the state 1, direction 1, length 10
    // case of the geometry table.
    EXPECT_EQ(list.items[1]->stripRect(), QRect(4, 0, 4, 26));

    // Busy: a click on another entry is refused.
    QSignalSpy otherStarted(list.items[2], &AnimationLeafItem::sigAnimationStart);
    list.items[2]->click();
    EXPECT_TRUE(otherStarted.isEmpty());

    ASSERT_TRUE(ended.wait(1000));
    EXPECT_TRUE(list.items[1]->isSelected());
    EXPECT_EQ(list.items[1]->stripRect(), QRect(4, 10, 4, 16));
    // The move ends before the list is free again. Waiting for both makes sure that the next click
    // is refused because the entry is selected and not because the list is busy.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list.isBusy(); }, 1000));

    // The selected entry is not taken again unless reselectable.
    list.items[1]->click();
    EXPECT_FALSE(list.isBusy());
}

TEST_F(LeafList, MovesDownAndUpBetweenEntries) {
    NavList list;
    for (auto *item : list.items) {
        item->setDuration(1);
    }
    list.items[0]->selectWithoutAnimation();
    // The list learns its current entry from sigAnimationEnd, so the test sets it by hand to give
    // the click below an entry to leave.
    list.current = list.items[0];

    list.items[2]->click();
    // Old and new entry share one direction: 1 for the move from row 0 down to row 2, then 0 from
    // row 2 up to row 1. The old one is in state 2 while it goes out, and the new one ends in
    // state 1.
    EXPECT_EQ(list.items[0]->animState(), 2);
    EXPECT_EQ(list.items[0]->direction(), 1) << "the old entry lies above";
    EXPECT_EQ(list.items[2]->direction(), 1);
    // Creating the spy after the click is early enough, because the strip ends in the event loop,
    // which runs in wait().
    QSignalSpy ended(list.items[2], &AnimationLeafItem::sigAnimationEnd);
    ASSERT_TRUE(ended.wait(1000));
    EXPECT_FALSE(list.items[0]->isSelected());
    EXPECT_TRUE(list.items[2]->isSelected());
    EXPECT_EQ(list.items[2]->animState(), 1);
    EXPECT_EQ(list.current, list.items[2]);

    ASSERT_TRUE(QTest::qWaitFor([&] { return !list.isBusy(); }, 1000));
    list.items[1]->click();
    EXPECT_EQ(list.items[2]->direction(), 0) << "moving up";
    QSignalSpy upEnded(list.items[1], &AnimationLeafItem::sigAnimationEnd);
    ASSERT_TRUE(upEnded.wait(1000));
    EXPECT_TRUE(list.items[1]->isSelected());
    EXPECT_FALSE(list.items[2]->isSelected());
}

TEST_F(LeafList, WithoutAnimationTheClickEndsAtOnceAndStillLocks) {
    NavList list;
    list.items[0]->setAnimationEnabled(false);
    QSignalSpy ended(list.items[0], &AnimationLeafItem::sigAnimationEnd);
    list.items[0]->click();
    // The end signal comes from within click(), with no event loop in between. The entry is not
    // marked as selected on this path, but the list is locked as after an animated move.
    EXPECT_EQ(ended.count(), 1);
    EXPECT_FALSE(list.items[0]->isSelected());
    EXPECT_TRUE(list.isBusy());
}

TEST(LeafItem, MouseStatusSignals) {
    AnimationLeafItem item;
    item.resize(100, 36);
    // The status type is not a registered meta-type: record it directly.
    std::vector<int> statuses;
    QObject::connect(&item, &AnimationLeafItem::sigStatusChanged,
                     [&statuses](WindowMouseStatus status) { statuses.push_back(status); });
    QSignalSpy dbl(&item, &AnimationLeafItem::sigDbClicked);
    QTest::mousePress(&item, Qt::LeftButton);
    QTest::mouseRelease(&item, Qt::LeftButton);
    QTest::mouseDClick(&item, Qt::LeftButton);
    // The double click may add further statuses, so just the first two are compared: 2 for the
    // press and 1 for the release.
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], 2);
    EXPECT_EQ(statuses[1], 1);
    EXPECT_EQ(dbl.count(), 1);
    EXPECT_EQ(item.objectName(), "AnimationLeafItem");
    EXPECT_EQ(item.height(), 36);
}

// Records which statuses it was asked to play; each group lasts a few ms.
class Pulse : public UiKit::ScaleAnimationWidget {
public:
    std::vector<int> played;
    int clicks = 0;
    int groupsFinished = 0;

protected:
    // The group takes ownership of the step. Its 5 ms need the event loop, so the group is still
    // running while a test sends more events.
    void buildAnimations(int status) override {
        played.push_back(status);
        auto *step = new QVariantAnimation();
        step->setStartValue(0);
        step->setEndValue(1);
        step->setDuration(5);
        group()->addAnimation(step);
    }
    void onClicked() override { ++clicks; }
    void onAnimationGroupFinished() override { ++groupsFinished; }
};

TEST(ScaleAnimation, OnlyTheLastBufferedStatusFollowsTheRunningGroup) {
    Pulse pulse;
    pulse.resize(50, 50);
    QEvent enter(QEvent::Enter);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&pulse, &enter);
    EXPECT_TRUE(pulse.isRunning());
    // Both events arrive while the group of the first enter runs. The later one replaces the
    // buffered leave, so status 1 is played twice and the leave is dropped. Two groups run, but
    // the finished hook is called once, as the buffered status follows the first.
    QApplication::sendEvent(&pulse, &leave);
    QApplication::sendEvent(&pulse, &enter);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pulse.isRunning(); }, 1000));
    EXPECT_EQ(pulse.played, (std::vector<int>{1, 1}));
    EXPECT_EQ(pulse.groupsFinished, 1);
}

TEST(ScaleAnimation, ReleaseOutsideDoesNotClick) {
    Pulse pulse;
    pulse.resize(50, 50);
    pulse.move(0, 0);
    pulse.show();
    // QTest sends the release to the widget's center, so it is the cursor, far from the 50 x 50
    // widget, that makes it count as outside.
    QCursor::setPos(QPoint(700, 500));
    QTest::mousePress(&pulse, Qt::LeftButton);
    pulse.stopAnimation();
    QTest::mouseRelease(&pulse, Qt::LeftButton);
    EXPECT_EQ(pulse.clicks, 0);
    EXPECT_EQ(pulse.status(), 2);
    // Disabled: every event passes by.
    pulse.setStatus(3);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&pulse, &enter);
    // The same event led to status 1 in the test above; with status 3 set it changes nothing.
    EXPECT_EQ(pulse.status(), 3);
}

} // namespace
