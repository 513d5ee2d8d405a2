// The overlay and the confirm dialog: the drop target behind the overlay,
// the confirm texts, and pictures of both windows.
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "drag_test_util.h"
#include "platform/drop_target_host.h"
#include "support/log_capture.h"
#include "zq_lite/drag_drop/dragdropconfirmdialog.h"
#include "zq_lite/drag_drop/dragdropoverlay.h"
#include "zq_lite/drag_drop/saveprogressdialog.h"

#include "zq_lite/notifycenter/notifyboxframe.h"
#include <QProgressDialog>
#include <QPushButton>

using namespace dragtest;

namespace {

// Drives the overlay, the confirm dialog and the save progress window directly, with no manager
// between them. Two helpers fill the box infos that the windows are built from. Drags go to the
// frame around the overlay as Qt drag events, and the outcome is read from accepted flags, signal
// spies and log counts. The dialogs are checked through their labels and by clicking their
// buttons. Each test builds its own windows, so nothing carries over from one to the next, but
// spies and log counts add up within a test.
NotifyCenter::NotifyBoxInfo overlayInfo() {
    NotifyCenter::NotifyBoxInfo info;
    info.notifyBoxType = NotifyCenter::kNotifyDragDropOverlay;
    return info;
}

// The dialog's target label comes from minorName and its path label from extraString1. An empty
// folder is a valid input: the label then reads "Downloads".
NotifyCenter::NotifyBoxInfo confirmInfo(const QString &device, const QString &folder) {
    NotifyCenter::NotifyBoxInfo info;
    info.notifyBoxType = NotifyCenter::kNotifyDragDropConfirm;
    info.notifyBoxSubType = 1;
    info.minorName = device;
    info.extraString1 = folder;
    return info;
}

// An overlay in its frame with its drop target registered, as the manager builds it.
struct OverlayInFrame {
    // The order matters: the frame has to exist before the overlay can take it as parent, and
    // prepare() needs the frame's native window. The drop target belongs to that window, which is
    // why the tests send their drags to the frame and not to the overlay.
    OverlayInFrame() {
        frame = std::make_unique<NotifyCenter::NotifyBoxFrame>(overlayInfo(), nullptr,
                                                               NotifyCenter::NotifyBoxFrame::kStayOnTop);
        overlay = new DragDropOverlay(overlayInfo(), frame.get());
        frame->setContent(overlay, NotifyCenter::kNotifyDragDropOverlay);
        overlay->show();
        overlay->prepare(platform::nativeWindow(frame.get()));
    }
    std::unique_ptr<NotifyCenter::NotifyBoxFrame> frame;
    // Not owned here: the overlay is handed to the frame as parent and content, so use it only
    // while the frame lives.
    DragDropOverlay *overlay = nullptr;
};

TEST(DragDropOverlay, DropTargetAcceptsFilesOnlyWhenSupported) {
    quillon::test::LogCapture log;
    OverlayInFrame o;
    ASSERT_TRUE(o.overlay->hasDropTarget());
    QSignalSpy dropped(o.overlay, &DragDropOverlay::filesDropped);
    QSignalSpy entered(o.overlay, &DragDropOverlay::dragEnteredOverlay);

    // Text only: no effect, no line, the overlay stays idle.
    auto *text = new QMimeData;
    text->setText("hello");
    const DragResult textDrag = dragOnto(o.frame.get(), text, true);
    EXPECT_FALSE(textDrag.enterAccepted);
    EXPECT_FALSE(textDrag.dropAccepted);
    EXPECT_EQ(o.overlay->dragState(), DragDropOverlay::kDragIdle);
    EXPECT_EQ(log.count("DragEnter:"), 0);
    EXPECT_EQ(dropped.count(), 0);
    delete text;

    // Two files: accepted, dropped in order, back to idle.
    std::unique_ptr<QMimeData> files(filesMime({"/tmp/a.txt", "/tmp/b.txt"}));
    // The same mime data serves the later drags too, so the test keeps ownership for its whole
    // length.
    const DragResult fileDrag = dragOnto(o.frame.get(), files.get(), true);
    EXPECT_TRUE(fileDrag.enterAccepted);
    EXPECT_TRUE(fileDrag.dropAccepted);
    // One, not two: the text drag above must not have emitted the signal.
    EXPECT_EQ(entered.count(), 1);
    // Stops the test on failure, because at(0) below would index an empty list.
    ASSERT_EQ(dropped.count(), 1);
    EXPECT_EQ(dropped.at(0).at(0).toStringList(), (QStringList{"/tmp/a.txt", "/tmp/b.txt"}));
    EXPECT_EQ(o.overlay->dragState(), DragDropOverlay::kDragIdle);

    // A leave before the drop: nothing is dropped.
    const DragResult left = dragOnto(o.frame.get(), files.get(), true, true);
    // The spy is never cleared, so the count of 1 checked next is still the earlier drop.
    EXPECT_FALSE(left.dropAccepted);
    EXPECT_EQ(dropped.count(), 1);

    // Feature off: the not-supported picture and a refused drop.
    o.overlay->setSupported(false);
    // The events are built by hand here because the state has to be read between the enter and the
    // drop. sendEvent delivers at once, so the accepted flag can be checked on the following line.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, files.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(o.frame.get(), &enter);
    EXPECT_FALSE(enter.isAccepted());
    EXPECT_EQ(o.overlay->dragState(), DragDropOverlay::kDragNotSupport);
    EXPECT_EQ(log.count("DragEnter: has CF_HDROP but feature disabled, rejecting drop"), 1);
    // Sent although the enter was refused: the drop handler has to refuse by itself and not rely
    // on the enter.
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, files.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(o.frame.get(), &drop);
    EXPECT_FALSE(drop.isAccepted());
    EXPECT_EQ(dropped.count(), 1);
    EXPECT_EQ(entered.count(), 2); // the two supported drags only
}

// The mime data does hold a URL, so finding URLs is not enough to accept the drop. Once the
// non-local ones are left out the list is empty, and then the drop is refused and the signal stays
// silent.
TEST(DragDropOverlay, EmptyDropListCallsNothing) {
    OverlayInFrame o;
    QSignalSpy dropped(o.overlay, &DragDropOverlay::filesDropped);
    auto *none = new QMimeData;
    none->setUrls({QUrl(QStringLiteral("https://example.invalid/x"))}); // no local file
    const DragResult result = dragOnto(o.frame.get(), none, true);
    EXPECT_FALSE(result.dropAccepted);
    EXPECT_EQ(dropped.count(), 0);
    delete none;
}

// What a drop names: a folder as the folder, only this host's files.
TEST(DragDropOverlay, DroppedNamesAreTheFilesTheyName) {
    struct Case {
        const char *what;
        QStringList uris;
        QStringList dropped; // empty: nothing dropped
    } cases[] = {
        {"a folder with a trailing slash is that folder",
         {"file:///tmp/dir/", "file:///tmp/a.txt"},
         {"/tmp/dir", "/tmp/a.txt"}},
        {"file://localhost/ is this host", {"file://localhost/tmp/a.txt"}, {"/tmp/a.txt"}},
        {"a file of another host is not a file here",
         {"file://elsewhere.invalid/tmp/x", "file:///tmp/b.txt"},
         {"/tmp/b.txt"}},
        {"only another host's files: nothing dropped", {"file://elsewhere.invalid/tmp/x"}, {}},
        {"escaped bytes name the file", {"file:///tmp/a%20b%23c"}, {"/tmp/a b#c"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new overlay and spy for each row, so that the expected count is 0 or 1 whatever the
        // rows before it did.
        OverlayInFrame o;
        QSignalSpy dropped(o.overlay, &DragDropOverlay::filesDropped);
        auto mime = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const QString &uri : c.uris) {
            // Parsed as encoded text, so %23 stays part of the path and becomes "#". A bare "#"
            // would start a fragment and cut the name short: "a%20b%23c" has to arrive as "a b#c".
            urls << QUrl::fromEncoded(uri.toUtf8());
        }
        mime->setUrls(urls);
        const DragResult result = dragOnto(o.frame.get(), mime.get(), true);
        if (c.dropped.isEmpty()) {
            EXPECT_FALSE(result.dropAccepted);
            EXPECT_EQ(dropped.count(), 0);
        } else {
            EXPECT_TRUE(result.dropAccepted);
            ASSERT_EQ(dropped.count(), 1);
            EXPECT_EQ(dropped.at(0).at(0).toStringList(), c.dropped);
        }
    }
}

// The title is the first file's name without its folder, for both slash styles, and a count is
// added when there is more than one item. Empty paths are not counted: the first row passes three
// paths, one of them empty, and expects "a.txt" with 2 items.
TEST(DragDropConfirmDialog, TextsNameTheFilesDeviceAndFolder) {
    struct Case {
        QStringList paths;
        QString device;
        QString folder;
        QString title;
        QString path;
    } cases[] = {
        {{"C:\\a.txt", "", "C:\\b.txt"},
         "PC",
         "D:\\In",
         QStringLiteral("a.txt 等 2 项"),
         QStringLiteral("存放路径 ：D:\\In")},
        {{"C:\\dir\\report.pdf"}, "PC", "", "report.pdf", QStringLiteral("存放路径 ：Downloads")},
        {{"/home/me/x.bin", "/home/me/y.bin", "/home/me/z.bin"},
         "PC",
         "",
         QStringLiteral("x.bin 等 3 项"),
         QStringLiteral("存放路径 ：Downloads")},
        // A line feed is a byte of a local name like any other: one item,
        // shown as U+FFFD on the one-line label.
        {{"/home/me/budget\nplan.txt"},
         "PC",
         "",
         QStringLiteral("budget\uFFFDplan.txt"),
         QStringLiteral("存放路径 ：Downloads")},
        // A byte that is not UTF-8 shows as U+FFFD.
        {{QString::fromStdU16String(u"/home/me/caf\xDCE9.txt")},
         "PC",
         "",
         QStringLiteral("caf\uFFFD.txt"),
         QStringLiteral("存放路径 ：Downloads")},
    };
    for (const auto &c : cases) {
        DragDropConfirmDialog dialog(confirmInfo(c.device, c.folder), c.paths);
        EXPECT_EQ(dialog.title()->text(), c.title);
        EXPECT_EQ(dialog.path()->text(), c.path);
        EXPECT_EQ(dialog.target()->text(), QStringLiteral("发送到 PC"));
        // The size is the same for every row, so the length of the texts must not stretch the
        // dialog.
        EXPECT_EQ(dialog.size(), QSize(364, 173));
    }
    // A long device name is elided in the middle; the start stays.
    const QString longName = QString(60, QChar(u'长')) + "END";
    DragDropConfirmDialog elided(confirmInfo(longName, ""), {"a"});
    EXPECT_TRUE(elided.target()->text().startsWith(QStringLiteral("发送到 ")));
    EXPECT_TRUE(elided.target()->text().contains(QChar(0x2026)));
    // Measured with the label's own font, so the limit of 268 pixels holds whatever font the
    // machine has.
    EXPECT_LE(elided.target()->fontMetrics().horizontalAdvance(elided.target()->text()), 268);
}

TEST(DragDropConfirmDialog, ButtonsEmitSendAndCancel) {
    quillon::test::LogCapture log;
    // The second path holds a line feed on purpose: only the label replaces it, while the signal
    // has to carry the path unchanged.
    const QStringList paths{"C:\\a.txt", "/home/me/budget\nplan.txt"};
    DragDropConfirmDialog dialog(confirmInfo("PC", ""), paths);
    QSignalSpy send(&dialog, &DragDropConfirmDialog::sendClicked);
    QSignalSpy cancel(&dialog, &DragDropConfirmDialog::cancelClicked);
    QTest::mouseClick(dialog.send(), Qt::LeftButton);
    ASSERT_EQ(send.count(), 1);
    EXPECT_EQ(send.at(0).at(0).toStringList(), paths);
    // The close button emits the same cancel signal as the cancel button but writes no log line.
    // That is why the test ends with two signals and one line.
    QTest::mouseClick(dialog.close(), Qt::LeftButton);
    EXPECT_EQ(log.count("Cancel clicked"), 0);
    QTest::mouseClick(dialog.cancel(), Qt::LeftButton);
    EXPECT_EQ(cancel.count(), 2);
    EXPECT_EQ(log.count("Cancel clicked"), 1);
}

// Pictures of the windows as they stand on screen; with DRAG_SHOT_DIR set
// they are saved there for a look.
TEST(DragDropScreenshot, OverlayStatesAndConfirmDialog) {
    // When the variable is unset this is empty and no picture is saved, but the checks on the
    // pictures still run.
    const QByteArray dir = qgetenv("DRAG_SHOT_DIR");
    OverlayInFrame o;
    o.frame->show();
    for (auto state : {DragDropOverlay::kDragIdle, DragDropOverlay::kDragAccept, DragDropOverlay::kDragNotSupport}) {
        // Sets the state without a drag, so that each picture can be taken while it stands still.
        o.overlay->setDragState(state);
        const QImage shot = o.frame->grab().toImage();
        ASSERT_FALSE(shot.isNull());
        // The picture in the middle is drawn (not the plain card).
        const QPoint image = o.overlay->mapTo(o.frame.get(), QPoint(182, 95));
        EXPECT_NE(shot.pixelColor(image), shot.pixelColor(o.overlay->mapTo(o.frame.get(), QPoint(30, 60))));
        if (!dir.isEmpty()) {
            shot.save(QString::fromLocal8Bit(dir) + QStringLiteral("/overlay_%1.png").arg(static_cast<int>(state)));
        }
    }
    NotifyCenter::NotifyBoxFrame frame(confirmInfo(QStringLiteral("张三的电脑"), ""), nullptr,
                                       NotifyCenter::NotifyBoxFrame::kNormal);
    auto *dialog = new DragDropConfirmDialog(confirmInfo(QStringLiteral("张三的电脑"), ""),
                                             {"/home/me/budget\nplan.txt", "/home/me/b.txt"}, &frame);
    frame.setContent(dialog, NotifyCenter::kNotifyDragDropConfirm);
    dialog->show();
    frame.show();
    const QImage shot = frame.grab().toImage();
    ASSERT_FALSE(shot.isNull());
    if (!dir.isEmpty()) {
        shot.save(QString::fromLocal8Bit(dir) + "/confirm.png");
    }
}

// The saving thread's progress window: queued to the GUI thread, its cancel
// read back as a flag.
TEST(SaveProgressDialog, ShowsProgressAndReportsCancel) {
    SaveProgressDialog progress;
    progress.setTitle(u"复制");
    progress.setLine(1, u"复制 'report.pdf'");
    progress.setLine(2, u"复制到 '/home/me/Downloads'");
    progress.start();
    // 50 of 100 appears on the bar as 500, that is, in thousandths.
    progress.setProgress(50, 100);
    QProgressDialog *dialog = nullptr;
    // The window only appears once the event loop runs, and no accessor is used to reach it, so
    // the top-level widgets are searched. Waiting for the value 500 as well as for visibility
    // makes sure the queued progress has arrived too.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (auto *d = qobject_cast<QProgressDialog *>(w); d && d->isVisible() && d->value() == 500) {
                    dialog = d;
                }
            }
            return dialog != nullptr;
        },
        2000));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("复制"));
    EXPECT_TRUE(dialog->labelText().contains(QStringLiteral("report.pdf")));
    const QByteArray dir = qgetenv("DRAG_SHOT_DIR");
    if (!dir.isEmpty()) {
        dialog->grab().save(QString::fromLocal8Bit(dir) + "/progress.png");
    }
    // Checked before the click, so that the flag read afterwards can only come from the button.
    EXPECT_FALSE(progress.hasUserCancelled());
    auto *cancel = dialog->findChild<QPushButton *>();
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(progress.hasUserCancelled());
    progress.stop();
    // Runs the event loop briefly so that work queued by stop() can be handled before the test
    // returns. Don't use the dialog pointer after stop().
    QTest::qWait(10);
}

} // namespace
