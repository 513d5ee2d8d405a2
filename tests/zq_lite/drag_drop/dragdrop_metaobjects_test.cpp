// The meta-object rows of the drag-and-drop classes: exactly their signals
// and slots, in declaration order, and nothing else.
#include <QMetaMethod>
#include <gtest/gtest.h>

#include "zq_lite/drag_drop/dragdropconfirmdialog.h"
#include "zq_lite/drag_drop/dragdropmanager.h"
#include "zq_lite/drag_drop/dragdropoverlay.h"
#include "zq_lite/drag_drop/dragmonitor.h"

namespace {

// Compares each class's own meta-object entries with a written table. Adding, removing, renaming
// or reordering a signal or slot, or changing its access or parameters, fails here until the table
// is changed too.
TEST(DragDropMetaObjects, ClassesDeclareExactlyTheirSignalsAndSlots) {
    struct Row {
        const QMetaObject *meta;
        const char *className;
        const char *superClassName;
        QStringList methods;
    };
    const QList<Row> rows = {
        {&DragMonitor::staticMetaObject,
         "DragMonitor",
         "QObject",
         {"signal public dragStarted()", "signal public dragEnded()", "slot private onPollTimer()"}},
        {&DragDropManager::staticMetaObject,
         "DragDropManager",
         "QObject",
         {"slot private onDragStarted()", "slot private onDragEnded()", "slot private onFilesDropped(QStringList)",
          "slot private onSendClicked(QStringList)", "slot private onCancelClicked()"}},
        {&DragDropOverlay::staticMetaObject,
         "DragDropOverlay",
         "NotifyCenter::NotifyContentBase",
         {"signal public filesDropped(QStringList)", "signal public dragEnteredOverlay()",
          "signal public dragLeftOverlay()"}},
        {&DragDropConfirmDialog::staticMetaObject,
         "DragDropConfirmDialog",
         "NotifyCenter::NotifyContentBase",
         {"signal public sendClicked(QStringList)", "signal public cancelClicked()"}},
    };
    for (const Row &row : rows) {
        // Names the class in any failure, since all rows share the same checks.
        SCOPED_TRACE(row.className);
        EXPECT_STREQ(row.meta->className(), row.className);
        EXPECT_STREQ(row.meta->superClass()->className(), row.superClassName);
        QStringList methods;
        // Starting at methodOffset skips inherited methods such as QObject's deleteLater. For
        // DragMonitor the loop should run three times: two signals and one slot.
        for (int i = row.meta->methodOffset(); i < row.meta->methodCount(); ++i) {
            const QMetaMethod m = row.meta->method(i);
            // Builds text such as "slot private onFilesDropped(QStringList)". Signatures are in
            // Qt's normalized form, so a const QStringList & parameter reads QStringList. Only two
            // words exist for each choice: whatever is not a signal reads "slot", and whatever is
            // not private reads "public".
            methods << QStringLiteral("%1 %2 %3")
                           .arg(m.methodType() == QMetaMethod::Signal ? "signal" : "slot",
                                m.access() == QMetaMethod::Private ? "private" : "public",
                                QString::fromLatin1(m.methodSignature()));
        }
        // Joined into one string, so order and count matter as well as content, and a failure
        // prints both whole lists.
        EXPECT_EQ(methods.join("\n").toStdString(), row.methods.join("\n").toStdString());
        // Count minus offset is what the class itself adds, so inherited properties such as
        // objectName do not count; the same holds for enumerators and class info.
        EXPECT_EQ(row.meta->propertyCount() - row.meta->propertyOffset(), 0);
        EXPECT_EQ(row.meta->enumeratorCount() - row.meta->enumeratorOffset(), 0);
        EXPECT_EQ(row.meta->classInfoCount() - row.meta->classInfoOffset(), 0);
    }
}

} // namespace
