/*
 * Starts a child process with its standard output and error sent to a file, and later judges what
 * it did from that file and from the log it writes itself. start() comes first; after it, child_
 * is positive until reap() has collected the exit status, while pid_ keeps the number so that the
 * log can still be found once the process is gone. The text queries read both files anew on each
 * call, so they also show what a running process has written so far.
 */
#include "lite_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>

#include "platform/child_environment.h"
#include "platform/user_folders.h"
#include "support/temp_sysroot.h"

namespace quillon::test {

namespace fs = std::filesystem;

LiteProcess::~LiteProcess() {
    // A child that is not reaped yet keeps its process id, so the signal cannot hit another
    // process that was given the same number.
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        reap(std::chrono::seconds(10));
    }
    // Closed last, because reap() polls this descriptor while it waits.
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

bool LiteProcess::start(const Environment &environment) {
    const std::string program = (testBinDir() / "QuillonLiteInner").string();
    static int serial = 0;
    // The counter is shared by all objects, so two programs in one test get separate output
    // folders.
    output_ = makeTempDir("lite-output-" + std::to_string(++serial)) / "output.txt";
    // The descriptor closes on exec; the copies made on 1 and 2 below do not carry that flag and
    // stay open. Both share one file offset, so the two streams land in the order they were
    // written.
    const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    platform::ChildEnvironment childEnvironment;
    for (const auto &[name, value] : environment) {
        value ? childEnvironment.set(name, *value) : childEnvironment.unset(name);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    // Nothing of the test's own (its sockets, another program's pipes) stays open in the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The signals as a program started from a desktop has them, whatever
    // the test's threads block or ignore.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv, childEnvironment.envp());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    // posix_spawn returns the error number itself. On failure child_ and pid_ keep their old
    // values, so a later wait does not take the attempt for a process.
    if (spawned != 0) {
        return false;
    }
    child_ = child;
    // If this fails, the descriptor stays negative and reap() falls back to short sleeps.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    pid_ = static_cast<uint32_t>(child);
    return true;
}

void LiteProcess::sendTerminate() {
    if (child_ > 0) {
        ::kill(child_, SIGTERM);
    }
}

int LiteProcess::waitForExit(std::chrono::milliseconds timeout) {
    // pid_ is 0 only before a successful start. A program already reaped passes this check, and
    // its stored exit code is returned again.
    if (child_ <= 0 && pid_ == 0) {
        return -1000;
    }
    return reap(timeout) ? exitCode_ : -1000;
}

bool LiteProcess::reap(std::chrono::milliseconds timeout) {
    if (child_ <= 0) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(child_, &status, WNOHANG);
        if (ended == child_) {
            // A signal's end becomes 128 plus its number: SIGKILL, 9, gives 137. Only the low
            // eight bits of an exit status survive, so -1 arrives as 255.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            child_ = -1;
            return true;
        }
        // A result of 0 means still running and EINTR means ask again; other errors would not go
        // away by waiting.
        if (ended < 0 && errno != EINTR) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Checked after waitpid, so even a zero timeout looks once.
        if (left.count() <= 0) {
            return false;
        }
        // The pidfd becomes readable when the program ends; without one, look again soon.
        pollfd ending{pidfd_, POLLIN, 0};
        if (pidfd_ < 0 || ::poll(&ending, 1, static_cast<int>(left.count())) < 0) {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
}

fs::path LiteProcess::logFile() const {
    // The program logs below its state folder's "log/client/Log", one file per process.
    const fs::path folder = platform::xdgStateHome() / platform::kProgramDataName / "log" / "client" / "Log";
    const std::string suffix = "_" + std::to_string(pid()) + ".txt";
    std::error_code ec;
    // With the error code, a folder that does not exist yet gives an empty loop instead of an
    // exception.
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // The underscore keeps process 123 from matching a file that ends in "_4123.txt".
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return entry.path();
        }
    }
    return {};
}

std::string LiteProcess::logText() const {
    std::ostringstream out;
    for (const fs::path &file : {logFile(), output_}) {
        if (!file.empty()) {
            std::ifstream in(file, std::ios::binary);
            out << in.rdbuf();
        }
    }
    return out.str();
}

std::string LiteProcess::outputText() const {
    std::ifstream in(output_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int LiteProcess::count(const std::string &needle) const {
    const std::string text = logText();
    int n = 0;
    // Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be
    // empty, since the search moves on by its length.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

bool LiteProcess::waitForLog(const std::string &needle, int timeoutMs) const {
    return QTest::qWaitFor([&] { return count(needle) > 0; }, timeoutMs);
}

bool LiteProcess::inOrder(const std::vector<std::string> &needles) const {
    const std::string text = logText();
    size_t at = 0;
    for (const std::string &needle : needles) {
        at = text.find(needle, at);
        if (at == std::string::npos) {
            return false;
        }
        // The next search begins right behind this match, so two needles may also match on the
        // same line, but one stretch of text never serves both.
        at += needle.size();
    }
    return true;
}

} // namespace quillon::test
