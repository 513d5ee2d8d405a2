// CPU of the lite program per service push of command 12 (the remote-assist
// code, which the service sends again and again), beside a bare Qt client that
// uses no code of this project (a QLocalSocket reading the frames, QJsonDocument
// parsing them, the same three log lines through spdlog), in the same run.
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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Delegate.h>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/core_application.h"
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

// What the program's path does for one push, done the plain way with no code
// of this project: a QLocalSocket reads the frame (a 12-byte header: "mipc",
// the total length, a reserved word), QJsonDocument parses the payload, and the
// same three lines go through spdlog to a rotating file set up as the
// program's log (flushed at every line).
class BareClient {
public:
    BareClient(BatchMeter *meter, std::shared_ptr<spdlog::logger> log) : meter_(meter), log_(std::move(log)) {
        QObject::connect(&socket_, &QLocalSocket::readyRead, [this] { onReadable(); });
    }
    bool connectTo(const QString &path) {
        socket_.connectToServer(path);
        return socket_.waitForConnected(30000);
    }
    void send(const QByteArray &payload) {
        const quint32 header[3] = {qToLittleEndian(kMagic), qToLittleEndian(quint32(kHeaderSize + payload.size())), 0};
        socket_.write(reinterpret_cast<const char *>(header), kHeaderSize);
        socket_.write(payload);
        socket_.flush();
    }

private:
    static constexpr quint32 kHeaderSize = 12;
    static constexpr quint32 kMagic = 'm' | ('i' << 8) | ('p' << 16) | (quint32('c') << 24);

    void onReadable() {
        pending_ += socket_.readAll();
        int at = 0;
        while (pending_.size() - at >= int(kHeaderSize)) {
            quint32 header[3];
            std::memcpy(header, pending_.constData() + at, kHeaderSize);
            const quint32 total = qFromLittleEndian(header[1]);
            if (qFromLittleEndian(header[0]) != kMagic || total < kHeaderSize) {
                say("failed: a bad frame");
                QCoreApplication::exit(1);
                return;
            }
            if (quint32(pending_.size() - at) < total) {
                break;
            }
            onPayload(QByteArray::fromRawData(pending_.constData() + at + kHeaderSize, int(total - kHeaderSize)));
            at += int(total);
        }
        pending_.remove(0, at);
    }

    void onPayload(const QByteArray &payload) {
        const QJsonObject message = QJsonDocument::fromJson(payload).object();
        const int cmd = message.value("cmd").toInt();
        QJsonObject loggable = message;
        for (const char *secret : {"code", "customize_code"}) {
            if (loggable.contains(secret)) {
                loggable.insert(secret, "<redacted>");
            }
        }
        log_->info("[ClientIpc] [ipc_client.cpp:1] [onRecvData] ipc_message_received: command={}, json={}", cmd,
                   QJsonDocument(loggable).toJson(QJsonDocument::Compact).toStdString());
        if (cmd != 12) {
            return;
        }
        const std::string deviceId = message.value("remote_device_id").toString().toStdString();
        log_->info("[Global] [application.cpp:1] [onRemoteAssistCode] ZqLiteApplication: Remote assist code "
                   "received, deviceId:{}",
                   deviceId);
        log_->info("[Global] [main_window.cpp:1] [updateRemoteAssistInfo] [MainWindow] updateRemoteAssistInfo, "
                   "deviceId={}, verifyCode length={}",
                   deviceId, message.value("code").toString().size());
        meter_->onPush();
    }

    BatchMeter *meter_;
    std::shared_ptr<spdlog::logger> log_;
    QLocalSocket socket_;
    QByteArray pending_;
};

// The service's socket, as the driver found it (see Service::start).
constexpr char kSocketVariable[] = "LITE_PUSH_SERVICE_SOCKET";

