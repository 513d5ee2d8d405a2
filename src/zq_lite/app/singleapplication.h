#pragma once

// Makes the program a single-instance program. The first process owns the
// named instance mutex and listens on a local socket; a later process finds the
// mutex, asks the first one to bring its window up ("activate") and leaves.
//
//   ZqLiteApplication app(argc, argv);   // a SingleApplication
//   if (app.isAlreadyRunning()) return -1;
//
// GUI thread only. The socket lives in the sysroot's run folder, so separate
// simulated hosts (and parallel tests) never reach each other's instance.

#include <memory>

#include <QApplication>
#include <QString>

class QLocalServer;

namespace platform {
class NamedMutex;
}

class SingleApplication : public QApplication {
    Q_OBJECT
public:
    static constexpr char kInstanceMutexName[] = "Global\\QuillonLite-SingleApp-A1B2C3D4-E5F6-7890-ABCD-EF1234567890";
    static constexpr char kLocalServerName[] = "QuillonLite-LocalServer";
    static constexpr char kActivateMessage[] = "activate";
    static constexpr int kConnectTimeoutMs = 3000;
    static constexpr int kWriteTimeoutMs = 1000;

    SingleApplication(int &argc, char **argv);
    ~SingleApplication() override;

    bool isAlreadyRunning() const { return alreadyRunning; }
    QLocalServer *server() const { return localServer; }

    // The full socket path the local server listens on (a plain name would put
    // it in the shared /tmp).
    static QString localServerPath();
    // What a second instance does: connects, sends "activate" and closes.
    // Returns whether the message was written (the caller does not look).
    static bool sendActivateMessage(int connectTimeoutMs = kConnectTimeoutMs, int writeTimeoutMs = kWriteTimeoutMs);

    virtual void activateMainWindow(bool hideFirst) = 0;

protected:
    void createLocalServer();

private slots:
    void slotNewPendingConnection();
    void onReadyRead();

private:
    std::unique_ptr<platform::NamedMutex> instanceMutex;
    bool alreadyRunning = false;
    QLocalServer *localServer = nullptr;
};
