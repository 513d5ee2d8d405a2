#pragma once

// The stand-in peer (standins/streamer/peer) as a child process of a test: the
// signalling server and controlled device behind the stand-in engine. A room
// reaches it when its signalling list names signalingAddress().
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>

#include "platform/processes.h"

namespace quillon::test {

class StandInPeerProcess {
public:
    StandInPeerProcess();
    ~StandInPeerProcess(); // kills the child

    // Script: lines per engine operation ("on") and the echo answer ("echo").
    void setScript(const QJsonObject &script);
    // Starts the child and waits until it accepts connections.
    bool start();
    void kill();
    // Stops the child as a device that takes nothing more would (SIGSTOP),
    // or lets it go on (SIGCONT).
    void suspend(bool suspended);

    // "unix:<socket path>", for a room response's signalling list.
    std::string signalingAddress() const { return "unix:" + socket_.string(); }

    // Sends engine callback lines to a room now (the last room logged in when
    // handle is 0); true when the peer had that room.
    bool run(const QJsonArray &lines, int handle = 0);
    bool setEcho(const QJsonObject &echo);
    // How RPC requests are answered (see the peer's "rpc" script key).
    bool setRpc(const QJsonObject &rpc);
    // Serves this folder as the device's C:\data to file transfers.
    bool setFiles(const QString &root);
    // How the program's port-mapping SYNs are answered (see the peer's
    // "port_mapping" script key): "connect", "refuse", "not_json" or "silent".
    bool setPortMapping(const QString &synAck);

    // Every line of the record so far, parsed.
    std::vector<QJsonObject> recorded() const;
    // The recorded engine operations "op" (and, for "send", of that slot).
    std::vector<QJsonObject> recorded(const std::string &op, int slot = -1) const;

    // Peer callback lines.
    static QJsonObject state(const char *cb, int value);
    static QJsonObject channel(const QString &name);
    static QJsonObject bytes(const char *cb, const std::string &data);

private:
    bool request(const QJsonObject &line);

    std::filesystem::path folder_;
    std::filesystem::path socket_;
    std::filesystem::path script_;
    std::filesystem::path record_;
    std::unique_ptr<platform::Process> process_;
    int control_ = -1;
};

} // namespace quillon::test
