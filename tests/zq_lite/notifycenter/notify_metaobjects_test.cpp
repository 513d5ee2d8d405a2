/*
 * Checks the Qt meta-objects of the notification, application and window classes against a written
 * table, so that a signal or slot that is added, dropped, renamed, moved or given another access
 * level fails a test. The table test walks the methods a class adds to its parent, turns each into
 * text through describe() and compares the joined lists. Two smaller tests look at the flags of
 * one property and at casts by class name on the manager. The first two read static data alone and
 * build no widgets; the cast test needs a live manager.
 */
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>

#include "zq_lite/app/singleapplication.h"
#include "zq_lite/app/tray_menu_widget.h"
#include "zq_lite/app/zq_lite_application.h"
#include "zq_lite/homepage/zq_controller_info_view.h"
#include "zq_lite/homepage/zq_lite_main_window.h"
#include "zq_lite/homepage/zq_lite_quit_dialog.h"
#include "zq_lite/homepage/zq_lite_title_bar.h"
#include "zq_lite/notifycenter/controlledmessagebox.h"
#include "zq_lite/notifycenter/filetransferbase.h"
#include "zq_lite/notifycenter/filetransferreceive.h"
#include "zq_lite/notifycenter/filetransfersend.h"
#include "zq_lite/notifycenter/notifybottomwidget.h"
#include "zq_lite/notifycenter/notifyboxframe.h"
#include "zq_lite/notifycenter/notifyboxmanager.h"
#include "zq_lite/notifycenter/notifycontentbase.h"
#include "zq_lite/notifycenter/notifymiddlewidget.h"
#include "zq_lite/notifycenter/notifytitlewidget.h"
#include "zq_lite/official/zq_lite_official_dialog.h"
#include "zq_lite/official/zq_lite_overlay.h"

