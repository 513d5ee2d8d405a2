// A peer process for the IPC tests.
//   ipc_test_peer server <pipe> <mutex>   serves, echoes every frame back as "echo:" + payload,
//                                         prints "ready" once it listens; every client is let in
//   ipc_test_peer checking-server <pipe> <mutex>
//                                         the same, with the server's own check of its clients
//   ipc_test_peer client <pipe> <payload> sends one frame, exits 0 once answered,
//                                         1 when refused or not answered in 10 s
#include <cstdio>
#include <string>

#include <QCoreApplication>
#include <QTimer>

#include "ipc/ipc_api.h"
#include "ipc/ipc_server.h"

namespace {

std::u16string wide(const char *text) {
    return QString::fromUtf8(text).toStdU16String();
}

class EchoServer : public IIPCServerDispatch {
public:
    void onClientConnected(const std::string &) override {}
    void onClientDisconnected(const std::string &) override {}
    void onRecvData(const std::string &uuid, const std::string &payload) override {
        IPCApi::instance().send2Client(uuid, "echo:" + payload);
    }
};

class OneShotClient : public IIPCClientDispatch {
public:
    explicit OneShotClient(std::string payload) : payload_(std::move(payload)) {}
    void onConnected() override { IPCApi::instance().sendMessage(payload_); }
    void onDisconnected() override { QCoreApplication::exit(1); }
    void onError(int) override { QCoreApplication::exit(1); }
    void onRecvData(const std::string &) override { QCoreApplication::exit(0); }

private:
    std::string payload_;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: ipc_test_peer server|checking-server|client <pipe> <mutex|payload>\n");
        return 2;
    }
    const std::string mode = argv[1];
    int rc = 2;
    if (mode == "server" || mode == "checking-server") {
        EchoServer server;
        IPCApi::instance().registerServerDispatch(&server);
        if (mode == "server") {
            IPCApi::instance().serverObject()->setTestEnvironmentQuery([] { return true; });
        }
        IPCApi::instance().createServer(wide(argv[2]), wide(argv[3]));
        std::printf("ready\n");
        std::fflush(stdout);
        rc = app.exec();
        IPCApi::instance().reset();
    } else if (mode == "client") {
        OneShotClient client(argv[3]);
        IPCApi::instance().registerClientDispatch(&client);
        QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
        IPCApi::instance().connectToServer(wide(argv[2]));
        rc = app.exec();
        IPCApi::instance().unregisterClientDispatch();
        IPCApi::instance().reset();
    }
    return rc;
}
