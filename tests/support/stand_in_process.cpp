/*
 * Runs the service program either directly as a child or by having it register itself with the
 * service manager, using the same command line options for both. A directly started child belongs
 * to the object and ends with it, while a service started by the manager has to be stopped by name
 * through the free function at the end. Either way the program is given the record file that the
 * test reads back.
 */
#include "support/stand_in_process.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <QJsonDocument>

#include "platform/service_control.h"
#include "support/temp_sysroot.h"

namespace quillon::test {

namespace fs = std::filesystem;

StandInProcess::StandInProcess(std::string programName)
    : programName_(std::move(programName)), folder_(makeTempDir("stand-in")) {
    record_ = folder_ / "record.jsonl";
}

StandInProcess::~StandInProcess() {
    kill();
}

fs::path StandInProcess::program() {
    return testBinDir() / "QuillonLiteService";
}

fs::path StandInProcess::executable() const {
    return testBinDir() / programName_;
}

void StandInProcess::setScript(const QJsonObject &script) {
    script_ = folder_ / "script.json";
    std::ofstream(script_) << QJsonDocument(script).toJson().toStdString();
}

// Both install() and start() build on this. Options without a value are left out: with no script
// and a delay of 250 the result is --record, the file, --ready-delay-ms, 250.
std::vector<std::string> StandInProcess::arguments(uint32_t readyDelayMs) const {
    std::vector<std::string> args{"--record", record_.string()};
    if (!script_.empty()) {
        args.insert(args.end(), {"--script", script_.string()});
    }
    if (readyDelayMs) {
        args.insert(args.end(), {"--ready-delay-ms", std::to_string(readyDelayMs)});
    }
    return args;
}

// Registration is a short run of the program that must exit with 0 within 20 seconds; a timeout or
// failed spawn gives false. That child is not kept in process_, so kill() does not concern it.
bool StandInProcess::install(uint32_t readyDelayMs) const {
    std::vector<std::string> argv{executable().string(), "--install"};
    for (const std::string &a : arguments(readyDelayMs)) {
        argv.push_back(a);
    }
    auto child = platform::processApi().spawn(argv, {});
    int code = -1;
    return child && child->wait(std::chrono::seconds(20), code) == platform::Process::WaitResult::Exited && code == 0;
}

// True means the process was spawned, not that it is ready; a test that needs readiness has to
// wait for it.
bool StandInProcess::start(uint32_t readyDelayMs) {
    kill();
    std::vector<std::string> argv{executable().string()};
    for (const std::string &a : arguments(readyDelayMs)) {
        argv.push_back(a);
    }
    process_ = platform::processApi().spawn(argv, {});
    return process_ != nullptr;
}

bool StandInProcess::kill() {
    if (!process_) {
        return false;
    }
    // The wait is bounded, so a child that fails to go cannot hang the test for more than 10
    // seconds.
    process_->terminate(137);
    int code = 0;
    process_->wait(std::chrono::seconds(10), code);
    process_.reset();
    return true;
}

std::vector<QJsonObject> StandInProcess::recorded() const {
    std::vector<QJsonObject> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line));
        if (doc.isObject()) {
            out.push_back(doc.object());
        }
    }
    return out;
}

bool stopManagedService(const char *name, int timeoutMs) {
    platform::ServiceControlManager &scm = platform::serviceControlManager();
    // One deadline covers both waits: if starting takes 29 of 30 seconds, one second is left for
    // stopping.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto state = [&] {
        platform::ServiceStatus status;
        // A failed query counts as stopped, which is how a service that was never registered
        // yields true.
        return scm.queryStatus(name, &status) != 0 ? platform::ServiceState::Stopped : status.state;
    };
    while (state() == platform::ServiceState::StartPending && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The request goes out in the Running state alone. A service already on its way down is just
    // waited for, and one still starting at the deadline gets no request and yields false.
    if (state() == platform::ServiceState::Running) {
        scm.control(name, 134);
    }
    while (state() != platform::ServiceState::Stopped && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return state() == platform::ServiceState::Stopped;
}

} // namespace quillon::test
