// The drag-and-drop manager on its fakes (window events, left button, screen,
// notification centre), and the whole road to a peer engine that saves the
// files into its Downloads folder.
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/os.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <QPainter>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include "drag_test_util.h"
#include "modules/coreapp/control/model/clipboard/clipboard_fixture.h"
#include "modules/pubmodule/versiontool/featureflagconfig.h"
#include "platform/local_names.h"
#include "platform/private_profile.h"
#include "platform/sysroot.h"
#include "platform/text.h"
#include "support/log_capture.h"
#include "zq_lite/drag_drop/dragdropconfirmdialog.h"
#include "zq_lite/drag_drop/dragdropmanager.h"
#include "zq_lite/drag_drop/dragdropoverlay.h"
#include "zq_lite/drag_drop/dragmonitor.h"
#include "zq_lite/notifycenter/filetransfersend.h"
#include "zq_lite/notifycenter/notifyboxmanager.h"

using namespace dragtest;

namespace {

DragDropManager::ScreenChoice screenNamed(const QString &name) {
    DragDropManager::ScreenChoice choice;
    choice.screen = QGuiApplication::primaryScreen();
    choice.name = name;
    choice.available = QRect(0, 0, 1920, 1040);
    choice.valid = choice.screen != nullptr;
    return choice;
}

struct ManagerRig {
    ManagerRig() {
        manager = std::make_unique<DragDropManager>();
        manager->setNotifyCenter(&center);
        manager->setHideDelayMs(20);
        manager->setPollIntervalMs(5);
        manager->setScreenLookup([this](const QPoint &) { return screenNamed(screen); });
        manager->setRemoteDeviceName(QStringLiteral("OFFICE-PC"));
    }
    // A controller whose version has the feature: the overlay accepts files.
    void supportedController() {
        PublicModule::FeatureFlagConfig::getInstance(0)->parseConfigJson(
            R"([{"platform": 3, "abilitys": [{"feature": "remote_clipboard_v5", "original_version": "1.0.0"}]}])");
        manager->setControllerClientInfo(3, QStringLiteral("2.0.0"));
    }
    DragDropConfirmDialog *confirm() {
        auto *frame = manager->confirmWindow();
        return frame ? qobject_cast<DragDropConfirmDialog *>(frame->content()) : nullptr;
    }
    void startDrag(uintptr_t hwnd) { fake.events->create(hwnd); }

