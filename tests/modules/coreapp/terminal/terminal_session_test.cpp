// The terminal of a device through the registry, with a real control session
// against the stand-in engine and a scripted peer on the far side.
#include <memory>
#include <vector>

#include <QJsonDocument>
#include <QString>
#include <google/protobuf/util/json_util.h>

#include "modules/coreapp/control/model/session_fixture.h"
#include "modules/coreapp/terminal/terminal_session_registry.h"

namespace quillon::test {
namespace {

using terminal_connection::TerminalAttachClient;
using terminal_connection::TerminalFrame;
using terminal_connection::TerminalSessionRegistry;

// Doubles as the registry's connect limit and as the distance the tests move the fixture's clock,
// so the time-out cases reach 15 s without waiting for it.
constexpr uint32_t kTimeoutMs = 15000;

// A terminal window that records what it is told.
class RecordingClient : public TerminalAttachClient {
public:
    RecordingClient() : TerminalAttachClient(nullptr) {}
    void onTerminalReady() override { ++ready; }
    void onTerminalStage(const QString &stage) override { stages.push_back(stage); }
    void onTerminalFrame(const TerminalFrame &frame) override { frames.push_back(frame); }
    void onTerminalClosed(const QString &message, int exitCode) override { closed.push_back({message, exitCode}); }
    void onTerminalReplaced(const QString &message) override { replaced.push_back(message); }

    // A count and not a flag, so a window told twice that it is ready does not pass as one told
    // once.
    int ready = 0;
    std::vector<QString> stages;
    std::vector<TerminalFrame> frames;
    // Message and exit code are kept as one pair, so a close is compared as a whole and a second
    // close shows up in the size.
    std::vector<std::pair<QString, int>> closed;
    std::vector<QString> replaced;
};

// Stands for the application that owns the control sessions. The registry asks it for a device's
// session on attach, so changing `control` decides what the next attach finds: a session, or null
// for a device without one.
struct TerminalHost : FakeHost {
    ControlConnectionSession *findControlSession(const std::string &deviceId) override {
        lookups.push_back(deviceId);
        return control;
    }
    // Borrowed from the fixture's `session`. A test that destroys that session has to set this to
    // null first, or the next lookup hands out a dangling pointer.
    ControlConnectionSession *control = nullptr;
    std::vector<std::string> lookups;
};

// The session id defaults to 0 because the terminal stamps its own id on what a window sends. A
// test passes an id where the id itself matters, as for an open frame or a frame that comes from
// the peer.
TerminalFrame frame(uint8_t type, uint32_t sessionId = 0, const std::string &payload = {}) {
    return TerminalFrame{type, 0, sessionId, payload};
}

// Puts a registry on top of the control session fixture. A test usually runs attachStarting, then
// peerReady, and from there sends with forwardFrame, reads the result with sentFrames and plays
// the far side with fromPeer.
class TerminalSessionTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        makeSession();
        // The session has to exist by now, because the host hands out this raw pointer.
        // makeSession therefore comes first.
        terminalHost.control = session.get();
        app->setHostInterface(&terminalHost);
        terminal_connection::TerminalEnvironment environment;
        environment.controller = wrapper.get();
        // The limit runs on the fixture's clock, as the time-out tests show by advancing that
        // clock to reach it.
        environment.peerConnectTimeoutMs = kTimeoutMs;
        registry = std::make_unique<TerminalSessionRegistry>(environment);
    }
    void TearDown() override {
        registry.reset(); // unsubscribes from the wrapper before it goes
        SessionFixture::TearDown();
    }

