// libcurl loaded at its first use: threads asking at once share one load, and
// what they get is the library itself, initialised and working.
#include <dlfcn.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/libcurl/curl_api.h"

namespace {

TEST(CurlApi, ThreadsAskingAtOnceShareOneWorkingLibrary) {
    std::vector<const CurlApi::Functions *> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = CurlApi::api(); });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    const CurlApi::Functions *lib = seen.front();
    ASSERT_NE(lib, nullptr) << CurlApi::loadError();
    for (const CurlApi::Functions *each : seen) {
        EXPECT_EQ(each, lib);
    }
    EXPECT_EQ(CurlApi::loadError(), "");

    // The functions are libcurl's own.
    void *loaded = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(lib->easy_escape), ::dlsym(loaded, "curl_easy_escape"));
    ::dlclose(loaded);

    char *escaped = lib->easy_escape(nullptr, "a b&c", 5);
    ASSERT_NE(escaped, nullptr);
    EXPECT_EQ(std::string(escaped), "a%20b%26c");
    lib->free(escaped);
    int length = 0;
    char *decoded = lib->easy_unescape(nullptr, "a%20b%26c", 9, &length);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(std::string(decoded, static_cast<size_t>(length)), "a b&c");
    lib->free(decoded);

    // A handle: the library was initialised before it was handed out.
    CURL *handle = lib->easy_init();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(lib->easy_setopt(handle, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
    EXPECT_EQ(lib->easy_setopt(handle, CURLOPT_TIMEOUT_MS, 2000L), CURLE_OK);
    EXPECT_STREQ(lib->easy_strerror(CURLE_OK), "No error");
    lib->easy_cleanup(handle);
}

} // namespace
