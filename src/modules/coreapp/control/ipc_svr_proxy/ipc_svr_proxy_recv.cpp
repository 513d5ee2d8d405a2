// Commands from the service: each frame body is one JSON object with "cmd";
// its fields fill a payload record and the matching event is raised.
#include <cstring>
#include <sstream>
#include <string_view>

#include <Poco/Exception.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/log/log.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/control/ipc_svr_proxy/service_message_readers.h"
#include "platform/text.h"

namespace {

using Poco::JSON::Object;

// getValue throws a Poco exception when the member is missing, null or does not convert to T, for
// example a negative number read as UInt64. That exception is how handleCommand gives up on a bad
// message, so callers do no checks of their own.
template <class T> T read(const Object::Ptr &o, const std::string &key) {
    return o->getValue<T>(key);
}

// Same contract as read: a missing member throws instead of giving an empty string. Optional
// members need a has() check first, as commands 13 and 41 do.
std::string text(const Object::Ptr &o, const std::string &key) {
    return o->getValue<std::string>(key);
}

// The JSON text is UTF-8 while some payload records hold UTF-16, so the conversion is done here,
// before the field is stored.
std::u16string wide(const Object::Ptr &o, const std::string &key) {
    return platform::utf8ToUtf16(o->getValue<std::string>(key));
}

// Tokens, verification codes and clipboard text never reach the log in clear.
// The "code" of command 41 is a result code, not a secret: it is logged as it came.
const char *const kSecretKeys[] = {"token", "guestToken", "code", "customize_code", "password"};

// Works on the parsed object and is true only for a member that is present. It must agree with
// isRedacted on the exception for command 41: loggableText decides with this one, and redactedText
// then replaces with the other.
bool isSecretMember(int cmd, const Object::Ptr &o, const char *key) {
    return o->has(key) && !(cmd == 41 && std::strcmp(key, "code") == 0);
}

// Decides by name alone, for a member already in hand. Command 11 adds "data", which holds its
// clipboard text; in other commands "data" stays readable in the log.
bool isRedacted(int cmd, std::string_view key) {
    if (cmd == 11 && key == "data") {
        return true;
    }
    // The string_view comparison covers the whole name, so "code" matches but "error_code" does
    // not.
    for (const char *secret : kSecretKeys) {
        if (key == secret) {
            return !(cmd == 41 && key == "code");
        }
    }
    return false;
}

// The redacted text from the payload's own bytes: every top-level member with a
// secret's name (each of them, should a name repeat) becomes "<redacted>", the
// rest keeps its order. Copying and writing out the parsed object instead took
// as long as parsing it, on every code the service pushes. Empty when the
// payload does not read as an object here.
std::string redactedText(int cmd, const std::string &payload) {
    // The iterative flag makes the parser keep its own stack, so deep nesting in the payload does
    // not deepen the call stack during the parse. The size is passed along, so the parse does not
    // depend on a terminating zero.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(payload.data(), payload.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return std::string();
    }
    for (auto &member : doc.GetObject()) {
        if (isRedacted(cmd, std::string_view(member.name.GetString(), member.name.GetStringLength()))) {
            // StringRef stores the pointer without copying, which holds because the literal
            // outlives the document. The old value is replaced whatever its type was.
            member.value.SetString(rapidjson::StringRef("<redacted>"));
        }
    }
    // The writer emits compact JSON. For command 11, {"cmd": 11, "data": "abc"} comes out as
    // {"cmd":11,"data":"<redacted>"}. Even an object without members gives "{}", so an empty
    // result can stand for failure.
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    doc.Accept(writer);
    return std::string(text.GetString(), text.GetSize());
}

// Takes the cheapest way that fits: the payload itself when it has nothing to hide, the rewritten
// text when it has, and a redacted copy of the parsed object when the second parser did not accept
// the payload.
std::string loggableText(int cmd, const Object::Ptr &o, const std::string &payload) {
    // Command 11 counts as secret from the start, since its "data" is not among the names in
    // kSecretKeys.
    bool secret = cmd == 11;
    for (const char *key : kSecretKeys) {
        secret = secret || isSecretMember(cmd, o, key);
    }
    if (!secret) {
        return payload;
    }
    std::string text = redactedText(cmd, payload);
    if (!text.empty()) {
        return text;
    }
    // Redaction goes into a copy because handleCommand reads the real values from the same object
    // after the log line is written. Setting them on *o would send "<redacted>" to the event's
    // subscribers.
    Object copy(*o);
    for (const char *key : kSecretKeys) {
        // Only members that are present are replaced, so the log does not show fields the service
        // did not send.
        if (isSecretMember(cmd, o, key)) {
            copy.set(key, "<redacted>");
        }
    }
    if (cmd == 11 && copy.has("data")) {
        copy.set("data", "<redacted>");
    }
    std::ostringstream out;
    copy.stringify(out);
    return out.str();
}

} // namespace

