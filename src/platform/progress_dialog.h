#pragma once

// The shell's progress dialog as automatic saving uses it: title, two lines,
// a byte count and a cancel button. The program installs a windowed one; the
// default shows nothing and is never cancelled.
//
//   auto dialog = platform::createProgressDialog();
//   dialog->setTitle(u"Copying"); dialog->start(); dialog->setProgress(done, total);
//   if (dialog->hasUserCancelled()) { ... }
//   dialog->stop();
//
// Threading rule: a dialog is used by the one thread that created it; what it
// shows may live on another thread, so every call returns at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class ProgressDialog {
public:
    virtual ~ProgressDialog() = default;
    virtual void setTitle(const std::u16string &title) = 0;
    // Lines 1 and 2.
    virtual void setLine(int line, const std::u16string &text) = 0;
    virtual void start() = 0;
    virtual void setProgress(uint64_t done, uint64_t total) = 0;
    virtual bool hasUserCancelled() = 0;
    virtual void stop() = 0;
};

using ProgressDialogFactory = std::function<std::unique_ptr<ProgressDialog>()>;
// Null restores the default (a dialog that shows nothing).
void setProgressDialogFactory(ProgressDialogFactory factory);
std::unique_ptr<ProgressDialog> createProgressDialog();

} // namespace platform