    FakePlatform fake;
    RecordingCenter center;
    QString screen = QStringLiteral("A");
    std::unique_ptr<DragDropManager> manager;
};

TEST(DragDropManager, DragShowsTheOverlayInTheCornerAndADropAsksToConfirm) {
    quillon::test::LogCapture log;
    ManagerRig rig;
    rig.supportedController();
    rig.manager->startMonitoring();
    rig.manager->startMonitoring(); // once
    EXPECT_EQ(rig.fake.events->installs, 1);
    rig.startDrag(0x100);
    ASSERT_TRUE(rig.manager->isOverlayShowing());
    EXPECT_EQ(log.count("Screen changed from null to A, recreating overlay frame"), 1);
    auto *frame = rig.manager->overlayWindow();
    ASSERT_NE(frame, nullptr);
    const QSize size = frame->getWindowSize();
    EXPECT_EQ(frame->pos(), QPoint(1919 - (size.width() + 6), 1039 - size.height() - 6));
    EXPECT_TRUE(frame->isVisible());

    std::unique_ptr<QMimeData> files(filesMime({"/tmp/a.txt", "/tmp/b.txt"}));
    dragOnto(frame, files.get(), true);
    EXPECT_FALSE(rig.manager->isOverlayShowing());
    ASSERT_TRUE(rig.manager->isConfirmShowing());
    ASSERT_NE(rig.confirm(), nullptr);
    EXPECT_EQ(rig.confirm()->title()->text(), QStringLiteral("a.txt 等 2 项"));

    // While confirming, drags are ignored.
    rig.startDrag(0x101);
    EXPECT_EQ(log.count("Confirm dialog is showing, ignoring drag start"), 0); // the monitor's drag is still active
    *rig.fake.button = false;
    QTest::qWait(30);
    *rig.fake.button = true;
    rig.startDrag(0x102);
    EXPECT_EQ(log.count("Confirm dialog is showing, ignoring drag start"), 1);
    EXPECT_FALSE(rig.manager->isOverlayShowing());

    // Stopping closes the dialog and sends nothing.
    rig.manager->stopMonitoring();
    rig.manager->stopMonitoring();
    EXPECT_FALSE(rig.manager->isConfirmShowing());
    EXPECT_EQ(rig.manager->confirmWindow(), nullptr);
    EXPECT_EQ(log.count("Cannot initiate transfer"), 0);
    EXPECT_EQ(log.count("Stopping drag-drop monitoring"), 1);
}

// The notices stack up from the same corner: the overlay and the confirm
// dialog stand clear of them, above, or beside when there is no room above.
TEST(DragDropManager, OverlayAndConfirmKeepClearOfTheNotices) {
    const QSize overlay(364 + 12, 201 + 12);
    const QPoint corner(1919 - (overlay.width() + 6), 1039 - overlay.height() - 6);
    const struct {
        const char *what;
        QRect notices;
        QPoint overlayAt;
    } cases[] = {
        {"no notice", QRect(), corner},
        {"a notice elsewhere", QRect(0, 0, 376, 174), corner},
        {"a session notice in the corner", QRect(1538, 860, 376, 174), QPoint(corner.x(), 860 - overlay.height())},
        {"a stack up to the top", QRect(1538, 100, 376, 934), QPoint(1538 - overlay.width(), corner.y())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ManagerRig rig;
        rig.center.area = c.notices;
        rig.supportedController();
        rig.manager->startMonitoring();
        rig.startDrag(0x300);
        ASSERT_TRUE(rig.manager->isOverlayShowing());
        auto *frame = rig.manager->overlayWindow();
        ASSERT_EQ(frame->getWindowSize(), overlay);
        EXPECT_EQ(frame->pos(), c.overlayAt);
        EXPECT_FALSE(QRect(frame->pos(), overlay).intersects(c.notices));

        std::unique_ptr<QMimeData> files(filesMime({"/tmp/a.txt"}));
        dragOnto(frame, files.get(), true);
        ASSERT_TRUE(rig.manager->isConfirmShowing());
        auto *confirm = rig.manager->confirmWindow();
        EXPECT_FALSE(QRect(confirm->pos(), confirm->getWindowSize()).intersects(c.notices));
        rig.manager->stopMonitoring();
    }
}

// Every screen keeps the window whole, the notices' corner or not: a small
// high-density screen (1366x768 at twice the density is 683x384 in Qt's
// pixels) has no room above or beside a notice, and the window then covers
// as little of it as it can.
TEST(DragDropManager, PlacementStaysWholeOnTheScreenUnderTheCursor) {
    const QSize overlay(364 + 12, 201 + 12);
    const QSize confirm(364 + 12, 173 + 12);
    const QSize notice(364 + 12, 162 + 12);
    // A notice as the notification centre stands it: 6 from the corner.
    const auto noticeAt = [&](const QRect &avail) {
        return QRect(QPoint(avail.right() - (notice.width() + 6), avail.bottom() - notice.height() - 6), notice);
    };
    const QRect small(0, 0, 683, 384);       // 1366x768, Xft.dpi 192
    const QRect scaled(0, 0, 960, 540 - 24); // 1920x1080, QT_SCALE_FACTOR=2, a panel below
    const QRect right(1920, 0, 683, 384);    // a small screen right of a large one
    const QRect tiny(0, 0, 300, 150);        // smaller than the window itself
    const QRect large(0, 0, 1920, 1040);
    const struct {
        const char *what;
        QRect avail;
        QRect notices;
        QSize size;
        bool clear; // room to stand clear of the notices
    } cases[] = {
        {"small screen, no notice", small, QRect(), overlay, true},
        {"small screen, a notice in the corner", small, noticeAt(small), overlay, false},
        {"small screen, the confirm dialog", small, noticeAt(small), confirm, false},
        {"scaled screen, a notice in the corner", scaled, noticeAt(scaled), overlay, true},
        {"scaled screen, two notices", scaled, noticeAt(scaled).adjusted(0, -180, 0, 0), overlay, true},
        {"the cursor's screen right of the notices' screen", right, noticeAt(large), overlay, true},
        {"the cursor's small screen with its own notice", right, noticeAt(right), overlay, false},
        {"large screen, a stack up to the top", large, QRect(1538, 100, 376, 934), overlay, true},
        {"a screen smaller than the window", tiny, QRect(), overlay, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QPoint at = DragDropManager::placeClearOfNotices(c.avail, c.notices, c.size);
        const QRect placed(at, c.size);
        if (c.avail.width() >= c.size.width() && c.avail.height() >= c.size.height()) {
            EXPECT_TRUE(c.avail.contains(placed)) << placed.x() << "," << placed.y();
        } else {
            EXPECT_EQ(at, c.avail.topLeft()); // what fits shows, the logo and title first
        }
        if (c.clear) {
            EXPECT_FALSE(placed.intersects(c.notices)) << placed.x() << "," << placed.y();
        }
    }
    // Where the corner is free it is the place, 6 pixels from both edges.
    EXPECT_EQ(DragDropManager::placeClearOfNotices(small, QRect(), overlay),
              QPoint(682 - (overlay.width() + 6), 383 - overlay.height() - 6));
}

// With the real notification centre: a running session's notice and the drop
// overlay are both seen whole. With SHELL_SHOT_DIR set, a picture of the corner
// is saved there for a look.
TEST(DragDropManager, TheSessionNoticeStaysInSightUnderADrag) {
    NotifyCenter::NotifyBoxFrame::setAnimationDuration(10);
    auto notices = std::make_unique<NotifyCenter::NotifyBoxManager>(60000);
    NotifyCenter::NotifyBoxInfo info;
    info.notifyBoxType = NotifyCenter::kNotifyControlled;
    info.notifyBoxSubType = NotifyCenter::kSubControlledConnected;
    info.marjorName = QStringLiteral("张三的电脑");
    info.minorName = QStringLiteral("dev-1");
    notices->showNotifyBox(info);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notices->isBusy() && notices->boxes().size() == 1; }, 5000));
    NotifyCenter::NotifyBoxFrame::setAnimationDuration(500);

