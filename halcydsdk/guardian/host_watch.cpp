#include "halcydsdk/guardian/host_watch.h"

#include <cerrno>
#include <cstdio>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halcyd::guardian {

namespace {

constexpr std::size_t kMostLine = 4096;

// False when the line is not one the library sends; it is ignored then.
bool apply(const std::string &line, HostOrders &orders) {
    auto value = [&line](const std::string &key, std::string &out) {
        if (line.rfind(key + " ", 0) != 0 || line.size() == key.size() + 1) {
            return false;
        }
        out = line.substr(key.size() + 1);
        return true;
    };
    if (line == "stand-down") {
        orders.standDown = true;
        return true;
    }
    if (line == "put-back") {
        orders.handedOver = true;
        return true;
    }
    return value("fifo", orders.putBack.fifo) || value("restore-sink", orders.putBack.restore[0]) ||
           value("restore-source", orders.putBack.restore[1]);
}

} // namespace

HostOrders watchHost(int input, pid_t host) {
    HostOrders orders;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, host, 0));
    // The host started this process: another parent means that it ended
    // before it could be watched (and its id may be another's by now). What
    // it wrote is read without waiting for a child of it that holds the socket.
    bool hostEnded = ::getppid() != host;
    if (pidfd >= 0 && hostEnded) {
        ::close(pidfd);
        pidfd = -1;
    }
    // Without a pidfd here the socket alone tells.
    std::string pending;
    char buffer[1024];
    for (;;) {
        pollfd fds[2] = {{input, POLLIN, 0}, {pidfd, POLLIN, 0}};
        // Once the host ended, what it wrote before is still read, without waiting.
        int n = ::poll(fds, pidfd >= 0 ? 2 : 1, hostEnded ? 0 : -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::perror("halcyd_guardian: poll");
            break;
        }
        if (n == 0) {
            break; // the ended host's last lines are read
        }
        if (fds[0].revents != 0) {
            ssize_t got = ::read(input, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break; // the host's end closed
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!apply(line, orders)) {
                    std::fprintf(stderr, "halcyd_guardian: an order it does not know is ignored\n");
                }
                if (orders.standDown || orders.handedOver) {
                    break;
                }
            }
            if (orders.standDown || orders.handedOver) {
                break;
            }
            if (pending.size() > kMostLine) {
                std::fprintf(stderr, "halcyd_guardian: a line longer than %zu bytes is dropped\n", kMostLine);
                pending.clear();
            }
        } else if (pidfd >= 0 && fds[1].revents != 0) {
            // The host ended while a child of it may hold the socket.
            ::close(pidfd);
            pidfd = -1;
            hostEnded = true;
        }
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    return orders;
}

} // namespace halcyd::guardian
