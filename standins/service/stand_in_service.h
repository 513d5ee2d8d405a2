#pragma once

// The stand-in local service: the service end of the program's pipe. It holds
// the readiness mutex and the pipe, answers the program's commands with
// plausible replies, accepts the service control codes, and can be scripted:
//
//   script  {"replies": {"<cmd>": [<message>, ...]}, "on_connect": [<message>, ...]}
//           replies to a command replace the built-in ones (an empty list: no
//           reply); on_connect messages are pushed to every new client.
//   record  every command received, one JSON object a line, and every control
//           code as {"control": <code>}.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>

#include "ipc/ipc_api.h"

namespace platform {
class ServiceControlHandler;
}

struct StandInOptions {
    std::filesystem::path script;
    std::filesystem::path record;
    uint32_t readyDelayMs = 0;
    bool verifyClients = false;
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
    void stopServer();
    uint32_t onControl(uint32_t code);
    void record(const QJsonObject &line);
    std::vector<QJsonObject> builtInReplies(int cmd, const QJsonObject &message);
    void sendAll(const std::string &uuid, const std::vector<QJsonObject> &messages);

    StandInOptions options_;
    std::map<int, QJsonArray> scriptedReplies_;
    QJsonArray onConnect_;
    std::mutex recordMutex_;
    std::ofstream recordFile_;
    std::unique_ptr<platform::ServiceControlHandler> control_;
    bool serving_ = false;
    bool controllable_ = true;
};
