// Both command tables against the stand-in: what each send puts on the pipe,
// and what each command of the service raises.
#include <fstream>
#include <sstream>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "platform/sysroot.h"
#include "proxy_fixture.h"
#include "support/log_capture.h"

using namespace proxy_test;

namespace {

// One call on the proxy with the whole message it must put on the pipe. The objects are compared
// for equality, so an extra field fails a row as much as a missing one.
struct Outgoing {
    std::function<void(IpcSvrProxy *)> send;
    QJsonObject expected;
};

// The rows run in the order of their command numbers, and the recorded messages are compared in
// the same order. Numbers 1 to 34 and then 41 and 42 give 36 rows.
std::vector<Outgoing> outgoingTable() {
    // The numeric fields all get different values, so two fields swapped on the way would show.
    remote_assist::RemoteAssistSettingInfo info;
    info.enable_remote_assist = true;
    info.code = "c0de";
    info.remote_device_id = "dev-9";
    info.refresh_type = 3;
    info.verify_type = 1;
    info.connect_type = 2;
    info.modify_type = 4;
    info.operation = 5;
    info.customize_code = "own";
    // The name is set but must not be sent: the row for command 31 expects only the id and the
    // answer.
    remote_assist::RemoteAssistRequest request{"ctl-1", u"Name", true};
    PluginDownloadState state{"plug", 2, "/tmp/p", "abc", 1};
    // Several texts are chosen to suffer if converted badly: a path with characters beyond ASCII
    // goes in as UTF-16 and must come out as the same text, and quotes, line feeds and carriage
    // returns must survive. An empty argument list must arrive as an empty array and not be left
    // out.
    return {
        {[](IpcSvrProxy *p) { p->sendReqLoginByZorbToken("t1"); }, {{"cmd", 1}, {"token", "t1"}}},
        {[](IpcSvrProxy *p) { p->sendReqLoginByOrvoAccToken("t2"); }, {{"cmd", 2}, {"token", "t2"}}},
        {[](IpcSvrProxy *p) { p->sendReqLoginByEmail("a@b.c", "123"); },
         {{"cmd", 3}, {"email", "a@b.c"}, {"code", "123"}}},
        {[](IpcSvrProxy *p) { p->sendReqLogin("86", "13800000000", "456"); },
         {{"cmd", 4}, {"country_code", "86"}, {"phone_number", "13800000000"}, {"code", "456"}}},
        {[](IpcSvrProxy *p) { p->sendReqAutoLogin(); }, {{"cmd", 5}}},
        {[](IpcSvrProxy *p) { p->sendReqLoginByQrCode("qt", "https://j"); },
         {{"cmd", 6}, {"token", "qt"}, {"jump_url", "https://j"}}},
        {[](IpcSvrProxy *p) { p->sendReqRetryInitDevice(); }, {{"cmd", 7}}},
        {[](IpcSvrProxy *p) { p->sendReqLogout(); }, {{"cmd", 8}}},
        {[](IpcSvrProxy *p) { p->sendReqTerminateControlledConnection(); }, {{"cmd", 9}}},
        {[](IpcSvrProxy *p) { p->sendDisablePrivacyModeAndLock(); }, {{"cmd", 10}}},
        {[](IpcSvrProxy *p) { p->sendDetermineRoomCreateFinished(); }, {{"cmd", 11}}},
        {[](IpcSvrProxy *p) { p->sendReqReconnectSignalServer(); }, {{"cmd", 12}}},
        {[](IpcSvrProxy *p) { p->sendReqAutoRunSetting(false); }, {{"cmd", 13}, {"data", false}}},
        {[](IpcSvrProxy *p) { p->sendFileRecvPath(u"/home/u/\u4e0b\u8f7d"); },
         {{"cmd", 14}, {"data", QString::fromUtf8("/home/u/\xe4\xb8\x8b\xe8\xbd\xbd")}}},
        {[](IpcSvrProxy *p) { p->sendShareDeviceStatus(true); }, {{"cmd", 15}, {"status", true}}},
        {[](IpcSvrProxy *p) { p->sendClipboardTextChanged("copied \"text\"\n"); },
         {{"cmd", 16}, {"data", "copied \"text\"\n"}}},
        {[](IpcSvrProxy *p) { p->sendClipboardRpcData("QUJD\r\nREVG"); }, {{"cmd", 17}, {"data", "QUJD\r\nREVG"}}},
        {[](IpcSvrProxy *p) { p->sendUpgradeArguments({}); }, {{"cmd", 18}, {"args", QJsonArray()}}},
        {[](IpcSvrProxy *p) { p->sendAcquireReleaseDecompressed(); }, {{"cmd", 19}}},
        {[](IpcSvrProxy *p) { p->sendRefreshZentrikConfig("{\"a\":1}"); }, {{"cmd", 20}, {"data", "{\"a\":1}"}}},
        {[info](IpcSvrProxy *p) { p->sendRemoteAssistCodeRefresh(info); },
         {{"cmd", 21},
          {"refresh_type", 3},
          {"enable_remote_assist", true},
          {"code", "c0de"},
          {"remote_device_id", "dev-9"},
          {"modify_type", 4},
          {"operation", 5},
          {"verify_type", 1},
          {"connect_type", 2},
          {"customize_code", "own"}}},
        {[](IpcSvrProxy *p) { p->sendCheckWolSetting("r1"); }, {{"cmd", 22}, {"req_id", "r1"}}},
        {[](IpcSvrProxy *p) { p->sendEnableWolSetting("r2"); }, {{"cmd", 23}, {"req_id", "r2"}}},
        {[](IpcSvrProxy *p) { p->sendReqAppList(); }, {{"cmd", 24}}},
        {[](IpcSvrProxy *p) { p->sendReqQueryControlledState(); }, {{"cmd", 25}}},
        {[](IpcSvrProxy *p) { p->sendCheckNetworkCard(); }, {{"cmd", 26}}},
        {[](IpcSvrProxy *p) { p->sendPowerMgrEvent(7); }, {{"cmd", 27}, {"type", 7}}},
        {[](IpcSvrProxy *p) { p->sendInputMethodInfo("ime"); }, {{"cmd", 28}, {"data", "ime"}}},
        {[state](IpcSvrProxy *p) { p->sendPluginDownloadState(state); },
         {{"cmd", 29},
          {"plugin_id", "plug"},
          {"state", 2},
          {"local_path", "/tmp/p"},
          {"md5", "abc"},
          {"update_type", 1}}},
        {[](IpcSvrProxy *p) { p->sendReportSessionId(); }, {{"cmd", 30}, {"ok", true}, {"session_id", 1}}},
        {[request](IpcSvrProxy *p) { p->sendRequestRemoteAssistResult(request); },
         {{"cmd", 31}, {"control_id", "ctl-1"}, {"allow", true}}},
        {[](IpcSvrProxy *p) { p->changeCaptureSetting("{}", true); },
         {{"cmd", 32}, {"data", "{}"}, {"need_sync", true}}},
        {[](IpcSvrProxy *p) { p->flipScreen("90"); }, {{"cmd", 33}, {"data", "90"}}},
        {[](IpcSvrProxy *p) { p->sendDragDropPaste(2, 10.5, -3.25); },
         {{"cmd", 34}, {"screen_id", 2}, {"target_x", 10.5}, {"target_y", -3.25}}},
        {[](IpcSvrProxy *p) { p->sendSetControllable(false); }, {{"cmd", 41}, {"controllable", false}}},
        {[](IpcSvrProxy *p) { p->sendGetControllable(); }, {{"cmd", 42}}},
    };
}

} // namespace