namespace {

// One row per class: its own methods in declaration order as
// "<kind> <access> <signature>". Other classes of the program add their rows.
struct MetaRow {
    // Borrowed pointer to static data, so a row never frees it and can be copied freely. One row
    // gets it from a static function of ZqLiteOfficialDialog instead of naming the class.
    const QMetaObject *meta;
    // Includes the namespace, because QMetaObject::className() returns the qualified name.
    const char *className;
    // The direct parent in the meta-object chain, not the nearest Qt class: ControlledMessageBox
    // expects NotifyCenter::NotifyContentBase, although a QWidget lies further up.
    const char *superClassName;
    // Signatures are in Qt's normalized form, without parameter names, spaces or const references,
    // which is why a string argument reads (QString). Signals stand before slots, as moc stores
    // them in that order.
    QStringList methods;
};

// Yields text in the same form as the table, for example "slot private onDpiChanged(double)".
// Anything that is not a signal comes out as "slot", so an invokable method would also need a
// "slot" row.
QString describe(const QMetaMethod &m) {
    const char *kind = m.methodType() == QMetaMethod::Signal ? "signal" : "slot";
    // Public is the fallback after the two narrower levels. Signals report public access, hence
    // "signal public" in the table.
    const char *access = m.access() == QMetaMethod::Private     ? "private"
                         : m.access() == QMetaMethod::Protected ? "protected"
                                                                : "public";
    return QStringLiteral("%1 %2 %3").arg(kind, access, QString::fromLatin1(m.methodSignature()));
}

// A change to the signals or slots of a listed class needs the same change in its row here, at the
// same position.
TEST(NotifyMetaObjects, ClassesDeclareExactlyTheirSignalsAndSlots) {
    using namespace NotifyCenter;
    const QList<MetaRow> rows = {
        {&NotifyBoxManager::staticMetaObject,
         "NotifyCenter::NotifyBoxManager",
         "QObject",
         {"slot protected onCloseFrameWindow()", "slot protected onShowAnimationFinished()",
          "slot protected onCloseAnimationFinished()", "slot protected onCheckTimeout()"}},
        {&NotifyBoxFrame::staticMetaObject,
         "NotifyCenter::NotifyBoxFrame",
         "QWidget",
         {"signal public sigCloseWindow()", "signal public sigShowAnimationFinished()",
          "signal public sigCloseAnimationFinished()", "signal public sigDisconnectRequested(QString)",
          "slot private onFrameClose()", "slot private onDpiChanged(double)", "slot private onScreenChanged(QScreen*)",
          "slot private onHandleScreenAdded(QScreen*)", "slot private onPrimaryScreenChanged(QScreen*)",
          "slot private onSizeValueChanged(QVariant)", "slot private onShowAnimationFinished()",
          "slot private onCloseAnimationFinished()"}},
        {&NotifyContentBase::staticMetaObject,
         "NotifyCenter::NotifyContentBase",
         "QWidget",
         {"signal public sigCloseWindow()", "slot protected closeWindow()"}},
        {&NotifyTitleWidget::staticMetaObject,
         "NotifyCenter::NotifyTitleWidget",
         "QWidget",
         {"signal public sigCloseWindow()"}},
        {&NotifyMiddleWidget::staticMetaObject, "NotifyCenter::NotifyMiddleWidget", "QWidget", {}},
        {&NotifyBottomWidget::staticMetaObject,
         "NotifyCenter::NotifyBottomWidget",
         "QWidget",
         {"signal public sigCloseWindow()", "signal public sigOkBtnClicked()", "signal public sigCancelBtnClicked()",
          "slot private onCancelBtnClicked()", "slot private onTimerTimeOut()"}},
        {&ControlledMessageBox::staticMetaObject,
         "NotifyCenter::ControlledMessageBox",
         "NotifyCenter::NotifyContentBase",
         {"signal public sigDisconnectRequested(QString)", "slot private onDisconnectBtnClicked()",
          "slot private onCloseWindowClicked()"}},
        {&FileTransferBase::staticMetaObject, "NotifyCenter::FileTransferBase", "NotifyCenter::NotifyContentBase", {}},
        {&FileTransferSend::staticMetaObject, "NotifyCenter::FileTransferSend", "NotifyCenter::FileTransferBase", {}},
        {&FileTransferReceive::staticMetaObject,
         "NotifyCenter::FileTransferReceive",
         "NotifyCenter::FileTransferBase",
         {"slot private onOpenFolderClicked()"}},
        // The application shell and its windows.
        {&SingleApplication::staticMetaObject,
         "SingleApplication",
         "QApplication",
         {"slot private slotNewPendingConnection()", "slot private onReadyRead()"}},
        {&ZqLiteApplication::staticMetaObject, "ZqLiteApplication", "SingleApplication", {}},
        {&ZqLiteMainWindow::staticMetaObject,
         "ZqLiteMainWindow",
         "BasicMainWindow",
         {"signal public quitRequested()", "signal public disconnectAllRequested()"}},
        {&ZqLiteTitleBar::staticMetaObject,
         "ZqLiteTitleBar",
         "QWidget",
         {"signal public minimizeClicked()", "signal public closeClicked()"}},
        {&ZqControllerInfoView::staticMetaObject,
         "ZqControllerInfoView",
         "QWidget",
         {"signal public disconnectAllClicked()", "slot private onTimer()"}},
        {&ZqLiteOfficialDialog::staticMetaObject,
         "ZqLiteOfficialDialog",
         "BasicMainWindow",
         {"signal public closeRequested()"}},
        {ZqLiteOfficialDialog::closeConfirmCardMetaObject(),
         "CloseConfirmCard",
         "QWidget",
         {"signal public confirmClicked()", "signal public cancelClicked()"}},
        {&ZqLiteOverlay::staticMetaObject, "ZqLiteOverlay", "QWidget", {"signal public overlayHidden()"}},
        {&ZqLiteQuitDialog::staticMetaObject,
         "ZqLiteQuitDialog",
         "QWidget",
         {"signal public confirmed()", "signal public cancelled()"}},
        {&TrayMenuItem::staticMetaObject, "TrayMenuItem", "QWidget", {"signal public clicked(int)"}},
        {&TrayMenuWidget::staticMetaObject, "TrayMenuWidget", "QWidget", {"signal public itemClicked(int)"}},
    };
    for (const MetaRow &row : rows) {
        // The expectations below share their source lines across all rows, so the class name is
        // attached to tell which row failed.
        SCOPED_TRACE(row.className);
        EXPECT_STREQ(row.meta->className(), row.className);
        // superClass() is null only at the root of the chain; the listed classes all derive from
        // QObject, so the result can be dereferenced.
        EXPECT_STREQ(row.meta->superClass()->className(), row.superClassName);
        QStringList methods;
        // methodOffset() equals the number of inherited methods. Starting there leaves out those
        // of the parents, such as QObject's destroyed() and deleteLater(); for a class that adds
        // nothing the offset equals methodCount() and the loop does not run.
        for (int i = row.meta->methodOffset(); i < row.meta->methodCount(); ++i) {
            methods << describe(row.meta->method(i));
        }
        // Comparing one joined string catches missing, extra and reordered entries at once and
        // prints both lists on failure. Two empty lists both join to an empty string and match.
        EXPECT_EQ(methods.join("\n").toStdString(), row.methods.join("\n").toStdString());
        // Total minus offset gives the properties a class adds itself. NotifyBoxFrame is expected
        // to add one and the others none; meta-objects are unique per class, so comparing
        // addresses picks the row.
        EXPECT_EQ(row.meta->propertyCount() - row.meta->propertyOffset(),
                  row.meta == &NotifyBoxFrame::staticMetaObject ? 1 : 0);
        EXPECT_EQ(row.meta->classInfoCount() - row.meta->classInfoOffset(), 0);
        EXPECT_EQ(row.meta->enumeratorCount() - row.meta->enumeratorOffset(), 0);
    }
}

TEST(NotifyMetaObjects, SizeRatioIsAPlainReadWriteDouble) {
    const QMetaObject &meta = NotifyCenter::NotifyBoxFrame::staticMetaObject;
    // An unknown name gives index -1, and property(-1) returns an invalid property. The assertion
    // that follows stops the test there, before the flags are read.
    const QMetaProperty p = meta.property(meta.indexOfProperty("sizeRatio"));
    ASSERT_TRUE(p.isValid());
    EXPECT_STREQ(p.typeName(), "double");
    EXPECT_TRUE(p.isReadable());
    EXPECT_TRUE(p.isWritable());
    // Code that needs to follow the value cannot connect to a change signal through the property
    // system.
    EXPECT_FALSE(p.hasNotifySignal());
    EXPECT_FALSE(p.isResettable());
    EXPECT_FALSE(p.isConstant());
    EXPECT_FALSE(p.isFinal());
    EXPECT_FALSE(p.isUser());
}

// qt_metacast() matches by text and returns an untyped pointer, so these checks compare addresses.
TEST(NotifyMetaObjects, ManagerCastsToItsInterfaceByName) {
    NotifyCenter::NotifyBoxManager manager;
    EXPECT_EQ(manager.qt_metacast(nullptr), nullptr);
    EXPECT_EQ(manager.qt_metacast("NotifyCenter::NotifyBoxManager"), &manager);
    // The interface part of the manager may sit at another address than the object itself. The
    // static_cast applies that adjustment, so comparing with plain &manager could fail. The name
    // is passed without its namespace, although the type lives in NotifyCenter.
    EXPECT_EQ(manager.qt_metacast("INotifyCenterManager"), static_cast<NotifyCenter::INotifyCenterManager *>(&manager));
    EXPECT_EQ(manager.qt_metacast("NotifyCenter::NotifyBoxFrame"), nullptr);
}

} // namespace
