// CPU of the lite program per service push of command 12 (the remote-assist
// code, which the service sends again and again), beside a bare Qt client that
// reads the same frames through the same IPC library and writes the same log
// lines, in the same run.
//
// Three kinds of processes: this driver; the stand-in service, scripted to
// answer command 7 with a batch of command-12 pushes; and the client under
// measurement, started from this binary with "--client lite" (the program's
// application object with its main window shown, as after a guest login) or
// "--client bare". A client asks for a batch, counts the pushes it handles,
// lets its event loop run dry (paints included) and reports its own process CPU
// for the batch; the service's CPU is not counted on either side.
//
//   lite_push_bench [--benchmark_...]     the driver
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <Poco/Delegate.h>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/log/log.h"
#include "base/log/rotating_log.h"
#include "ipc/ipc_api.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/utils/global_config.h"
#include "zq_lite/app/zq_lite_application.h"
#include "zq_lite/homepage/zq_lite_main_window.h"

namespace {

constexpr int kPushesPerBatch = 100;
constexpr int kBatchCommand = 7; // the stand-in answers it with the batch

QJsonObject remoteAssistCode() {
    // What the stand-in itself pushes after a guest login.
    return {{"cmd", 12},
            {"refresh_type", 2},
            {"enable_remote_assist", true},
            {"code", "a1b2c3"},
            {"remote_device_id", "123456789"},
            {"modify_type", 31},
            {"operation", 0},
            {"verify_type", 0},
            {"connect_type", 0},
            {"customize_code", ""}};
}

int64_t processCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void say(const char *line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// ---- clients ----

// One batch: started by "push" on standard input, ended when the batch's last
// push has been handled and nothing is left to do.
class BatchMeter {
public:
    explicit BatchMeter(std::function<void()> request) : request_(std::move(request)) {}
    void onPush() {
        if (++handled_ == kPushesPerBatch && running_) {
            running_ = false;
            // Whatever the pushes left behind (layouts, paints) belongs to them.
            QMetaObject::invokeMethod(
                qApp, [this] { finish(); }, Qt::QueuedConnection);
        }
    }
    void start() {
        handled_ = 0;
        running_ = true;
        startNs_ = processCpuNs();
        request_();
    }

private:
    void finish() {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const int64_t used = processCpuNs() - startNs_;
        std::printf("done %lld\n", static_cast<long long>(used));
        std::fflush(stdout);
    }
    std::function<void()> request_;
    int handled_ = 0;
    bool running_ = false;
    int64_t startNs_ = 0;
};

void watchCommands(QObject *context, BatchMeter *meter) {
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [meter, notifier] {
        char buffer[64] = {};
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer) - 1);
        if (n <= 0 || std::strncmp(buffer, "quit", 4) == 0) {
            notifier->setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        meter->start();
    });
}

// What the program's path writes for one push, done the plain way.
class BareClient : public IIPCClientDispatch {
public:
    explicit BareClient(BatchMeter *meter) : meter_(meter) {}
    bool connected = false;
    void onConnected() override { connected = true; }
    void onDisconnected() override { connected = false; }
    void onError(int) override {}
    void onRecvData(const std::string &payload) override {
        const QJsonObject message = QJsonDocument::fromJson(QByteArray::fromStdString(payload)).object();
        const int cmd = message.value("cmd").toInt();
        QJsonObject loggable = message;
        for (const char *secret : {"code", "customize_code"}) {
            if (loggable.contains(secret)) {
                loggable.insert(secret, "<redacted>");
            }
        }
        LOG_INFO(LogModule::ClientIpc) << "ipc_message_received: command=" << cmd << ", json="
                                       << QJsonDocument(loggable).toJson(QJsonDocument::Compact).toStdString();
        if (cmd != 12) {
            return;
        }
        const std::string deviceId = message.value("remote_device_id").toString().toStdString();
        LOG_INFO(LogModule::Global) << "ZqLiteApplication: Remote assist code received, deviceId:" << deviceId;
        LOG_INFO(LogModule::Global) << "[MainWindow] updateRemoteAssistInfo, deviceId=" << deviceId
                                    << ", verifyCode length=" << message.value("code").toString().size();
        meter_->onPush();
    }

private:
    BatchMeter *meter_;
};

