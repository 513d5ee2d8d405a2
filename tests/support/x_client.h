#pragma once

// One client connection to an X display, as a program's toolkit opens it,
// closed with the object.
//
//   quillon::test::XClient client(":5");
//   EXPECT_TRUE(client.connected());
#include <string>

namespace quillon::test {

class XClient {
public:
    explicit XClient(const std::string &display);
    ~XClient();
    XClient(const XClient &) = delete;
    XClient &operator=(const XClient &) = delete;

    bool connected() const { return x_ != nullptr; }

private:
    void *x_ = nullptr; // Xlib's Display
};

} // namespace quillon::test
