#pragma once

// A progress dialog whose user presses cancel while file N is being saved
// (N counts from 1; 0 never cancels). Installed for the test's duration.
#include <atomic>
#include <memory>

#include "platform/progress_dialog.h"

namespace quillon::test {

class FakeProgressDialog : public platform::ProgressDialog {
public:
    explicit FakeProgressDialog(int cancelAtFile) : cancelAtFile_(cancelAtFile) {}
    void setTitle(const std::u16string &) override {}
    void setLine(int line, const std::u16string &) override {
        if (line == 1) {
            ++files_;
        }
    }
    void start() override {}
    void setProgress(uint64_t, uint64_t) override {}
    bool hasUserCancelled() override { return cancelAtFile_ > 0 && files_ >= cancelAtFile_; }
    void stop() override {}

    // Every dialog the saving threads create until the guard goes.
    struct Install {
        explicit Install(int cancelAtFile) {
            platform::setProgressDialogFactory(
                [cancelAtFile] { return std::make_unique<FakeProgressDialog>(cancelAtFile); });
        }
        ~Install() { platform::setProgressDialogFactory(nullptr); }
    };

private:
    int cancelAtFile_;
    int files_ = 0;
};

} // namespace quillon::test