int runBareClient(int argc, char **argv) {
    QApplication app(argc, argv);
    // The program's own log file, in the same folder.
    const std::u16string base = GlobalConfig::getLogDir(u"client", true);
    const std::filesystem::path folder = std::filesystem::path(QString::fromStdU16String(base).toStdString()) / "Log";
    std::filesystem::create_directories(folder);
    initLog(QString::fromStdString(folder.string()).toStdU16String());

    BatchMeter meter([] { IPCApi::instance().sendMessage("{\"cmd\":7}"); });
    BareClient client(&meter);
    IPCApi::instance().registerClientDispatch(&client);
    IPCApi::instance().connectToServer(IpcSvrProxy::kServerPipeName);
    if (!QTest::qWaitFor([&] { return client.connected; }, 30000)) {
        say("failed: no connection");
        return 1;
    }
    watchCommands(&app, &meter);
    say("ready");
    const int code = app.exec();
    IPCApi::instance().unregisterClientDispatch();
    IPCApi::instance().reset();
    return code;
}

class PushCounter {
public:
    explicit PushCounter(BatchMeter *meter) : meter_(meter) {}
    void onCode(const void *, remote_assist::RemoteAssistSettingInfo &) { meter_->onPush(); }

private:
    BatchMeter *meter_;
};

int runLiteClient(int argc, char **argv) {
    ZqLiteApplication app(argc, argv);
    app.init();
    IpcSvrProxy *proxy = app.getCoreApp()->getIpcSvrProxy();
    // Connected, logged in as a guest and shown, as a person sees it.
    if (!QTest::qWaitFor([&] { return proxy->isConnected() && app.getMainWindow()->isVisible(); }, 90000)) {
        say("failed: the main window did not show");
        return 1;
    }
    if (!QTest::qWaitForWindowExposed(app.getMainWindow())) {
        say("failed: the main window is not exposed");
        return 1;
    }
    BatchMeter meter([proxy] { proxy->sendReqRetryInitDevice(); });
    PushCounter counter(&meter);
    // After the application's own subscriber: a push counts once the window has it.
    proxy->remoteAssistCodeEvent += Poco::delegate(&counter, &PushCounter::onCode);
    watchCommands(&app, &meter);
    say("ready");
    const int code = app.exec();
    proxy->remoteAssistCodeEvent -= Poco::delegate(&counter, &PushCounter::onCode);
    return code;
}

// ---- driver ----

class Child {
public:
    void setOutputFile(const QString &file) { process_.setStandardOutputFile(file); }
    bool start(const QString &program, const QStringList &arguments) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, arguments);
        return process_.waitForStarted(10000);
    }
    // The next line the child writes that starts with one of the words (the
    // children's log lines go to the same output); empty when none came in time.
    QByteArray readLine(std::initializer_list<const char *> words, int timeoutMs = 60000) {
        for (;;) {
            while (!process_.canReadLine()) {
                if (!process_.waitForReadyRead(timeoutMs)) {
                    if (qEnvironmentVariableIsSet("LITE_PUSH_DEBUG")) {
                        std::fprintf(stderr, "no line: state %d, error %s\n", process_.state(),
                                     qPrintable(process_.errorString()));
                    }
                    return {};
                }
            }
            const QByteArray line = process_.readLine().trimmed();
            if (qEnvironmentVariableIsSet("LITE_PUSH_DEBUG")) {
                std::fprintf(stderr, "child: %s\n", line.constData());
            }
            for (const char *word : words) {
                if (line.startsWith(word)) {
                    return line;
                }
            }
        }
    }
    void send(const char *line) {
        process_.write(line);
        process_.write("\n");
        process_.waitForBytesWritten(5000);
    }
    // Asks a client to quit; a service is ended with SIGTERM.
    void stop(bool askFirst = true) {
        if (process_.state() == QProcess::NotRunning) {
            return;
        }
        if (askFirst) {
            send("quit");
        } else {
            process_.terminate();
        }
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    ~Child() { stop(); }

private:
    QProcess process_;
};