// The log lines the sends of outgoingTable() write while connected, at info level.
const char *const kConnectedSendLines[] = {
    "IpcSvrProxy::sendLoginByEmail",
    "IpcSvrProxy::sendLogin",
    "IpcSvrProxy::sendAutoLogin",
    "IpcSvrProxy::sendReqLoginByQrCode",
    "IpcSvrProxy::sendReqRetryInitDevice",
    "IpcSvrProxy::sendLogout",
    "IpcSvrProxy::sendTerminateControlledConnection",
    "connected_:1",
    "IpcSvrProxy::sendDisablePrivacyModeAndLock",
    "IpcSvrProxy::sendDetermineRoomCreateFinished",
    "IpcSvrProxy::sendReconnectSignalServer",
    "IpcSvrProxy::sendAutoRunChanged",
    "IpcSvrProxy::sendFileRecvPath",
    "IpcSvrProxy::sendShareDevice",
    "IpcSvrProxy::sendUpgradeArguments",
    "acquire release decompress connected:1",
    "send refresh zentrik config:1",
    "type:3",
    "IpcSvrProxy::sendReqAppList",
    "Requesting controlled state from server",
    "type:7",
    "sendInputMethodInfo begin",
    "sendInputMethodInfo inner",
    "sendInputMethodInfo end",
    "IpcSvrProxy::sendPluginDownloadState",
    "Resp controller's remote control request: controlId: ctl-1, allow=1",
    "setting length:2 need_sync:1",
    "screen_id=2, x=10.5, y=-3.25",
    "sendSetControllable: 0",
    "sendGetControllable",
};

TEST_F(ProxyTest, EveryOutgoingCommandReachesTheServiceWithItsFields) {
    quillon::test::LogCapture log;
    const auto table = outgoingTable();
    ASSERT_EQ(table.size(), 36u);
    // The stand-in answers nothing, so the record holds only what was sent.
    QJsonObject silent;
    // An empty array is the scripted reply for a command, so nothing comes back. The keys are
    // turned into text because the names in a JSON object are strings.
    for (int cmd : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 25, 30, 41, 42}) {
        silent.insert(QString::number(cmd), QJsonArray());
    }
    // The script has to be in place before the connection, since command 30 goes out as soon as
    // the link is up.
    standIn.setScript({{"replies", silent}});
    connectToStandIn();
    for (const Outgoing &row : table) {
        row.send(proxy);
    }
    // With 36 rows this asks for 37 messages: the session report that the connection itself sends
    // comes before those of the table.
    const auto lines = recorded(table.size() + 1);
    ASSERT_EQ(lines.size(), table.size() + 1);
    EXPECT_EQ(lines[0].value("cmd").toInt(), 30); // sent on connection
    for (size_t i = 0; i < table.size(); ++i) {
        // The index is shifted by that first report, so row 0 is compared with message 1 and row
        // 35 with message 36.
        EXPECT_EQ(lines[i + 1], table[i].expected) << "row " << i;
    }
    for (const char *line : kConnectedSendLines) {
        EXPECT_TRUE(log.has("info", line)) << line;
    }
    // Flip and capture setting both log the length of the setting text.
    EXPECT_EQ(log.count("setting length:2"), 2);
    // None of the sends may have taken the path for a missing connection.
    EXPECT_EQ(log.count("IpcServer is not connected"), 0);
}

