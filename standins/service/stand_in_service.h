#pragma once

// The stand-in local service: the service end of the program's pipe. It holds
// the readiness mutex and the pipe, answers the program's commands with
// plausible replies, accepts the service control codes, and can be scripted:
//
//   script  {"replies": {"<cmd>": [<message>, ...]}, "on_connect": [<message>, ...],
//            "framing": {"mode": "whole" | "coalesced" | "split",
//                        "piece_bytes": <n>, "pause_ms": <n>}}
//           replies to a command replace the built-in ones (an empty list: no
//           reply); on_connect messages are pushed to every new client.
//           "pushes": [<message>, ...] are sent when the test says: each
//           control code 135 sends the next one to every client (a
//           {"clipboard_offer": ...} changes the clipboard peer's offer,
//           clipboard_peer.h), and records {"pushed": <its index>}.
//           framing says how the messages sent together (the pushes of a
//           connect, the replies to one command) meet the stream: one write a
//           frame (whole, the default; a long run of frames, such as the
//           blocks of a large format, is made as the pipe takes it, a few
//           frames ahead of the writer), all their frames in one write
//           (coalesced), or every frame cut into writes of piece_bytes (default
//           5) with pause_ms (default 2) between them (split). Whatever the
//           mode, a client's messages keep their order.
//   record  every command received, one JSON object a line, and every control
//           code as {"control": <code>}.
//
// Built twice: as QuillonLiteService and under the real service process's image
// name, QuillonService, so that a program that looks for the service process
// by name finds it.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include "clipboard_peer.h"
#include "ipc/ipc_api.h"

namespace platform {
class Process;
class ServiceControlHandler;
} // namespace platform

struct StandInOptions {
    std::filesystem::path script;
    std::filesystem::path record;
    uint32_t readyDelayMs = 0;
    bool verifyClients = false;
};

// How the messages sent together are written (see above).
struct StandInFraming {
    enum class Mode { Whole, Coalesced, Split };
    Mode mode = Mode::Whole;
    uint32_t pieceBytes = 5;
    uint32_t pauseMs = 2;
};

class StandInService : public IIPCServerDispatch {
public:
    static constexpr char kServiceName[] = "QuillonLiteService";
    static constexpr char16_t kPipeName[] = u"Global\\ZQ-LITE-IPC-SERVER-A1D3F847-52C6-4B9E-8F21-E7B9A3C60D54";
    static constexpr char16_t kReadyMutex[] =
        u"Global\\ZQ-LITE-IPC-SERVER-INIT-KEY-C8E2D476-91A3-4F58-B6D0-3A7FC5E18B92";
    // The service's own control codes.
    static constexpr uint32_t kStopServer = 132;
    static constexpr uint32_t kStartServer = 133;
    static constexpr uint32_t kStopSelf = 134;
    // The next of the script's pushes goes out.
    static constexpr uint32_t kPushNext = 135;

    explicit StandInService(StandInOptions options);
    ~StandInService() override;

    // Loads the script, opens the control handler and, after the ready delay,
    // the pipe. False (with a message on stderr) when it cannot run.
    bool start();

    void onClientConnected(const std::string &uuid) override;
    void onClientDisconnected(const std::string &uuid) override;
    void onRecvData(const std::string &uuid, const std::string &payload) override;

private:
    void startServer();
    void pushNext();
    void stopServer();
    // The server process the real service keeps: a child "QuillonServer" that
    // only waits, started on code 133 and ended on 132 and when the service ends.
    void startServerProcess();
    void stopServerProcess();
    uint32_t onControl(uint32_t code);
    void record(const QJsonObject &line);
    std::vector<QJsonObject> builtInReplies(int cmd, const QJsonObject &message);
    void sendAll(const std::string &uuid, std::vector<clip_wire::Outgoing> messages);
    void sendCoalesced(const std::string &uuid, const std::vector<std::string> &frames);
    void queuePieces(const std::string &uuid, const std::vector<std::string> &frames);
    void writeNextPieces();
    // Whole mode: writes what the client waits for while the pipe's queue is short.
    void writeWaiting(const std::string &uuid);
    void writeAllWaiting();

    StandInOptions options_;
    std::map<int, QJsonArray> scriptedReplies_;
    QJsonArray onConnect_;
    QJsonArray pushes_;
    int nextPush_ = 0;
    std::set<std::string> clients_;
    StandInFraming framing_;
    // Split mode: the pieces each client still has to get, one per tick.
    std::map<std::string, std::deque<std::string>> pieces_;
    QTimer pieceTimer_;
    // Whole mode: the messages each client still has to get, made when written.
    std::map<std::string, std::deque<clip_wire::Outgoing>> waiting_;
    QTimer waitingTimer_;
    std::mutex recordMutex_;
    std::ofstream recordFile_;
    // Held while the handler is opened and stored: a control code that arrives
    // on the handler's thread before open() has returned waits for the member.
    std::mutex controlMutex_;
    std::unique_ptr<platform::ServiceControlHandler> control_;
    std::unique_ptr<platform::Process> serverProcess_;
    bool serving_ = false;
    bool controllable_ = true;
    // The peer's clipboard, when the script plays it (clipboard_peer.h).
    std::unique_ptr<ClipboardPeer> clipboardPeer_;
};