int runBareClient(int argc, char **argv) {
    QApplication app(argc, argv);
    const QString socketPath = qEnvironmentVariable(kSocketVariable);
    // A log file in a folder of its own, set up as the program sets up its log.
    const QString folder = qEnvironmentVariable("QUILLON_SYSROOT") + "/bare_client_log";
    QDir().mkpath(folder);
    auto log = std::make_shared<spdlog::logger>("bare", std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                                                            (folder + "/bare.log").toStdString(), 10485760, 5, false));
    log->set_level(spdlog::level::info);
    log->flush_on(spdlog::level::info);
    log->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y%m%d %H:%M:%S.%e] [%L] [%t] %v", spdlog::pattern_time_type::local, std::string("\r\n")));

    BareClient *client = nullptr;
    BatchMeter meter([&client] { client->send("{\"cmd\":7}"); });
    BareClient bare(&meter, log);
    client = &bare;
    if (!bare.connectTo(socketPath)) {
        say("failed: no connection");
        return 1;
    }
    watchCommands(&app, &meter);
    say("ready");
    return app.exec();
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
        if (!QTest::qWaitFor(
                [&] {
                    QFile out(output);
                    return out.open(QIODevice::ReadOnly) && out.readAll().contains("\nready\n");
                },
                60000)) {
            return false;
        }
        // The bare client reaches the service by its socket: the only one in
        // the shared sysroot's run folder while no client runs yet.
        const QDir run(qEnvironmentVariable("QUILLON_SYSROOT") + "/run");
        const QStringList sockets = run.entryList({"*.sock"}, QDir::System | QDir::Files);
        if (sockets.size() != 1) {
            std::fprintf(stderr, "lite_push_bench: %lld sockets in %s, one expected\n",
                         static_cast<long long>(sockets.size()), qPrintable(run.path()));
            return false;
        }
        qputenv(kSocketVariable, run.filePath(sockets.front()).toLocal8Bit());
        return true;
    }

    ~Service() { child_.stop(false); }

private:
    Child child_;
};

// One client process under measurement, driven batch by batch.
class MeasuredClient {
public:
    explicit MeasuredClient(const char *kind) : kind_(kind) {}
    // Started, connected and through one batch: the first code changes the
    // labels' look once. Empty when all went well, else what failed.
    QByteArray start() {
        if (!child_.start(QCoreApplication::applicationFilePath(), {"--client", kind_})) {
            return "the client did not start";
        }
        const QByteArray ready = child_.readLine({"ready", "failed"});
        if (ready != "ready") {
            return "the client is not ready: " + ready;
        }
        return batchSeconds() < 0 ? "the first batch did not end" : QByteArray();
    }
    // The client's CPU seconds for one batch, or -1.
    double batchSeconds() {
        child_.send("push");
        const QByteArray line = child_.readLine({"done"});
        return line.startsWith("done ") ? line.mid(5).toDouble() / 1e9 : -1;
    }
    void stop() { child_.stop(); }

private:
    const char *kind_;
    Child child_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

std::string summary(const std::vector<double> &secondsPerBatch) {
    const auto [low, high] = std::minmax_element(secondsPerBatch.begin(), secondsPerBatch.end());
    char text[96];
    std::snprintf(text, sizeof(text), "%.1f us (%.1f-%.1f)", median(secondsPerBatch) * 1e6 / kPushesPerBatch,
                  *low * 1e6 / kPushesPerBatch, *high * 1e6 / kPushesPerBatch);
    return text;
}

// Both clients connected at once and their batches in turns (the first of
// each pair alternating), so both see the same state of the machine. The
// iteration time is the program's; the bare client's is a counter beside it.
void BM_CpuPerCommand12(benchmark::State &state) {
    MeasuredClient bare("bare");
    MeasuredClient lite("lite");
    for (MeasuredClient *client : {&bare, &lite}) {
        const QByteArray failure = client->start();
        if (!failure.isEmpty()) {
            state.SkipWithError(failure.constData());
            return;
        }
    }
    std::vector<double> bareSeconds;
    std::vector<double> liteSeconds;
    for (auto _ : state) {
        const bool bareFirst = liteSeconds.size() % 2 == 0;
        const double first = bareFirst ? bare.batchSeconds() : lite.batchSeconds();
        const double second = bareFirst ? lite.batchSeconds() : bare.batchSeconds();
        if (first < 0 || second < 0) {
            state.SkipWithError("a batch did not end");
            return;
        }
        bareSeconds.push_back(bareFirst ? first : second);
        liteSeconds.push_back(bareFirst ? second : first);
        state.SetIterationTime(liteSeconds.back());
    }
    const double ratio = median(liteSeconds) / median(bareSeconds);
    state.counters["lite_us_per_push"] = median(liteSeconds) * 1e6 / kPushesPerBatch;
    state.counters["bare_us_per_push"] = median(bareSeconds) * 1e6 / kPushesPerBatch;
    state.counters["ratio"] = ratio;
    std::printf("CPU per command 12 (median and range of %zu batches in turns): lite program %s, bare Qt client %s, "
                "ratio %.2f (goal: at most 2)\n",
                liteSeconds.size(), summary(liteSeconds).c_str(), summary(bareSeconds).c_str(), ratio);
    bare.stop();
    lite.stop();
}

BENCHMARK(BM_CpuPerCommand12)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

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
    return 0;
}
