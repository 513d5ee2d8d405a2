/*
 * Builds a machine identifier from the first source that yields a UUID: a command's output, then
 * the registry, then a random value. The command runs as a child process whose output is read
 * through a pipe, with one deadline covering both the reading and the exit. Failures surface as
 * empty text or an exception, and machineIdFrom() treats both as a reason to try the next source.
 */
#include "tallyx/platform_utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/system_info.h"

namespace tallyx {

namespace {

// Reads the child's output until it closes its end or the deadline passes.
// Returns false on time-out.
bool readAll(int fd, std::string &out, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Recomputed on each turn, so interrupted polls and output arriving in small pieces cannot
        // stretch the total time.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A poll or read error ends the output like a normal close: what has arrived so far is
            // kept and counts as complete.
            return true;
        }
        if (ready == 0) {
            return false;
        }
        char piece[127];
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return true;
        }
        // Like the host's pipe reader, a piece counts up to its first NUL byte.
        out.append(piece, std::find(piece, piece + n, '\0'));
    }
}

std::string trimBlanks(const std::string &text) {
    const char *blanks = " \n\r\t";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    // The blank-only case has returned already, so a last non-blank exists. For "\n abc \n" first
    // is 2 and the last is 4, giving a length of 3.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The SMBIOS product UUID as the host's inventory command prints it: a heading
// line, then the value.
std::string productUuidFromCommand() {
    // With -v, head prints the heading even for a single file; runCommandOutput() drops that first
    // line and returns the value.
    return runCommandOutput({"head", "-v", "-n", "1", "/sys/class/dmi/id/product_uuid"});
}

std::string machineGuidFromRegistry() {
    platform::registry::Key key;
    if (platform::registry::Key::open(platform::registry::Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Cryptography",
                                      platform::registry::Access::Read, key) != platform::registry::kSuccess) {
        return {};
    }
    char buffer[128] = {};
    uint32_t size = sizeof buffer;
    uint32_t type = 0;
    if (key.queryValueNarrow(u"MachineGuid", &type, buffer, &size) != platform::registry::kSuccess ||
        type != platform::registry::REG_SZ) {
        return {};
    }
    // Stops at the first NUL or at the reported size, which is capped to the buffer so the search
    // stays inside it.
    return std::string(buffer, std::find(buffer, buffer + std::min<size_t>(size, sizeof buffer), '\0'));
}

} // namespace

std::string runCommandOutput(const std::vector<std::string> &argv, int timeoutMs) {
    int fds[2];
    // Close-on-exec keeps both pipe ends from being inherited by unrelated programs started
    // meanwhile.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    platform::SpawnOptions options;
    options.stdoutFd = fds[1];
    options.stderrFd = fds[1];
    uint32_t error = 0;
    std::unique_ptr<platform::Process> child = platform::processApi().spawn(argv, options, &error);
    ::close(fds[1]);
    // The parent's write end is closed by now; left open, it would keep the read loop from ever
    // seeing the end of the output.
    if (!child) {
        ::close(fds[0]);
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string output;
    const bool complete = readAll(fds[0], output, deadline);
    ::close(fds[0]);
    int exitCode = 0;
    if (!complete) {
        child->terminate(1);
        child->wait(std::chrono::milliseconds(1000), exitCode);
        return {};
    }
    // A child may close its output and still run, so the exit gets what reading left of the limit:
    // after 300 ms of a 1000 ms limit, about 700 ms. The clamp below turns an overrun into a zero
    // wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (child->wait(std::max(left, std::chrono::milliseconds(0)), exitCode) != platform::Process::WaitResult::Exited) {
        child->terminate(1);
        child->wait(std::chrono::milliseconds(1000), exitCode);
        return {};
    }
    const size_t lineFeed = output.find('\n');
    if (lineFeed == std::string::npos) {
        throw std::out_of_range("command output has no line feed");
    }
    // The cut starts at the line feed itself, which trimming removes: "heading\nABC\n" becomes
    // "ABC". A lone line with its line feed gives empty text.
    return trimBlanks(output.substr(lineFeed));
}

std::string machineIdFrom(const std::function<std::string()> &productUuid,
                          const std::function<std::string()> &machineGuid) {
    // A source counts only when it gives a uuid; anything else (an error text,
    // an empty answer) moves on to the next one.
    try {
        // Each source has its own try block, so an exception from this one still lets the registry
        // be asked.
        const std::string uuid = productUuid();
        if (isUuidShaped(uuid)) {
            return "BU-" + uuid;
        }
    } catch (const std::exception &) {
    }
    try {
        const std::string guid = machineGuid();
        if (isUuidShaped(guid)) {
            return "MG-" + guid;
        }
    } catch (const std::exception &) {
    }
    // The hardware profile GUID does not exist on this host.
    return "RD-" + randomUuid();
}

std::string machineId() {
    return machineIdFrom(productUuidFromCommand, machineGuidFromRegistry);
}

std::string osVersionText() {
    const auto version = platform::rtlGetVersion();
    if (!version) {
        return "unknown";
    }
    return std::to_string(version->major) + "." + std::to_string(version->minor);
}

} // namespace tallyx