    // Attaches and waits until the control session asked for the room.
    void attachStarting(RecordingClient &client) {
        // The blanks around the id are deliberate. Later calls use "remote-1" and have to find
        // this same terminal, which works because attach trims the id.
        QString error;
        ASSERT_TRUE(registry->attach(" remote-1 ", &client, error)) << error.toStdString();
        // Both conditions matter: a handle shows that the session started, and a recorded login
        // shows that the request reached the scripted peer. Returning earlier would let peerReady
        // play room states before anyone had asked for the room.
        ASSERT_TRUE(pumpFor([&] { return session->getHandle() != 0 && peer.recorded("login").size() >= 1; }));
    }
    // The peer connects and opens the binary channel.
    void peerReady(RecordingClient &client) {
        // The room states come before the peer state, and the channel is opened in a separate step
        // after them. The connected peer alone does not make the window ready; the binary channel
        // does.
        ASSERT_TRUE(peer.run({StandInPeerProcess::state("room_state", 1), StandInPeerProcess::state("room_state", 2),
                              StandInPeerProcess::state("peer_state", 5)}));
        ASSERT_TRUE(peer.run({StandInPeerProcess::channel("BINARY_DATA_CHANNEL")}));
        ASSERT_TRUE(pumpFor([&] { return client.ready == 1; }));
    }
    // Frames the far side received on the binary channel, decoded.
    std::vector<TerminalFrame> sentFrames() {
        // Sends may still be under way when a test asks for them, so the queues are emptied before
        // the recorded calls are read.
        drain();
        std::vector<TerminalFrame> out;
        for (const auto &call : callsOf(12)) {
            auto decoded = terminal_connection::decodeTerminalFrame(call.bytes.at("data"));
            // Bytes that do not decode fail the test here but are left out of the result, so the
            // remaining frames can still be compared and the empty optional is not dereferenced.
            EXPECT_TRUE(decoded.has_value());
            if (decoded) {
                out.push_back(*decoded);
            }
        }
        return out;
    }
    // Every frame is waited for until the engine has made its callback; one
    // that reaches `client` also until it arrived there (15 s at most, as a
    // busy machine may take).
    void fromPeer(const TerminalFrame &f, const RecordingClient *client = nullptr) {
        // Counted before the delivery, because the frame may reach the window while deliver is
        // still running. Counting afterwards would then wait for a further frame that is not
        // coming.
        const std::size_t before = client ? client->frames.size() : 0;
        deliver({StandInPeerProcess::bytes("data4", *terminal_connection::encodeTerminalFrame(f))});
        if (client) {
            // The result of the wait is not asserted here. A frame that fails to arrive shows in
            // the caller's check of `client.frames`. For a frame that should be dropped, callers
            // pass no client, as there is no arrival to wait for.
            pumpFor([&] { return client->frames.size() > before; });
            drain();
        }
    }

    TerminalHost terminalHost;
    // Works on the wrapper through a raw pointer, so TearDown destroys it before the base fixture
    // takes the wrapper down.
    std::unique_ptr<TerminalSessionRegistry> registry;
};

TEST_F(TerminalSessionTest, RegistryRefusesBadCallsAndCreatesNothingForThem) {
    RecordingClient client;
    QString error;
    // The client is checked although the device id is good, so the message shows which argument
    // was refused.
    EXPECT_FALSE(registry->attach("remote-1", nullptr, error));
    EXPECT_EQ(error, "Terminal client is null");
    // An id of blanks is trimmed to nothing and treated like a missing one.
    EXPECT_FALSE(registry->attach("   ", &client, error));
    EXPECT_EQ(error, "device_id is required");
    EXPECT_FALSE(registry->forwardFrame("remote-1", frame(2), &client, error));
    EXPECT_EQ(error, "Terminal session not found");
    // Detaching from an unknown device is a silent no-op. The size check after it proves that
    // neither this nor the refused calls left an entry behind.
    registry->detach("remote-1", &client);
    EXPECT_EQ(registry->size(), 0u);

    // From here on the arguments are good and the attach fails later, when it looks for the
    // control session. By then the terminal session exists, so the size goes from 0 to 1 and the
    // second failed attach reuses that entry.
    terminalHost.control = nullptr;
    EXPECT_FALSE(registry->attach("remote-1", &client, error));
    EXPECT_EQ(error, "Terminal control session unavailable");
    app->setHostInterface(nullptr);
    EXPECT_FALSE(registry->attach("remote-1", &client, error));
    EXPECT_EQ(error, "Terminal UI delegate unavailable");
    EXPECT_EQ(registry->size(), 1u) << "the session is kept for the next attach";
}

