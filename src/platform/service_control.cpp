/*
 * Runs services as ordinary processes that share their registration, state and control endpoint
 * through files. The manager reads a registration, spawns its program and records the process id
 * as pending; the spawned process opens a handler, which listens on the service's Unix socket,
 * records Running and answers control codes on its own thread. A control call checks the recorded
 * state, sends the code over that socket and waits a limited time for the answer. A recorded
 * process counts only while it is alive, so a service that died without cleaning up reads as
 * stopped.
 */
#include "platform/service_control.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/last_error.h"
#include "platform/processes.h"
#include "platform/sysroot.h"
#include "platform/user_folders.h"

namespace platform {

namespace fs = std::filesystem;
namespace se = service_error;

namespace {

constexpr uint32_t kInvalidName = 123;
// A control code the service does not answer within this time is a time-out,
// as the host reports a hung service.
constexpr int kControlAnswerMs = 5000;
// A start that never reached the service's handler stops counting as pending.
constexpr auto kStartPendingLimit = std::chrono::seconds(30);

// Names become file names.
bool validName(std::string_view name) {
    // statePath, serviceConfigPath and controlSocketPath join the name into a path without a check
    // of their own, so a caller's name has to pass here first.
    return isPlainFileName(name, 256);
}

fs::path statePath(std::string_view name) {
    return sysrootFile(fs::path("services") / (std::string(name) + ".state"));
}

fs::path controlSocketPath(std::string_view name) {
    return runObjectPath(std::string("Service\\") + std::string(name), ".ctl");
}

// The content of a .state file. A pid of 0 means that no process is recorded, and since is the
// time of the last write.
struct StateRecord {
    ServiceState state = ServiceState::Stopped;
    uint32_t pid = 0;
    std::string exe;
    int64_t since = 0; // seconds since the epoch
};

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool readState(std::string_view name, StateRecord *record) {
    std::string bytes;
    if (!readWholeFile(statePath(name), bytes)) {
        return false;
    }
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(bytes)).object();
    // Anything unexpected reads as Stopped: a damaged file parses to an empty object and gives the
    // default 1, and a number such as 7 lies outside 1 to 4.
    const int state = o.value("state").toInt(1);
    record->state = (state >= 1 && state <= 4) ? static_cast<ServiceState>(state) : ServiceState::Stopped;
    record->pid = static_cast<uint32_t>(o.value("pid").toDouble(0));
    record->exe = o.value("exe").toString().toStdString();
    record->since = static_cast<int64_t>(o.value("since").toDouble(0));
    return true;
}

// The starter and the service it spawned both write the state: each write,
// and the starter's read before its own, happens under this lock, so that a
// service quicker than its starter is never set back to pending.
// In a refused sysroot there is nothing to lock (and nothing is written).
std::unique_ptr<FileLock> lockState(std::string_view name) {
    if (sysrootFolder("services").empty()) {
        return nullptr;
    }
    // For a service "demo" this locks demo.state.lock, not the state file itself. The caller must
    // keep the returned object until its write is done.
    return std::make_unique<FileLock>(fs::path(statePath(name)).concat(".lock"), FileLock::Mode::Exclusive);
}

uint32_t writeStateLocked(std::string_view name, ServiceState state, uint32_t pid) {
    QJsonObject o;
    o.insert("state", static_cast<int>(state));
    // A double holds every 32-bit id exactly, so readState gets the same number back.
    o.insert("pid", static_cast<double>(pid));
    std::string exe;
    if (pid != 0) {
        // Asked of the live process and not taken from the registration, because processAlive
        // compares it with the answer of the same call later. If the lookup fails, exe stays empty
        // and that comparison is skipped.
        if (auto path = processApi().executablePath(pid)) {
            exe = path->string();
        }
    }
    o.insert("exe", QString::fromStdString(exe));
    o.insert("since", static_cast<double>(nowSeconds()));
    // Made when missing; in a refused sysroot it is not, and nothing is written there.
    if (sysrootFolder("services").empty()) {
        return error::kAccessDenied;
    }
    const int err = writeFileAtomically(statePath(name), QJsonDocument(o).toJson().toStdString());
    return err == 0 ? se::kSuccess : win32ErrorFromErrno(err);
}

uint32_t writeState(std::string_view name, ServiceState state, uint32_t pid) {
    // For callers that do not hold the lock yet. start takes it earlier, for its read, and so
    // calls writeStateLocked directly.
    const auto lock = lockState(name);
    return writeStateLocked(name, state, pid);
}

// Whether the recorded process still runs the recorded program (a reused id
// does not count, nor a zombie).
bool processAlive(uint32_t pid, const std::string &exe) {
    // Signal 0 delivers nothing and only tests for the process. A pid of 0 is ruled out first,
    // since kill would take it as the caller's own process group and succeed.
    if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        // The program name stands in parentheses and may hold some itself, so the state letter is
        // counted from the last one: in "412 (a) b) Z 1" it is the Z two places after the second
        // ")". A zombie needs this test because kill still finds it.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
            return false;
        }
    }
    if (!exe.empty()) {
        auto path = processApi().executablePath(pid);
        if (!path || path->string() != exe) {
            return false;
        }
    }
    return true;
}

