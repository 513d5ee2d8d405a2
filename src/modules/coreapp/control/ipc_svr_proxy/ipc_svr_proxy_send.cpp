// Commands to the service: one JSON object each, "cmd" and the command's fields.
#include <sstream>

#include <Poco/JSON/Array.h>

#include "base/log/log.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "platform/last_error.h"
#include "platform/processes.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace {
// For log lines only, where flags are written as 1 or 0. The JSON fields are set from the bool
// itself and go out as true or false.
int digit(bool value) {
    return value ? 1 : 0;
}
} // namespace

// The last step of every command. It does not look at connected_, so each caller has to check
// first; sendReportSessionId is the exception. The text is indented by two spaces and spans
// several lines. A default Poco object writes its members in name order, so command 18 starts with
// "args" and not with "cmd": the receiver has to look fields up by name.
void IpcSvrProxy::send(Poco::JSON::Object &message) {
    std::ostringstream out;
    message.stringify(out, 2);
    IPCApi::instance().sendMessage(out.str());
}

// Each use starts a log entry of its own, so a method may write several. The macro is also used
// inside IPC_SIMPLE_COMMAND.
#define IPC_LOG LOG_INFO(LogModule::ClientIpc)

// The flag is logged before the check, so a dropped login leaves a line with 0. The token itself
// is not logged. Numbers sent here are separate from those received: 1 is a login in this
// direction and mobileEvent in the other.
void IpcSvrProxy::sendReqLoginByZorbToken(const std::string &token) {
    IPC_LOG << digit(connected_);
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 1);
    o.set("token", token);
    send(o);
}

// Same shape as command 1; the number alone tells the service which kind of token it gets.
void IpcSvrProxy::sendReqLoginByOrvoAccToken(const std::string &token) {
    IPC_LOG << digit(connected_);
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 2);
    o.set("token", token);
    send(o);
}

// A dropped call leaves no trace here, as the line is written only after the check. Neither the
// address nor the code is part of it.
void IpcSvrProxy::sendReqLoginByEmail(const std::string &email, const std::string &code) {
    if (!connected_) {
        return;
    }
    IPC_LOG << "IpcSvrProxy::sendLoginByEmail";
    Poco::JSON::Object o;
    o.set("cmd", 3);
    o.set("email", email);
    o.set("code", code);
    send(o);
}

// Country code and number travel as strings, so leading zeros or a plus sign survive.
void IpcSvrProxy::sendReqLogin(const std::string &countryCode, const std::string &phoneNumber,
                               const std::string &code) {
    if (!connected_) {
        return;
    }
    IPC_LOG << "IpcSvrProxy::sendLogin";
    Poco::JSON::Object o;
    o.set("cmd", 4);
    o.set("country_code", countryCode);
    o.set("phone_number", phoneNumber);
    o.set("code", code);
    send(o);
}

// The commands without fields share one shape: an optional always-line, the
// drop when not connected, an optional when-sent line.
#define IPC_SIMPLE_COMMAND(method, number, sentLine)                                                                   \
    void IpcSvrProxy::method() {                                                                                       \
        if (!connected_) {                                                                                             \
            return;                                                                                                    \
        }                                                                                                              \
        IPC_LOG << sentLine;                                                                                           \
        Poco::JSON::Object o;                                                                                          \
        o.set("cmd", number);                                                                                          \
        send(o);                                                                                                       \
    }

// For these commands a line in the log means the message was handed to send, and no line means it
// was dropped. Commands that log before the check, or have fields, are written out by hand.
IPC_SIMPLE_COMMAND(sendReqAutoLogin, 5, "IpcSvrProxy::sendAutoLogin")
IPC_SIMPLE_COMMAND(sendReqRetryInitDevice, 7, "IpcSvrProxy::sendReqRetryInitDevice")
IPC_SIMPLE_COMMAND(sendReqLogout, 8, "IpcSvrProxy::sendLogout")
IPC_SIMPLE_COMMAND(sendReqTerminateControlledConnection, 9, "IpcSvrProxy::sendTerminateControlledConnection")
IPC_SIMPLE_COMMAND(sendReqReconnectSignalServer, 12, "IpcSvrProxy::sendReconnectSignalServer")
IPC_SIMPLE_COMMAND(sendReqAppList, 24, "IpcSvrProxy::sendReqAppList")
IPC_SIMPLE_COMMAND(sendReqQueryControlledState, 25, "Requesting controlled state from server")

void IpcSvrProxy::sendReqLoginByQrCode(const std::string &token, const std::string &jumpUrl) {
    if (!connected_) {
        return;
    }
    // Names the command only; the token and the jump URL stay out of the log.
    IPC_LOG << "IpcSvrProxy::sendReqLoginByQrCode";
    Poco::JSON::Object o;
    o.set("cmd", 6);
    o.set("token", token);
    o.set("jump_url", jumpUrl);
    send(o);
}

