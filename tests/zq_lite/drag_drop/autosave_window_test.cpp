// The peer's automatic save on this side, as the application wires it: the
// clipboard manager's engine takes the peer's file offer from the stand-in
// service, the drag-and-drop manager's progress window shows the save with its
// texts, and the files land in Downloads.
#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>

#include "platform/sysroot.h"
#include "zq_lite/clipboard/service_link_fixture.h"
#include "zq_lite/drag_drop/dragdropmanager.h"

using namespace service_link;

namespace {

// Picks the first visible QProgressDialog among the top-level widgets, and null when none is
// showing. The test uses it both to find the window and to learn that it has gone, so another
// visible progress dialog would mislead it.
QProgressDialog *visibleProgress() {
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QProgressDialog *>(w); dialog && dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

using AutoSaveWindowTest = ServiceLinkTest;

TEST_F(AutoSaveWindowTest, PeerFilesAreSavedUnderAProgressWindowWithItsTexts) {
    namespace fs = std::filesystem;
    // The offer is scripted as the reply to command 24, so the engine can be handed to dragDrop
    // before sendReqAppList asks for it.
    connect({{"24", QJsonArray{command19(fileOffer(true), 41), marker("offered")}}});
    // Built after connect, which creates the manager, and destroyed when the test body ends,
    // before TearDown resets that manager.
    DragDropManager dragDrop;
    dragDrop.setControlledClipboard(manager->getClipboard());
    proxy->sendReqAppList();
    waitMarker("offered");

    const std::vector<std::pair<std::string, std::string>> files{{"report.txt", "saved by the peer's drag"}};
    QProgressDialog *progress = nullptr;
    QString title;
    QString label;
    QString cancel;
    // The contents wait until the window has been seen, with the file's name.
    ASSERT_TRUE(serveFiles(
        files, [&] { return !requestsToPeer(zq_pb::ClipboardRequest::kAutoSaveComplete).empty(); },
        [&] {
            // Runs at each look while a contents request is pending; returning true leaves that
            // request unanswered and has it tried again.
            if (!progress) {
                progress = visibleProgress();
            }
            if (!progress || !progress->labelText().contains(QStringLiteral("report.txt"))) {
                return true;
            }
            // An empty title means the texts are not yet taken. They are copied here because the
            // window may be gone by the time they are compared, and later contents requests come
            // through again.
            if (title.isEmpty()) {
                title = progress->windowTitle();
                label = progress->labelText();
                auto *button = progress->findChild<QPushButton *>();
                cancel = button ? button->text() : QString();
                // With DRAG_SHOT_DIR set, a picture of the window is also written there; no check
                // depends on it.
                const QByteArray dir = qgetenv("DRAG_SHOT_DIR");
                if (!dir.isEmpty()) {
                    progress->grab().save(QString::fromLocal8Bit(dir) + "/autosave_progress.png");
                }
            }
            return false;
        }));
    const fs::path downloads = platform::knownFolder(platform::KnownFolder::Downloads);
    EXPECT_EQ(title, QStringLiteral("正在复制"));
    EXPECT_EQ(label,
              QStringLiteral("正在复制 'report.txt'\n复制到 '%1'").arg(QString::fromStdString(downloads.string())));
    EXPECT_EQ(cancel, QStringLiteral("取消"));
    // The assertion on serveFiles has ensured at least one completion request, so back() has an
    // element.
    const auto done = requestsToPeer(zq_pb::ClipboardRequest::kAutoSaveComplete).back().auto_save_complete();
    EXPECT_EQ(1u, done.total_count());
    EXPECT_EQ(1u, done.success_count());
    EXPECT_EQ("report.txt", done.first_file_name());
    std::ifstream saved(downloads / "report.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "saved by the peer's drag");
    // The completion message can come before the window closes, so this keeps events running for
    // up to five seconds.
    EXPECT_TRUE(QTest::qWaitFor([] { return visibleProgress() == nullptr; }, 5000)) << "the window closes at the end";
}

} // namespace
