/*
 * Shows the progress window of a save that runs on another thread. Each setter converts its
 * arguments to Qt values on the calling thread and queues a closure to the GUI thread, which alone
 * touches the widget, so updates apply in the order they were made. The closures share ownership
 * of the state with this object, and a cancel travels back through an atomic flag.
 */
#include "zq_lite/drag_drop/saveprogressdialog.h"

#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QProgressDialog>

#include "base/tsan_annotations.h"
#include "xbase/string_table.h"

// The fields are read and written only inside queued closures, so they need no lock. Texts are
// kept so that values set before start() still reach the new window.
struct SaveProgressDialog::Shared {
    QPointer<QProgressDialog> dialog;
    QString title;
    QString lines[2];
};

namespace {

// The texts the saving thread asks the string table for, in the program's
// language; a table loaded from a file keeps its own.
const std::pair<const char16_t *, const char16_t *> kTexts[] = {
    {u"CLIPBOARD_COPYING", u"正在复制"},
    {u"CLIPBOARD_COPYING_TO", u"复制到"},
};

// Runs on the GUI thread, after whatever was queued before.
void onGui(const std::function<void()> &fn) {
    if (QCoreApplication *app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, base::tsanHandOff(fn), Qt::QueuedConnection);
    }
}

} // namespace

SaveProgressDialog::SaveProgressDialog()
    : shared_(std::make_shared<Shared>()), cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

SaveProgressDialog::~SaveProgressDialog() {
    // The queued close holds its own reference to the shared state, so it works after this object
    // is gone.
    stop();
}

void SaveProgressDialog::installTexts() {
    StringTable::Map &table = StringTable::instance();
    for (const auto &[key, text] : kTexts) {
        if (table.find(key) == table.end()) {
            table.emplace(key, text);
        }
    }
}

std::unique_ptr<platform::ProgressDialog> SaveProgressDialog::create() {
    return std::make_unique<SaveProgressDialog>();
}

void SaveProgressDialog::setTitle(const std::u16string &title) {
    onGui([shared = shared_, text = QString::fromStdU16String(title)] {
        shared->title = text;
        if (shared->dialog) {
            shared->dialog->setWindowTitle(text);
        }
    });
}

void SaveProgressDialog::setLine(int line, const std::u16string &text) {
    // Lines count from 1 and index a two-element array; other numbers are ignored.
    if (line != 1 && line != 2) {
        return;
    }
    onGui([shared = shared_, line, value = QString::fromStdU16String(text)] {
        shared->lines[line - 1] = value;
        if (shared->dialog) {
            shared->dialog->setLabelText(shared->lines[0] + QStringLiteral("\n") + shared->lines[1]);
        }
    });
}

void SaveProgressDialog::start() {
    onGui([shared = shared_, cancelled = cancelled_] {
        if (shared->dialog) {
            return;
        }
        auto *dialog = new QProgressDialog;
        // Closing deletes the widget and thereby nulls the QPointer, so later updates skip it.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(shared->title);
        dialog->setLabelText(shared->lines[0] + QStringLiteral("\n") + shared->lines[1]);
        dialog->setCancelButtonText(QStringLiteral("取消"));
        dialog->setRange(0, 1000);
        dialog->setMinimumDuration(0);
        QObject::connect(dialog, &QProgressDialog::canceled, [cancelled] { cancelled->store(true); });
        shared->dialog = dialog;
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
    });
}

void SaveProgressDialog::setProgress(uint64_t done, uint64_t total) {
    // Scaled to thousandths and capped: 3 of 8 gives 375, 9 of 8 gives 1000, and a zero total
    // gives 0 without dividing.
    const int value = total == 0 ? 0 : static_cast<int>(std::min<uint64_t>(done, total) * 1000 / total);
    onGui([shared = shared_, value] {
        if (shared->dialog) {
            shared->dialog->setValue(value);
        }
    });
}

void SaveProgressDialog::stop() {
    onGui([shared = shared_] {
        if (shared->dialog) {
            shared->dialog->close();
        }
    });
}