// Two lines tell the cases apart: the flag is logged on every call, the method's name only when
// the message is sent.
void IpcSvrProxy::sendDisablePrivacyModeAndLock() {
    IPC_LOG << "connected_:" << digit(connected_);
    if (!connected_) {
        return;
    }
    IPC_LOG << "IpcSvrProxy::sendDisablePrivacyModeAndLock";
    Poco::JSON::Object o;
    o.set("cmd", 10);
    send(o);
}

void IpcSvrProxy::sendDetermineRoomCreateFinished() {
    if (!connected_) {
        // Dropping this command is logged as an error, while most others are dropped silently or
        // with an info line.
        LOG_ERROR(LogModule::ClientIpc) << "IpcSvrProxy::sendDetermineRoomCreateFinished: IpcServer is not connected";
        return;
    }
    IPC_LOG << "IpcSvrProxy::sendDetermineRoomCreateFinished";
    Poco::JSON::Object o;
    o.set("cmd", 11);
    send(o);
}

void IpcSvrProxy::sendReqAutoRunSetting(bool autoRun) {
    if (!connected_) {
        return;
    }
    IPC_LOG << "IpcSvrProxy::sendAutoRunChanged";
    Poco::JSON::Object o;
    o.set("cmd", 13);
    o.set("data", autoRun);
    send(o);
}

void IpcSvrProxy::sendFileRecvPath(const std::u16string &path) {
    if (!connected_) {
        return;
    }
    IPC_LOG << "IpcSvrProxy::sendFileRecvPath";
    Poco::JSON::Object o;
    o.set("cmd", 14);
    // The path is held as UTF-16, and the JSON text is built in byte strings, so it has to be
    // converted to UTF-8 first.
    o.set("data", platform::utf16ToUtf8(path));
    send(o);
}

void IpcSvrProxy::sendShareDeviceStatus(bool status) {
    if (!connected_) {
        return;
    }
    IPC_LOG << "IpcSvrProxy::sendShareDevice";
    Poco::JSON::Object o;
    o.set("cmd", 15);
    o.set("status", status);
    send(o);
}

// Writes no log line, sent or not, in keeping with the receiving side, where clipboard text is
// redacted. Text that changes while disconnected is not kept for later.
void IpcSvrProxy::sendClipboardTextChanged(const std::string &text) {
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 16);
    o.set("data", text);
    send(o);
}

// Differs from command 16 only in its number. The data is passed as an opaque string, escaped by
// the JSON writer, and a dropped call gives the caller no sign.
void IpcSvrProxy::sendClipboardRpcData(const std::string &data) {
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 17);
    o.set("data", data);
    send(o);
}

void IpcSvrProxy::sendUpgradeArguments(const std::vector<std::string> &args) {
    if (!connected_) {
        return;
    }
    IPC_LOG << "IpcSvrProxy::sendUpgradeArguments";
    // The array is held by Poco's shared pointer, which the object then shares, so nothing has to
    // be freed here. Order and duplicates are kept, and an empty vector is still sent, as [].
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const std::string &a : args) {
        list->add(a);
    }
    Poco::JSON::Object o;
    o.set("cmd", 18);
    o.set("args", list);
    send(o);
}

void IpcSvrProxy::sendAcquireReleaseDecompressed() {
    IPC_LOG << "acquire release decompress connected:" << digit(connected_);
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 19);
    send(o);
}

void IpcSvrProxy::sendRefreshZentrikConfig(const std::string &config) {
    // Logs the connection flag, not the configuration text.
    IPC_LOG << "send refresh zentrik config:" << digit(connected_);
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 20);
    o.set("data", config);
    send(o);
}

void IpcSvrProxy::sendRemoteAssistCodeRefresh(const remote_assist::RemoteAssistSettingInfo &info) {
    // Only the refresh type is logged, because the record also holds the two access codes.
    IPC_LOG << "type:" << info.refresh_type;
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 21);
    // The record's fields are unsigned. Values up to 2147483647 pass the casts unchanged, so
    // larger ones do not fit this message.
    o.set("refresh_type", static_cast<int32_t>(info.refresh_type));
    o.set("enable_remote_assist", info.enable_remote_assist);
    o.set("code", info.code);
    o.set("remote_device_id", info.remote_device_id);
    o.set("modify_type", static_cast<int32_t>(info.modify_type));
    o.set("operation", static_cast<int32_t>(info.operation));
    o.set("verify_type", static_cast<int32_t>(info.verify_type));
    o.set("connect_type", static_cast<int32_t>(info.connect_type));
    o.set("customize_code", info.customize_code);
    send(o);
}

void IpcSvrProxy::sendCheckWolSetting(const std::string &reqId) {
    IPC_LOG << "";
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 22);
    // The id goes out as given. Command 21 from the service has a "req_id" too, which reaches the
    // subscribers of wolSettingEvent.
    o.set("req_id", reqId);
    send(o);
}