TEST_F(ProxyTest, AFailedSessionQueryIsStillReportedWithSessionZero) {
    quillon::test::LogCapture log;
    // Makes the session query fail with error 5. The temporary stream is closed at the end of this
    // statement, so the file is complete before the connection sends its report.
    std::ofstream(platform::hostConfigPath()) << "[host]\nsession_query_error=5\n";
    connectToStandIn();
    const auto lines = recorded(1);
    // The check has to stop the test, because the next line reads the first element.
    ASSERT_FALSE(lines.empty());
    // The report is sent even though the query failed: ok is false and the session is 0. The error
    // number itself appears only in the log.
    EXPECT_EQ(lines[0], (QJsonObject{{"cmd", 30}, {"ok", false}, {"session_id", 0}}));
    EXPECT_TRUE(log.has("error", "sendReportSessionId: ProcessIdToSessionId failed, error=5"));
}

TEST_F(ProxyTest, CommandsWhileDisconnectedAreDroppedWithTheirLogLines) {
    quillon::test::LogCapture log;
    for (const Outgoing &row : outgoingTable()) {
        // Command 30 is left out, so 35 of the 36 rows are called, none of them with a connection.
        if (row.expected.value("cmd").toInt() != 30) {
            row.send(proxy);
        }
    }
    // The missing connection is reported in two ways: this send writes an error with its own name
    // in front, while the plain text below is written at info level.
    EXPECT_TRUE(log.has("error", "sendDetermineRoomCreateFinished: IpcServer is not connected"));
    EXPECT_TRUE(log.has("info", "IpcServer is not connected"));
    // The lines written whether or not the command is sent, with the flag as 0.
    for (const char *line :
         {"connected_:0", "acquire release decompress connected:0", "send refresh zentrik config:0", "type:3", "type:7",
          "sendInputMethodInfo begin", "sendInputMethodInfo end", "setting length:2 need_sync:1",
          "screen_id=2, x=10.5, y=-3.25", "sendSetControllable: 0", "sendGetControllable"}) {
        // Several of these end in the connection flag, which was 1 in the connected test and must
        // be 0 here.
        EXPECT_TRUE(log.has("info", line)) << line;
    }
    // The when-sent lines are not written.
    for (const char *line : {"IpcSvrProxy::sendLoginByEmail", "IpcSvrProxy::sendAutoLogin",
                             "IpcSvrProxy::sendDisablePrivacyModeAndLock", "IpcSvrProxy::sendAutoRunChanged",
                             "Requesting controlled state from server", "IpcSvrProxy::sendPluginDownloadState",
                             "sendInputMethodInfo inner", "Resp controller's remote control request"}) {
        // The inner line of sendInputMethodInfo belongs to the part that sends. Here it must be
        // missing, while the begin and end lines around it are written.
        EXPECT_FALSE(log.has("info", line)) << line;
    }
    // The channel's own send writes no line either, so the commands are dropped in the proxy and
    // not further down.
    EXPECT_EQ(log.count("IPCClientChannel::sendMessage"), 0);
}