TEST_F(TerminalSessionTest, AttachStartsTheConnectionAndBecomesReadyWithTheBinaryChannel) {
    RecordingClient client;
    attachStarting(client);
    // One lookup, made with the trimmed id: the control session is looked up once for this attach.
    EXPECT_EQ(terminalHost.lookups, std::vector<std::string>{"remote-1"});
    EXPECT_TRUE(session->hasTerminalConnect());
    // The stages stop at the third until the peer is connected; peerReady brings the next one.
    EXPECT_EQ(client.stages,
              (std::vector<QString>{"initializing_session", "discovering_device", "establishing_channel"}));

    peerReady(client);
    EXPECT_EQ(client.stages.back(), "completing_handshake");
    EXPECT_TRUE(log.has("info", "terminal waiting for binary channel, device_id=remote-1"));

    // The window's frames go out stamped with the terminal's id; close and
    // peer-only types never leave.
    QString error;
    // The 99 is replaced by the terminal's own id. Type 4 returns true although nothing is sent
    // for it, while type 5 is refused with an error. Five calls therefore leave three frames on
    // the channel: 2, 15 and 16.
    EXPECT_TRUE(registry->forwardFrame("remote-1", frame(2, 99, "ls\n"), &client, error));
    EXPECT_TRUE(registry->forwardFrame("remote-1", frame(4), &client, error));
    EXPECT_FALSE(registry->forwardFrame("remote-1", frame(5), &client, error));
    EXPECT_EQ(error, "Unsupported terminal frame direction");
    EXPECT_TRUE(registry->forwardFrame("remote-1", frame(15), &client, error));
    EXPECT_TRUE(registry->forwardFrame("remote-1", frame(16), &client, error));
    const auto sent = sentFrames();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].type, 2);
    EXPECT_EQ(sent[0].payload, "ls\n");
    EXPECT_EQ(sent[1].type, 15);
    EXPECT_EQ(sent[2].type, 16);
    const uint32_t sid = registry->find("remote-1")->sessionId();
    // The window sent no open frame here, so the terminal chose this id itself, and 0 would not be
    // a valid choice.
    EXPECT_NE(sid, 0u);
    for (const auto &f : sent) {
        EXPECT_EQ(f.session_id, sid);
    }
}

TEST_F(TerminalSessionTest, OpenFrameChoosesTheSessionIdAndPeerFramesOfOtherIdsAreDropped) {
    RecordingClient client;
    attachStarting(client);
    peerReady(client);
    QString error;
    // The open frame, type 1, is the one whose id is taken over. The following frame carries 1234
    // and still leaves with 7.
    ASSERT_TRUE(registry->forwardFrame("remote-1", frame(1, 7), &client, error));
    ASSERT_TRUE(registry->forwardFrame("remote-1", frame(3, 1234, "80x24"), &client, error));
    const auto sent = sentFrames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].session_id, 7u);
    EXPECT_EQ(sent[1].session_id, 7u);

    // Sent without a client to wait for, since it should be dropped. The matching frame follows it
    // on the same channel, so once "hello" has arrived, a count of 1 shows that "other" was really
    // discarded and is not merely late.
    fromPeer(frame(5, 8, "other"));
    fromPeer(frame(5, 7, "hello"), &client);
    ASSERT_EQ(client.frames.size(), 1u);
    EXPECT_EQ(client.frames[0].payload, "hello");
    // The id belongs to the exchange with the peer. It is cleared to 0 before the frame reaches
    // the window, although the frame came in with 7.
    EXPECT_EQ(client.frames[0].session_id, 0u);

    // Bytes that are no terminal frame end in a warning in the log. The payload is sent raw
    // because encodeTerminalFrame would turn it into a proper frame.
    ASSERT_TRUE(peer.run({StandInPeerProcess::bytes("data4", "TERM-not-a-frame")}));
    ASSERT_TRUE(pumpFor([&] { return log.has("warning", "terminal decode failed from peer"); }));
}