QString binDir() {
    // Benchmarks live in bench/, the programs in bin/ beside it.
    return QDir(QCoreApplication::applicationDirPath() + "/../bin").absolutePath();
}

// The stand-in service for the whole run.
class Service {
public:
    bool start(const QString &folder) {
        const QString script = folder + "/push_script.json";
        QJsonArray batch;
        for (int i = 0; i < kPushesPerBatch; ++i) {
            batch.append(remoteAssistCode());
        }
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly)) {
            return false;
        }
        file.write(
            QJsonDocument(QJsonObject{{"replies", QJsonObject{{QString::number(kBatchCommand), batch}}}}).toJson());
        file.close();
        const QString program = binDir() + "/QuillonLiteService";
        if (QProcess::execute(program, {"--install", "--script", script}) != 0) {
            return false;
        }
        // Its log goes to a file: a pipe nobody reads would stop it once full.
        const QString output = folder + "/service.out";
        child_.setOutputFile(output);
        if (!child_.start(program, {"--script", script})) {
            return false;
        }
        return QTest::qWaitFor(
            [&] {
                QFile out(output);
                return out.open(QIODevice::ReadOnly) && out.readAll().contains("\nready\n");
            },
            60000);
    }

    ~Service() { child_.stop(false); }

private:
    Child child_;
};

double g_cpuPerPushUs[2] = {0, 0};

void BM_CpuPerCommand12(benchmark::State &state, const char *kind) {
    Child client;
    if (!client.start(QCoreApplication::applicationFilePath(), {"--client", kind})) {
        state.SkipWithError("the client did not start");
        return;
    }
    const QByteArray ready = client.readLine({"ready", "failed"});
    if (ready != "ready") {
        state.SkipWithError(("the client is not ready: " + ready).constData());
        return;
    }
    // One batch first: the first code changes the labels' look once.
    client.send("push");
    client.readLine({"done"});
    double total = 0;
    for (auto _ : state) {
        client.send("push");
        const QByteArray line = client.readLine({"done"});
        if (!line.startsWith("done ")) {
            state.SkipWithError(("a batch did not end: " + line).constData());
            return;
        }
        const double seconds = line.mid(5).toDouble() / 1e9;
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double perPushUs = total * 1e6 / (static_cast<double>(state.iterations()) * kPushesPerBatch);
    state.counters["cpu_us_per_push"] = perPushUs;
    g_cpuPerPushUs[std::strcmp(kind, "lite") == 0 ? 1 : 0] = perPushUs;
    client.stop();
}

BENCHMARK_CAPTURE(BM_CpuPerCommand12, bare_qt_client, "bare")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);
BENCHMARK_CAPTURE(BM_CpuPerCommand12, lite_program, "lite")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

} // namespace

int main(int argc, char **argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    if (argc == 3 && std::strcmp(argv[1], "--client") == 0) {
        int clientArgc = 1;
        return std::strcmp(argv[2], "lite") == 0 ? runLiteClient(clientArgc, argv) : runBareClient(clientArgc, argv);
    }
    // Every process of the run shares one fresh sysroot.
    QTemporaryDir sysroot;
    if (!std::getenv("QUILLON_SYSROOT")) {
        setenv("QUILLON_SYSROOT", sysroot.path().toLocal8Bit().constData(), 1);
    }
    QCoreApplication app(argc, argv);
    Service service;
    if (!service.start(sysroot.path())) {
        std::fprintf(stderr, "lite_push_bench: the stand-in service did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_cpuPerPushUs[0] > 0 && g_cpuPerPushUs[1] > 0) {
        std::printf("CPU per command 12: lite program %.1f us, bare Qt client %.1f us, ratio %.2f (goal: at most 2)\n",
                    g_cpuPerPushUs[1], g_cpuPerPushUs[0], g_cpuPerPushUs[1] / g_cpuPerPushUs[0]);
    }
    return 0;
}