namespace {

// Turns the UTF-16 fields into UTF-8, so they can be joined with the other fields and compared
// with the std::string rows of the table.
std::string u8(const std::u16string &text) {
    return QString::fromStdU16String(text).toStdString();
}

// Subscribes to every command event and writes one line per raised event.
class EventLog {
public:
    // A line is a tag, a colon and the fields joined by commas; an event without payload gives the
    // tag alone. The proxy must outlive this object, because the functions that unsubscribe keep
    // references to its events.
    explicit EventLog(IpcSvrProxy *p) {
        text(p->mobileEvent, "mobile");
        // The order is that of this formatter and not of the message: the expiry time comes before
        // the error code, so the table row ends in 1700000000,0.
        add(p->userLoginResultEvent, [](const UserLogin::UserLoginInfo &v) {
            std::ostringstream o;
            o << "login:" << v.loginType << "," << v.loginResultCategory << "," << v.isLoginSuccess << ","
              << v.isDeviceInited << "," << v.token << "," << v.userId << "," << v.guestToken << "," << v.guestId << ","
              << v.nickName << "," << v.clientId << "," << v.deviceId << "," << v.errorMsg << "," << v.serverVersion
              << "," << v.memberExpiredTime << "," << v.errorCode;
            return o.str();
        });
        add(p->deviceInitedEvent, [](const IpcDeviceInited &v) {
            return "inited:" + std::to_string(v.isDeviceInited) + "," + v.clientId + "," + v.deviceId;
        });
        none(p->loggedOutEvent, "loggedOut");
        none(p->command5Event, "command5");
        // The state is no plain copy of the message field: the table sends 2 and expects 1, so a
        // value other than 0 or 1 has been turned into a flag by the time it arrives here.
        add(p->signalServerStateEvent, [](const SignalServerState &v) {
            return "signal:" + std::to_string(v.state) + "," + std::to_string(v.errorCode);
        });
        // A text event whose text is empty still writes its colon. The table expects
        // "controlledConnected:" for that reason, although the message carries an unrelated field.
        text(p->controlledConnectedEvent, "controlledConnected");
        none(p->controlledDisconnectedEvent, "controlledDisconnected");
        // A stream is used because it writes 1.5 and 4.25 as they are, where std::to_string would
        // write 1.500000.
        add(p->connectionStatisticsEvent, [](const IpcConnectionStatistics &v) {
            std::ostringstream o;
            o << "stats:" << v.current_delay << "," << v.average_delay << "," << v.max_delay << "," << v.average_fps
              << "," << v.max_fps << "," << u8(v.local_ip) << "," << u8(v.remote_ip) << "," << v.band_width << ","
              << v.frame_latency;
            return o.str();
        });
        text(p->messagePushEvent, "push");
        text(p->clipboardTextEvent, "clipText");
        add(p->launchUpgradeResultEvent,
            [](const LaunchUpgradeResult &v) { return "upgrade:" + v.result + "," + v.silent_mode_param; });
        none(p->command15Event, "command15");
        add(p->fileTransferResultEvent, [](const FileTransferResult &v) {
            return "file:" + u8(v.path) + "," + u8(v.file_name) + "," + std::to_string(v.is_send) + "," +
                   std::to_string(v.success);
        });
        none(p->command17Event, "command17");
        value(p->openClipboardEvent, "openClipboard");
        value(p->turnOnWolEvent, "turnOnWol");
        add(p->wolSwitchEvent, [](const WolSwitch &v) {
            return "wolSwitch:" + std::to_string(v.motherboard_wol) + "," + std::to_string(v.networkcard_wol);
        });
        add(p->clipboardRequestEvent,
            [](const ClipboardMessage &v) { return "clipRequest:" + std::to_string(v.handle) + "," + v.data; });
        add(p->clipboardResponseEvent,
            [](const ClipboardMessage &v) { return "clipResponse:" + std::to_string(v.handle) + "," + v.data; });
        add(p->remoteAssistCodeEvent, [](const remote_assist::RemoteAssistSettingInfo &v) {
            std::ostringstream o;
            o << "assistCode:" << v.refresh_type << "," << v.enable_remote_assist << "," << v.code << ","
              << v.remote_device_id << "," << v.modify_type << "," << v.operation << "," << v.verify_type << ","
              << v.connect_type << "," << v.customize_code;
            return o.str();
        });
        // The flags are written side by side without commas. In the table row, supported, no
        // cable, S5 allowed, no magic packet and device allowed give 10101. The second router flag
        // is missing from the message and reads as 0, so the router pair is 10.
        add(p->wolSettingEvent, [](const WolSetting &v) {
            std::ostringstream o;
            o << "wolSetting:" << v.req_id << "," << v.wol_supported << v.cable_connected << v.allow_S5_wake_on_lan
              << v.allow_wake_on_magic_packet << v.allow_wake_up_this_device << "," << v.board_manufacturer << ","
              << v.router_support_wol << v.router_support_wol_second << "," << v.router_model << "," << v.router_name
              << "," << v.router_type << "," << v.router_sn;
            return o.str();
        });
        text(p->appListEvent, "appList");
        value(p->controlledStateEvent, "controlled");
        add(p->pluginUpdateConfigEvent, [](const PluginUpdateConfig &v) {
            std::ostringstream o;
            o << "pluginUpdate:" << v.plugin_id << "," << v.download_url << "," << v.md5 << "," << v.file_size << ","
              << v.download_dir << "," << v.update_type;
            return o.str();
        });
        add(p->pluginInstallResultEvent, [](const PluginInstallResult &v) {
            return "pluginInstall:" + v.plugin_id + "," + std::to_string(v.state) + "," + v.local_path + "," +
                   std::to_string(v.update_type);
        });
        // The incoming request has no allow field, so the last value is 0.
        add(p->remoteAssistRequestEvent, [](const remote_assist::RemoteAssistRequest &v) {
            return "assistRequest:" + v.control_id + "," + u8(v.control_name) + "," + std::to_string(v.allow);
        });
        // The closing message passes on only the id. A name sent with it is left out, which gives
        // two commas in a row: "assistClosed:ci,,0".
        add(p->remoteAssistRequestClosedEvent, [](const remote_assist::RemoteAssistRequest &v) {
            return "assistClosed:" + v.control_id + "," + u8(v.control_name) + "," + std::to_string(v.allow);
        });
        text(p->screenInfoEvent, "screenInfo");
        text(p->captureSettingSyncEvent, "captureSync");
        add(p->negotiationEvent, [](const IpcNegotiation &v) { return "negotiation:" + v.data + "," + v.negotiation; });
        text(p->captureSettingRspEvent, "captureRsp");
        text(p->qosStatsSyncEvent, "qos");
        none(p->showExtendScreenEvent, "showExtend");
        value(p->createSecondScreenResultEvent, "secondScreen");
        text(p->remoteDownloadPathEvent, "downloadPath");
        add(p->controllerClientInfoEvent, [](const IpcControllerClientInfo &v) {
            return "controller:" + v.client_version + "," + std::to_string(v.client_type);
        });
        value(p->connectedFlagEvent, "connectedFlag");
        // Carries the message as compact JSON text, including its command number, and not a single
        // field of it.
        text(p->rawMessageEvent, "raw");
        add(p->controllableResultEvent, [](const IpcControllableResult &v) {
            return "controllable:" + std::to_string(v.controllable) + "," + std::to_string(v.code) + "," + v.msg + "," +
                   std::to_string(v.request_type);
        });
    }
    // Unsubscribes in the destructor body, while sinks_ still exists. The events hold plain
    // pointers to the sinks, so the sinks must not be destroyed first.
    ~EventLog() {
        for (auto &undo : unsubscribe_) {
            undo();
        }
    }