TEST_F(TerminalSessionTest, RemoteExitIsDeliveredAndResetsTheConnectionButKeepsTheWindow) {
    RecordingClient client;
    attachStarting(client);
    peerReady(client);
    const uint32_t sid = registry->find("remote-1")->sessionId();
    // The exit frame has to carry the terminal's current id, or it would be dropped like a frame
    // of any other terminal.
    fromPeer(frame(6, sid, "0"), &client);
    ASSERT_EQ(client.frames.size(), 1u);
    EXPECT_EQ(client.frames[0].type, 6);
    EXPECT_TRUE(client.closed.empty()) << "an exit frame is not followed by a close";
    EXPECT_FALSE(session->hasTerminalConnect());
    QString error;
    // The error tells two states apart. The window is still attached, otherwise the message would
    // say so, but the connection below it is gone until the next attach.
    EXPECT_FALSE(registry->forwardFrame("remote-1", frame(2, 0, "x"), &client, error));
    EXPECT_EQ(error, "Peer not connected");

    // Reuse: the same window attaches again and the id survives.
    ASSERT_TRUE(registry->attach("remote-1", &client, error)) << error.toStdString();
    EXPECT_EQ(registry->find("remote-1")->sessionId(), sid);
    EXPECT_EQ(registry->size(), 1u);
}

TEST_F(TerminalSessionTest, AttachToAnAlreadyConnectedControlSessionReusesItsChannel) {
    // The device's control connection is up and its echo was answered.
    startToLogin();
    // The control connection is brought up without any terminal, step by step: login, connected
    // peer, control channel, echo request, echo response. The terminal can reuse the channel only
    // once the session reports isPbConnected.
    loginToPeer();
    ASSERT_TRUE(peer.run({StandInPeerProcess::state("peer_state", 5)}));
    ASSERT_TRUE(pumpFor([&] { return status() == 6; }));
    ASSERT_TRUE(peer.run({StandInPeerProcess::channel("CONTROL_DATA_CHANNEL")}));
    ASSERT_TRUE(pumpFor([&] { return !peer.recorded("send", 10).empty(); }));
    // The scripted peer reads JSON lines, so the protobuf message is turned into JSON text, parsed
    // again and embedded as an object in the script line.
    zq_pb::Message echo;
    echo.mutable_simple_action()->set_action(zq_pb::SimpleAction::ACTION_TYPE_ECHO_RESPONSE);
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(echo, &json).ok());
    ASSERT_TRUE(peer.run({QJsonObject{{"cb", "control_data"},
                                      {"pb", QJsonDocument::fromJson(QByteArray::fromStdString(json)).object()}}}));
    ASSERT_TRUE(pumpFor([&] { return session->isPbConnected(); }));
    // Taken just before the attach, so a connection started by the attach would show up as one
    // more login.
    const size_t logins = peer.recorded("login").size();

    RecordingClient client;
    QString error;
    ASSERT_TRUE(registry->attach("remote-1", &client, error)) << error.toStdString();
    // All five stages and the ready call have arrived when attach returns, since nothing is pumped
    // in between. A window must therefore be able to take these callbacks inside its own attach
    // call.
    EXPECT_EQ(client.stages, (std::vector<QString>{"initializing_session", "discovering_device", "establishing_channel",
                                                   "optimizing_connection", "completing_handshake"}));
    EXPECT_EQ(client.ready, 1);
    // There is no event to wait for when something should not happen, so the loop runs for a fixed
    // while to give an unwanted login the time to appear.
    pumpAWhile(50);
    drain();
    EXPECT_EQ(peer.recorded("login").size(), logins) << "no new connection was started";
    EXPECT_TRUE(registry->forwardFrame("remote-1", frame(2, 0, "pwd\n"), &client, error)) << error.toStdString();
    EXPECT_EQ(sentFrames().size(), 1u);
}

TEST_F(TerminalSessionTest, SecondWindowReplacesTheFirst) {
    RecordingClient first;
    RecordingClient second;
    attachStarting(first);
    peerReady(first);
    QString error;
    ASSERT_TRUE(registry->attach("remote-1", &second, error));
    // The first window gets the replaced callback once, with a reason it can show to its user.
    EXPECT_EQ(first.replaced, std::vector<QString>{"Terminal session attached from another window"});
    // The registry compares the calling window with the attached one, so input from a replaced
    // window cannot slip into the terminal of its successor.
    EXPECT_FALSE(registry->forwardFrame("remote-1", frame(2, 0, "x"), &first, error));
    EXPECT_EQ(error, "Terminal client is no longer attached");
}