// Once per text: a refused registration is asked about on every status query.
void logRefusedRegistration(const std::string &text) {
    static std::mutex mutex;
    static std::string last;
    std::lock_guard<std::mutex> lock(mutex);
    if (text != last) {
        last = text;
        if (auto logger = spdlog::default_logger()) {
            logger->error("[Global] [service_control.cpp] [queryConfig] {}", text);
        }
    }
}

bool fillAddress(const fs::path &path, sockaddr_un *addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    const std::string text = path.string();
    // One byte is kept for the closing null, which the memset above supplies: with the 108 bytes
    // Linux gives sun_path, a path of 107 bytes fits and one of 108 is refused.
    if (text.size() >= sizeof addr->sun_path) {
        return false;
    }
    std::memcpy(addr->sun_path, text.c_str(), text.size());
    return true;
}

bool readFull(int fd, void *buffer, size_t count, int timeoutMs) {
    auto *out = static_cast<char *>(buffer);
    size_t done = 0;
    // One deadline covers the whole read, so a peer sending single bytes cannot stretch the wait:
    // with 5000 ms allowed and a byte after 3000, the next poll gets about 2000.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (done < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return false;
        }
        const ssize_t n = ::read(fd, out + done, count - done);
        // Zero means that the peer closed before all the bytes came, which fails the read. The
        // buffer may then be partly filled.
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeFull(int fd, const void *buffer, size_t count) {
    const auto *in = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < count) {
        // MSG_NOSIGNAL turns a peer that has gone into an error return; otherwise SIGPIPE would by
        // default end the process.
        const ssize_t n = ::send(fd, in + done, count - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns a descriptor the caller must close, or -1. A successful connect also shows that some
// process is listening, since a socket file left by a dead one refuses the connection; the
// handler's open uses it as that test.
int connectControl(std::string_view name) {
    sockaddr_un addr;
    if (!fillAddress(controlSocketPath(name), &addr)) {
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Keeps no service state in memory: answers come from the files each time, so managers in separate
// processes agree. queryStatus, start and control all pass through queryConfig and so share its
// checks of the name and the registration file.
class SysrootServiceManager : public ServiceControlManager {
public:
    uint32_t registerService(const ServiceConfig &config) override {
        // An empty executable is turned away here because queryConfig would report such a
        // registration as missing.
        if (!validName(config.name) || config.executable.empty()) {
            return kInvalidName;
        }
        QJsonObject o;
        o.insert("name", QString::fromStdString(config.name));
        o.insert("executable", QString::fromStdString(config.executable.string()));
        QJsonArray args;
        for (const std::string &a : config.arguments) {
            args.append(QString::fromStdString(a));
        }
        o.insert("arguments", args);
        // Never in a sysroot that is refused: what it holds is started as this user.
        if (sysrootFolder("services").empty()) {
            return error::kAccessDenied;
        }
        // Read back through readOwnFile before anything is started from it.
        const int err = writeFileAtomically(serviceConfigPath(config.name), QJsonDocument(o).toJson().toStdString(),
                                            FileAccess::Own);
        return err == 0 ? se::kSuccess : win32ErrorFromErrno(err);
    }

    uint32_t deleteService(std::string_view name) override {
        if (!validName(name)) {
            return kInvalidName;
        }
        std::error_code ec;
        if (!fs::remove(serviceConfigPath(name), ec)) {
            return se::kDoesNotExist;
        }
        // The old state goes too, so that a later registration of the same name does not begin
        // with it. There may be no such file, so the result is ignored. A running process is not
        // touched.
        fs::remove(statePath(name), ec);
        return se::kSuccess;
    }

    uint32_t queryConfig(std::string_view name, ServiceConfig *config) override {
        if (!validName(name)) {
            return kInvalidName;
        }
        std::string bytes;
        std::string why;
        const fs::path file = serviceConfigPath(name);
        if (!readOwnFile(file, bytes, &why)) {
            std::error_code ec;
            // symlink_status looks at the entry itself, so a link that leads nowhere is reported
            // as refused and not as missing.
            if (!fs::exists(fs::symlink_status(file, ec))) {
                return se::kDoesNotExist;
            }
            // What a registration names runs as this user: another user's
            // file, or one others can write, would run their program instead.
            logRefusedRegistration(file.string() + " refused: " + why + "; nothing is started from it");
            return error::kAccessDenied;
        }
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(bytes), &parseError);
        const QJsonObject o = doc.object();
        const QString exe = o.value("executable").toString();
        if (parseError.error != QJsonParseError::NoError || exe.isEmpty()) {
            // A damaged registration is treated as none: nothing can be started from it.
            return se::kDoesNotExist;
        }
        // queryStatus passes null when it only needs to know that the registration is usable. The
        // name is the one asked for, not the one stored in the file.
        if (config) {
            config->name = std::string(name);
            config->executable = exe.toStdString();
            config->arguments.clear();
            for (const QJsonValue &v : o.value("arguments").toArray()) {
                config->arguments.push_back(v.toString().toStdString());
            }
        }
        return se::kSuccess;
    }

    uint32_t queryStatus(std::string_view name, ServiceStatus *status) override {
        const uint32_t err = queryConfig(name, nullptr);
        if (err != se::kSuccess) {
            return err;
        }
        ServiceStatus out;
        StateRecord record;
        // Whatever does not pass the tests below leaves out at its default, Stopped with pid 0: no
        // state file, a Stopped record or a process that has gone. The file itself is not
        // corrected.
        if (readState(name, &record) && record.state != ServiceState::Stopped) {
            if (processAlive(record.pid, record.exe)) {
                out.state = record.state;
                out.pid = record.pid;
            } else if (record.state == ServiceState::StartPending && record.pid == 0 &&
                       nowSeconds() - record.since < kStartPendingLimit.count()) {
                // Without a process id there is nothing to test for life, so the age decides:
                // after 29 seconds the record still counts, after 30 it reads as Stopped and a new
                // start is allowed.
                out.state = ServiceState::StartPending;
            }
        }
        if (status) {
            *status = out;
        }
        return se::kSuccess;
    }

    uint32_t start(std::string_view name) override {
        // Held from the status check to the state write, so that two threads of this process
        // cannot both find the service stopped and spawn it twice.
        std::lock_guard<std::mutex> lock(startMutex_);
        ServiceConfig config;
        uint32_t err = queryConfig(name, &config);
        if (err != se::kSuccess) {
            return err;
        }
        ServiceStatus status;
        queryStatus(name, &status);
        // The two pending states count as running here as well, so a service that is winding down
        // cannot be started until it has stopped.
        if (status.state != ServiceState::Stopped) {
            return se::kAlreadyRunning;
        }
        std::vector<std::string> argv{config.executable.string()};
        argv.insert(argv.end(), config.arguments.begin(), config.arguments.end());
        SpawnOptions options;
        options.workingDirectory = config.executable.parent_path();
        // A service has no console: what it prints goes to its own log file,
        // never to the terminal of the program that asked for the start.
        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const fs::path log = serviceLogFile(name);
        // Appending keeps the output of earlier runs. Standard output and error share this one
        // descriptor, so what they write lands in one sequence.
        const int output = log.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                       : ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        options.stdinFd = input;
        options.stdoutFd = output;
        options.stderrFd = output;
        uint32_t spawnError = 0;
        // Spawned as our child to learn its id; the handle's destructor leaves the
        // reaping to the background, so the service outlives this call and this process.
        std::unique_ptr<Process> process = processApi().spawn(argv, options, &spawnError);
        // These are the parent's copies and are closed whether or not the spawn succeeded. Either
        // is -1 when its open failed.
        for (int fd : {input, output}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        if (!process) {
            // A spawn that fails without giving a reason still needs a nonzero result, because
            // callers read 0 as success.
            return spawnError != 0 ? spawnError : se::kRequestTimeout;
        }
        // Read before the reset, which destroys the handle.
        const uint32_t pid = process->pid();
        process.reset();
        // The service's own handler overwrites this with Running once it is up,
        // which may already have happened.
        const auto stateLock = lockState(name);
        StateRecord current;
        // If process 500 was spawned and has already recorded Running with pid 500, that record
        // stays. A Running record with pid 480 is from an earlier run and is replaced by
        // StartPending with 500.
        if (!(readState(name, &current) && current.state == ServiceState::Running && current.pid == pid)) {
            writeStateLocked(name, ServiceState::StartPending, pid);
        }
        return se::kSuccess;
    }

    uint32_t control(std::string_view name, uint32_t code) override {
        ServiceStatus status;
        uint32_t err = queryStatus(name, &status);
        if (err != se::kSuccess) {
            return err;
        }
        // Codes 1 to 16 and 128 to 255 pass; 0, 17 and 256 do not. This comes before the running
        // test, so a bad code sent to a stopped service is reported as a bad code.
        if (code == 0 || (code > 16 && code < 128) || code > 255) {
            return se::kInvalidServiceControl;
        }
        if (status.state == ServiceState::Stopped) {
            return se::kNotActive;
        }
        const int fd = connectControl(name);
        if (fd < 0) {
            // The process lives but nobody listens: a pending service has not opened its handler
            // yet, while in any other state there is nothing left to take the code.
            return status.state == ServiceState::StartPending ? se::kCannotAcceptControl : se::kNotActive;
        }
        uint32_t answer = se::kRequestTimeout;
        // Code and answer travel as raw 32-bit values in the machine's own byte order, which works
        // because a Unix socket joins processes on one host. The sizes must match those in the
        // handler's loop.
        if (!writeFull(fd, &code, sizeof code) || !readFull(fd, &answer, sizeof answer, kControlAnswerMs)) {
            // Set again because a read that failed halfway may have overwritten part of it.
            answer = se::kRequestTimeout;
        }
        ::close(fd);
        return answer;
    }

private:
    std::mutex startMutex_;
};

SysrootServiceManager g_sysrootManager;
// Not owned: a manager set here must outlive its use, and the setter never deletes the former one.
std::atomic<ServiceControlManager *> g_managerOverride{nullptr};

} // namespace

fs::path serviceConfigPath(std::string_view name) {
    return sysrootFile(fs::path("services") / (std::string(name) + ".json"));
}

fs::path serviceLogFile(std::string_view name) {
    const fs::path state = userStateFolder();
    if (state.empty() || !validName(name)) {
        return {};
    }
    // Beside the program's own logs, private like them.
    const fs::path folder = privateFolderBelow(state, fs::path("log") / "service" / "Log");
    return folder.empty() ? fs::path() : folder / (std::string(name) + ".log");
}

ServiceControlManager &serviceControlManager() {
    // Loaded once, so that the test and the use see the same pointer even if another thread
    // replaces it in between.
    ServiceControlManager *m = g_managerOverride.load();
    return m ? *m : g_sysrootManager;
}

void setServiceControlManager(ServiceControlManager *manager) {
    g_managerOverride.store(manager);
}

// ---------------------------------------------------------------- service side

class ServiceControlHandler::Impl {
public:
    // Only stores its arguments; the work that can fail is in open(), which can return an error
    // code.
    Impl(std::string name, Handler handler) : name_(std::move(name)), handler_(std::move(handler)) {}

    ~Impl() {
        if (thread_.joinable()) {
            const char byte = 1;
            // Makes the read end of the pipe readable, which ends loop(). A handler call in
            // progress finishes first, so the object must not be destroyed from its own handler:
            // the thread would be joining itself. The descriptors are closed only after the join
            // because loop() polls them.
            [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
            thread_.join();
        }
        if (listenFd_ >= 0) {
            ::close(listenFd_);
        }
        for (int fd : wake_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        // Only the process that served the name takes it down; a failed open
        // must not mark another live service stopped.
        if (opened_) {
            std::error_code ec;
            fs::remove(controlSocketPath(name_), ec);
            writeState(name_, ServiceState::Stopped, 0);
        }
    }

    uint32_t open() {
        sockaddr_un addr;
        const fs::path path = controlSocketPath(name_);
        if (!fillAddress(path, &addr)) {
            return kInvalidName;
        }
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        // Has to come before the remove below: bind needs a free path, but removing the socket
        // file of a live service would cut it off from new callers.
        const int probe = connectControl(name_);
        if (probe >= 0) {
            ::close(probe);
            return se::kAlreadyRunning; // another live process serves this service
        }
        fs::remove(path, ec); // left by a service that died
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd_ < 0) {
            return win32ErrorFromErrno(errno);
        }
        // On this and the next failure the descriptors are left to the destructor. opened_ is
        // still false then, so it closes them without recording Stopped.
        if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0) {
            return win32ErrorFromErrno(errno);
        }
        ::chmod(path.c_str(), 0600);
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            return win32ErrorFromErrno(errno);
        }
        thread_ = std::thread([this] { loop(); });
        // Set before the state is written, so that if the write fails the destructor still removes
        // the socket file and records Stopped.
        opened_ = true;
        return writeState(name_, ServiceState::Running, static_cast<uint32_t>(::getpid()));
    }

    void setState(ServiceState state) {
        // Other states carry this process's id because queryStatus believes them only while that
        // process lives.
        writeState(name_, state, state == ServiceState::Stopped ? 0 : static_cast<uint32_t>(::getpid()));
    }

private:
    void loop() {
        for (;;) {
            // The wait has no time limit, so the pipe is what lets the destructor end it.
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            const int rc = ::poll(fds, 2, -1);
            if (rc < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Tested before the listening socket, so that once the object is being destroyed no
            // further caller is served.
            if (fds[1].revents) {
                return;
            }
            if (!(fds[0].revents & POLLIN)) {
                continue;
            }
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            uint32_t code = 0;
            // Callers are served one after another, and a silent one holds up the rest for at most
            // 5 seconds. A probe from another open() closes at once, so the read fails and the
            // handler is not called.
            if (readFull(fd, &code, sizeof code, kControlAnswerMs)) {
                uint32_t answer = se::kCallNotImplemented;
                try {
                    answer = handler_ ? handler_(code) : se::kCallNotImplemented;
                } catch (...) {
                    // An exception leaving the thread's function would end the whole process, so a
                    // handler that throws counts as one that does not know the code.
                    answer = se::kCallNotImplemented;
                }
                writeFull(fd, &answer, sizeof answer);
            }
            ::close(fd);
        }
    }

    std::string name_;
    Handler handler_;
    int listenFd_ = -1;
    // The loop polls the first end and the destructor writes to the second. The value -1 marks an
    // end that was never opened.
    int wake_[2] = {-1, -1};
    std::thread thread_;
    bool opened_ = false;
};

ServiceControlHandler::ServiceControlHandler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, as the deletion by unique_ptr requires.
ServiceControlHandler::~ServiceControlHandler() = default;

std::unique_ptr<ServiceControlHandler> ServiceControlHandler::open(std::string_view name, Handler handler,
                                                                   uint32_t *error) {
    uint32_t err = validName(name) ? se::kSuccess : kInvalidName;
    std::unique_ptr<Impl> impl;
    if (err == se::kSuccess) {
        impl = std::make_unique<Impl>(std::string(name), std::move(handler));
        err = impl->open();
    }
    if (error) {
        *error = err;
    }
    // Set on success too, so the last error then reads 0 and not some earlier failure.
    setLastError(err);
    if (err != se::kSuccess) {
        return nullptr;
    }
    // Plain new, because the constructor is private and make_unique cannot reach it.
    return std::unique_ptr<ServiceControlHandler>(new ServiceControlHandler(std::move(impl)));
}

void ServiceControlHandler::setState(ServiceState state) {
    impl_->setState(state);
}

} // namespace platform
