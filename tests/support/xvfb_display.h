#pragma once

// An X server of the test's own (Xvfb on a free display number), ended with
// the object.
//
//   quillon::test::XvfbDisplay server;
//   ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
//   Display *client = XOpenDisplay(server.display().c_str());
#include <string>

#include <sys/types.h>

namespace quillon::test {

class XvfbDisplay {
public:
    // Whether the server resets when its last client leaves, as an X server
    // started with its defaults does (xvfb-run's among them). Tests that
    // replace the server's only client keep it from resetting.
    enum class Reset { Never, WhenLastClientLeaves };

    explicit XvfbDisplay(Reset reset = Reset::Never);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;

    // ":<n>", or empty when the server did not start.
    const std::string &display() const { return display_; }
    // Ends the server at once, as a crash would (its clients lose the connection).
    void kill();

private:
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace quillon::test
