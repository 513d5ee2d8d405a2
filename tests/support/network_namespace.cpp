/*
 * Moves the calling thread into a fresh network namespace, runs shell commands there, and moves it
 * back at the end. The constructor keeps a descriptor of the original namespace, which the
 * destructor needs for the return. Failures on the way in are kept as text in why_ instead of
 * thrown.
 */
#include "support/network_namespace.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "support/command_output.h"

namespace quillon::test {

PrivateNetworkNamespace::PrivateNetworkNamespace() {
    // Opened before unshare(), while it still names the original namespace. Namespaces belong to
    // threads, and /proc/self would name the main thread's.
    own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own_ < 0) {
        why_ = std::string("no namespace file of this thread: ") + std::strerror(errno);
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        why_ = std::string("cannot make a network namespace (root is needed): ") + std::strerror(errno);
        return;
    }
    entered_ = true;
    // A new namespace starts with its loopback interface down. The same command shows whether `ip`
    // works at all; if not, entered_ is taken back.
    if (!run("ip link set lo up")) {
        why_ = "no ip program (iproute2) to configure the namespace: " + output_;
        entered_ = false;
    }
}

PrivateNetworkNamespace::~PrivateNetworkNamespace() {
    if (own_ < 0) {
        return;
    }
    // A thread left in the test's namespace would run every later test there.
    if (::setns(own_, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "cannot return to the thread's own network namespace: %s\n", std::strerror(errno));
        std::abort();
    }
    ::close(own_);
}

bool PrivateNetworkNamespace::run(const std::string &command) {
    platform::ChildEnvironment environment;
    // Starts as a failure, so that only a reported exit status of 0 counts as success.
    int status = -1;
    output_ = commandOutput({"sh", "-c", command + " 2>&1"}, environment, std::chrono::seconds(20), &status);
    return status == 0;
}

} // namespace quillon::test