    // Grows in the order in which the events are raised. Tests compare it as a whole and clear it
    // between messages.
    std::vector<std::string> lines;

private:
    // The virtual destructor lets one vector own sinks of different argument types and delete each
    // correctly through this base.
    struct Sink {
        virtual ~Sink() = default;
    };
    // A Poco delegate calls a member function of an object, so the formatting function is wrapped
    // in one. TArgs may itself be const, as for the text events, and the repeated const then has
    // no effect.
    template <class TArgs> struct ArgSink : Sink {
        std::function<void(const TArgs &)> fn;
        void on(const void *, TArgs &args) { fn(args); }
    };
    // Events without arguments call their subscribers with the sender alone, so they need a sink
    // with another signature.
    struct VoidSink : Sink {
        std::function<void()> fn;
        void on(const void *) { fn(); }
    };

    // Wraps the format function in a sink, subscribes it and stores the matching undo. The other
    // helpers with a payload, text() and value(), go through here.
    template <class TArgs, class Format> void add(GuardedEvent<TArgs> &event, Format format) {
        auto sink = std::make_unique<ArgSink<TArgs>>();
        sink->fn = [this, format](const TArgs &v) { lines.push_back(format(v)); };
        // The plain pointer stays valid after the sink is moved into the vector and when the
        // vector grows, because only the unique_ptr moves and not the object it owns.
        ArgSink<TArgs> *raw = sink.get();
        event += Poco::delegate(raw, &ArgSink<TArgs>::on);
        // The undo builds an equal delegate from the same sink and method, which is what Poco
        // needs to find the subscription.
        unsubscribe_.push_back([&event, raw] { event -= Poco::delegate(raw, &ArgSink<TArgs>::on); });
        sinks_.push_back(std::move(sink));
    }
    void text(GuardedEvent<const std::string> &event, const std::string &name) {
        add(event, [name](const std::string &v) { return name + ":" + v; });
    }
    // Numbers and flags are both written by std::to_string, so true appears as 1 and false as 0.
    template <class T> void value(GuardedEvent<T> &event, const std::string &name) {
        add(event, [name](const T &v) { return name + ":" + std::to_string(v); });
    }
    // Repeats the steps of add() for events without arguments, since there is no value to hand to
    // a format function.
    void none(GuardedEvent<void> &event, const std::string &name) {
        auto sink = std::make_unique<VoidSink>();
        sink->fn = [this, name] { lines.push_back(name); };
        VoidSink *raw = sink.get();
        event += Poco::delegate(raw, &VoidSink::on);
        unsubscribe_.push_back([&event, raw] { event -= Poco::delegate(raw, &VoidSink::on); });
        sinks_.push_back(std::move(sink));
    }

