/*
 * Runs platform::useCpuDrawnWindows with QT_XCB_GL_INTEGRATION unset, set and empty and reads the
 * variable back: only the unset case gets a new value, "none".
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/window_system.h"
#include "support/test_in_own_process.h"

namespace {

// The X11 platform gets no GL integration unless the user asked for one.
QUILLON_TEST_IN_ITS_OWN_PROCESS(WindowSystem, CpuDrawnWindowsKeepTheUsersGlIntegration) {
    const char *before = std::getenv("QT_XCB_GL_INTEGRATION");
    // Copied into a string because the pointer from getenv may no longer hold once setenv or
    // unsetenv has changed the variable.
    const std::string saved = before ? before : "";
    struct Case {
        const char *name;
        const char *set; // nullptr: unset
        const char *expected;
    };
    // An empty value counts as a choice and stays empty, so the code under test must tell it from
    // an unset variable.
    const Case cases[] = {
        {"unset", nullptr, "none"},
        {"the user's choice", "xcb_glx", "xcb_glx"},
        {"empty", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.set) {
            ::setenv("QT_XCB_GL_INTEGRATION", c.set, 1);
        } else {
            ::unsetenv("QT_XCB_GL_INTEGRATION");
        }
        platform::useCpuDrawnWindows();
        const char *now = std::getenv("QT_XCB_GL_INTEGRATION");
        ASSERT_NE(now, nullptr);
        EXPECT_STREQ(now, c.expected);
    }
    if (before) {
        ::setenv("QT_XCB_GL_INTEGRATION", saved.c_str(), 1);
    } else {
        ::unsetenv("QT_XCB_GL_INTEGRATION");
    }
}

} // namespace
