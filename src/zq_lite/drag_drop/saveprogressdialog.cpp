#include "zq_lite/drag_drop/saveprogressdialog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QProgressDialog>

struct SaveProgressDialog::Shared {
    QPointer<QProgressDialog> dialog;
    QString title;
    QString lines[2];
};

namespace {

// Runs on the GUI thread, after whatever was queued before.
void onGui(const std::function<void()> &fn) {
    if (QCoreApplication *app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, fn, Qt::QueuedConnection);
    }
}

} // namespace

SaveProgressDialog::SaveProgressDialog()
    : shared_(std::make_shared<Shared>()), cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

SaveProgressDialog::~SaveProgressDialog() {
    stop();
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
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(shared->title);
        dialog->setLabelText(shared->lines[0] + QStringLiteral("\n") + shared->lines[1]);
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
