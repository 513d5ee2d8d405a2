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
        log_.calls.push_back("showQualityToast:" + tostring(key) + ":" + tostring(quality));
    }
    void showToast(const std::u16string &key) override { log_.calls.push_back("showToast:" + tostring(key)); }
    void onSecondScreenInfoReady() override { log_.calls.push_back("onSecondScreenInfoReady"); }
    void onSecondScreenConnectTimeout(const std::string &id, const std::u16string &name) override {
        log_.calls.push_back("onSecondScreenConnectTimeout:" + id + ":" + tostring(name));
    }
    void showExtendScreen() override { log_.calls.push_back("showExtendScreen"); }
    void onCreateSecondScreenFailed(int32_t code, const std::string &id, const std::u16string &name) override {
        log_.calls.push_back("onCreateSecondScreenFailed:" + std::to_string(code) + ":" + id + ":" + tostring(name));
    }

private:
    ViewLog &log_;
};

} // namespace

std::unique_ptr<QObject> makeRecordingMainView(ViewLog &log) {
    return std::make_unique<RecordingMainView>(log);
}

} // namespace second_screen_test
