#pragma once

// A system tray on an X display, as a panel offers one: the owner of screen
// 0's tray selection, announced to the root window's clients. The tray goes
// away with the object (its window and connection close).
//
//   quillon::test::FakeXTray tray(":5");
//   ASSERT_TRUE(tray.ok());
#include <memory>
#include <string>

namespace quillon::test {

class FakeXTray {
public:
    explicit FakeXTray(const std::string &display);
    ~FakeXTray();
    FakeXTray(const FakeXTray &) = delete;
    FakeXTray &operator=(const FakeXTray &) = delete;

    bool ok() const { return x_ != nullptr; }
    // How many icons have asked this tray to dock them so far (the X11 tray
    // protocol's dock request); reads what has arrived. The tray embeds none.
    int dockRequests();

private:
    void *x_ = nullptr; // Xlib's Display
    unsigned long window_ = 0;
    int dockRequests_ = 0;
};

} // namespace quillon::test