// Every message passes through here. Plain clipboard messages take a short way past the general
// parser; the rest are parsed, logged with secrets replaced, and given to handleCommand. A message
// that cannot be read is logged and dropped, and the connection is left as it is.
void IpcSvrProxy::onRecvData(const std::string &payload) {
    int cmd = 0;
    ClipboardMessage clip;
    // When this reader accepts the payload, it has filled both cmd and clip, and the event is
    // raised without a log line. When it declines, the same payload goes through the full parser
    // below and can still arrive through cases 19 and 20.
    if (readPlainClipboardMessage(payload, &cmd, &clip)) {
        (cmd == 19 ? clipboardRequestEvent : clipboardResponseEvent).notify(nullptr, clip);
        return;
    }
    try {
        const Object::Ptr object = readServiceMessage(payload);
        // This cmd hides the outer one, which belongs to the clipboard reader. A message without a
        // usable "cmd" throws here, before anything is logged or raised.
        const int cmd = object->getValue<int>("cmd");
        // Commands 19 and 20 carry clipboard messages and leave no line on either path. Command 9,
        // the connection statistics, is left out as well.
        if (cmd != 9 && cmd != 19 && cmd != 20) {
            LOG_INFO(LogModule::ClientIpc)
                << "ipc_message_received: command=" << cmd << ", json=" << loggableText(cmd, object, payload);
        }
        if (!handleCommand(cmd, object, payload)) {
            LOG_ERROR(LogModule::ClientIpc) << "unknown cmd: " << cmd;
        }
    } catch (const Poco::Exception &e) {
        // Poco exceptions derive from std::exception, so this handler has to come first for
        // displayText to be used. Exceptions leaving handleCommand end up here too, not just parse
        // errors.
        LOG_ERROR(LogModule::ClientIpc) << "unexpected json data: " << e.displayText();
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::ClientIpc) << "unexpected json data: " << e.what();
    }
}

