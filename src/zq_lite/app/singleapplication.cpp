/*
 * Decides at construction whether this process is the first instance, and links later instances to
 * the first. The named mutex gives the answer: a process that finds it already existing sends one
 * message over the local socket and builds no server, while any other process starts listening. On
 * the listening side each connection passes from slotNewPendingConnection to onReadyRead, which
 * takes a single message and then drops the socket.
 */
#include "zq_lite/app/singleapplication.h"

#include <cstdio>
#include <string>

#include <QLocalServer>
#include <QLocalSocket>

#include "base/log/log.h"
#include "platform/named_mutex.h"
#include "platform/sysroot.h"

namespace {
// One connection delivers one short message; anything longer is not ours.
constexpr qint64 kMaxMessageBytes = 64;
} // namespace

SingleApplication::SingleApplication(int &argc, char **argv) : QApplication(argc, argv) {
    platform::NamedMutex::Result result = platform::NamedMutex::Result::Failed;
    instanceMutex = platform::NamedMutex::create(kInstanceMutexName, result);
    // Only AlreadyExisted marks a later instance; a mutex that could not be created lets the
    // program go on as a first one.
    alreadyRunning = result == platform::NamedMutex::Result::AlreadyExisted;
    if (alreadyRunning) {
        sendActivateMessage();
        return;
    }
    createLocalServer();
}

SingleApplication::~SingleApplication() {
    instanceMutex.reset();
    if (localServer) {
        localServer->close();
        delete localServer;
        localServer = nullptr;
    }
}

QString SingleApplication::localServerPath() {
    return QString::fromStdString(platform::runObjectPath(kLocalServerName, ".sock").string());
}

bool SingleApplication::sendActivateMessage(int connectTimeoutMs, int writeTimeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(localServerPath(), QIODevice::ReadWrite);
    if (!socket.waitForConnected(connectTimeoutMs)) {
        return false;
    }
    // The terminating zero is not sent, so the receiver compares exactly the eight bytes of
    // "activate".
    socket.write(kActivateMessage, sizeof(kActivateMessage) - 1);
    const bool written = socket.waitForBytesWritten(writeTimeoutMs);
    socket.close();
    return written;
}

void SingleApplication::createLocalServer() {
    localServer = new QLocalServer(this);
    const QString path = localServerPath();
    // A socket file left by a process that ended without closing its server would make listen
    // fail, so it is removed first.
    QLocalServer::removeServer(path);
    if (!localServer->listen(path)) {
        LOG_INFO(LogModule::Global) << "SingleApplication: Failed to listen on local server";
        return;
    }
    connect(localServer, &QLocalServer::newConnection, this, &SingleApplication::slotNewPendingConnection);
}

void SingleApplication::slotNewPendingConnection() {
    if (!localServer) {
        return;
    }
    QLocalSocket *socket = localServer->nextPendingConnection();
    if (!socket) {
        return;
    }
    connect(socket, &QIODevice::readyRead, this, &SingleApplication::onReadyRead);
    // A client that closes before its bytes arrive would otherwise stay around.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
}

void SingleApplication::onReadyRead() {
    // sender() names the socket only while the slot runs from that socket's own signal; a direct
    // call ends here.
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    if (!socket) {
        return;
    }
    const QByteArray message = socket->read(kMaxMessageBytes);
    // Control bytes from another process are written escaped: one log line per message.
    std::string printable;
    for (const char c : message) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", static_cast<unsigned char>(c));
            printable += hex;
        } else {
            printable += c;
        }
    }
    LOG_INFO(LogModule::Global) << "SingleApplication: Received message:" << printable;
    // The whole message must match: "activate" followed by a newline is logged but brings nothing
    // up.
    if (message == QByteArray(kActivateMessage)) {
        activateMainWindow(false);
    }
    // One message per connection.
    disconnect(socket, &QIODevice::readyRead, this, &SingleApplication::onReadyRead);
    // The socket is still emitting readyRead here, so its deletion waits for the event loop.
    socket->deleteLater();
}
