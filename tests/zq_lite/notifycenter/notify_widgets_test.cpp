/*
 * Builds the content widgets of the notification boxes directly, without a manager or frame, and
 * checks their texts, geometry, signals and merging of further results. The countdown test runs
 * the event loop until the button row presses itself, while the other widget tests read state
 * right after construction, a merge or a click. The remaining tests check the folder choice for
 * received files and the images compiled into the program, including the raw bytes of the icon.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "notify_test_util.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/svg_label.h"
#include "support/log_capture.h"
#include "zq_lite/notifycenter/controlledmessagebox.h"
#include "zq_lite/notifycenter/filetransferreceive.h"
#include "zq_lite/notifycenter/filetransfersend.h"
#include "zq_lite/notifycenter/notifybottomwidget.h"
#include "zq_lite/notifycenter/notifymiddlewidget.h"

using namespace NotifyCenter;
using namespace notifytest;

namespace {

// The name holds markup on purpose: it has to appear literally, which the plain text format
// ensures, since a label left on automatic detection would render it as bold.
TEST(ControlledMessageBox, ConnectedShowsTheNameAndOneDisconnectButton) {
    ControlledMessageBox box(connected("<b>Eve</b>", "dev-9"));
    QLabel *text = box.middleWidget()->mainLabel();
    EXPECT_EQ(text->text(), QStringLiteral("<b>Eve</b> 正在远程协助您的设备"));
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    QPushButton *button = box.bottomWidget()->firstButton();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("断开远控"));
    // A single button takes the full 330 pixels that two buttons otherwise share as 160 + 10 +
    // 160.
    EXPECT_EQ(button->geometry(), QRect(16, 22, 330, 30));
    EXPECT_EQ(box.bottomWidget()->secondButton(), nullptr);
    EXPECT_EQ(box.width(), 364);

    // The disconnect request comes first, then the close.
    QStringList order;
    // Both handlers append to one list, so it records the order across two signals, which separate
    // spies could not show. The connections are direct, so the list is complete when mouseClick()
    // returns.
    QObject::connect(&box, &ControlledMessageBox::sigDisconnectRequested,
                     [&](const QString &id) { order << "disconnect:" + id; });
    QObject::connect(&box, &ControlledMessageBox::sigCloseWindow, [&] { order << "close"; });
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(order, (QStringList{"disconnect:dev-9", "close"}));
}

TEST(ControlledMessageBox, DisconnectedHasNoButtons) {
    // Created before the box so that messages logged during its construction are captured.
    quillon::test::LogCapture log;
    NotifyBoxInfo info = connected("Eve");
    info.notifyBoxSubType = kSubControlledDisconnected;
    ControlledMessageBox box(info);
    EXPECT_EQ(box.middleWidget()->mainLabel()->text(), QStringLiteral("Eve 已断开远程协助"));
    EXPECT_EQ(box.bottomWidget()->firstButton(), nullptr);
    // With no buttons the row shrinks to a 20-pixel strip instead of vanishing.
    EXPECT_EQ(box.bottomWidget()->height(), 20);
    EXPECT_TRUE(log.has("info", "btnTextList is empty"));
    EXPECT_TRUE(box.isSameNotify(info));
    // The name matches but the subtype differs, so a connected notice does not count as the same
    // as a disconnected one.
    EXPECT_FALSE(box.isSameNotify(connected("Eve")));
}

// The %1 in the second caption is the place for the remaining count. Starting at 3, the row shows
// four texts, 3 down to 0, and then reports a cancel without any click.
TEST(NotifyBottomWidget, TwoButtonsAndCountdownPressTheSecond) {
    NotifyBottomWidget row;
    // Set before initUi(), which starts the countdown, so that the short interval applies from the
    // first tick.
    row.setCountdownInterval(5);
    // The spy is attached before the countdown starts and so cannot miss the signal.
    QSignalSpy cancel(&row, &NotifyBottomWidget::sigCancelBtnClicked);
    QStringList seen;
    row.initUi({QStringLiteral("OK"), QStringLiteral("Later (%1)")}, true, 3);
    ASSERT_NE(row.secondButton(), nullptr);
    EXPECT_EQ(row.firstButton()->geometry(), QRect(16, 22, 160, 30));
    // Starts at 186, which is the left margin 16, the first button's 160 and a gap of 10.
    EXPECT_EQ(row.secondButton()->geometry(), QRect(186, 22, 160, 30));
    seen << row.secondButton()->text();
    // Each pass waits for the caption to change or the cancel to arrive. A stalled countdown fails
    // the assertion after two seconds instead of looping forever.
    while (cancel.isEmpty()) {
        const QString before = row.secondButton()->text();
        ASSERT_TRUE(QTest::qWaitFor([&] { return row.secondButton()->text() != before || !cancel.isEmpty(); }, 2000));
        // On the last pass the cancel ended the wait, so there is no new caption to record. "Later
        // (0)" is in the list because it was shown while no cancel had arrived yet.
        if (cancel.isEmpty()) {
            seen << row.secondButton()->text();
        }
    }
    EXPECT_EQ(seen, (QStringList{"Later (3)", "Later (2)", "Later (1)", "Later (0)"}));
    // Running out must count as one press, not one per further tick.
    EXPECT_EQ(cancel.count(), 1);
}

struct SendCase {
    // The first result builds the box and the others are merged into it, so the list must not be
    // empty.
    QList<bool> results;
    QString caption;
    QString icon;
};

// One failure is enough for the partial icon. The last case has no success at all and still gets
// that icon, with a caption counting 0 successes, whereas a receive box has a separate look for
// total failure.
TEST(FileTransferSend, CaptionAndIconFollowTheSuccessMix) {
    const QList<SendCase> cases = {
        {{true}, QStringLiteral("已成功发送 1 个文件"), "file_transfer_send_success"},
        {{true, true, false}, QStringLiteral("成功 2 个，失败 1 个"), "file_transfer_send_part_success"},
        {{false}, QStringLiteral("成功 0 个，失败 1 个"), "file_transfer_send_part_success"},
    };
    for (const SendCase &c : cases) {
        FileTransferSend box(sendFile("PC-A", "first.txt", c.results.at(0)));
        for (int i = 1; i < c.results.size(); ++i) {
            // Merging is asked about before it is done, and the answer depends on the device and
            // subtype, not on the file name.
            ASSERT_TRUE(box.canMerge(sendFile("PC-A")));
            box.addNotifyInfo(sendFile("PC-A", "", c.results.at(i)));
        }
        EXPECT_EQ(box.captionLabel()->text(), c.caption);
        EXPECT_EQ(box.iconName(), c.icon);
        // Sender row, the first file, then one row per further file.
        const QList<QLabel *> rows = box.fileList()->findChildren<QLabel *>("fileRowLabel");
        // One sender row plus one row per result: {true, true, false} gives 4. An assertion is
        // used because the rows are indexed below.
        ASSERT_EQ(rows.size(), 1 + c.results.size());
        EXPECT_EQ(rows.at(0)->text(), QStringLiteral("发送方：PC-A"));
        EXPECT_EQ(rows.at(1)->text(), QStringLiteral("文件：first.txt"));
        EXPECT_EQ(rows.at(1)->x(), 0);
        // Width of the "文件：" prefix in the font size of the rows. Only the first file row carries
        // the prefix; later rows are shifted by this width so that their names line up under the
        // first name.
        const int indent = Common::getTextWidth(QStringLiteral("文件："), 14, QFont::Normal);
        for (int i = 2; i < rows.size(); ++i) {
            EXPECT_EQ(rows.at(i)->x(), indent);
            // The shift is taken off the width, so the right edge stays at 260.
            EXPECT_EQ(rows.at(i)->width(), 260 - indent);
        }
    }
    FileTransferSend box(sendFile("PC-A"));
    // Another sender, or the receive subtype with the same name, needs a box of its own.
    EXPECT_FALSE(box.canMerge(sendFile("PC-B")));
    EXPECT_FALSE(box.canMerge(notice(kNotifyFileTransfer, kSubFileTransferReceive, "PC-A")));
}

TEST(FileTransferSend, LongNamesAreElidedInTheMiddleAsPlainText) {
    // 219 characters, far wider than a row. The recognisable start and end show that the cut falls
    // in the middle, which keeps the file extension readable.
    const QString name = QStringLiteral("<img src=x>") + QString(200, QChar('n')) + QStringLiteral("_end.txt");
    // The second argument is the indent. The row has no parent here, so the test deletes it, and
    // the label goes with it as its child.
    QFrame *row = FileTransferSend::createFileRow(name, 30);
    auto *label = row->findChild<QLabel *>();
    EXPECT_EQ(row->size(), QSize(260, 20));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->text().startsWith(QStringLiteral("<img")));
    EXPECT_TRUE(label->text().endsWith(QStringLiteral("_end.txt")));
    EXPECT_TRUE(label->text().contains(QChar(0x2026)));
    // The frame stays 260 wide and the indent of 30 leaves 230 for the text. The width is measured
    // with the same font as the limit assumes; another font would make the comparison meaningless.
    EXPECT_LE(QFontMetrics(Common::interfaceFont(14, QFont::Normal)).horizontalAdvance(label->text()), 230);
    delete row;
}

// Three outcomes are told apart: all succeeded, mixed, and all failed. Total failure has its own
// caption without counts and its own icon.
TEST(FileTransferReceive, CaptionsOverSuccessMixes) {
    struct Case {
        QList<bool> results;
        QString caption;
        QString icon;
    };
    const QList<Case> cases = {
        {{true, true}, QStringLiteral("已成功发送 2 个文件"), "file_transfer_recv_success"},
        {{true, false}, QStringLiteral("成功 1 个，失败 1 个"), "file_transfer_recv_part_failed"},
        {{false, false}, QStringLiteral("发送失败"), "file_transfer_recv_failed"},
    };
    for (const Case &c : cases) {
        auto info = [&](bool ok) { return notice(kNotifyFileTransfer, kSubFileTransferReceive, "/tmp/in", {}, ok); };
        // Each case needs exactly two results, one to build the box and one merged into it.
        FileTransferReceive box(info(c.results.at(0)));
        box.addNotifyInfo(info(c.results.at(1)));
        EXPECT_EQ(box.caption(), c.caption);
        EXPECT_EQ(box.iconName(), c.icon);
        EXPECT_EQ(box.middleWidget()->mainLabel()->text(), c.caption);
        EXPECT_EQ(box.secondText(), QStringLiteral("发送方：/tmp/in\n存储路径：/tmp/in"));
    }
}

// The fallback goes up one level only. With "in" present, "in/gone" opens "in", but for
// "in/gone/deeper" the parent "in/gone" is missing too, so the program folder is used, as it is
// for an empty path.
TEST(FileTransferReceive, OpenFolderFallsBackToTheParentThenTheProgramFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path() + "/in";
    // The folder has to exist on disk, because the choice depends on what is really there. The
    // temporary directory removes it when the test ends.
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_EQ(FileTransferReceive::folderToOpen(folder), folder);
    EXPECT_EQ(FileTransferReceive::folderToOpen(folder + "/gone"), folder);
    EXPECT_EQ(FileTransferReceive::folderToOpen(folder + "/gone/deeper"), QCoreApplication::applicationDirPath());
    EXPECT_EQ(FileTransferReceive::folderToOpen(QString()), QCoreApplication::applicationDirPath());
}

TEST(NotifyResources, NoticeImagesResolveAndCaseMatters) {
    const QStringList paths = {
        "ic_simple_log.svg",
        "notifycenter/frame_bk@2x.png",
        "notifycenter/notify_close_normal.svg",
        "notifycenter/notify_close_hover.svg",
        "notifycenter/notify_close_clicked.svg",
        "notifycenter/remote_assist_connect.svg",
        "notifycenter/remote_assist_disconnect.svg",
    };
    for (const QString &p : paths) {
        const QString full = ":/OrvoGuest/resource/images/" + p;
        EXPECT_TRUE(QFile::exists(full)) << full.toStdString();
        // Resource lookup is case sensitive on every platform, so a path with the wrong case fails
        // even where the file system would accept it.
        EXPECT_FALSE(QFile::exists(":/OrvoGuest/resource/images/" + p.toUpper())) << p.toStdString();
    }
    // QPixmap::size() counts device pixels, so the @2x in the name does not halve the expected
    // value.
    EXPECT_EQ(QPixmap(":/OrvoGuest/resource/images/notifycenter/frame_bk@2x.png").size(), QSize(184, 184));
    EXPECT_FALSE(QFile::exists(":/OrvoGuest/resource/images/notifycenter/notify_close_disabled.svg"));
}

} // namespace

namespace {

// Every image the program's windows load, by its resource path.
TEST(ProgramResources, EveryPathResolvesAndLetterCaseMatters) {
    // Relative to the images folder of the shared kit, while the second list is relative to
    // :/zq_lite/. Similar names, such as the two copied.svg entries, are separate resources.
    const QStringList kit = {
        "uikit/ok_btn_normal.svg",
        "uikit/ok_btn_hover.svg",
        "uikit/ok_btn_clicked.svg",
        "uikit/ok_btn_disabled.svg",
        "uikit/cancel_btn_normal.svg",
        "uikit/cancel_btn_hover.svg",
        "uikit/cancel_btn_clicked.svg",
        "uikit/cancel_btn_disabled.svg",
        "hometitle/min_normal.svg",
        "hometitle/min_hover.svg",
        "hometitle/min_clicked.svg",
        "hometitle/close_normal.svg",
        "hometitle/close_hover.svg",
        "hometitle/close_clicked.svg",
        "remoteassist/copied.svg",
        "notifycenter/frame_bk@2x.png",
        "notifycenter/notify_close_normal.svg",
        "notifycenter/notify_close_hover.svg",
        "notifycenter/notify_close_clicked.svg",
        "ic_simple_log.svg",
        "notifycenter/remote_assist_connect.svg",
        "notifycenter/remote_assist_disconnect.svg",
        "drag/logo.svg",
        "drag/drag_normal.png",
        "drag/drag_not_support.png",
        "drag/drag_confirm.png",
        "drag/drag_close.png",
    };
    const QStringList lite = {
        "icons/quillon_lite.ico",
        "tray/app_show_window.svg",
        "tray/app_quit.svg",
        "titlebar/close_normal.svg",
        "titlebar/close_hover.svg",
        "titlebar/close_clicked.svg",
        "titlebar/min_normal.svg",
        "titlebar/min_hover.svg",
        "titlebar/min_clicked.svg",
        "titlebar/main_logo.svg",
        "remote_assist/disconnect_warning.svg",
        "remote_assist/icon_remote_assistance.svg",
        "remote_assist/copied.svg",
        "controlled/controlled_decorate.svg",
        "controlled/win_online_40.svg",
        "official/official_bg_clean.png",
        "official/official_kv.png",
        "official/file_transfer_warning.svg",
        "checkbox/file_transfer_item_unchecked_normal.svg",
        "checkbox/file_transfer_item_unchecked_hover.svg",
        "checkbox/file_transfer_item_unchecked_clicked.svg",
        "checkbox/file_transfer_item_checked_normal.svg",
        "checkbox/file_transfer_item_checked_hover.svg",
        "checkbox/file_transfer_item_checked_clicked.svg",
    };
    QStringList paths;
    for (const QString &p : kit) {
        paths << ":/OrvoGuest/resource/images/" + p;
    }
    for (const QString &p : lite) {
        paths << ":/zq_lite/" + p;
    }
    for (const QString &full : paths) {
        EXPECT_TRUE(QFile::exists(full)) << full.toStdString();
        QString changed = full;
        // Index of the first letter of the file name. In ":/zq_lite/tray/app_quit.svg" the last
        // slash is at 14, so position 15 is flipped and "App_quit.svg" must not be found.
        const int at = full.lastIndexOf('/') + 1;
        // This needs a name that starts with a letter. A digit or underscore has no other case, so
        // the path would stay unchanged and the check below would fail.
        changed[at] = changed[at].isUpper() ? changed[at].toLower() : changed[at].toUpper();
        EXPECT_FALSE(QFile::exists(changed)) << changed.toStdString();
    }
    EXPECT_EQ(QPixmap(":/OrvoGuest/resource/images/notifycenter/frame_bk@2x.png").size(), QSize(184, 184));
    EXPECT_EQ(QPixmap(":/zq_lite/official/official_bg_clean.png").size(), QSize(1360, 960));
    EXPECT_FALSE(QFile::exists(":/OrvoGuest/resource/images/notifycenter/notify_close_disabled.svg"));
}

TEST(ProgramResources, IconHoldsNineImagesWithAPngCompressedLargest) {
    QImageReader reader(":/zq_lite/icons/quillon_lite.ico");
    EXPECT_EQ(reader.imageCount(), 9);
    // Nine images and nine different widths together prove that no size occurs twice. A frame that
    // cannot be decoded would add width 0 and break the comparison.
    QSet<int> sides;
    for (int i = 0; i < reader.imageCount(); ++i) {
        ASSERT_TRUE(reader.jumpToImage(i));
        sides.insert(reader.read().width());
    }
    EXPECT_EQ(sides, (QSet<int>{256, 128, 88, 72, 64, 48, 32, 24, 16}));
    // The image reader hides how a frame is stored, so the file is opened again as raw bytes.
    QFile file(":/zq_lite/icons/quillon_lite.ico");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The first directory entry is the 256-pixel image (width byte 0); its data is a PNG.
    const quint32 offset = qFromLittleEndian<quint32>(bytes.constData() + 6 + 12);
    // An icon file has a 6-byte header followed by 16-byte entries. The first entry's width is
    // therefore byte 6, and its data offset, 12 bytes into the entry, starts at byte 18. A width
    // of 256 does not fit in one byte and is written as 0.
    EXPECT_EQ(static_cast<unsigned char>(bytes.at(6)), 0u);
    EXPECT_EQ(bytes.mid(static_cast<int>(offset), 4), QByteArray("\x89PNG"));
}

} // namespace
