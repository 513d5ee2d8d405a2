#pragma once

// Two ways to run out of disk in a test, behind one face: a folder whose disk
// can be filled and given room again.
//
//   FileSizeLimit: every file write past a size limit fails (EFBIG), as on a
//   disk that fills while the file grows. Any user; it holds for the whole
//   process, so it suits tests without other threads that write files.
//   SmallTmpfs: a real filesystem of 64 KiB that fills up (ENOSPC). It is
//   mounted in a mount namespace of a child process, which holds it until the
//   object ends, so nothing outlives the test; this process reaches it through
//   the child's /proc root. Needs the right to mount: available() says whether
//   it was granted.
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_sysroot.h"

namespace zentrik_analytics_test {

class FullDisk {
public:
    virtual ~FullDisk() = default;
    virtual bool available() const { return true; }
    virtual std::filesystem::path folder() const = 0;
    virtual void fill() = 0;
    virtual void makeRoom() = 0;
};

class FileSizeLimit : public FullDisk {
public:
    explicit FileSizeLimit(rlim_t limit) : limit_(limit), folder_(quillon::test::makeTempDir("size-limit")) {}
    ~FileSizeLimit() override { makeRoom(); }

    std::filesystem::path folder() const override { return folder_; }
    void fill() override {
        if (filled_) {
            return;
        }
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // Without a handler the signal would end the process instead of failing the write.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        limited.rlim_cur = limit_;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        filled_ = true;
    }
    void makeRoom() override {
        if (!filled_) {
            return;
        }
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
        filled_ = false;
    }

private:
    const rlim_t limit_;
    const std::filesystem::path folder_;
    bool filled_ = false;
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

class SmallTmpfs : public FullDisk {
public:
    SmallTmpfs() {
        const std::filesystem::path mountPoint = quillon::test::makeTempDir("tmpfs");
        const std::string target = mountPoint.string();
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        const pid_t parent = ::getpid();
        holder_ = ::fork();
        if (holder_ == 0) {
            // Only system calls from here on: the child of a process that may have threads.
            ::close(ready[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            char mounted = ::getppid() == parent && ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           ::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
            [[maybe_unused]] const ssize_t ignored = ::write(ready[1], &mounted, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char mounted = 0;
        if (holder_ > 0 && ::read(ready[0], &mounted, 1) == 1 && mounted) {
            folder_ = std::filesystem::path("/proc/" + std::to_string(holder_) + "/root") / mountPoint.relative_path();
        }
        ::close(ready[0]);
    }
    ~SmallTmpfs() override {
        if (holder_ > 0) {
            ::kill(holder_, SIGKILL);
            int status = 0;
            while (::waitpid(holder_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    SmallTmpfs(const SmallTmpfs &) = delete;
    SmallTmpfs &operator=(const SmallTmpfs &) = delete;

    bool available() const override { return !folder_.empty(); }
    std::filesystem::path folder() const override { return folder_; }
    void fill() override {
        const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            return;
        }
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    void makeRoom() override { std::filesystem::remove(folder_ / "filler"); }

private:
    pid_t holder_ = -1;
    std::filesystem::path folder_;
};

} // namespace zentrik_analytics_test