// Returns false only for a number without a case. Each record is filled completely before its
// event is raised, so a bad field means no event at all: {"cmd":2,"isDeviceInited":true} throws at
// "clientId" and deviceInitedEvent stays silent. A new command needs its event, its case and, if
// it carries secrets, an entry in the redaction rules above.
bool IpcSvrProxy::handleCommand(int cmd, const Object::Ptr &o, const std::string &payload) {
    switch (cmd) {
    case 1:
        mobileEvent.notify(nullptr, text(o, "mobile"));
        return true;
    case 2: {
        IpcDeviceInited v;
        v.isDeviceInited = read<bool>(o, "isDeviceInited");
        v.clientId = text(o, "clientId");
        v.deviceId = text(o, "deviceId");
        deviceInitedEvent.notify(nullptr, v);
        return true;
    }
    case 3: {
        // All fifteen fields are required, also when the login failed, so a failure message that
        // lacks "token" or "userId" raises no event.
        UserLogin::UserLoginInfo v;
        v.loginType = read<int32_t>(o, "loginType");
        v.loginResultCategory = read<int32_t>(o, "loginResultCategory");
        v.isLoginSuccess = read<bool>(o, "isLoginSuccess");
        v.isDeviceInited = read<bool>(o, "isDeviceInited");
        v.token = text(o, "token");
        v.userId = text(o, "userId");
        v.guestToken = text(o, "guestToken");
        v.guestId = text(o, "guestId");
        v.nickName = text(o, "nickName");
        v.clientId = text(o, "clientId");
        v.deviceId = text(o, "deviceId");
        v.errorMsg = text(o, "errorMsg");
        v.serverVersion = text(o, "serverVersion");
        v.errorCode = read<int32_t>(o, "errorCode");
        // Read as 64 bits, so values above 4294967295 survive; a negative number throws.
        v.memberExpiredTime = read<Poco::UInt64>(o, "memberExpiredTime");
        userLoginResultEvent.notify(nullptr, v);
        return true;
    }
    case 4:
        loggedOutEvent.notify(nullptr);
        return true;
    case 5:
        command5Event.notify(nullptr);
        return true;
    case 6: {
        SignalServerState v;
        // The number becomes a flag: 0 gives false, any other value, such as 2 or -1, gives true.
        v.state = read<int32_t>(o, "state") != 0;
        v.errorCode = read<int32_t>(o, "errorCode");
        LOG_INFO(LogModule::ClientIpc) << "ipc_signal_server_state_received: success=" << (v.state ? 1 : 0)
                                       << ", error_code=" << v.errorCode;
        signalServerStateEvent.notify(nullptr, v);
        return true;
    }
    case 7:
        // The event's type needs a string, but no field of the message is read; subscribers get an
        // empty one.
        controlledConnectedEvent.notify(nullptr, std::string());
        return true;
    case 8:
        controlledDisconnectedEvent.notify(nullptr);
        return true;
    case 9: {
        IpcConnectionStatistics v;
        v.current_delay = read<double>(o, "current_delay");
        v.average_delay = read<double>(o, "average_delay");
        v.max_delay = read<double>(o, "max_delay");
        v.average_fps = read<double>(o, "average_fps");
        v.max_fps = read<double>(o, "max_fps");
        v.local_ip = wide(o, "local_ip");
        v.remote_ip = wide(o, "remote_ip");
        v.band_width = read<double>(o, "band_width");
        v.frame_latency = read<double>(o, "frame_latency");
        connectionStatisticsEvent.notify(nullptr, v);
        return true;
    }
    case 10:
        messagePushEvent.notify(nullptr, text(o, "data"));
        return true;
    case 11:
        clipboardTextEvent.notify(nullptr, text(o, "data"));
        return true;
    case 12: {
        // "code" and "customize_code" reach the subscribers in clear; only the log line shows them
        // redacted.
        remote_assist::RemoteAssistSettingInfo v;
        v.refresh_type = read<uint32_t>(o, "refresh_type");
        v.enable_remote_assist = read<bool>(o, "enable_remote_assist");
        v.code = text(o, "code");
        v.remote_device_id = text(o, "remote_device_id");
        v.modify_type = read<uint32_t>(o, "modify_type");
        v.operation = read<uint32_t>(o, "operation");
        v.verify_type = read<uint32_t>(o, "verify_type");
        v.connect_type = read<uint32_t>(o, "connect_type");
        v.customize_code = text(o, "customize_code");
        remoteAssistCodeEvent.notify(nullptr, v);
        return true;
    }
    // The one command that raises no event: it is carried out here through launchApp.
    // "current_work_dir" may be absent and is then passed as an empty string, while the other two
    // fields are required.
    case 13: {
        const std::string cmdLine = text(o, "cmdline");
        const std::string arg = text(o, "arg");
        const std::string dir = o->has("current_work_dir") ? text(o, "current_work_dir") : std::string();
        launchApp(cmdLine, arg, dir);
        return true;
    }
    case 14: {
        LaunchUpgradeResult v;
        v.result = text(o, "result");
        v.silent_mode_param = text(o, "silent_mode_param");
        launchUpgradeResultEvent.notify(nullptr, v);
        return true;
    }
    case 15:
        command15Event.notify(nullptr);
        return true;
    case 16: {
        FileTransferResult v;
        v.path = wide(o, "path");
        v.file_name = wide(o, "file_name");
        v.is_send = read<bool>(o, "is_send");
        v.success = read<bool>(o, "success");
        fileTransferResultEvent.notify(nullptr, v);
        return true;
    }
    case 17:
        command17Event.notify(nullptr);
        return true;
    case 18: {
        bool open = read<bool>(o, "is_open");
        openClipboardEvent.notify(nullptr, open);
        return true;
    }
    // Reached only when readPlainClipboardMessage declined the payload. Both ways must raise the
    // same event for the same number.
    case 19:
    case 20: {
        ClipboardMessage v = clipboardMessageOf(o);
        (cmd == 19 ? clipboardRequestEvent : clipboardResponseEvent).notify(nullptr, v);
        return true;
    }
    case 21: {
        WolSetting v;
        v.req_id = text(o, "req_id");
        v.wol_supported = read<bool>(o, "wol_supported");
        v.cable_connected = read<bool>(o, "cable_connected");
        v.allow_S5_wake_on_lan = read<bool>(o, "allow_S5_wake_on_lan");
        v.allow_wake_on_magic_packet = read<bool>(o, "allow_wake_on_magic_packet");
        v.allow_wake_up_this_device = read<bool>(o, "allow_wake_up_this_device");
        v.board_manufacturer = text(o, "board_manufacturer");
        v.router_support_wol = read<bool>(o, "router_support_wol");
        v.router_model = text(o, "router_model");
        v.router_name = text(o, "router_name");
        v.router_type = text(o, "router_type");
        v.router_sn = text(o, "router_sn");
        wolSettingEvent.notify(nullptr, v);
        return true;
    }
    case 22:
        appListEvent.notify(nullptr, text(o, "app_list"));
        return true;
    case 23: {
        bool controlled = read<bool>(o, "is_controlled");
        LOG_INFO(LogModule::ClientIpc) << "Received controlled state: " << (controlled ? 1 : 0);
        controlledStateEvent.notify(nullptr, controlled);
        return true;
    }
    case 24: {
        WolSwitch v;
        v.motherboard_wol = read<bool>(o, "motherboard_wol");
        v.networkcard_wol = read<bool>(o, "networkcard_wol");
        wolSwitchEvent.notify(nullptr, v);
        return true;
    }
    case 25: {
        bool on = read<bool>(o, "switch");
        turnOnWolEvent.notify(nullptr, on);
        return true;
    }
    case 26: {
        PluginUpdateConfig v;
        v.plugin_id = text(o, "plugin_id");
        v.download_url = text(o, "download_url");
        v.md5 = text(o, "md5");
        v.file_size = read<Poco::UInt64>(o, "file_size");
        v.download_dir = text(o, "download_dir");
        v.update_type = read<int32_t>(o, "update_type");
        pluginUpdateConfigEvent.notify(nullptr, v);
        return true;
    }
    case 27: {
        PluginInstallResult v;
        v.plugin_id = text(o, "plugin_id");
        v.state = read<int32_t>(o, "state");
        v.local_path = text(o, "local_path");
        v.update_type = read<int32_t>(o, "update_type");
        pluginInstallResultEvent.notify(nullptr, v);
        return true;
    }
    // The two share one record. A closed request (29) is identified by control_id alone, and
    // control_name keeps its default there, so subscribers should not rely on it.
    case 28:
    case 29: {
        remote_assist::RemoteAssistRequest v;
        v.control_id = text(o, "control_id");
        if (cmd == 28) {
            v.control_name = wide(o, "control_name");
            remoteAssistRequestEvent.notify(nullptr, v);
        } else {
            remoteAssistRequestClosedEvent.notify(nullptr, v);
        }
        return true;
    }
    case 30:
        screenInfoEvent.notify(nullptr, text(o, "data"));
        return true;
    case 31:
        captureSettingSyncEvent.notify(nullptr, text(o, "data"));
        return true;
    case 32: {
        IpcNegotiation v;
        v.data = text(o, "data");
        v.negotiation = text(o, "negotiation");
        negotiationEvent.notify(nullptr, v);
        return true;
    }
    case 33:
        captureSettingRspEvent.notify(nullptr, text(o, "data"));
        return true;
    case 34:
        qosStatsSyncEvent.notify(nullptr, text(o, "data"));
        return true;
    case 35:
        showExtendScreenEvent.notify(nullptr);
        return true;
    case 36: {
        // Handed on as it came; success and failure are not told apart here.
        int errorCode = read<int32_t>(o, "error_code");
        createSecondScreenResultEvent.notify(nullptr, errorCode);
        return true;
    }
    case 37:
        remoteDownloadPathEvent.notify(nullptr, text(o, "download_path"));
        return true;
    case 38: {
        IpcControllerClientInfo v;
        v.client_version = text(o, "client_version");
        v.client_type = read<int32_t>(o, "client_type");
        controllerClientInfoEvent.notify(nullptr, v);
        return true;
    }
    case 39: {
        bool connected = false;
        // Unlike the other commands, this one raises its event even when the field is bad. A
        // missing "connected" or one that does not convert gives false, where the outer handler
        // would have dropped the message.
        try {
            connected = o->has("connected") && read<bool>(o, "connected");
        } catch (const Poco::Exception &) {
            connected = false;
        }
        connectedFlagEvent.notify(nullptr, connected);
        return true;
    }
    case 40:
        // Subscribers get the whole message text, "cmd" included, and parse it themselves. It is
        // the unredacted payload.
        rawMessageEvent.notify(nullptr, payload);
        return true;
    case 41: {
        IpcControllableResult v;
        v.controllable = read<bool>(o, "controllable");
        v.code = read<int32_t>(o, "code");
        v.msg = text(o, "msg");
        // An absent "request_type" becomes 0, so a message without it still raises the event. One
        // that is present but does not convert throws and drops the message.
        v.request_type = o->has("request_type") ? read<int32_t>(o, "request_type") : 0;
        LOG_INFO(LogModule::ClientIpc) << "IpcControllableResult: controllable=" << (v.controllable ? 1 : 0)
                                       << ", code=" << v.code << ", msg=" << v.msg
                                       << ", request_type=" << v.request_type;
        controllableResultEvent.notify(nullptr, v);
        return true;
    }
    // The caller logs the number as unknown; the connection and later messages are not affected.
    default:
        return false;
    }
}
