// The test's main view; kept apart so that the view interface's includes never
// meet the session's records in the tests' own files.
#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/mainframe/presenter/imain_view.h"
#include "second_screen_fixture.h"

namespace second_screen_test {
namespace {

class RecordingMainView : public QObject, public IMainView {
public:
    explicit RecordingMainView(ViewLog &log) : log_(log) {}

    void showQualityToast(const std::u16string &key, const std::u16string &quality) override {
        record([&] { return "showQualityToast:" + tostring(key) + ":" + tostring(quality); });
    }
    void showToast(const std::u16string &key) override {
        record([&] { return "showToast:" + tostring(key); });
    }
    void onSecondScreenInfoReady() override {
        record([&] { return "onSecondScreenInfoReady"; });
    }
    void onSecondScreenConnectTimeout(const std::string &id, const std::u16string &name) override {
        record([&] { return "onSecondScreenConnectTimeout:" + id + ":" + tostring(name); });
    }
    void showExtendScreen() override {
        record([&] { return "showExtendScreen"; });
    }
    void onCreateSecondScreenFailed(int32_t code, const std::string &id, const std::u16string &name) override {
        record([&] { return "onCreateSecondScreenFailed:" + std::to_string(code) + ":" + id + ":" + tostring(name); });
    }

private:
    // The line is made again after the reaction, as a window reads its
    // arguments after it closed the feature.
    template <typename Describe> void record(Describe describe) {
        log_.calls.push_back(describe());
        if (log_.react) {
            log_.react(log_.calls.back());
            log_.afterReaction.push_back(describe());
        }
    }

    ViewLog &log_;
};

} // namespace

std::unique_ptr<QObject> makeRecordingMainView(ViewLog &log) {
    return std::make_unique<RecordingMainView>(log);
}

} // namespace second_screen_test