    ManagerRig rig;
    rig.manager->setNotifyCenter(notices.get());
    rig.manager->setScreenLookup([](const QPoint &) {
        DragDropManager::ScreenChoice choice;
        choice.screen = QGuiApplication::primaryScreen();
        choice.name = choice.screen->name();
        choice.available = choice.screen->availableGeometry();
        choice.valid = true;
        return choice;
    });
    rig.manager->startMonitoring();
    rig.startDrag(0x400);
    ASSERT_TRUE(rig.manager->isOverlayShowing());
    NotifyCenter::NotifyBoxFrame *notice = notices->boxes().at(0);
    NotifyCenter::NotifyBoxFrame *overlay = rig.manager->overlayWindow();
    const QRect noticeRect(notice->pos(), notice->getWindowSize());
    const QRect overlayRect(overlay->pos(), overlay->getWindowSize());
    EXPECT_FALSE(noticeRect.intersects(overlayRect)) << noticeRect.y() << " " << overlayRect.bottom();
    EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(overlayRect));

    const QRect area = noticeRect | overlayRect;
    QImage shot(area.size(), QImage::Format_ARGB32_Premultiplied);
    shot.fill(QColor(90, 110, 140));
    QPainter painter(&shot);
    painter.drawPixmap(notice->pos() - area.topLeft(), notice->grab());
    painter.drawPixmap(overlay->pos() - area.topLeft(), overlay->grab());
    painter.end();
    const QByteArray dir = qgetenv("SHELL_SHOT_DIR");
    if (!dir.isEmpty()) {
        shot.save(QString::fromLocal8Bit(dir) + "/drag_overlay_over_notice.png");
        // And the desktop as the display shows it (under a real display server).
        QTest::qWait(300);
        QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(dir) + "/drag_overlay_desktop.png");
    }
    rig.manager->stopMonitoring();
}

TEST(DragDropManager, ReleasedButtonScreensAndHiding) {
    quillon::test::LogCapture log;
    ManagerRig rig;
    rig.manager->startMonitoring();
    *rig.fake.button = false;
    rig.startDrag(0x200);
    EXPECT_FALSE(rig.manager->isOverlayShowing());
    EXPECT_EQ(log.count("dragStarted received but mouse already released, skipping overlay"), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.manager->dragMonitor()->isDragActive(); }, 2000));

    *rig.fake.button = true;
    rig.startDrag(0x201);
    ASSERT_TRUE(rig.manager->isOverlayShowing());
    *rig.fake.button = false; // the drag ends: the hide is pending...
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.manager->dragMonitor()->isDragActive(); }, 2000));
    *rig.fake.button = true;
    rig.startDrag(0x202); // ...and a new drag keeps the overlay
    QTest::qWait(60);
    EXPECT_TRUE(rig.manager->isOverlayShowing());
    *rig.fake.button = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.manager->isOverlayShowing(); }, 2000));
    EXPECT_FALSE(rig.manager->overlayWindow()->isVisible());

    // The next drag under another screen builds the frame again.
    const int recreated = log.count("recreating overlay frame");
    rig.screen = QStringLiteral("B");
    *rig.fake.button = true;
    rig.startDrag(0x203);
    EXPECT_EQ(log.count("recreating overlay frame"), recreated + 1);
    EXPECT_EQ(log.count("Screen changed from A to B"), 1);
    ASSERT_NE(rig.manager->overlayContent(), nullptr);
    EXPECT_TRUE(rig.manager->overlayContent()->hasDropTarget());
    // Without controller data the overlay presents the not-supported state.
    EXPECT_FALSE(rig.manager->overlayContent()->isSupported());
}

// The peer's counts become one send notice per file, the first named; a
// count too large to list becomes a notice of the sent files and one of the
// failed ones, each carrying its count. No other notice is closed.
TEST(DragDropManager, CompletionNoticesPerFileWithACap) {
    ManagerRig rig;
    const int many = std::numeric_limits<int>::max();
    struct Case {
        uint32_t total;
        uint32_t success;
        std::vector<std::pair<bool, int>> notices; // success, files
    } cases[] = {{0, 0, {}},
                 {3, 1, {{true, 1}, {false, 1}, {false, 1}}},
                 {2, 5, {{true, 1}, {true, 1}}},
                 {250, 240, {{true, 240}, {false, 10}}},
                 {4000000000u, 7, {{true, 7}, {false, many}}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.total);
        rig.center.shown.clear();
        Clipboard::DragDropCompleteInfo info{c.total, c.success, "first.txt"};
        rig.manager->onDragDropAutoSaveComplete(nullptr, info);
        QCoreApplication::sendPostedEvents(rig.manager.get(), QEvent::MetaCall);
        ASSERT_EQ(rig.center.shown.size(), c.notices.size());
        for (size_t i = 0; i < c.notices.size(); ++i) {
            const auto &n = rig.center.shown[i];
            EXPECT_EQ(n.notifyBoxType, NotifyCenter::kNotifyFileTransfer);
            EXPECT_EQ(n.notifyBoxSubType, NotifyCenter::kSubFileTransferSend);
            EXPECT_EQ(n.marjorName, QStringLiteral("OFFICE-PC"));
            EXPECT_EQ(n.minorName, i == 0 ? QStringLiteral("first.txt") : QString());
            EXPECT_EQ(n.success, c.notices[i].first);
            EXPECT_EQ(std::max(n.fileCount, 1), c.notices[i].second);
            // Only the first starts the transfer's own box.
            EXPECT_EQ(n.newTransfer, i == 0);
        }
    }
    EXPECT_EQ(rig.center.closedAll, 0);
    // After the manager is gone, a late completion does nothing.
    Clipboard::DragDropCompleteInfo late{1, 1, "late.txt"};
    rig.manager->onDragDropAutoSaveComplete(nullptr, late);
    rig.center.shown.clear();
    rig.manager.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    EXPECT_TRUE(rig.center.shown.empty());
}

