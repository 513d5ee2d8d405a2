/*
 * Opens libcurl at run time and fills a table of function pointers through which callers reach it.
 * The first call of either public function runs the load under a once flag, and later calls read
 * the stored outcome. That outcome is final: a failed load is not tried again, and its error text
 * stays beside the unusable table.
 */
#include "base/libcurl/curl_api.h"

#include <mutex>

#include "base/log/log.h"
#include "platform/shared_library.h"

namespace CurlApi {
namespace {

constexpr char kLibrary[] = "libcurl.so.4";

// `functions` may be partly filled when `usable` is false, so the flag decides and not the
// pointers.
struct Loaded {
    platform::SharedLibrary library;
    Functions functions{};
    bool usable = false;
    std::string error;
};

// `Function` is deduced from the table member passed in, so the cast takes whatever type that
// member is declared with.
template <typename Function> bool resolve(platform::SharedLibrary &library, const char *name, Function &function) {
    function = reinterpret_cast<Function>(library.symbol(name));
    return function != nullptr;
}

void load(Loaded &loaded) {
    if (!loaded.library.load(kLibrary)) {
        loaded.error = loaded.library.error();
        return;
    }
    platform::SharedLibrary &l = loaded.library;
    Functions &f = loaded.functions;
    CURLcode (*globalInit)(long) = nullptr;
    // The chain stops at the first missing name, so no later lookup runs before the error is read.
    const bool all =
        resolve(l, "curl_global_init", globalInit) && resolve(l, "curl_easy_init", f.easy_init) &&
        resolve(l, "curl_easy_setopt", f.easy_setopt) && resolve(l, "curl_easy_perform", f.easy_perform) &&
        resolve(l, "curl_easy_getinfo", f.easy_getinfo) && resolve(l, "curl_easy_reset", f.easy_reset) &&
        resolve(l, "curl_easy_cleanup", f.easy_cleanup) && resolve(l, "curl_easy_strerror", f.easy_strerror) &&
        resolve(l, "curl_easy_escape", f.easy_escape) && resolve(l, "curl_easy_unescape", f.easy_unescape) &&
        resolve(l, "curl_free", f.free) && resolve(l, "curl_slist_append", f.slist_append) &&
        resolve(l, "curl_slist_free_all", f.slist_free_all);
    if (!all) {
        loaded.error = l.error();
        return;
    }
    // Not thread-safe in every libcurl: it runs once, here, before any handle.
    const CURLcode init = globalInit(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK) {
        loaded.error = std::string("curl_global_init failed: ") + f.easy_strerror(init);
        return;
    }
    loaded.usable = true;
}

Loaded &loadedOnce() {
    // Never destroyed: a transfer on another thread may run while the process ends.
    static Loaded *loaded = new Loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        load(*loaded);
        if (!loaded->usable) {
            LOG_ERROR(LogModule::Global) << "libcurl not available: " << loaded->error;
        }
    });
    return *loaded;
}

} // namespace

const Functions *api() {
    Loaded &loaded = loadedOnce();
    return loaded.usable ? &loaded.functions : nullptr;
}

std::string loadError() {
    return loadedOnce().error;
}

} // namespace CurlApi
