#include <memory>

#include <gtest/gtest.h>

#include <QPainter>
#include <QTest>

#include "notify_test_util.h"
#include "zq_lite/notifycenter/notifyboxmanager.h"

using namespace notifytest;

namespace {

// Builds a connected notice above a merged send box through the manager and
// paints both boxes into one picture, as they stand on screen. With
// NOTIFY_SHOT_DIR set the picture is saved there for a look.
TEST(NotifyScreenshot, ConnectedNoticeAboveAMergedSendBox) {
    FastAnimations fast;
    auto manager = std::make_unique<NotifyCenter::NotifyBoxManager>(60000);
    manager->showNotifyBox(connected(QStringLiteral("张三的电脑"), QStringLiteral("dev-1")));
    manager->showNotifyBox(sendFile(QStringLiteral("OFFICE-PC"), QStringLiteral("quarterly report 2026 final.xlsx")));
    manager->showNotifyBox(sendFile(QStringLiteral("OFFICE-PC"), QString(), true));
    manager->showNotifyBox(sendFile(QStringLiteral("OFFICE-PC"), QString(), false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->isBusy() && manager->pendingCount() == 0; }, 5000));
    const QList<NotifyCenter::NotifyBoxFrame *> boxes = manager->boxes();
    ASSERT_EQ(boxes.size(), 2);

    QRect area;
    for (auto *box : boxes) {
        area |= box->geometry();
    }
    QImage shot(area.size(), QImage::Format_ARGB32_Premultiplied);
    shot.fill(QColor(90, 110, 140));
    QPainter painter(&shot);
    for (auto *box : boxes) {
        painter.drawPixmap(box->pos() - area.topLeft(), box->grab());
    }
    painter.end();
    // The boxes are painted, not blank: the light body covers the middle.
    const QPoint middle = boxes.at(0)->geometry().center() - area.topLeft();
    EXPECT_GT(qGray(shot.pixel(middle)), 200);
    const QByteArray dir = qgetenv("NOTIFY_SHOT_DIR");
    if (!dir.isEmpty()) {
        shot.save(QString::fromLocal8Bit(dir) + "/notify_stack.png");
    }
}

} // namespace

namespace {

// The other boxes, one frame each: a disconnected notice and a receive box.
TEST(NotifyScreenshot, DisconnectedAndReceiveBoxes) {
    NotifyCenter::NotifyBoxInfo gone = connected(QStringLiteral("张三的电脑"));
    gone.notifyBoxSubType = NotifyCenter::kSubControlledDisconnected;
    const QList<NotifyCenter::NotifyBoxInfo> notices = {
        gone,
        notice(NotifyCenter::kNotifyFileTransfer, NotifyCenter::kSubFileTransferReceive,
               QStringLiteral("/home/user/Downloads/incoming"), {}, true),
    };
    const QByteArray dir = qgetenv("NOTIFY_SHOT_DIR");
    int n = 0;
    for (const auto &info : notices) {
        auto *frame = new NotifyCenter::NotifyBoxFrame(info, nullptr, NotifyCenter::NotifyBoxFrame::kNormal);
        frame->showAtPosition(QPoint(20, 20));
        QImage shot(frame->size(), QImage::Format_ARGB32_Premultiplied);
        shot.fill(QColor(90, 110, 140));
        QPainter painter(&shot);
        painter.drawPixmap(0, 0, frame->grab());
        painter.end();
        EXPECT_GT(qGray(shot.pixel(frame->rect().center())), 200);
        if (!dir.isEmpty()) {
            shot.save(QString::fromLocal8Bit(dir) + QStringLiteral("/notify_box_%1.png").arg(++n));
        }
        delete frame;
    }
}

} // namespace