    std::vector<std::unique_ptr<Sink>> sinks_;
    std::vector<std::function<void()>> unsubscribe_;
};

struct Incoming {
    QJsonObject message;
    std::string expected; // empty: no event
};

// One row for each command from 1 to 41, in that order. Command 13 names a program that does not
// exist, so its expected line is empty and 40 rows are left that raise an event.
std::vector<Incoming> incomingTable() {
    // Some rows test limits or gaps: the file size 5000000000 does not fit in 32 bits, the error
    // code -2 needs a signed type, and command 39 without its field must read as 0. Command 41
    // likewise lacks its request type, which gives the final 0.
    return {
        {{{"cmd", 1}, {"mobile", "138"}}, "mobile:138"},
        {{{"cmd", 2}, {"isDeviceInited", true}, {"clientId", "c"}, {"deviceId", "d"}}, "inited:1,c,d"},
        {{{"cmd", 3},
          {"loginType", 7},
          {"loginResultCategory", 1},
          {"isLoginSuccess", true},
          {"isDeviceInited", true},
          {"token", "tk"},
          {"userId", "u"},
          {"guestToken", "gt"},
          {"guestId", "g"},
          {"nickName", "n"},
          {"clientId", "c"},
          {"deviceId", "d"},
          {"errorMsg", "e"},
          {"serverVersion", "v"},
          {"errorCode", 0},
          {"memberExpiredTime", 1700000000}},
         "login:7,1,1,1,tk,u,gt,g,n,c,d,e,v,1700000000,0"},
        {{{"cmd", 4}}, "loggedOut"},
        {{{"cmd", 5}}, "command5"},
        {{{"cmd", 6}, {"state", 2}, {"errorCode", 17}}, "signal:1,17"},
        {{{"cmd", 7}, {"ignored", "x"}}, "controlledConnected:"},
        {{{"cmd", 8}}, "controlledDisconnected"},
        {{{"cmd", 9},
          {"current_delay", 1.5},
          {"average_delay", 2},
          {"max_delay", 3},
          {"average_fps", 30},
          {"max_fps", 60},
          {"local_ip", "10.0.0.1"},
          {"remote_ip", "10.0.0.2"},
          {"band_width", 4.25},
          {"frame_latency", 5}},
         "stats:1.5,2,3,30,60,10.0.0.1,10.0.0.2,4.25,5"},
        {{{"cmd", 10}, {"data", "{\"m\":1}"}}, "push:{\"m\":1}"},
        {{{"cmd", 11}, {"data", "aGk="}}, "clipText:aGk="},
        {{{"cmd", 12},
          {"refresh_type", 1},
          {"enable_remote_assist", true},
          {"code", "vc"},
          {"remote_device_id", "rd"},
          {"modify_type", 2},
          {"operation", 3},
          {"verify_type", 4},
          {"connect_type", 5},
          {"customize_code", "cc"}},
         "assistCode:1,1,vc,rd,2,3,4,5,cc"},
        {{{"cmd", 13}, {"cmdline", "/nonexistent/prog"}, {"arg", ""}}, ""},
        {{{"cmd", 14}, {"result", "ok"}, {"silent_mode_param", "/S"}}, "upgrade:ok,/S"},
        {{{"cmd", 15}}, "command15"},
        {{{"cmd", 16}, {"path", "/tmp"}, {"file_name", "f.txt"}, {"is_send", true}, {"success", false}},
         "file:/tmp,f.txt,1,0"},
        {{{"cmd", 17}}, "command17"},
        {{{"cmd", 18}, {"is_open", true}}, "openClipboard:1"},
        {{{"cmd", 19}, {"handle", 4}, {"data", "UkVR"}}, "clipRequest:4,UkVR"},
        {{{"cmd", 20}, {"handle", 5}, {"data", "UlNQ"}}, "clipResponse:5,UlNQ"},
        {{{"cmd", 21},
          {"req_id", "r"},
          {"wol_supported", true},
          {"cable_connected", false},
          {"allow_S5_wake_on_lan", true},
          {"allow_wake_on_magic_packet", false},
          {"allow_wake_up_this_device", true},
          {"board_manufacturer", "bm"},
          {"router_support_wol", true},
          {"router_model", "m"},
          {"router_name", "n"},
          {"router_type", "t"},
          {"router_sn", "s"}},
         "wolSetting:r,10101,bm,10,m,n,t,s"},
        {{{"cmd", 22}, {"app_list", "[]"}}, "appList:[]"},
        {{{"cmd", 23}, {"is_controlled", true}}, "controlled:1"},
        {{{"cmd", 24}, {"motherboard_wol", true}, {"networkcard_wol", false}}, "wolSwitch:1,0"},
        {{{"cmd", 25}, {"switch", true}}, "turnOnWol:1"},
        {{{"cmd", 26},
          {"plugin_id", "p"},
          {"download_url", "u"},
          {"md5", "m"},
          {"file_size", 5000000000.0},
          {"download_dir", "d"},
          {"update_type", 2}},
         "pluginUpdate:p,u,m,5000000000,d,2"},
        {{{"cmd", 27}, {"plugin_id", "p"}, {"state", 3}, {"local_path", "l"}, {"update_type", 1}},
         "pluginInstall:p,3,l,1"},
        {{{"cmd", 28}, {"control_id", "ci"}, {"control_name", QString::fromUtf8("\xe5\xbc\xa0")}},
         "assistRequest:ci,\xe5\xbc\xa0,0"},
        {{{"cmd", 29}, {"control_id", "ci"}, {"control_name", "ignored"}}, "assistClosed:ci,,0"},
        {{{"cmd", 30}, {"data", "s"}}, "screenInfo:s"},
        {{{"cmd", 31}, {"data", "cs"}}, "captureSync:cs"},
        {{{"cmd", 32}, {"data", "d"}, {"negotiation", "n"}}, "negotiation:d,n"},
        {{{"cmd", 33}, {"data", "cr"}}, "captureRsp:cr"},
        {{{"cmd", 34}, {"data", "q"}}, "qos:q"},
        {{{"cmd", 35}}, "showExtend"},
        {{{"cmd", 36}, {"error_code", -2}}, "secondScreen:-2"},
        {{{"cmd", 37}, {"download_path", "/dl"}}, "downloadPath:/dl"},
        {{{"cmd", 38}, {"client_version", "1.2"}, {"client_type", 3}}, "controller:1.2,3"},
        {{{"cmd", 39}}, "connectedFlag:0"},
        {{{"cmd", 40}, {"x", 1}}, "raw:{\"cmd\":40,\"x\":1}"},
        {{{"cmd", 41}, {"controllable", false}, {"code", 9}, {"msg", "no"}}, "controllable:0,9,no,0"},
    };
}

} // namespace

TEST_F(ProxyTest, EveryIncomingCommandRaisesItsEventWithItsPayload) {
    quillon::test::LogCapture log;
    const auto table = incomingTable();
    ASSERT_EQ(table.size(), 41u);
    QJsonArray pushes;
    std::vector<std::string> expected;
    for (const Incoming &row : table) {
        pushes.append(row.message);
        // The row for command 13 is pushed like the others but adds no expected line, so an event
        // raised by it would shift the comparison.
        if (!row.expected.empty()) {
            expected.push_back(row.expected);
        }
    }
    // One above the highest number in the table, so it must be reported as unknown and raise
    // nothing.
    pushes.append(QJsonObject{{"cmd", 42}});
    pushes.append(QJsonObject{{"cmd", 3}, {"loginType", 7}}); // incomplete: dropped
    pushes.append(QJsonObject{{"cmd", 8}});                   // the link still works afterwards
    // Only the last of the three extra messages raises an event, which makes 41 expected lines: 40
    // from the table and this one.
    expected.push_back("controlledDisconnected");
    // All messages are the scripted reply to command 25, so they start to flow only when the test
    // asks. Command 30, sent on connection, gets no reply, so nothing is pushed before the
    // subscriptions exist.
    standIn.setScript({{"replies", QJsonObject{{"25", pushes}, {"30", QJsonArray()}}}});
    connectToStandIn();
    // Subscribes after the connection is made but before the query, so no event of the table is
    // missed.
    EventLog events(proxy);
    // This is command 25, the one that sets off the pushes.
    proxy->sendReqQueryControlledState();
    ASSERT_TRUE(waitFor([&] { return events.lines.size() >= expected.size(); }));
    // The wait ends once enough lines are there. Pumping a little longer lets a surplus event
    // arrive, so that the exact comparison would catch it.
    pump(50);
    EXPECT_EQ(events.lines, expected);
    EXPECT_TRUE(log.has("error", "unknown cmd: 42"));
    EXPECT_TRUE(log.has("error", "unexpected json data: "));
    // Comes from command 13, whose program does not exist.
    EXPECT_TRUE(log.has("error", "launchApp refused"));
    // Statistics and clipboard traffic are not logged on arrival; secrets never are.
    EXPECT_EQ(log.count("ipc_message_received: command=9,"), 0);
    EXPECT_EQ(log.count("ipc_message_received: command=19,"), 0);
    EXPECT_EQ(log.count("ipc_message_received: command=20,"), 0);
    // Once for the row in the table and once for the message after the incomplete one. It also
    // shows that arrival lines are written at all, which gives the zero counts around it their
    // meaning.
    EXPECT_EQ(log.count("ipc_message_received: command=8,"), 2);
    EXPECT_EQ(log.count("tk"), 0);
    // The quotes limit the search to the value as it would stand in JSON, since two letters alone
    // could occur inside another word.
    EXPECT_EQ(log.count("\"vc\""), 0);
    EXPECT_EQ(log.count("aGk="), 0);
}

