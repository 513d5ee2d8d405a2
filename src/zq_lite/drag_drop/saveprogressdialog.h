#pragma once

// The progress window of automatic saving: a Qt progress dialog on the GUI
// thread, driven from the saving thread by queued calls; its cancel button is
// read back as an atomic flag, so the saving thread never waits for the GUI.
//
//   SaveProgressDialog::installTexts();                                 // once, on the GUI thread
//   platform::setProgressDialogFactory(&SaveProgressDialog::create);
//
// Threading rule: created and used on the saving thread; the widget lives on
// the GUI thread and goes when the dialog stops or is destroyed.
#include <atomic>
#include <memory>

#include <QPointer>

#include "platform/progress_dialog.h"

class QProgressDialog;

class SaveProgressDialog : public platform::ProgressDialog {
public:
    SaveProgressDialog();
    ~SaveProgressDialog() override;
    static std::unique_ptr<platform::ProgressDialog> create();
    // Puts the window's texts in the string table unless it holds them. On the
    // GUI thread, before any saving thread looks them up.
    static void installTexts();

    void setTitle(const std::u16string &title) override;
    void setLine(int line, const std::u16string &text) override;
    void start() override;
    void setProgress(uint64_t done, uint64_t total) override;
    bool hasUserCancelled() override { return cancelled_->load(); }
    void stop() override;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};