// The whole road: a drag, a drop of two files, send, the peer engine saves
// them, and its report comes back as one send notice per file.
class DragDropRoadTest : public clipboard_test::LinkTest {
protected:
    // Blocks go out at once; "a.txt" (alpha) and "b.txt" (beta) in the folder returned.
    std::filesystem::path prepareTwoFiles() {
        for (auto &side : sides) {
            side->engine().set_block_interval_ms(0);
        }
        const std::filesystem::path root = std::filesystem::path(platform::sysrootPath()) / "dragged";
        std::filesystem::create_directories(root);
        std::ofstream(root / "a.txt") << "alpha";
        std::ofstream(root / "b.txt") << "beta";
        return root;
    }
};

TEST_F(DragDropRoadTest, DroppedFilesAreSavedByThePeerAndReported) {
    namespace fs = std::filesystem;
    const fs::path root = prepareTwoFiles();
    const fs::path downloads = platform::knownFolder(platform::KnownFolder::Downloads);

    ManagerRig rig;
    rig.supportedController();
    rig.manager->setControlledClipboard(a().bridge->getClipboard());
    rig.manager->startMonitoring();
    rig.startDrag(0x300);
    ASSERT_TRUE(rig.manager->isOverlayShowing());
    std::unique_ptr<QMimeData> files(filesMime(
        {QString::fromStdString((root / "a.txt").string()), QString::fromStdString((root / "b.txt").string())}));
    dragOnto(rig.manager->overlayWindow(), files.get(), true);
    ASSERT_NE(rig.confirm(), nullptr);
    QTest::mouseClick(rig.confirm()->send(), Qt::LeftButton);
    EXPECT_FALSE(rig.manager->isConfirmShowing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.center.shown.size() == 2; }, 30000));
    // The transfer's box takes the place of an earlier one; no other notice closes.
    EXPECT_EQ(rig.center.closedAll, 0);
    EXPECT_TRUE(rig.center.shown[0].newTransfer);
    EXPECT_EQ(rig.center.shown[0].minorName, QStringLiteral("a.txt"));
    EXPECT_TRUE(rig.center.shown[0].success && rig.center.shown[1].success);
    std::ifstream saved(downloads / "b.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "beta");
    rig.manager->stopMonitoring();
}

