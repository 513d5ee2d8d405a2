/*
 * Collects ended child processes on a background thread so that they do not stay zombies. adopt
 * lists a child and starts the thread when none is running; the thread polls the children's
 * descriptors and an eventfd, reaps what has ended and finishes once the list is empty. mutex_
 * guards the list and the two flags, while the thread's poll and waitpid calls work on a copy
 * without the lock.
 */
#include "platform/child_reaper.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// True when the child is gone from this process's children: reaped now, or
// reaped by someone else already.
bool reapIfEnded(pid_t pid) {
    int status = 0;
    pid_t rc;
    do {
        // With WNOHANG a child that still runs gives 0, which counts as not ended.
        rc = ::waitpid(pid, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    return rc == pid || (rc < 0 && errno == ECHILD);
}

void closeFd(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

} // namespace

ChildReaper::ChildReaper() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildReaper::~ChildReaper() {
    std::vector<Child> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // The flag is set before the wake-up so that the thread finds it on its next pass. The join
    // happens outside the lock because run takes the same mutex.
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(children_);
    }
    // Still running: they become init's children when this process ends.
    for (const Child &child : left) {
        reapIfEnded(child.pid);
        closeFd(child.pidfd);
    }
    closeFd(wakeFd_);
}

// Takes over pidfd whatever happens: it is closed at once, or later when the child leaves the
// list. A negative one is accepted.
void ChildReaper::adopt(pid_t pid, int pidfd) {
    if (pid <= 0 || reapIfEnded(pid)) {
        closeFd(pidfd);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        closeFd(pidfd);
        return;
    }
    // The id tells entries apart where a pid could not, since the system may reuse a pid once it
    // is reaped.
    children_.push_back({nextId_++, pid, pidfd});
    if (running_) {
        wake();
        return;
    }
    // A thread that found nothing left has ended or is about to: it takes
    // the lock no more.
    if (thread_.joinable()) {
        thread_.join();
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
    ::pthread_setname_np(thread_.native_handle(), kThreadName);
}

size_t ChildReaper::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return children_.size();
}

bool ChildReaper::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void ChildReaper::wake() {
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    }
}

void ChildReaper::run() {
    for (;;) {
        std::vector<Child> children;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The empty test and the clearing of running_ share one lock with adopt's insertion,
            // so a new child is either seen here or gets a new thread.
            if (stopping_ || children_.empty()) {
                running_ = false;
                return;
            }
            children = children_;
        }
        std::vector<pollfd> fds;
        fds.push_back({wakeFd_, POLLIN, 0});
        bool sweep = wakeFd_ < 0;
        for (const Child &child : children) {
            fds.push_back({child.pidfd, POLLIN, 0});
            sweep = sweep || child.pidfd < 0;
        }
        // A negative descriptor is skipped by poll; the children without one
        // and a missing wake-up are covered by the sweep's time-out.
        const int rc = ::poll(fds.data(), fds.size(), sweep ? kSweepMs : -1);
        if (rc < 0 && errno != EINTR) {
            // Cannot happen with valid descriptors; a pause keeps a fault from spinning.
            ::poll(nullptr, 0, kSweepMs);
        }
        if (fds[0].revents != 0) {
            uint64_t count = 0;
            // Reading resets the counter; left set, it would make every later poll return at once.
            [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
        }
        std::vector<bool> ready(children.size());
        for (size_t i = 0; i < children.size(); ++i) {
            // Slot 0 is the wake-up, so child 0 is at fds[1]. A child without a descriptor is
            // tried on every pass.
            ready[i] = children[i].pidfd < 0 || fds[i + 1].revents != 0;
        }
        const std::vector<uint64_t> ended = reapEnded(children, ready);
        if (ended.empty()) {
            continue;
        }
        std::vector<int> closing;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // children_ may have grown since the copy was made; matching by id leaves the
            // newcomers in place.
            auto gone = std::stable_partition(children_.begin(), children_.end(), [&ended](const Child &child) {
                return std::find(ended.begin(), ended.end(), child.id) == ended.end();
            });
            for (auto it = gone; it != children_.end(); ++it) {
                closing.push_back(it->pidfd);
            }
            children_.erase(gone, children_.end());
        }
        for (int fd : closing) {
            closeFd(fd);
        }
    }
}

std::vector<uint64_t> ChildReaper::reapEnded(const std::vector<Child> &children, const std::vector<bool> &ready) {
    std::vector<uint64_t> ended;
    for (size_t i = 0; i < children.size(); ++i) {
        if (ready[i] && reapIfEnded(children[i].pid)) {
            ended.push_back(children[i].id);
        }
    }
    return ended;
}

} // namespace platform
