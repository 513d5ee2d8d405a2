// The business API's answer handlers reading an answer body from the server.
#include <map>
#include <string>

#include "biz_common/utils/ini_settings_text.h"
#include "biz_common/vrel-business/src/vrel_configure_cache.h"
#include "biz_common/vrel-business/src/vrel_response_handlers.h"
#include "fuzz_support.h"

namespace {

// Every handler short-cuts an empty callback, so each gets one that does nothing.
struct Ignore {
    // The template takes an argument of whatever type a handler passes, so this one struct serves
    // as the callback for handlers with different result types.
    template <typename T> void operator()(const T &) const {}
};

} // namespace

// No byte is set aside as a selector: the whole input is the body, and an empty input runs as an
// empty body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace H = VrelResponseHandler;
    // The string copies the bytes by length, embedded NULs included, and the calls below share
    // this one const response.
    const VrelHttpResponse response{200, std::string(quillon::fuzz::asText(data, size))};
    H::common(response, Ignore(), "fuzz response code: ");
    H::lockCode(response, Ignore());
    H::qrCode(response, Ignore());
    H::loginQrCode(response, Ignore());
    H::scanQrCodeStatus(response, "https://jump.example/x", Ignore());
    H::pluginTicket(response, Ignore());
    H::thirdFeedbackToken(response, Ignore());
    H::uploadFileToken(response, Ignore());
    H::uploadLogToken(response, Ignore());
    // This one takes the bare body text and no callback; its result is dropped.
    H::normalizeConfigure(response.content);
    // Being static, the cache is built on the first input and kept for the life of the process, so
    // any state it holds carries over to later inputs.
    static ConfigureVersionCache cache(IniText::toUtf16((quillon::fuzz::sysroot() / "configures_info.ini").string()));
    H::configuresWithVersion(response, {{"event_report_limit", R"({"max":1})"}}, "user-1", cache, Ignore());
    H::upgradeInfo(response, Ignore());
    H::popupsInfo(response, Ignore());
    H::uiSwitch(response, Ignore());
    H::pluginRelease(response, Ignore());
    H::wakeDevice(response, Ignore());
    H::uploadToFilepicker(response, Ignore());
    return 0;
}