TEST_F(ProxyTest, MalformedOrOddMessagesAreHandledByTheConversionRules) {
    quillon::test::LogCapture log;
    // No connection is made in this test: the payloads are handed straight to the proxy.
    EventLog events(proxy);
    // An empty logged text means that the log is not checked for the row. An empty expected list
    // means that no event may be raised.
    struct Row {
        std::string payload;
        std::vector<std::string> expected;
        std::string logged;
    };
    // Numbers and texts stand in for each other where they convert: "8" is command 8, the code "7"
    // is 7 and the data 7 becomes the text 7. A text that is no number, such as "abc", refuses the
    // whole message. The explicit length 37 is 35 characters of JSON plus the NUL and the x;
    // without it the string would end at the NUL. The rows of 200000 open brackets must end in the
    // ordinary error, however deep the nesting.
    const std::vector<Row> rows = {
        {R"({"cmd":"8"})", {"controlledDisconnected"}, ""},
        {R"({"cmd":"x"})", {}, "unexpected json data: "},
        {R"([1,2])", {}, "unexpected json data: "},
        {R"(not json)", {}, "unexpected json data: "},
        {R"({"cmd":0})", {}, "unknown cmd: 0"},
        {R"({"cmd":41,"controllable":true,"code":0,"msg":"","request_type":"abc"})", {}, "unexpected json data: "},
        // Every login field but the last one read: nothing is raised.
        {R"({"cmd":3,"loginType":1,"loginResultCategory":0,"isLoginSuccess":true,"isDeviceInited":true,)"
         R"("token":"t","userId":"u","guestToken":"g","guestId":"gi","nickName":"n","clientId":"c",)"
         R"("deviceId":"d","errorMsg":"","serverVersion":"1","errorCode":0})",
         {},
         "unexpected json data: "},
        {R"({"cmd":41,"controllable":true,"code":"7","msg":"m","request_type":2})", {"controllable:1,7,m,2"}, ""},
        {R"({"cmd":39,"connected":null})", {"connectedFlag:0"}, ""},
        {R"({"cmd":39,"connected":1})", {"connectedFlag:1"}, ""},
        {R"({"cmd":12,"refresh_type":-1,"enable_remote_assist":true,"code":"","remote_device_id":"",)"
         R"("modify_type":0,"operation":0,"verify_type":0,"connect_type":0,"customize_code":""})",
         {},
         "unexpected json data: "},
        // The peer's clipboard messages, in the plain form and in every other
        // one, under the same rules.
        {R"({"data":"UkVR","handle":4,"cmd":19})", {"clipRequest:4,UkVR"}, ""},
        {R"({"cmd":20,"handle":"5","data":"UlNQ"})", {"clipResponse:5,UlNQ"}, ""},
        {R"({"cmd":19.0,"handle":4.0,"data":"UkVR","extra":[1]})", {"clipRequest:4,UkVR"}, ""},
        {"{\"cmd\":19,\"handle\":4,\"data\":\"\xC3\xA9\"}", {"clipRequest:4,\xC3\xA9"}, ""},
        {R"({"cmd":19,"handle":4})", {}, "unexpected json data: "},
        {R"({"cmd":19,"handle":4,"data":7})", {"clipRequest:4,7"}, ""},
        {R"({"cmd":20,"handle":4,"data":"UkVR")", {}, "unexpected json data: "},
        // What the general reader refuses is refused whichever reader looks first.
        {"{\"cmd\":19,\"handle\":4,\"data\":\"UkVR\",\"x\":\"\xFF\"}", {}, "unexpected json data: "},
        {"\xEF\xBB\xBF{\"cmd\":19,\"handle\":4,\"data\":\"UkVR\"}", {}, "unexpected json data: "},
        {std::string("{\"cmd\":19,\"handle\":4,\"data\":\"UkVR\"}\0x", 37), {}, "unexpected json data: "},
        {R"({"cmd":19,"handle":4,"data":"UkVR","x":"\udc00"})", {}, "unexpected json data: "},
        {std::string(200000, '['), {}, "unexpected json data: "},
        {R"({"cmd":19,"handle":4,"data":"UkVR","x":)" + std::string(200000, '[') + "}", {}, "unexpected json data: "},
    };
    for (const Row &row : rows) {
        // Lines and log are emptied for each row, so an event or error left by an earlier payload
        // cannot satisfy a later one.
        events.lines.clear();
        log.clear();
        // Events are raised before this call returns, so the lines can be compared at once without
        // pumping.
        proxy->onRecvData(row.payload);
        EXPECT_EQ(events.lines, row.expected) << row.payload;
        if (!row.logged.empty()) {
            EXPECT_TRUE(log.has("error", row.logged)) << row.payload;
        }
    }

    // The result code of command 41 is no secret: it is logged as it came.
    log.clear();
    // The request type is missing here and reads as 0. Given as "abc", as in a row above, it
    // refuses the message: a missing field and a bad one are not treated alike.
    proxy->onRecvData(R"({"cmd":41,"controllable":false,"code":3,"msg":"busy"})");
    EXPECT_TRUE(log.has("info", "IpcControllableResult: controllable=0, code=3, msg=busy, request_type=0"));
    // The json part keeps the field order of the payload. The text searched for stops after the
    // code, so it matches the beginning of the logged message.
    EXPECT_TRUE(log.has("info", R"(ipc_message_received: command=41, json={"cmd":41,"controllable":false,"code":3,)"));
    // Signal state and controlled state log their values before the event.
    proxy->onRecvData(R"({"cmd":6,"state":0,"errorCode":12})");
    // The state 0 is logged as success=0, in line with the flag that subscribers get.
    EXPECT_TRUE(log.has("info", "ipc_signal_server_state_received: success=0, error_code=12"));
    proxy->onRecvData(R"({"cmd":23,"is_controlled":true})");
    EXPECT_TRUE(log.has("info", "Received controlled state: 1"));
}