// Same shape and same "req_id" as command 22; only the number separates checking from enabling.
void IpcSvrProxy::sendEnableWolSetting(const std::string &reqId) {
    IPC_LOG << "";
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 23);
    o.set("req_id", reqId);
    send(o);
}

void IpcSvrProxy::sendCheckNetworkCard() {
    IPC_LOG << "";
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 26);
    send(o);
}

// The type is passed on without a range check and is logged even when the command is dropped.
void IpcSvrProxy::sendPowerMgrEvent(int type) {
    IPC_LOG << "type:" << type;
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 27);
    o.set("type", type);
    send(o);
}

// Logs begin and end on every call; the inner line appears only after the message was handed to
// send, so begin followed directly by end means it was dropped.
void IpcSvrProxy::sendInputMethodInfo(const std::string &info) {
    IPC_LOG << "sendInputMethodInfo begin";
    if (connected_) {
        Poco::JSON::Object o;
        o.set("cmd", 28);
        o.set("data", info);
        send(o);
        IPC_LOG << "sendInputMethodInfo inner";
    }
    IPC_LOG << "sendInputMethodInfo end";
}

// The fields match those that command 27 brings from the service, with "md5" added.
void IpcSvrProxy::sendPluginDownloadState(const PluginDownloadState &state) {
    if (!connected_) {
        return;
    }
    IPC_LOG << "IpcSvrProxy::sendPluginDownloadState";
    Poco::JSON::Object o;
    o.set("cmd", 29);
    o.set("plugin_id", state.plugin_id);
    o.set("state", state.state);
    o.set("local_path", state.local_path);
    o.set("md5", state.md5);
    o.set("update_type", state.update_type);
    send(o);
}

void IpcSvrProxy::sendReportSessionId() {
    // Sent from onConnected right after the flag was set, so the flag is not
    // looked at. A failed query is still reported: "ok" false, session 0.
    uint32_t sessionId = 0;
    const bool ok = platform::processIdToSessionId(platform::processApi().currentPid(), &sessionId);
    if (!ok) {
        LOG_ERROR(LogModule::ClientIpc) << "sendReportSessionId: ProcessIdToSessionId failed, error="
                                        << platform::getLastError();
        // Puts back 0 in case the failed query left something in the variable, so the report has a
        // fixed value.
        sessionId = 0;
    }
    Poco::JSON::Object o;
    o.set("cmd", 30);
    // Session 0 is a real Windows session, so the number alone cannot show a failure: true with 0
    // means session 0, false with 0 means unknown.
    o.set("ok", ok);
    o.set("session_id", static_cast<int32_t>(sessionId));
    send(o);
}

// Answers a request that came in as command 28: control_id must be the one from that event, and
// allow carries the decision. Other fields of the record are not sent. An answer given while
// disconnected is lost, with only an info line to show for it.
void IpcSvrProxy::sendRequestRemoteAssistResult(const remote_assist::RemoteAssistRequest &request) {
    if (!connected_) {
        IPC_LOG << "IpcServer is not connected";
        return;
    }
    IPC_LOG << "Resp controller's remote control request: controlId: " << request.control_id
            << ", allow=" << digit(request.allow);
    Poco::JSON::Object o;
    o.set("cmd", 31);
    o.set("control_id", request.control_id);
    o.set("allow", request.allow);
    send(o);
}

void IpcSvrProxy::changeCaptureSetting(const std::string &setting, bool needSync) {
    // Logs the length in place of the content, and does so before the check, so the line does not
    // prove that the setting was sent.
    IPC_LOG << "setting length:" << setting.size() << " need_sync:" << digit(needSync);
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 32);
    o.set("data", setting);
    o.set("need_sync", needSync);
    send(o);
}

// Like command 32 but without "need_sync"; the setting is again an opaque string of which only the
// length is logged.
void IpcSvrProxy::flipScreen(const std::string &setting) {
    IPC_LOG << "setting length:" << setting.size();
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 33);
    o.set("data", setting);
    send(o);
}

void IpcSvrProxy::sendDragDropPaste(int screenId, double x, double y) {
    IPC_LOG << "screen_id=" << screenId << ", x=" << x << ", y=" << y;
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 34);
    o.set("screen_id", screenId);
    // The coordinates go out as doubles, without scaling or a check against the screen's bounds.
    o.set("target_x", x);
    o.set("target_y", y);
    send(o);
}

// The logged value is the requested one, written even when the command is dropped. Command 41 from
// the service brings a result with its own "controllable" field, which arrives through
// controllableResultEvent.
void IpcSvrProxy::sendSetControllable(bool controllable) {
    IPC_LOG << "sendSetControllable: " << digit(controllable);
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 41);
    o.set("controllable", controllable);
    send(o);
}

// Carries no fields. handleCommand has no case 42, so an answer under this number would be logged
// as unknown.
void IpcSvrProxy::sendGetControllable() {
    IPC_LOG << "sendGetControllable";
    if (!connected_) {
        return;
    }
    Poco::JSON::Object o;
    o.set("cmd", 42);
    send(o);
}
