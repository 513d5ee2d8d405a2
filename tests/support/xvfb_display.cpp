#include "support/xvfb_display.h"

#include <cerrno>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace quillon::test {

XvfbDisplay::XvfbDisplay(Reset reset) {
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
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
