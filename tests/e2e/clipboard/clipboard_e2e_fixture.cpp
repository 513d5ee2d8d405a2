#include "clipboard_e2e_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QProcess>
#include <QTest>

#include "platform/service_control.h"
#include "platform/sysroot.h"

namespace quillon::test {

void ClipboardE2eFixture::SetUp() {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // display.
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
}

void ClipboardE2eFixture::TearDown() {
    platform::serviceControlManager().control("QuillonLiteService", 134);
    // A failed query also ends the wait, as there is then no running service to see. The result is
    // dropped, so a slow stop delays the next test by at most about 10 seconds but does not fail
    // this one.
    [[maybe_unused]] const bool stopped = QTest::qWaitFor(
        [] {
            platform::ServiceStatus status;
            return platform::serviceControlManager().queryStatus("QuillonLiteService", &status) != 0 ||
                   status.state == platform::ServiceState::Stopped;
        },
        10000);
}

bool ClipboardE2eFixture::startProgram(LiteProcess &app, LiteProcess::Environment environment) {
    // getenv returns null for an unset variable, so an empty string takes its place. The extra
    // option is appended because the sanitizer lets a later setting override an earlier one.
    const char *asan = std::getenv("ASAN_OPTIONS");
    environment.emplace("DISPLAY", x_.display());
    environment.emplace("QT_QPA_PLATFORM", std::nullopt);
    // The keymap library of Qt's X11 platform reads past a string it
    // duplicates (strndup of a length-counted name), which the strict
    // string checks report; the check stays on for our own code everywhere else.
    environment.emplace("ASAN_OPTIONS", std::string(asan ? asan : "") + ":strict_string_checks=0");
    // The conditions run in order and stop at the first failure, so the log is not searched if the
    // start failed.
    return app.start(environment) && app.waitForLog("desktop clipboard: X11 CLIPBOARD selection on " + x_.display()) &&
           app.waitForLog("ZqLiteApplication: IPC Connected to Server");
}

QProcessEnvironment ClipboardE2eFixture::displayEnvironment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", QString::fromStdString(x_.display()));
    return environment;
}

QProcessEnvironment ClipboardE2eFixture::qtProgramEnvironment() const {
    QProcessEnvironment environment = displayEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    // Qt's keymap library trips the strict string checks (see startProgram).
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":strict_string_checks=0:detect_leaks=0");
    return environment;
}

Paste ClipboardE2eFixture::xclip(const QStringList &arguments, const std::string &input) {
    QProcess process;
    process.setProcessEnvironment(displayEnvironment());
    process.start("xclip", QStringList{"-selection", "clipboard"} + arguments);
    // Closing the write channel gives xclip its end of input; without it xclip would keep reading
    // until the time limit.
    if (arguments.contains("-i")) {
        process.write(input.data(), static_cast<qint64>(input.size()));
        process.closeWriteChannel();
    }
    Paste paste;
    // On a time-out the process is killed and reaped before it is destroyed, and the untouched
    // Paste reports -1.
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return paste;
    }
    paste.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    paste.text = process.readAllStandardOutput().toStdString();
    return paste;
}

// Every poll runs a complete xclip, and the target is found as a substring of the list it prints.
bool ClipboardE2eFixture::waitForTarget(const std::string &target) {
    return QTest::qWaitFor(
        [&] {
            return xclip({"-o", "-t", "TARGETS"}).text.find(target) != std::string::npos;
        },
        20000);
}

std::vector<std::string> ClipboardE2eFixture::textsSent(const StandInProcess &standIn) {
    std::vector<std::string> texts;
    for (const QJsonObject &line : standIn.recorded()) {
        if (line.value("cmd").toInt() == 16) {
            const std::string text = line.value("data").toString().toStdString();
            // Without a zero, find gives npos and substr keeps the whole text; "abc" followed by a
            // zero becomes "abc".
            texts.push_back(text.substr(0, text.find('\0')));
        }
    }
    return texts;
}

// Records keep the order in which they were recorded, so tests can index the first and second
// answer.
std::vector<QJsonObject> ClipboardE2eFixture::clipRecords(const StandInProcess &standIn, const char *kind) {
    std::vector<QJsonObject> lines;
    for (const QJsonObject &line : standIn.recorded()) {
        if (line.value("clip").toString() == kind) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Base64 carries zeros and bytes that are not UTF-8, which a JSON string could not hold unchanged.
QJsonObject ClipboardE2eFixture::offered(int id, const std::string &name, const std::string &bytes) {
    return QJsonObject{{"id", id},
                       {"name", QString::fromStdString(name)},
                       {"base64", QString::fromLatin1(QByteArray::fromStdString(bytes).toBase64())}};
}

std::string ClipboardE2eFixture::fuseMissing() {
    // Opening the device tests this user's permission too, not just that it exists.
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return "/dev/fuse cannot be opened (" + std::string(std::strerror(errno)) + ")";
    }
    ::close(fd);
    QProcess version;
    version.start("fusermount3", {"-V"});
    // A program that cannot be started also fails waitForFinished, so it gets the same message as
    // one that ends badly.
    if (!version.waitForFinished(10000) || version.exitStatus() != QProcess::NormalExit || version.exitCode() != 0) {
        version.kill();
        version.waitForFinished();
        return "fusermount3 (package fuse3) is missing";
    }
    return {};
}

bool ClipboardE2eFixture::pushFromThePeer() {
    return platform::serviceControlManager().control("QuillonLiteService", 135) == platform::service_error::kSuccess;
}

void ClipboardE2eFixture::shortenPeerTimeout(int timeoutMs) {
    // This replaces the whole host configuration. The temporary stream closes at the end of the
    // statement, so the file is complete on return.
    std::ofstream(platform::hostConfigPath()) << "[host]\nclipboard_peer_timeout_ms=" << timeoutMs << "\n";
}

void writeFile(const std::filesystem::path &file, const std::string &bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

std::filesystem::path freshSysrootFolder(const std::string &name) {
    // The name must be relative: joining an absolute path would discard the sysroot, and
    // remove_all would then delete that folder instead.
    const std::filesystem::path folder = platform::sysrootPath() / std::filesystem::u8path(name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

} // namespace quillon::test
