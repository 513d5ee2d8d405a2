// Binding, release, the abort handler and the operations that call a slot.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "biz_common/vrel-business/src/vreldevice_types.h"
#include "modules/coreapp/common/localconfig.h"
#include "platform/text.h"
#include "streamer_fixture.h"
#include "support/test_in_own_process.h"

namespace quillon::test {
namespace {

using streamer_standin::RecordedCall;

TEST_F(StreamerFixture, InitHandsTheStringsAndTheConfigPathOnceAndASecondInitDoesNothing) {
    ASSERT_EQ(wrapper->initStreamerWrapper(u"first \u4e2d", u"second"), 0);
    const auto inits = callsOf(0);
    // The assertion stops the test here if nothing was recorded, because inits[0] below would then
    // read past the end of the vector.
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].texts.at("first"), u"first \u4e2d");
    EXPECT_EQ(inits[0].texts.at("second"), u"second");
    EXPECT_EQ(inits[0].texts.at("config"),
              platform::utf8ToUtf16(platform::programFolder() + "/txt/streamer-config.json"));
    EXPECT_TRUE(log.has("info", "streamer_init: result=success, error_code=0"));

    // The second call passes different strings but still gets 0, so a caller cannot tell from the
    // result that they were ignored.
    EXPECT_EQ(wrapper->initStreamerWrapper(u"again", u"again"), 0);
    EXPECT_EQ(callsOf(-1).size(), 1u) << "no second exchange";
    EXPECT_EQ(callsOf(0).size(), 1u) << "no second init";
}

