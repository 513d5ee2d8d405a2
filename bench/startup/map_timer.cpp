// Starts a program and reports how long it took until it mapped a top-level
// window of at least the given size, and how much CPU it had used by then: the
// whole-process start-up figure of a GUI program, taken the same way for the
// program and for its anchor.
//
//   map_timer [--min-size WxH] [--timeout SECONDS] -- program [args...]
//
// Prints one line, "mapped_ms=<wall> cpu_ms=<user+system> main_cpu_ms=<of the main
// thread> size=<WxH>" (the main thread's CPU is the work on the way to the window,
// the least disturbed by a busy machine), then ends the
// program (SIGTERM, SIGKILL after two seconds). Exits 1 when no such window
// appears in time or the program ends first. Needs an X display (DISPLAY).

#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// user + system CPU from a /proc stat file (a process's: all its threads), in ms.
long cpuMillis(const std::string &statFile) {
    std::ifstream in(statFile);
    std::string line;
    if (!std::getline(in, line)) {
        return -1;
    }
    // Fields after the command name, which ends at the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long utime = 0;
    unsigned long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoul(field);
        } else if (i == 15) {
            stime = std::stoul(field);
        }
    }
    return long((utime + stime) * 1000 / static_cast<unsigned long>(sysconf(_SC_CLK_TCK)));
}

void endProgram(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

int usage() {
    std::fprintf(stderr, "usage: map_timer [--min-size WxH] [--timeout SECONDS] -- program [args...]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    int width = 0;
    int height = 0;
    double timeoutSeconds = 30;
    int first = 1;
    for (; first < argc; ++first) {
        if (std::strcmp(argv[first], "--") == 0) {
            ++first;
            break;
        }
        if (std::strcmp(argv[first], "--min-size") == 0 && first + 1 < argc) {
            if (std::sscanf(argv[++first], "%dx%d", &width, &height) != 2) {
                return usage();
            }
        } else if (std::strcmp(argv[first], "--timeout") == 0 && first + 1 < argc) {
            timeoutSeconds = std::atof(argv[++first]);
        } else {
            return usage();
        }
    }
    if (first >= argc) {
        return usage();
    }

    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "map_timer: cannot open the X display\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("map_timer: fork");
        return 2;
    }
    if (pid == 0) {
        ::close(ConnectionNumber(display));
        // The program's own output is not part of the figure.
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) {
            ::dup2(quiet, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
        }
        ::execvp(argv[first], argv + first);
        std::perror("map_timer: exec");
        ::_exit(127);
    }

    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    pollfd watched{ConnectionNumber(display), POLLIN, 0};
    while (Clock::now() < deadline) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify || event.xmap.override_redirect) {
                continue;
            }
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, event.xmap.window, &attributes)) {
                continue;
            }
            // A frameless window may carry a margin for its shadow.
            if (attributes.width < width || attributes.height < height) {
                continue;
            }
            const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            const std::string proc = "/proc/" + std::to_string(pid);
            const long cpu = cpuMillis(proc + "/stat");
            const long mainCpu = cpuMillis(proc + "/task/" + std::to_string(pid) + "/stat");
            std::printf("mapped_ms=%.1f cpu_ms=%ld main_cpu_ms=%ld size=%dx%d\n", elapsed, cpu, mainCpu,
                        attributes.width, attributes.height);
            std::fflush(stdout);
            endProgram(pid);
            XCloseDisplay(display);
            return 0;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            std::fprintf(stderr, "map_timer: the program ended before mapping its window\n");
            XCloseDisplay(display);
            return 1;
        }
        ::poll(&watched, 1, 20);
    }
    std::fprintf(stderr, "map_timer: no window mapped within %.0f s\n", timeoutSeconds);
    endProgram(pid);
    XCloseDisplay(display);
    return 1;
}