// A name may hold a line feed: dropping that one file sends that file and
// nothing else, not a file of the first part's name beside it nor one of the
// second part's in the working folder.
TEST_F(DragDropRoadTest, ANameWithALineFeedSendsExactlyThatFile) {
    namespace fs = std::filesystem;
    const fs::path root = prepareTwoFiles();
    const fs::path downloads = platform::knownFolder(platform::KnownFolder::Downloads);
    std::ofstream(root / "budget\nplan.txt") << "the chosen one";
    std::ofstream(root / "budget") << "not chosen";
    const fs::path cwd = fs::current_path();
    const bool plantedInCwd = !fs::exists(cwd / "plan.txt");
    if (plantedInCwd) {
        std::ofstream(cwd / "plan.txt") << "from the working folder";
    }

    ManagerRig rig;
    rig.supportedController();
    rig.manager->setControlledClipboard(a().bridge->getClipboard());
    rig.manager->startMonitoring();
    rig.startDrag(0x500);
    ASSERT_TRUE(rig.manager->isOverlayShowing());
    std::unique_ptr<QMimeData> files(filesMime({QString::fromStdString((root / "budget\nplan.txt").string())}));
    dragOnto(rig.manager->overlayWindow(), files.get(), true);
    ASSERT_NE(rig.confirm(), nullptr);
    EXPECT_EQ(rig.confirm()->title()->text(), QStringLiteral("budget\uFFFDplan.txt"));
    QTest::mouseClick(rig.confirm()->send(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.center.shown.empty(); }, 30000));
    QTest::qWait(100);
    if (plantedInCwd) {
        fs::remove(cwd / "plan.txt");
    }
    ASSERT_EQ(rig.center.shown.size(), 1u);
    EXPECT_TRUE(rig.center.shown[0].success);
    // The peer's names cannot hold a line feed: it names the file with U+FFFD.
    std::ifstream saved(downloads / fs::u8path("budget\xEF\xBF\xBDplan.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "the chosen one");
    EXPECT_FALSE(fs::exists(downloads / "budget"));
    EXPECT_FALSE(fs::exists(downloads / "plan.txt"));
    rig.manager->stopMonitoring();
}

// Four items dropped, one of which can go: the user is told at once that one
// is offered and three cannot go, and when the peer reports, the send notice
// counts one sent and three failed, naming them, in place of the first box.
TEST_F(DragDropRoadTest, ItemsThatCannotGoCountAsFailedInTheSendNotice) {
    namespace fs = std::filesystem;
    const fs::path root = prepareTwoFiles();
    const fs::path downloads = platform::knownFolder(platform::KnownFolder::Downloads);
    std::ofstream(root / "plain.txt") << "plain";
    std::ofstream(root / "Screenshot 10:20:30.png") << "png";
    std::ofstream(root / "back\\slash.txt") << "slash";
    auto local = [&](const char *name) { return QString::fromStdString((root / name).string()); };

    ManagerRig rig;
    rig.supportedController();
    rig.manager->setControlledClipboard(a().bridge->getClipboard());
    rig.manager->startMonitoring();
    rig.startDrag(0x600);
    std::unique_ptr<QMimeData> files(
        filesMime({local("plain.txt"), local("Screenshot 10:20:30.png"), local("back\\slash.txt"), local("gone.txt")}));
    dragOnto(rig.manager->overlayWindow(), files.get(), true);
    ASSERT_NE(rig.confirm(), nullptr);
    EXPECT_EQ(rig.confirm()->title()->text(), QStringLiteral("plain.txt 等 4 项"));
    QTest::mouseClick(rig.confirm()->send(), Qt::LeftButton);
    // At once: the one offered, then the three that cannot go, each a failed
    // file by its name; no other notice is closed.
    const QStringList failed{"Screenshot 10:20:30.png", "back\\slash.txt", "gone.txt"};
    auto expectTransfer = [&](size_t first) {
        ASSERT_GE(rig.center.shown.size(), first + 4);
        EXPECT_EQ(rig.center.shown[first].minorName, QStringLiteral("plain.txt"));
        EXPECT_TRUE(rig.center.shown[first].success);
        EXPECT_TRUE(rig.center.shown[first].newTransfer);
        for (size_t i = 0; i < 3; ++i) {
            const auto &n = rig.center.shown[first + 1 + i];
            EXPECT_EQ(n.notifyBoxSubType, NotifyCenter::kSubFileTransferSend);
            EXPECT_EQ(n.marjorName, QStringLiteral("OFFICE-PC"));
            EXPECT_EQ(n.minorName, failed[int(i)]);
            EXPECT_FALSE(n.success);
            EXPECT_FALSE(n.newTransfer);
        }
    };
    // Once the offer is made (on the engine's thread), before the peer's report.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.center.shown.size() >= 4; }, 30000));
    expectTransfer(0);
    // With the peer's report: one sent, three failed, in one box.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.center.shown.size() == 8; }, 30000));
    expectTransfer(4);
    EXPECT_EQ(rig.center.closedAll, 0);
    std::ifstream saved(downloads / "plain.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "plain");
    EXPECT_FALSE(fs::exists(downloads / "gone.txt"));
    // The real notification centre merges them into one send box that says so
    // (with DRAG_SHOT_DIR set, its picture is saved there for a look).
    {
        NotifyCenter::NotifyBoxFrame::setAnimationDuration(10);
        NotifyCenter::NotifyBoxManager notices(60000);
        for (const auto &n : rig.center.shown) {
            notices.showNotifyBox(n);
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !notices.isBusy() && notices.pendingCount() == 0 && notices.boxes().size() == 1; }, 5000));
        NotifyCenter::NotifyBoxFrame::setAnimationDuration(500);
        auto *box = qobject_cast<NotifyCenter::FileTransferSend *>(notices.boxes().at(0)->content());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->captionLabel()->text(), QStringLiteral("成功 1 个，失败 3 个"));
        const QByteArray dir = qgetenv("DRAG_SHOT_DIR");
        if (!dir.isEmpty()) {
            notices.boxes().at(0)->grab().save(QString::fromLocal8Bit(dir) + "/send_notice_failed.png");
        }
    }

    // When nothing can go, the user is told all the same.
    *rig.fake.button = false; // the first drag ends
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.manager->dragMonitor()->isDragActive(); }, 2000));
    *rig.fake.button = true;
    rig.startDrag(0x601);
    ASSERT_TRUE(rig.manager->isOverlayShowing());
    std::unique_ptr<QMimeData> none(filesMime({local("gone.txt"), local("Screenshot 10:20:30.png")}));
    dragOnto(rig.manager->overlayWindow(), none.get(), true);
    ASSERT_NE(rig.confirm(), nullptr);
    QTest::mouseClick(rig.confirm()->send(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.center.shown.size() >= 10; }, 30000));
    EXPECT_EQ(rig.center.shown.size(), 10u);
    EXPECT_EQ(rig.center.closedAll, 0);
    EXPECT_FALSE(rig.center.shown[8].success || rig.center.shown[9].success);
    rig.manager->stopMonitoring();
}

