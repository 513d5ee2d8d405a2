#include "lite_process.h"

#include <csignal>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

#include <QTest>

#include "platform/user_folders.h"
#include "support/temp_sysroot.h"

namespace quillon::test {

namespace fs = std::filesystem;

LiteProcess::~LiteProcess() {
    if (process_) {
        process_->terminate(137);
        int code = 0;
        process_->wait(std::chrono::seconds(10), code);
    }
}

bool LiteProcess::start(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv{(testBinDir() / "QuillonLiteInner").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    static int serial = 0;
    output_ = makeTempDir("lite-output-" + std::to_string(++serial)) / "output.txt";
    const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::SpawnOptions options;
    options.stdoutFd = fd;
    options.stderrFd = fd;
    process_ = platform::processApi().spawn(argv, options);
    if (fd >= 0) {
        ::close(fd);
    }
    pid_ = process_ ? process_->pid() : 0;
    return process_ != nullptr;
}

void LiteProcess::sendTerminate() {
    if (process_) {
        ::kill(static_cast<pid_t>(process_->pid()), SIGTERM);
    }
}

int LiteProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (!process_) {
        return -1000;
    }
    int code = 0;
    if (process_->wait(timeout, code) != platform::Process::WaitResult::Exited) {
        return -1000;
    }
    process_.reset();
    return code;
}

fs::path LiteProcess::logFile() const {
    // The program logs below its state folder's "log/client/Log", one file per process.
    const fs::path folder = platform::xdgStateHome() / platform::kProgramDataName / "log" / "client" / "Log";
    const std::string suffix = "_" + std::to_string(pid()) + ".txt";
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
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
        at += needle.size();
    }
    return true;
}

} // namespace quillon::test
