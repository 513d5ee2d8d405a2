/*
 * Hands out progress dialogs from a replaceable, mutex-guarded factory, falling back to one that
 * does nothing.
 */
#include "platform/progress_dialog.h"

#include <mutex>

namespace platform {
namespace {

class NullProgressDialog : public ProgressDialog {
public:
    void setTitle(const std::u16string &) override {}
    void setLine(int, const std::u16string &) override {}
    void start() override {}
    void setProgress(uint64_t, uint64_t) override {}
    bool hasUserCancelled() override { return false; }
    void stop() override {}
};

std::mutex g_dialogMutex;
ProgressDialogFactory g_factory;

} // namespace

void setProgressDialogFactory(ProgressDialogFactory factory) {
    std::lock_guard<std::mutex> lock(g_dialogMutex);
    g_factory = std::move(factory);
}

std::unique_ptr<ProgressDialog> createProgressDialog() {
    ProgressDialogFactory factory;
    {
        // Only the copy is made under the lock; the factory runs after it is released, so it may
        // call back into these functions without deadlocking.
        std::lock_guard<std::mutex> lock(g_dialogMutex);
        factory = g_factory;
    }
    std::unique_ptr<ProgressDialog> dialog = factory ? factory() : nullptr;
    // A factory that returns null also ends up here, so callers get a usable dialog without
    // checking.
    return dialog ? std::move(dialog) : std::make_unique<NullProgressDialog>();
}

} // namespace platform
