#pragma once

// A network namespace of the calling thread's own, for tests that add links,
// addresses, routes and rules: the machine's networks are never touched, and
// the namespace has no name, so it ends with the last thread and socket in it
// (also when the test process dies). Threads the calling thread starts
// meanwhile, and the programs it runs, live in it; the thread returns to its
// own namespace when the object ends.
//
//   quillon::test::PrivateNetworkNamespace ns;
//   if (!ns.entered()) {
//       GTEST_SKIP() << ns.why();
//   }
//   ASSERT_TRUE(ns.run("ip link add qa0 type veth peer name qa1")) << ns.lastOutput();
//
// Threading rule: one thread makes, uses and ends the object.
#include <string>

namespace quillon::test {

class PrivateNetworkNamespace {
public:
    PrivateNetworkNamespace();
    ~PrivateNetworkNamespace();
    PrivateNetworkNamespace(const PrivateNetworkNamespace &) = delete;
    PrivateNetworkNamespace &operator=(const PrivateNetworkNamespace &) = delete;

    // False when no namespace could be made here (not root) or `ip` is missing;
    // why() says which.
    bool entered() const { return entered_; }
    const std::string &why() const { return why_; }

    // Runs a shell command line in the namespace; true when it exits with 0.
    bool run(const std::string &command);
    // What the last command printed (standard output and error).
    const std::string &lastOutput() const { return output_; }

private:
    int own_ = -1;
    bool entered_ = false;
    std::string why_;
    std::string output_;
};

} // namespace quillon::test
