#include "platform/logged_url.h"

#include <gtest/gtest.h>

TEST(LoggedUrl, HidesThePasswordOfTheUserInformation) {
    const struct {
        const char *url;
        const char *logged;
    } cases[] = {
        {"https://user:pass@host/path?q=1", "https://user:***@host/path?q=1"},
        {"http://du:p%40ss:x@[::1]:8080/a", "http://du:***@[::1]:8080/a"},
        {"https://user@host/", "https://user@host/"},
        {"https://host:443/api/v1/release?to=a@b:c", "https://host:443/api/v1/release?to=a@b:c"},
        {"https://host/#x:y@z", "https://host/#x:y@z"},
        {"user:pass@proxy:3128", "user:***@proxy:3128"},
        {"https://:secret@host", "https://:***@host"},
        {"https://user:pa/ss@host/x", "https://user:***@host/x"},
        {"https://host/users/@me", "https://host/users/@me"},
        {"https://host:8443/users/@me", "https://host:***@me"},
        {"", ""},
        {"https://host", "https://host"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(platform::loggedUrl(c.url), c.logged) << c.url;
    }
}