// Binding can fail at three stages: loading the library, finding its exchange symbol, and the
// exchange itself. In each case init returns -1, and later calls must give their failure value
// without touching a slot.
TEST_F(StreamerFixture, BindingFailuresLeaveTheWrapperUnboundAndEveryOperationFailsWithoutCallingThrough) {
    struct Case {
        const char *name;
        std::string libraryPath;
        bool refuse;
        std::string logged;
    };
    const Case cases[] = {
        {"missing library", testBinFolder() + "/no-such-libstreamer.so", false, "no-such-libstreamer.so"},
        {"missing symbol", "libz.so.1", false, "ExchangeControllerInterface"},
        {"refused exchange", standInEnginePath(), true, "streamer_init failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Calls recorded by the previous row must be gone before this one starts, since the loop
        // at the end inspects every recorded call.
        engine().reset();
        engine().setRefuseExchange(c.refuse);
        log.clear();
        auto unbound = makeWrapper(ControllerWrapper::libraryLoader(c.libraryPath));
        EXPECT_EQ(unbound->initStreamerWrapper(u"", u""), -1);
        EXPECT_TRUE(log.has("error", c.logged)) << log.text();
        EXPECT_FALSE(unbound->isBound());

        // The failure value depends on the operation: 0 from loginRoom and
        // connectControlledDevice, false from the senders and setUseRelay, an empty version text,
        // and -1 from the others that return a number. Handle 3 is used because some operations
        // skip handle 0 even when bound, which would hide a missing check for the binding.
        RoomResponse room;
        room.token = "t";
        EXPECT_EQ(unbound->loginRoom(room), 0);
        EXPECT_EQ(unbound->exitRoom(3), -1);
        EXPECT_FALSE(unbound->sendCustomData(3, "x"));
        EXPECT_FALSE(unbound->sendPbData(3, "x"));
        EXPECT_EQ(unbound->getStreamerVersion(), "");
        EXPECT_EQ(unbound->connectControlledDevice(ConnectControlledDeviceParams{}, nullptr), 0);
        EXPECT_EQ(unbound->startAudioRender(3, 0), -1);
        EXPECT_EQ(unbound->StopAudioCapture(3, 0), -1);
        EXPECT_FALSE(unbound->setUseRelay(3, true));
        EXPECT_EQ(unbound->requestQosStats(3), -1);
        unbound->disconnect(3);
        // Destroying the wrapper before the calls are read means that a release made by its
        // destructor would be caught too. Slot -1 is allowed because a refused exchange still
        // counts as an attempt.
        unbound.reset();
        for (const RecordedCall &call : engine().calls()) {
            EXPECT_EQ(call.slot, -1) << "slot " << call.slot << " called while unbound";
        }
    }
}

// isBound() follows the table exchange and not the init result: code 5 is returned unchanged while
// the table stays usable. Only the return value tells a caller that init failed.
TEST_F(StreamerFixture, AnInitFailureIsLoggedWithItsCodeAndTheTableStaysBound) {
    engine().setResult(0, 5);
    EXPECT_EQ(wrapper->initStreamerWrapper(u"", u""), 5);
    EXPECT_TRUE(log.has("info", "streamer_init: result=failed, error_code=5"));
    EXPECT_TRUE(wrapper->isBound());
}

TEST_F(StreamerFixture, EachBoundWrapperReleasesTheEngineOnceAndAnUnboundOneNever) {
    bind();
    // Lets the render thread finish what was posted before the wrapper is destroyed.
    drain();
    wrapper.reset();
    EXPECT_EQ(callsOf(1).size(), 1u);

    // With the records cleared, an empty list covers every slot and the exchange as well, so
    // building a wrapper around a loader does not contact the engine until init is called.
    engine().reset();
    wrapper = makeWrapper(ControllerWrapper::libraryLoader(standInEnginePath()));
    wrapper.reset();
    EXPECT_TRUE(engine().calls().empty());
}

// The process-wide wrapper is released by its static destructor at exit: a
// child process binds it (or not) and exits; the stand-in notes each release.
// The stand-in learns where from the environment, which this test sets: in a
// process of its own, before another test's threads could read it.
class StreamerProcessWideRelease : public ::testing::Test {};

QUILLON_TEST_F_IN_ITS_OWN_PROCESS(StreamerProcessWideRelease,
                                  TheProcessWideWrapperReleasesTheEngineAtExitOnlyWhenBound) {
    // In the threadsafe style the child runs the test binary afresh instead of carrying on from a
    // fork, so it does not inherit the state of this process's other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool bindIt : {true, false}) {
        SCOPED_TRACE(bindIt ? "bound" : "unbound");
        const std::string path = ::testing::TempDir() + "/streamer-release-" + (bindIt ? "1" : "0") + ".log";
        // A file left by an earlier run would otherwise be read as a release, which matters most
        // in the unbound case, where no text is expected.
        std::remove(path.c_str());
        // Set before the child starts, because the child gets its copy of the environment at that
        // moment.
        setenv("STREAMER_STANDIN_RELEASE_LOG", path.c_str(), 1);
        // The child must leave through std::exit, which runs static destructors; the release
        // depends on that. The empty pattern accepts whatever the child prints.
        EXPECT_EXIT(
            {
                if (bindIt) {
                    ControllerWrapper::instance().initStreamerWrapper(u"", u"");
                } else {
                    // Asking for the instance is enough to construct it, so its destructor also
                    // runs at exit in the unbound case.
                    ControllerWrapper::instance();
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        unsetenv("STREAMER_STANDIN_RELEASE_LOG");
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        // One line means exactly one release. If the file was never created, the stream copies
        // nothing and the text is empty, as the unbound case expects.
        EXPECT_EQ(text.str(), bindIt ? "release\n" : "");
    }
}

// A signal handler is a plain function pointer and cannot carry state, so the count has to be a
// global.
int g_abortCalls = 0;
void countingAbortHandler(int) {
    ++g_abortCalls;
}

TEST_F(StreamerFixture, TheAbortHandlerInstalledBeforeTheBindingIsHandedOverAndForwardedForSigabrtOnly) {
    // A null new action only reads the current one, which the last line of the test puts back so
    // that later tests do not inherit these handlers.
    struct sigaction previous {};
    sigaction(SIGABRT, nullptr, &previous);

    // Ignoring is no handler: nothing is saved and the engine gets null.
    std::signal(SIGABRT, SIG_IGN);
    bind();
    EXPECT_EQ(engine().savedAbortHandler(), nullptr);
    EXPECT_EQ(callsOf(-1).at(0).numbers.at("saved_abort"), 0);
    g_abortCalls = 0;
    // The forwarder is called as an ordinary function, so no signal is raised. SIG_IGN is a marker
    // and not a callable function; had it been saved, this call would jump to an invalid address.
    ControllerWrapper::onAbortSignal(SIGABRT);
    EXPECT_EQ(g_abortCalls, 0);
    drain();
    wrapper.reset();

    engine().reset();
    // The handler has to be in place before bind(), because binding is when the wrapper looks up
    // the current SIGABRT handler.
    std::signal(SIGABRT, &countingAbortHandler);
    wrapper = makeWrapper(ControllerWrapper::libraryLoader(standInEnginePath()));
    bind();
    EXPECT_EQ(engine().savedAbortHandler(), &countingAbortHandler);
    // The forwarder filters by signal number: SIGABRT raises the count to 1, while SIGTERM leaves
    // it at 0 although a handler is saved.
    struct {
        int signal;
        int calls;
    } const cases[] = {{SIGABRT, 1}, {22, 0}, {SIGSEGV, 0}, {SIGTERM, 0}};
    for (const auto &c : cases) {
        g_abortCalls = 0;
        ControllerWrapper::onAbortSignal(c.signal);
        EXPECT_EQ(g_abortCalls, c.calls) << "signal " << c.signal;
    }

    // With our forwarder installed (as an engine does), a later binding keeps the original.
    drain();
    wrapper.reset();
    engine().reset();
    // The saved handler outlives the wrapper that found it. Saving the forwarder in its place
    // would make onAbortSignal call itself without end, so this binding must still hand over
    // countingAbortHandler.
    std::signal(SIGABRT, &ControllerWrapper::onAbortSignal);
    wrapper = makeWrapper(ControllerWrapper::libraryLoader(standInEnginePath()));
    bind();
    EXPECT_EQ(engine().savedAbortHandler(), &countingAbortHandler);
    g_abortCalls = 0;
    ControllerWrapper::onAbortSignal(SIGABRT);
    EXPECT_EQ(g_abortCalls, 1);
    sigaction(SIGABRT, &previous, nullptr);
}

TEST_F(StreamerFixture, LoginRoomHandsEveryFieldWithSeparateServerCopies) {
    bind();
    RoomResponse room;
    room.token = "room-token";
    room.signalingList = {"wss://a.example:443/ws", "unix:/run/x.sock"};
    room.wsConnectTimeoutMs = 7000;
    room.streamerRetryDeltaMs = 250;
    room.reportToken = "rt";
    room.reportUrl = "https://report.example/u";
    room.reportServerAddress = "10.0.0.1:9000";
    // The engine's answer to slot 2 is returned unchanged, so 42 comes back from loginRoom.
    engine().setResult(2, 42);
    EXPECT_EQ(wrapper->loginRoom(room), 42);
    EXPECT_FALSE(log.has("debug", "room-token")) << "the token is never logged";
    EXPECT_TRUE(log.has("info", "connection_request: start, token_present=1"));

    room.signalingList.clear();
    room.token.clear();
    wrapper->loginRoom(room);

    const auto logins = callsOf(2);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].bytes.at("token"), "room-token");
    EXPECT_EQ(logins[0].servers, (std::vector<std::string>{"wss://a.example:443/ws", "unix:/run/x.sock"}));
    EXPECT_EQ(logins[0].numbers.at("server_count"), 2);
    EXPECT_EQ(logins[0].numbers.at("server_nul_0"), 1);
    EXPECT_EQ(logins[0].numbers.at("server_nul_1"), 1);
    EXPECT_EQ(logins[0].numbers.at("ws_connect_timeout_ms"), 7000);
    EXPECT_EQ(logins[0].numbers.at("streamer_retry_delta_ms"), 250);
    EXPECT_EQ(logins[0].bytes.at("report_token"), "rt");
    EXPECT_EQ(logins[0].bytes.at("report_url"), "https://report.example/u");
    EXPECT_EQ(logins[0].bytes.at("report_server_address"), "10.0.0.1:9000");
    EXPECT_EQ(logins[0].numbers.at("reserved"), 0);
    EXPECT_EQ(logins[1].numbers.at("server_count"), 0);
    EXPECT_TRUE(logins[1].servers.empty());
}

TEST_F(StreamerFixture, SendersRefuseHandleZeroSilentlyAndLogEngineFailuresExceptProtobuf) {
    bind();
    struct Sender {
        const char *name;
        int slot;
        // The senders share one signature, so a member pointer lets the same steps run against
        // each of them.
        bool (ControllerWrapper::*send)(int32_t, std::string_view);
        bool logsFailure;
    };
    const Sender senders[] = {
        {"custom", 10, &ControllerWrapper::sendCustomData, true},
        {"text", 11, &ControllerWrapper::sendTextData, true},
        {"binary", 12, &ControllerWrapper::sendBinaryData, true},
        {"pb", 13, &ControllerWrapper::sendPbData, false},
    };
    // The explicit length keeps the zero byte and the "b" after it. Built from the literal alone,
    // the string would end after "a", and a sender that measured the text itself would go
    // unnoticed.
    const std::string payload("a\0b", 3);
    for (const Sender &s : senders) {
        SCOPED_TRACE(s.name);
        // Clearing per sender matters for the protobuf row, which expects no error line: the
        // failures logged by the three before it would otherwise be found.
        log.clear();
        EXPECT_FALSE((wrapper.get()->*s.send)(0, payload));
        EXPECT_TRUE(log.text().empty()) << log.text();
        EXPECT_TRUE(callsOf(s.slot).empty());

        EXPECT_TRUE((wrapper.get()->*s.send)(9, payload));
        ASSERT_EQ(callsOf(s.slot).size(), 1u);
        EXPECT_EQ(callsOf(s.slot)[0].bytes.at("data"), payload);
        EXPECT_EQ(callsOf(s.slot)[0].numbers.at("handle"), 9);

        // A nonzero engine result turns into false for each sender, but the protobuf one reports
        // it only through the return value.
        engine().setResult(s.slot, 7);
        EXPECT_FALSE((wrapper.get()->*s.send)(9, payload));
        EXPECT_EQ(log.has("error", "send fail, err: 7"), s.logsFailure);
    }
}

TEST_F(StreamerFixture, VersionIsTheEngineTextAndEmptyWhenTheEngineFails) {
    bind();
    engine().setVersion("3.2.1.77");
    EXPECT_EQ(wrapper->getStreamerVersion(), "3.2.1.77");
    EXPECT_EQ(callsOf(17).at(0).numbers.at("length_in"), 32);
    engine().setResult(17, 5);
    EXPECT_EQ(wrapper->getStreamerVersion(), "");
    EXPECT_TRUE(log.has("info", "get streamer version error."));
}

TEST_F(StreamerFixture, HandleAndRecordOperationsReachTheirSlots) {
    bind();
    engine().setResult(3, 11);
    EXPECT_EQ(wrapper->exitRoom(4), 11);
    // Handle 0 is tried before handle 4 in the operations that skip it, so the single recorded
    // call checked below must come from handle 4.
    wrapper->disconnect(0);
    wrapper->disconnect(4);
    EXPECT_EQ(wrapper->stopAudioRender(0, 1), 0);
    wrapper->stopAudioRender(4, 1);
    wrapper->startAudioRender(4, 2);
    EXPECT_EQ(wrapper->StartAudioCapture(0, 1, 2, 3), 0);
    // Three different values are passed so that swapped arguments would show up in the record.
    wrapper->StartAudioCapture(4, 1, 2, 3);
    wrapper->StopAudioCapture(4, 5);
    // The engine's result 0 becomes true here, the reverse of its numeric value.
    EXPECT_TRUE(wrapper->setUseRelay(4, true));
    wrapper->requestQosStats(4);

    EXPECT_EQ(callsOf(5).size(), 1u) << "disconnect skips handle 0";
    EXPECT_EQ(callsOf(9).size(), 1u);
    EXPECT_EQ(callsOf(7).at(0).numbers.at("audio_track_index"), 2);
    ASSERT_EQ(callsOf(19).size(), 1u);
    EXPECT_EQ(callsOf(19)[0].numbers.at("capture_target"), 1);
    EXPECT_EQ(callsOf(19)[0].numbers.at("audio_track_index"), 2);
    EXPECT_EQ(callsOf(19)[0].numbers.at("source_index"), 3);
    EXPECT_EQ(callsOf(20).at(0).numbers.at("index"), 5);
    EXPECT_EQ(callsOf(18).at(0).numbers.at("use_relay"), 1);
    EXPECT_EQ(callsOf(14).at(0).numbers.at("handle"), 4);
    EXPECT_TRUE(log.has("info", "relay:1 result:0"));
}

// The settings' check reads the version through the process-wide wrapper; a
// child process binds it to an engine that answers the debug version.
TEST(StreamerProcessWide, TheSettingsDebugModeCheckAsksTheProcessWideWrapper) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports the answer through its exit code, 0 for debug mode. Binding the
    // process-wide wrapper in this process would leave it bound for the tests that follow.
    EXPECT_EXIT(
        {
            standInEngine().reset();
            standInEngine().setVersion("V999.999.999");
            ControllerWrapper::instance().initStreamerWrapper(u"", u"");
            std::exit(Common::LocalConfig::isStreamerDebugMode() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quillon::test