TEST_F(TerminalSessionTest, DetachSendsTheDetachFrameOnlyForTheAttachedWindow) {
    RecordingClient client;
    RecordingClient stranger;
    attachStarting(client);
    peerReady(client);
    // Two mismatches are tried: the right device with the wrong window, and the right window with
    // the wrong device. Neither may send a frame or drop the terminal's connection.
    registry->detach("remote-1", &stranger);
    registry->detach("other-device", &client);
    EXPECT_TRUE(sentFrames().empty());
    EXPECT_TRUE(session->hasTerminalConnect());

    registry->detach("remote-1", &client);
    const auto sent = sentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 16);
    EXPECT_TRUE(sent[0].payload.empty());
    // The terminal is still found after its window left. Detaching removes the window and keeps
    // the registry entry with its id for a later attach.
    EXPECT_EQ(sent[0].session_id, registry->find("remote-1")->sessionId());
    // A window that leaves by its own call is not told that its terminal closed.
    EXPECT_TRUE(client.closed.empty());
    QString error;
    EXPECT_FALSE(registry->forwardFrame("remote-1", frame(2, 0, "x"), &client, error));
    EXPECT_EQ(error, "Terminal client is no longer attached");
}

TEST_F(TerminalSessionTest, NoPeerWithinTheTimeoutClosesTheWindow) {
    struct Case {
        int stateCode;
        QString message;
        int exitCode;
    };
    // Without a reported code the close carries a general message and -1. With code 42 the number
    // appears both in the text and as the exit code. Both rounds use one registry and device, so
    // the second attaches to the entry the first one left.
    for (const Case &c : {Case{0, "Start peer connection failed", -1}, Case{42, "Streamer error: 42", 42}}) {
        SCOPED_TRACE(c.stateCode);
        RecordingClient client;
        attachStarting(client);
        if (c.stateCode != 0) {
            StreamerStateCodeChangeNotify code{session->getHandle(), c.stateCode};
            // Sent with the session's current handle, as the wrapper's events name the session
            // they belong to. The code alone closes nothing; it is remembered and used as the
            // reason once the time is up.
            wrapper->eventStateCode.notify(this, code);
        }
        // Checks the exact edge: at 14999 ms the window is still open, and the one further
        // millisecond to 15000 closes it.
        clock->advance(kTimeoutMs - 1);
        drain();
        EXPECT_TRUE(client.closed.empty());
        clock->advance(1);
        ASSERT_TRUE(pumpFor([&] { return !client.closed.empty(); }));
        EXPECT_EQ(client.closed[0], std::make_pair(c.message, c.exitCode));
        EXPECT_FALSE(session->hasTerminalConnect());
        QString error;
        // The client dies at the end of this round, so it is detached first and the next round
        // starts without a window.
        registry->detach("remote-1", &client);
        drain();
    }
}

TEST_F(TerminalSessionTest, PeerLossAfterReadyClosesTheWindow) {
    RecordingClient client;
    attachStarting(client);
    peerReady(client);
    // The loss is acted on at once, without moving the clock, because the connect limit no longer
    // matters after the window became ready.
    ASSERT_TRUE(peer.run({StandInPeerProcess::state("peer_state", 6)}));
    ASSERT_TRUE(pumpFor([&] { return !client.closed.empty(); }));
    EXPECT_EQ(client.closed[0], std::make_pair(QString("Peer disconnected"), -1));
}

TEST_F(TerminalSessionTest, WindowDestroyedWhileAttachedIsForgotten) {
    // Held by pointer so that it can be destroyed in the middle of the test. No detach is called:
    // the terminal has to notice by itself that its window is gone, or the ready callback would go
    // to freed memory.
    auto client = std::make_unique<RecordingClient>();
    attachStarting(*client);
    client.reset();
    // The peer's connection arriving later has no window to call.
    ASSERT_TRUE(peer.run({StandInPeerProcess::state("room_state", 1), StandInPeerProcess::state("room_state", 2),
                          StandInPeerProcess::state("peer_state", 5)}));
    deliver({StandInPeerProcess::channel("BINARY_DATA_CHANNEL")});
    // The log line shows that the connection really went on to the point where a window would be
    // called, so the test does not pass merely because nothing happened.
    EXPECT_TRUE(log.has("info", "terminal waiting for binary channel"));
}