TEST_F(ProxyTest, ArrivalLinesRedactEverySecretAndKeepTheRest) {
    quillon::test::LogCapture log;
    struct Row {
        std::string payload;
        std::string logged; // the whole json of the arrival line
    };
    // The payloads need not be complete. The second row has no field of command 12 but the code,
    // and its arrival line must be written and redacted all the same.
    const std::vector<Row> rows = {
        // The code pushed again and again: both secrets go, the order stays.
        {R"({"cmd":12,"refresh_type":2,"enable_remote_assist":true,"code":"vc1","remote_device_id":"123",)"
         R"("modify_type":31,"operation":0,"verify_type":0,"connect_type":0,"customize_code":"vc2"})",
         R"({"cmd":12,"refresh_type":2,"enable_remote_assist":true,"code":"<redacted>","remote_device_id":"123",)"
         R"("modify_type":31,"operation":0,"verify_type":0,"connect_type":0,"customize_code":"<redacted>"})"},
        // A name given twice: neither value reaches the log.
        {R"({"cmd":12,"code":"vc1","code":"vc2"})", R"({"cmd":12,"code":"<redacted>","code":"<redacted>"})"},
        // Secrets of any type beside text that is not ASCII, which stays as it came.
        {R"({"cmd":1,"mobile":"mé","token":{"a":"tk1"},"password":7})",
         R"({"cmd":1,"mobile":"mé","token":"<redacted>","password":"<redacted>"})"},
        // Clipboard text: its data goes even where no secret name stands.
        {R"({"cmd":11,"data":"aGk="})", R"({"cmd":11,"data":"<redacted>"})"},
    };
    for (const Row &row : rows) {
        log.clear();
        proxy->onRecvData(row.payload);
        // The number is read from the payload itself, so a row does not have to state it twice.
        const std::string cmd = std::to_string(
            QJsonDocument::fromJson(QByteArray::fromStdString(row.payload)).object().value("cmd").toInt());
        EXPECT_TRUE(log.has("info", "ipc_message_received: command=" + cmd + ", json=" + row.logged)) << row.payload;
        // Every secret is looked for after every row and in the whole log, so a leak in some other
        // line than the arrival line fails too. The numeric password is left to the comparison
        // above, as a lone 7 could stand anywhere.
        for (const char *secret : {"vc1", "vc2", "tk1", "aGk="}) {
            EXPECT_EQ(log.count(secret), 0) << row.payload;
        }
    }
}

TEST(GuardedEventTest, AThrowingSubscriberDoesNotStopTheOthers) {
    quillon::test::LogCapture log;
    GuardedEvent<int> event;
    std::vector<int> seen;
    // Subscribed first, so the recorder behind it would get nothing if the exception left the
    // notification loop.
    struct Thrower {
        void on(const void *, int &) { throw std::runtime_error("boom"); }
    } thrower;
    struct Recorder {
        std::vector<int> *seen;
        void on(const void *, int &v) { seen->push_back(v); }
    } recorder{&seen};
    event += Poco::delegate(&thrower, &Thrower::on);
    event += Poco::delegate(&recorder, &Recorder::on);
    int value = 5;
    // The exception must not reach this call either, since it would end the test before the checks
    // below. The recorder has to receive the 5 exactly once.
    event.notify(nullptr, value);
    EXPECT_EQ(seen, std::vector<int>{5});
    // The text of the exception goes into the log line, so a failing subscriber leaves a trace
    // although the caller sees nothing.
    EXPECT_TRUE(log.has("error", "event subscriber threw: boom"));
}
