#include "support/xvfb_display.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillon::test {

namespace {

// The descriptor on which the server writes its display number.
constexpr int kDisplayFd = 3;

} // namespace

XvfbDisplay::XvfbDisplay(Reset reset) {
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    // Made before the fork: between fork and exec only async-signal-safe calls.
    const std::string fd = std::to_string(kDisplayFd);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The server ends with the test however the test ends, and holds
        // none of its descriptors: one that outlived a crashed test kept the
        // test's output open, and the runner waiting for its end.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        if (dup2(fds[1], kDisplayFd) != kDisplayFd) {
            _exit(127);
        }
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
            _exit(127);
        }
        close_range(kDisplayFd + 1, ~0U, 0);
        // -noreset: a server resets when its last client leaves, and a test
        // that replaces its only client would find the server mid-reset.
        const char *noReset = reset == Reset::Never ? "-noreset" : static_cast<char *>(nullptr);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", noReset,
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the number and the line end apart, and ends itself when
    // the line end finds the pipe closed: read up to the line end. A signal
    // from another child of this process (SIGCHLD) must not end the wait.
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = read(fds[0], &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || c == '\n' || line.size() > 8) {
            break;
        }
        line += c;
    }
    close(fds[0]);
    if (!line.empty()) {
        display_ = ":" + line;
    }
}

XvfbDisplay::~XvfbDisplay() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

void XvfbDisplay::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

} // namespace quillon::test