// The host destroys the device's control session while a terminal uses it:
// whatever comes next (the peer's frame, the window's frame, its detach, the
// connect time-out, the registry's end), the terminal never calls the session
// that went, and a window still attached is told its terminal ended.
enum class AfterControlGoes { PeerFrame, WindowFrame, Detach, ConnectTimeout, RegistryEnds };
struct ControlGoneCase {
    const char *name;
    AfterControlGoes next;
    bool ready; // the peer connected before the session went
    // False where no window is attached any more when the loss is noticed, or where the registry
    // itself goes away.
    bool windowTold;
};

// GoogleTest finds this function by its name and prints the case's name with it instead of the raw
// bytes of the struct.
void PrintTo(const ControlGoneCase &c, std::ostream *out) {
    *out << c.name;
}

class TerminalControlGoneTest : public TerminalSessionTest, public ::testing::WithParamInterface<ControlGoneCase> {};

TEST_P(TerminalControlGoneTest, TheSessionThatWentIsNeverCalledAndAnAttachedWindowIsTold) {
    const ControlGoneCase &c = GetParam();
    RecordingClient client;
    attachStarting(client);
    if (c.ready) {
        peerReady(client);
    }
    // Handle and id are read while the session is alive, because the late peer frame below has to
    // carry the values of a session that no longer exists.
    const int32_t handle = session->getHandle();
    const uint32_t sid = registry->find("remote-1")->sessionId();
    const size_t framesSent = sentFrames().size();

    // The order matters: the host stops handing out the pointer, the event recorder lets go of the
    // session while it can still be referenced, and then the session is destroyed.
    terminalHost.control = nullptr;
    events.detach(*session);
    session.reset();

    QString error;
    switch (c.next) {
    case AfterControlGoes::PeerFrame: {
        const std::string exitFrame = *terminal_connection::encodeTerminalFrame(frame(6, sid, "0"));
        // Plays a callback that the engine makes late, with the old handle. The frame is an exit
        // frame, which closes nothing on a live session, so the close awaited below comes from the
        // missing session and not from the frame.
        standInEngine().fire([&](const StreamerCallbackTable &cb) {
            cb.onReceiveData4(handle, exitFrame.data(), static_cast<int32_t>(exitFrame.size()));
        });
        ASSERT_TRUE(pumpFor([&] { return !client.closed.empty(); }));
        EXPECT_TRUE(client.frames.empty()) << "nothing of a session that went reaches the window";
        break;
    }
    case AfterControlGoes::WindowFrame:
        // The window's own call returns the usual error of a lost connection, and the close
        // callback comes in addition to it.
        EXPECT_FALSE(registry->forwardFrame("remote-1", frame(2, 0, "ls\n"), &client, error));
        EXPECT_EQ(error, "Peer not connected");
        break;
    case AfterControlGoes::Detach:
        registry->detach("remote-1", &client);
        break;
    case AfterControlGoes::ConnectTimeout:
        // The peer has not connected in this case, so the connect limit is still running when the
        // session goes. The close then names the ended session and not a failed connection.
        clock->advance(kTimeoutMs);
        ASSERT_TRUE(pumpFor([&] { return !client.closed.empty(); }));
        break;
    case AfterControlGoes::RegistryEnds:
        // Leaves `registry` null, which is why the reconnect part at the end is guarded.
        registry.reset();
        break;
    }
    drain();
    using Closes = std::vector<std::pair<QString, int>>;
    // Comparing the whole list checks the count as well: one close where the window is told, and
    // none where it had detached or the registry ended.
    const Closes expected = c.windowTold ? Closes{{"Terminal control session ended", -1}} : Closes{};
    EXPECT_EQ(client.closed, expected);
    // For the detach case this means that no type 16 frame is sent, as there is no session left to
    // carry it.
    EXPECT_EQ(sentFrames().size(), framesSent) << "nothing went out for the session that went";
    if (c.windowTold) {
        EXPECT_TRUE(log.has("warning", "terminal control session ended, device_id=remote-1"));
    }
    if (registry) {
        // The next window connects through the device's new control session.
        makeSession();
        terminalHost.control = session.get();
        RecordingClient next;
        // The registry still holds the entry from before. This attach has to look the control
        // session up again and must not go on with the pointer it had.
        ASSERT_TRUE(registry->attach("remote-1", &next, error)) << error.toStdString();
        EXPECT_TRUE(session->hasTerminalConnect());
        registry->detach("remote-1", &next);
        // Detaching before the peer has connected also releases the control session from the
        // terminal.
        EXPECT_FALSE(session->hasTerminalConnect());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Next, TerminalControlGoneTest,
    ::testing::Values(ControlGoneCase{"PeerFrame", AfterControlGoes::PeerFrame, true, true},
                      ControlGoneCase{"WindowFrame", AfterControlGoes::WindowFrame, true, true},
                      ControlGoneCase{"Detach", AfterControlGoes::Detach, true, false},
                      ControlGoneCase{"ConnectTimeout", AfterControlGoes::ConnectTimeout, false, true},
                      ControlGoneCase{"RegistryEnds", AfterControlGoes::RegistryEnds, true, false}),
    [](const ::testing::TestParamInfo<ControlGoneCase> &info) { return info.param.name; });

// The peer's terminal streams at full speed while the window's thread is
// busy: every frame reaches the window whole and in order, and the exit frame
// that follows ends the terminal.
struct StreamCase {
    const char *name;
    // Output frames only; the exit frame is sent in addition, so the window gets one more than
    // this.
    int frames;
    size_t bytes;
    // Through the peer process's script, or called back by the engine thread
    // directly: 75 MiB as the script's hex text take minutes in the sanitizer
    // build, the frames and the thread that calls back are the same.
    bool throughPeerProcess;
};

void PrintTo(const StreamCase &c, std::ostream *out) {
    *out << c.name;
}

class TerminalStreamTest : public TerminalSessionTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(TerminalStreamTest, OutputWhileTheWindowIsBusyArrivesWholeInOrderAndItsExitEndsTheTerminal) {
    const StreamCase &c = GetParam();
    RecordingClient client;
    attachStarting(client);
    peerReady(client);
    const uint32_t sid = registry->find("remote-1")->sessionId();
    // Builds a payload that shows its position. Number 27 is filled with 'b', as 27 % 26 is 1, and
    // starts with "27:". The index overwrites the head and leaves the length alone, so `bytes` has
    // to be at least as long as the index text; the longest here, "5999:", needs 5 of 80.
    auto payload = [&c](int i) {
        std::string bytes(c.bytes, static_cast<char>('a' + i % 26));
        const std::string index = std::to_string(i) + ":";
        std::copy(index.begin(), index.end(), bytes.begin());
        return bytes;
    };
    // Encoded up front, so the sending runs at full speed and the window's thread falls behind.
    std::vector<std::string> sent;
    for (int i = 0; i < c.frames; ++i) {
        sent.push_back(*terminal_connection::encodeTerminalFrame(frame(5, sid, payload(i))));
    }
    // The exit follows directly behind the output. Were it handled ahead of frames still waiting,
    // the terminal would end with its last output lost.
    sent.push_back(*terminal_connection::encodeTerminalFrame(frame(6, sid, "0")));
    if (c.throughPeerProcess) {
        QJsonArray lines;
        for (const std::string &bytes : sent) {
            lines.append(StandInPeerProcess::bytes("data4", bytes));
        }
        deliver(lines, false);
    } else {
        const int32_t handle = session->getHandle();
        // The lambda refers to `sent`, which lives until the end of the test and so outlasts the
        // callbacks.
        standInEngine().fire([&](const StreamerCallbackTable &cb) {
            for (const std::string &bytes : sent) {
                cb.onReceiveData4(handle, bytes.data(), static_cast<int32_t>(bytes.size()));
            }
        });
    }

    // Waits for the output and the one exit frame, with a limit of 60000 because of the amount of
    // data. On failure the message tells how many frames did arrive.
    ASSERT_TRUE(pumpFor([&] { return client.frames.size() >= static_cast<size_t>(c.frames) + 1; }, 60000))
        << client.frames.size() << " frames";
    drain();
    // The wait accepts more frames than expected. The exact count after draining rules out
    // duplicates.
    ASSERT_EQ(client.frames.size(), static_cast<size_t>(c.frames) + 1);
    for (int i = 0; i < c.frames; ++i) {
        ASSERT_EQ(client.frames[i].type, 5) << i;
        // The payload is built again for comparison: its index proves the order, its full length
        // that nothing was cut. ASSERT stops at the first mismatch, as one missing frame would
        // shift thousands after it.
        ASSERT_EQ(client.frames[i].payload, payload(i)) << i;
    }
    EXPECT_EQ(client.frames.back().type, 6);
    EXPECT_TRUE(log.has("info", "terminal remote closed"));
    EXPECT_FALSE(session->hasTerminalConnect()) << "the exit ended the terminal";
    EXPECT_TRUE(client.closed.empty());
}

// The first case is many small frames, 6000 of 80 bytes or 480000 in total. The second is few
// large ones: 300 of 256 KiB make the 75 MiB for which the engine thread calls back directly.
INSTANTIATE_TEST_SUITE_P(PeerSpeeds, TerminalStreamTest,
                         ::testing::Values(StreamCase{"lines", 6000, 80, true},
                                           StreamCase{"chunks", 300, 256u << 10, false}),
                         [](const ::testing::TestParamInfo<StreamCase> &info) { return info.param.name; });

// A peer that sends more than may wait for the window: the frames before the
// bound reach the window in order, then the window is closed with the reason
// instead of showing a terminal with a hole, and the peer is told it left.
class TerminalBoundTest : public TerminalSessionTest {
protected:
    // Set in the constructor because GoogleTest runs it before SetUp, where the wrapper is already
    // handed to the registry. The bound is 65536 bytes.
    TerminalBoundTest() { wrapperLimits.binaryBytes = 64u << 10; }
};

TEST_F(TerminalBoundTest, OutputPastTheBoundClosesTheWindowWithTheReason) {
    RecordingClient client;
    attachStarting(client);
    peerReady(client);
    const uint32_t sid = registry->find("remote-1")->sessionId();
    QJsonArray lines;
    // About 200 KB in 200 frames, roughly three times the bound, so the window's thread cannot
    // have the whole burst waiting for it.
    for (int i = 0; i < 200; ++i) {
        const std::string text = std::to_string(i) + std::string(1000, '.');
        lines.append(
            StandInPeerProcess::bytes("data4", *terminal_connection::encodeTerminalFrame(frame(5, sid, text))));
    }
    lines.append(StandInPeerProcess::bytes("data4", *terminal_connection::encodeTerminalFrame(frame(6, sid, "0"))));
    deliver(lines, false);

    ASSERT_TRUE(pumpFor([&] { return !client.closed.empty(); }));
    drain();
    // Many frames come after the one that broke the bound, and an exit frame too, yet the window
    // is closed once.
    ASSERT_EQ(client.closed.size(), 1u);
    EXPECT_EQ(client.closed[0],
              std::make_pair(QString("Terminal output lost: the window fell too far behind the remote terminal"), -1));
    // How many frames get through depends on how fast the window's thread empties the queue
    // meanwhile, so the test allows a range: some arrived, but not the full 200.
    ASSERT_GT(client.frames.size(), 10u);
    ASSERT_LT(client.frames.size(), 200u);
    for (size_t i = 0; i < client.frames.size(); ++i) {
        // Compares the index and the dot behind it: for frame 12 the first three characters have
        // to be "12.". Without the dot, frame 120 would pass as 12. A gap anywhere before the
        // bound fails here.
        ASSERT_EQ(client.frames[i].payload.substr(0, std::to_string(i).size() + 1), std::to_string(i) + ".") << i;
    }
    EXPECT_TRUE(log.has("warning", "terminal output lost"));
    EXPECT_FALSE(session->hasTerminalConnect());
    const auto sent = sentFrames();
    ASSERT_FALSE(sent.empty());
    // The terminal sends this detach frame by itself, as the test does not call detach. It has to
    // go out before the connection is released.
    EXPECT_EQ(sent.back().type, 16) << "the peer is told the window left";
    EXPECT_EQ(sent.back().session_id, sid);
}

} // namespace
} // namespace quillon::test
