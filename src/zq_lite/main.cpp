// QuillonLiteInner: the lite program's entry.
//
// Interrupt and terminate signals end the program without the quit flow,
// whatever window it shows: the handler only writes a byte into a pipe (all a
// signal handler may safely do here), which every event loop of the program
// watches from the moment its application object exists; a signal that came
// earlier waits in the pipe until then.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include "base/log/log.h"
#include "platform/display_probe.h"
#include "platform/heap_slack.h"
#include "platform/host_desktop.h"
#include "platform/sysroot.h"
#include "platform/window_system.h"
#include "zq_lite/app/event_loop_exit_guard.h"
#include "zq_lite/app/server_process_sweep.h"
#include "zq_lite/app/zq_lite_application.h"
#include "zq_lite/homepage/zq_lite_main_window.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminateSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
}

void installSignalHandlers() {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = onTerminateSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// Set once a signal has been read: a loop that starts afterwards is not entered.
bool g_terminateRequested = false;

// Ends every event loop running, the main one and a window's own (a modal
// window's exec) alike, once a signal comes.
void watchSignalPipe(QObject *context) {
    if (g_signalPipe[0] < 0) {
        return;
    }
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
        char buffer[16];
        while (::read(g_signalPipe[0], buffer, sizeof(buffer)) > 0) {
        }
        g_terminateRequested = true;
        QCoreApplication::exit(0);
    });
}

// With QUILLON_SCREENSHOT=<file>, the main window is saved there once it has
// been shown (the run command does this under Xvfb, where nobody can look).
class ScreenshotOnShow : public QObject {
public:
    ScreenshotOnShow(QWidget *window, QString file) : QObject(window), window_(window), file_(std::move(file)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == window_ && event->type() == QEvent::Show && !taken_) {
            taken_ = true;
            // Give the first paint a moment to land.
            QTimer::singleShot(500, this, [this] {
                if (window_) {
                    const bool saved = window_->grab().save(file_);
                    LOG_INFO(LogModule::Global)
                        << "main window screenshot " << (saved ? "saved to " : "failed: ") << file_.toStdString();
                }
            });
        }
        return false;
    }

private:
    QPointer<QWidget> window_;
    QString file_;
    bool taken_ = false;
};

// A sysroot that is not this user's own would have the program start and
// trust what others put there (the service it starts, its keys, its
// registry): nothing starts, and the person is told why, in the log and in a
// window. Where nobody can look (no desktop of a person) the window is only
// drawn when a screenshot of it is asked for.
int refuseSysroot(int &argc, char **argv, const std::string &why, const std::string &advice) {
    // The folder as the person named it: the reason may lie on the way to where it leads.
    const char *named = std::getenv("QUILLON_SYSROOT");
    const std::string root = named && *named ? std::string(named) : platform::sysrootPath().string();
    std::fprintf(stderr, "QuillonLiteInner: the sysroot %s is refused: %s\n%s\n", root.c_str(), why.c_str(),
                 advice.c_str());
    QApplication app(argc, argv);
    watchSignalPipe(&app);
    ZqLiteApplication::initLogFolder();
    LOG_ERROR(LogModule::Global) << "sysroot " << root << " refused: " << why << "; the program does not start";

    const char *screenshot = std::getenv("QUILLON_SCREENSHOT");
    const bool saveShot = screenshot && *screenshot;
    if (!saveShot && !platform::hostDesktop().personsDesktop) {
        return 1;
    }
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8("KelvoraOrvo远程 精简版"),
                    QString::fromUtf8("无法启动：模拟系统文件夹不安全。\n"
                                      "The program cannot start: its sysroot folder is refused.\n\n%1\n%2\n\n%3")
                        .arg(QString::fromStdString(root), QString::fromStdString(why), QString::fromStdString(advice)),
                    QMessageBox::Ok);
    if (saveShot) {
        QTimer::singleShot(500, &box, [&box, screenshot] {
            const bool saved = box.grab().save(QString::fromLocal8Bit(screenshot));
            LOG_INFO(LogModule::Global) << "refusal window screenshot " << (saved ? "saved to " : "failed: ")
                                        << screenshot;
            box.done(QMessageBox::Ok);
        });
    }
    // A signal that came before the window waits in the pipe and ends this loop at once.
    QTimer::singleShot(0, &box, [] { LOG_INFO(LogModule::Global) << "sysroot refusal window shown"; });
    box.exec();
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    // Without a window system Qt would abort with its own text; say it in one line.
    // The probe's connection stays open until Qt has its own, so that an X
    // server with no other client does not reset in between (the host's
    // decision below asks the display too).
    // A relative QUILLON_SYSROOT, or one through links, becomes the folder it
    // names now, for this process and the service it starts from its own folder.
    platform::fixSysrootPath();
    platform::DisplayHold displayHold;
    std::string why;
    if (!platform::windowSystemReachable(why, displayHold)) {
        std::fprintf(stderr, "QuillonLiteInner: %s\n", why.c_str());
        return 1;
    }
    // Before any thread: the host's decision may change what the process's
    // libraries find in its environment.
    platform::decideHostAtStartUp();
    platform::keepHeapSlackForTransfers();
    platform::useCpuDrawnWindows();
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    installSignalHandlers();

    // Before the single-instance socket or anything else is placed in it.
    if (std::string sysrootWhy, advice; !platform::checkSysroot(&sysrootWhy, &advice)) {
        return refuseSysroot(argc, argv, sysrootWhy, advice);
    }

    int exitCode = -1;
    {
        ZqLiteApplication app(argc, argv);
        displayHold.release();
        QFont font = QApplication::font();
        font.setStyleStrategy(QFont::PreferAntialias);
        font.setHintingPreference(QFont::PreferFullHinting);
        QApplication::setFont(font);

        if (app.isAlreadyRunning()) {
            LOG_INFO(LogModule::Global) << "QuillonLiteInner: Another instance is already running. Exiting.";
        } else {
            watchSignalPipe(&app);
            app.init();
            const char *screenshot = std::getenv("QUILLON_SCREENSHOT");
            if (screenshot && *screenshot && app.getMainWindow()) {
                new ScreenshotOnShow(app.getMainWindow(), QString::fromLocal8Bit(screenshot));
            }
            if (g_terminateRequested) {
                // A signal read in a loop of init (a window's own) ended that
                // loop; the main one is not entered.
                exitCode = 0;
            } else {
                // Qt's X11 platform calls exit() from within the loop when the
                // display goes away, under threads that still run.
                EventLoopExitGuard exitGuard;
                exitCode = app.exec();
            }
            LOG_INFO(LogModule::Global) << "QuillonLiteInner exited with code:" << exitCode;
            terminateServerProcesses();
        }
    }
    return exitCode;
}