// The send notice says what happened: at once the files offered and the
// items left out, then the peer's count of the files it took, each left-out
// file counted once (a folder's as its files), over 100 items too. A remote
// session's notice with its disconnect button stays through all of it.
TEST_F(DragDropRoadTest, TheSendNoticeCountsWhatWentAndWhatWasLeftOut) {
    namespace fs = std::filesystem;
    const fs::path root = prepareTwoFiles();
    const fs::path downloads = platform::knownFolder(platform::KnownFolder::Downloads);
    auto local = [](const fs::path &path) { return QString::fromStdString(path.string()); };

    // 9 files that go; a FIFO, a link to it, links to a device and a /proc
    // file, and a link to nothing do not.
    const fs::path mixed = root / "mixed";
    fs::create_directories(mixed);
    QStringList nineAndFive;
    for (int i = 0; i < 9; ++i) {
        const fs::path file = mixed / ("file" + std::to_string(i) + ".txt");
        std::ofstream(file) << "contents " << i;
        nineAndFive << local(file);
    }
    ASSERT_EQ(::mkfifo((mixed / "fifo").c_str(), 0600), 0);
    fs::create_symlink(mixed / "fifo", mixed / "to fifo");
    fs::create_symlink("/dev/zero", mixed / "to zero");
    fs::create_symlink("/proc/cpuinfo", mixed / "to cpuinfo");
    fs::create_symlink(mixed / "nowhere", mixed / "dangling");
    for (const char *name : {"fifo", "to fifo", "to zero", "to cpuinfo", "dangling"}) {
        nineAndFive << local(mixed / name);
    }
    // A folder 300 deep: 13 files where the peer's names fit, 18 below.
    fs::path level = root / "deep";
    fs::create_directories(level);
    std::ofstream(level / "top.txt") << "top";
    for (int depth = 1; depth <= 300; ++depth) {
        level /= "d";
        fs::create_directory(level);
        if (depth % 10 == 0) {
            std::ofstream(level / "f") << depth;
        }
    }
    // A file beside 1,000 links to nothing.
    const fs::path dead = root / "dead";
    fs::create_directories(dead);
    std::ofstream(dead / "alive.txt") << "alive";
    QStringList fileAndDead{local(dead / "alive.txt")};
    for (int i = 0; i < 1000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "dead%04d", i);
        fs::create_symlink(dead / "nowhere", dead / name);
        fileAndDead << local(dead / name);
    }

    // Two names that become one on the way: the peer shows each byte that is
    // not UTF-8 as U+FFFD.
    const fs::path bytes = root / "bytes";
    fs::create_directories(bytes);
    std::ofstream(fs::path(bytes.native() + "/x\xFF.txt")) << "ff";
    std::ofstream(fs::path(bytes.native() + "/x\xFE.txt")) << "fe";
    // As the X server hands such a drop over: URIs of percent-encoded bytes.
    auto raw = [&](const char *name) {
        return QUrl::fromEncoded(QByteArray("file://") + QByteArray::fromStdString(bytes.native()) + "/" + name);
    };

    const struct {
        const char *what;
        QStringList dropped;
        QString caption; // at once and when the peer reports
        QString shot;
        bool toldAtOnce = true; // something is left out
        QList<QUrl> urls = {};  // dropped as these instead
    } rows[] = {
        {"9 that go and 5 that do not", nineAndFive, QStringLiteral("成功 9 个，失败 5 个"), "special"},
        {"a file and a link to nothing",
         {local(root / "a.txt"), local(mixed / "dangling")},
         QStringLiteral("成功 1 个，失败 1 个"),
         "dangling"},
        {"a folder 300 deep", {local(root / "deep")}, QStringLiteral("成功 13 个，失败 18 个"), "deep"},
        {"a file and 1,000 links to nothing", fileAndDead, QStringLiteral("成功 1 个，失败 1000 个"), "many"},
        {"two names that become one",
         {},
         QStringLiteral("已成功发送 2 个文件"),
         "same_name",
         false,
         {raw("x%FF.txt"), raw("x%FE.txt")}},
    };

    ManagerRig rig;
    rig.supportedController();
    rig.manager->setControlledClipboard(a().bridge->getClipboard());
    rig.manager->startMonitoring();
    quillon::test::LogCapture log;
    uintptr_t window = 0x800;
    // The notices as the real notification centre shows them, the remote
    // session's notice below: the send box's caption, and whether the session
    // notice is still there. With DRAG_SHOT_DIR set (under xvfb-run with the
    // xcb platform) the corner of the screen is saved there as `shot`.
    auto shownAfter = [&](size_t count, const QString &shot) {
        NotifyCenter::NotifyBoxFrame::setAnimationDuration(10);
        NotifyCenter::NotifyBoxManager notices(60000);
        NotifyCenter::NotifyBoxInfo session;
        session.notifyBoxType = NotifyCenter::kNotifyControlled;
        session.notifyBoxSubType = NotifyCenter::kSubControlledConnected;
        session.marjorName = QStringLiteral("张三的电脑");
        session.minorName = QStringLiteral("dev-1");
        session.success = true;
        notices.showNotifyBox(session);
        for (size_t i = 0; i < count; ++i) {
            notices.showNotifyBox(rig.center.shown[i]);
        }
        const bool idle = QTest::qWaitFor([&] { return !notices.isBusy() && notices.pendingCount() == 0; }, 10000);
        NotifyCenter::NotifyBoxFrame::setAnimationDuration(500);
        const QByteArray dir = qgetenv("DRAG_SHOT_DIR");
        const QRect area = notices.noticeArea();
        if (!dir.isEmpty() && !area.isEmpty()) {
            QTest::qWait(50); // the window system paints what was shown
            QGuiApplication::primaryScreen()
                ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                .save(QString::fromLocal8Bit(dir) + "/" + shot + ".png");
        }
        QString caption;
        bool sessionShown = false;
        for (NotifyCenter::NotifyBoxFrame *box : notices.boxes()) {
            sessionShown |= box->getNotifyBoxType() == NotifyCenter::kNotifyControlled;
            if (auto *send = qobject_cast<NotifyCenter::FileTransferSend *>(box->content())) {
                caption = send->captionLabel()->text();
            }
        }
        EXPECT_TRUE(idle);
        EXPECT_TRUE(sessionShown);
        EXPECT_EQ(notices.boxes().size(), 2);
        return caption;
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        rig.center.shown.clear();
        *rig.fake.button = false; // the previous drag ends
        ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.manager->dragMonitor()->isDragActive(); }, 2000));
        *rig.fake.button = true;
        rig.startDrag(++window);
        ASSERT_TRUE(rig.manager->isOverlayShowing());
        std::unique_ptr<QMimeData> files(filesMime(row.dropped));
        if (!row.urls.isEmpty()) {
            files->setUrls(row.urls);
        }
        dragOnto(rig.manager->overlayWindow(), files.get(), true);
        ASSERT_NE(rig.confirm(), nullptr);
        const int reports = log.count("Auto-save complete notification");
        const int offers = log.count("drag-drop offer made:");
        QTest::mouseClick(rig.confirm()->send(), Qt::LeftButton);
        // At once: as soon as the engine has made the offer.
        ASSERT_TRUE(QTest::qWaitFor([&] { return log.count("drag-drop offer made:") > offers; }, 60000));
        const size_t atOnce = rig.center.shown.size();
        if (row.toldAtOnce) {
            EXPECT_EQ(shownAfter(atOnce, QStringLiteral("send_counts_%1_at_once").arg(row.shot)), row.caption);
        } else if (log.count("Auto-save complete notification") == reports) {
            // Unless the peer's report came before the offer's own result (a
            // busy machine), when the two are told together.
            EXPECT_EQ(atOnce, 0u);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return log.count("Auto-save complete notification") > reports; }, 60000));
        EXPECT_EQ(shownAfter(rig.center.shown.size(), QStringLiteral("send_counts_%1_reported").arg(row.shot)),
                  row.caption);
        EXPECT_EQ(rig.center.closedAll, 0);
    }
    for (int i = 0; i < 9; ++i) {
        std::ifstream saved(downloads / ("file" + std::to_string(i) + ".txt"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "contents " + std::to_string(i));
    }
    std::set<std::string> sameName;
    for (const char *name : {"x\xEF\xBF\xBD.txt", "x\xEF\xBF\xBD (1).txt"}) {
        std::ifstream saved(downloads / fs::u8path(name));
        sameName.insert(std::string(std::istreambuf_iterator<char>(saved), {}));
    }
    EXPECT_EQ(sameName, (std::set<std::string>{"ff", "fe"}));
    // Nothing waited in the FIFO: it never had a reader.
    const int writer = ::open((mixed / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_EQ(writer, -1);
    EXPECT_EQ(errno, ENXIO);
    rig.manager->stopMonitoring();
}

// The drop as the X server hands it over: a URI of percent-encoded bytes. A
// name that is not UTF-8 is opened by those bytes, and a link the user chose
// sends what it leads to.
TEST_F(DragDropRoadTest, ANameThatIsNotUtf8AndAChosenLinkSendTheirBytes) {
    namespace fs = std::filesystem;
    const fs::path root = prepareTwoFiles();
    const fs::path downloads = platform::knownFolder(platform::KnownFolder::Downloads);
    std::ofstream(fs::path(root.native() + "/caf\xE9.txt")) << "latin-1";
    fs::create_symlink(root / "a.txt", root / "link to a");

    ManagerRig rig;
    rig.supportedController();
    rig.manager->setControlledClipboard(a().bridge->getClipboard());
    rig.manager->startMonitoring();
    rig.startDrag(0x700);
    auto *mime = new QMimeData;
    mime->setUrls({QUrl::fromEncoded(QByteArray("file://") + QByteArray::fromStdString(root.native()) + "/caf%E9.txt"),
                   QUrl::fromLocalFile(QString::fromStdString((root / "link to a").string()))});
    std::unique_ptr<QMimeData> files(mime);
    dragOnto(rig.manager->overlayWindow(), files.get(), true);
    ASSERT_NE(rig.confirm(), nullptr);
    EXPECT_EQ(rig.confirm()->title()->text(), QStringLiteral("caf\uFFFD.txt 等 2 项"));
    QTest::mouseClick(rig.confirm()->send(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.center.shown.size() == 2; }, 30000));
    EXPECT_TRUE(rig.center.shown[0].success && rig.center.shown[1].success);
    std::ifstream latin1(downloads / fs::u8path("caf\xEF\xBF\xBD.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(latin1), {}), "latin-1");
    std::ifstream linked(downloads / "link to a");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(linked), {}), "alpha");
    rig.manager->stopMonitoring();
}

// A dropped folder whose names all become one on the peer: spellings that
// differ in letter case only, and names whose bytes are not UTF-8 (each such
// byte reaches the peer as U+FFFD). The offer is made on the engine's thread,
// not on the window's that clicked Send, and every file arrives, the names
// numbered as copies beside an existing file, each number once.
TEST_F(DragDropRoadTest, AFolderOfNamesThatBecomeOneIsOfferedOffTheWindowThreadAndSavedNumbered) {
    namespace fs = std::filesystem;
    const fs::path root = prepareTwoFiles();
    const fs::path downloads = platform::knownFolder(platform::KnownFolder::Downloads);
    const fs::path folder = root / "collide";
    fs::create_directories(folder);
    constexpr int kSpellings = 64;
    std::multiset<std::string> contents;
    for (int mask = 0; mask < kSpellings; ++mask) {
        std::string name = "abcdef";
        for (int i = 0; i < 6; ++i) {
            if (mask & (1 << i)) {
                name[size_t(i)] = char(name[size_t(i)] - 'a' + 'A');
            }
        }
        std::ofstream(folder / (name + ".txt")) << name;
        contents.insert(name);
        const std::string bytes = std::string("y") + char(0x80 + mask) + ".txt";
        std::ofstream(fs::path(folder.native() + "/" + bytes)) << "byte " << mask;
        contents.insert("byte " + std::to_string(mask));
    }
    // Which thread makes the offer: its first line, "file count=", says.
    auto threads = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100000);
    threads->set_pattern("%t|%v");
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("threads", threads);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    const size_t windowThread = spdlog::details::os::thread_id();

    ManagerRig rig;
    rig.supportedController();
    rig.manager->setControlledClipboard(a().bridge->getClipboard());
    rig.manager->startMonitoring();
    rig.startDrag(0x900);
    std::unique_ptr<QMimeData> files(filesMime({QString::fromStdString(folder.string())}));
    dragOnto(rig.manager->overlayWindow(), files.get(), true);
    ASSERT_NE(rig.confirm(), nullptr);
    QTest::mouseClick(rig.confirm()->send(), Qt::LeftButton);
    auto reported = [&] {
        for (const std::string &line : threads->last_formatted()) {
            if (line.find("Auto-save complete notification") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    const bool done = QTest::qWaitFor(reported, 120000);
    rig.manager->stopMonitoring();
    std::vector<std::string> lines = threads->last_formatted();
    spdlog::set_default_logger(previous);
    ASSERT_TRUE(done);
    std::vector<size_t> offerThreads;
    for (const std::string &line : lines) {
        // The line that starts the offer, not others that count its files.
        if (line.find("drag_drop_offer] file count=") != std::string::npos ||
            line.find("drag_drop_transfer] file count=") != std::string::npos) {
            offerThreads.push_back(std::stoull(line.substr(0, line.find('|'))));
        }
    }
    ASSERT_EQ(offerThreads.size(), 1u);
    EXPECT_NE(offerThreads[0], windowThread);

    std::set<std::u16string> saved;
    std::multiset<std::string> arrived;
    for (const auto &entry : fs::directory_iterator(downloads / "collide")) {
        saved.insert(platform::toLowerAscii(platform::localPathToUtf16(entry.path().filename().native())));
        std::ifstream in(entry.path());
        arrived.insert(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::set<std::u16string> expected{u"abcdef.txt", u"y\uFFFD.txt"};
    for (int n = 1; n < kSpellings; ++n) {
        const std::u16string number = platform::utf8ToUtf16(std::to_string(n));
        expected.insert(u"abcdef (" + number + u").txt");
        expected.insert(u"y\uFFFD (" + number + u").txt");
    }
    EXPECT_EQ(saved, expected);
    EXPECT_EQ(arrived, contents);
}

// A save the peer cannot make: the download folder cannot be created or
// written. The peer is told (total announced, nothing saved) instead of
// waiting for ever, and this side shows a failed receive notice.
TEST_F(DragDropRoadTest, ASaveIntoAFolderThatCannotBeWrittenTellsThePeerAndShowsANotice) {
    namespace fs = std::filesystem;
    const fs::path root = prepareTwoFiles();
    // Root may write into any folder: a file in the way stops even root.
    const fs::path blocker = fs::path(platform::sysrootPath()) / "blocker";
    std::ofstream(blocker) << "a file, not a folder";
    const fs::path downloads = blocker / "Downloads";
    ASSERT_TRUE(platform::writePrivateProfileString(u"host", std::u16string(u"downloads"), downloads.u16string(),
                                                    platform::hostConfigPath()));

    ManagerRig sender;
    sender.manager->setControlledClipboard(a().bridge->getClipboard());
    sender.manager->startMonitoring();
    ManagerRig receiver;
    receiver.manager->setControlledClipboard(b().bridge->getClipboard());
    receiver.manager->startMonitoring();
    quillon::test::LogCapture log;

    a().engine().initiate_drag_drop_transfer({(root / "a.txt").u16string(), (root / "b.txt").u16string()}, "", true,
                                             false, 0, 0, -1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sender.center.shown.size() == 2; }, 30000)) << log.text();
    for (const auto &n : sender.center.shown) {
        EXPECT_FALSE(n.success);
    }
    EXPECT_EQ(sender.center.shown[0].minorName, QStringLiteral("a.txt"));
    EXPECT_EQ(log.count("Received auto_save_complete: total=2, success=0, first_file=a.txt"), 1) << log.text();

    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.center.shown.size() == 2; }, 30000)) << log.text();
    for (const auto &n : receiver.center.shown) {
        EXPECT_EQ(n.notifyBoxType, NotifyCenter::kNotifyFileTransfer);
        EXPECT_EQ(n.notifyBoxSubType, NotifyCenter::kSubFileTransferReceive);
        // The folder could not be made at all: there is no folder to name.
        EXPECT_EQ(n.marjorName, QString());
        EXPECT_FALSE(n.success);
    }
    EXPECT_EQ(receiver.center.shown[0].minorName, QStringLiteral("a.txt"));
    EXPECT_FALSE(fs::exists(downloads));
    sender.manager->stopMonitoring();
    receiver.manager->stopMonitoring();
}

} // namespace
