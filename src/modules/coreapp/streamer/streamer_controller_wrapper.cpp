/*
 * Binds the streaming engine's function table to the program: requests go out through the table,
 * and the engine's callbacks come back as events. A static callback finds the bound wrapper's
 * shared core in a process-wide slot, enters its gate, copies the engine's memory and posts a
 * task. GUI tasks share one ordered queue, data channels 2 and 3 go to the worker poster, and
 * starting or stopping video goes to the render poster. initStreamerWrapper must have stored the
 * table first; until then no request reaches the engine.
 */
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <new>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "base/log/log.h"
#include "base/thread_annotations.h"
#include "biz_common/utils/feature_flag_helper.h"
#include "biz_common/utils/hardware.h"
#include "biz_common/vrel-business/src/vreldevice_types.h"
#include "connect.pb.h"
#include "main.pb.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/streamer/byte_buffer_pool.h"
#include "modules/coreapp/streamer/callback_gate.h"
#include "modules/coreapp/streamer/ordered_ui_queue.h"
#include "platform/displays.h"
#include "platform/install_layout.h"
#include "platform/json_depth.h"
#include "platform/native_window.h"
#include "platform/shared_library.h"
#include "platform/text.h"
#include "platform/user_folders.h"

namespace {

// The SIGABRT handler that was installed before the binding.
std::atomic<StreamerSignalHandler> g_savedAbortHandler{nullptr};

// The largest message from the peer the controller takes. The engine's own
// cap is not known. The largest honest one is the packed file list of a
// folder of a few million files (some 9 bytes an entry: 36 MB for four
// million, which the list's memory bound takes); a file-channel block with
// its framing and a cursor image are far below it, and anything larger would
// only cost memory on its way to a listener that refuses it.
constexpr int64_t kMaxPeerMessageBytes = 64 << 20;
// How long a wrapper that goes waits for callbacks, and tasks they posted,
// still running on other threads. Ours only copy and post; a listener that
// blocks longer is logged, and what it runs on stays valid (shared).
constexpr std::chrono::seconds kCallbackWait{10};

// Engine memory is copied before the callback returns. What cannot be a byte
// string (a null pointer with bytes, a negative length) or is larger than a
// peer message may be is refused here rather than read.
bool acceptableBytes(const char *data, int32_t length, const char *what) {
    // A null pointer with length 0 passes: it is an empty message, not an error.
    if (length < 0 || (data == nullptr && length != 0)) {
        LOG_ERROR(LogModule::ClientControlled)
            << what << ": invalid data from the engine, length " << length << ", data " << (data ? "set" : "null");
        return false;
    }
    // The limit is 64 << 20 = 67108864 bytes. A message of exactly that size is still taken, one
    // byte more is refused.
    if (length > kMaxPeerMessageBytes) {
        LOG_ERROR(LogModule::ClientControlled)
            << what << ": message of " << length << " bytes refused, the limit is " << kMaxPeerMessageBytes;
        return false;
    }
    return true;
}

// On false `out` is left as it was, so a caller that goes on regardless has to clear it itself, as
// connectControlledDevice does.
bool copyBytes(const char *data, int32_t length, std::string &out, const char *what) {
    if (!acceptableBytes(data, length, what)) {
        return false;
    }
    // Null gets here only with length 0. The literal stands in for it, since a string must not be
    // assigned from a null pointer.
    out.assign(data == nullptr ? "" : data, static_cast<size_t>(length));
    return true;
}

// For callbacks that pass text without a length: the copy runs to the terminating NUL, so null has
// to be caught first.
bool copyText(const char *text, std::string &out, const char *what) {
    if (text == nullptr) {
        LOG_ERROR(LogModule::ClientControlled) << what << ": null text from the engine";
        return false;
    }
    out.assign(text);
    return true;
}

// Each way of failing here ends in a Poco exception: too deep, malformed, or a top level that is
// not an object. Callers therefore need a single catch of Poco::Exception around the parse and the
// reads that follow it.
Poco::JSON::Object::Ptr parseObject(const std::string &text) {
    // Checked on the raw text, before the parser works its way down into the nesting.
    if (!platform::jsonNestingWithin(text)) {
        throw Poco::DataFormatException("JSON nests too deep");
    }
    Poco::JSON::Parser parser;
    Poco::Dynamic::Var value = parser.parse(text);
    // extract() does not convert: a top-level array or number throws here, which the callers treat
    // like a syntax error.
    Poco::JSON::Object::Ptr object = value.extract<Poco::JSON::Object::Ptr>();
    if (object.isNull()) {
        throw Poco::DataFormatException("not a JSON object");
    }
    return object;
}

// An absent or null key leaves the default; any other value must convert.
template <typename T> void readValue(const Poco::JSON::Object::Ptr &object, const char *key, T &field) {
    // get() answers an empty Var for a missing key and for a JSON null alike, so both take the
    // early return. A value that cannot convert, such as "abc" for an integer field, throws and
    // ends the whole parse of the caller.
    Poco::Dynamic::Var value = object->get(key);
    if (value.isEmpty()) {
        return;
    }
    field = value.convert<T>();
}

// Same rule as readValue, with one more step: the JSON text is UTF-8 and the field is UTF-16.
void readText(const Poco::JSON::Object::Ptr &object, const char *key, std::u16string &field) {
    Poco::Dynamic::Var value = object->get(key);
    if (value.isEmpty()) {
        return;
    }
    field = platform::utf8ToUtf16(value.convert<std::string>());
}

// Turns the protocol's enumerator into frames per second. A value outside the four known ones
// counts as 60, so the result is usable in a comparison whatever the caller passed.
int32_t frameRateOf(int32_t fps) {
    switch (fps) {
    case zq_pb::FPS_30:
        return 30;
    case zq_pb::FPS_60:
        return 60;
    case zq_pb::FPS_90:
        return 90;
    case zq_pb::FPS_144:
        return 144;
    default:
        return 60;
    }
}

// Asks for an existing application object rather than making one. Without one the id is empty, and
// the connect request then carries an empty device id.
std::string thisDeviceId() {
    CoreApplication *app = CoreApplication::existingInstance();
    return app != nullptr ? app->getDeviceId() : std::string();
}

// The settings' streamer debug-mode check asks the engine's version through the
// process-wide wrapper; the settings cannot link the binding themselves.
const bool g_versionSourceRegistered = [] {
    // Runs while the program's statics are initialized. The wrapper itself is reached inside the
    // inner lambda, so it is made at the first question at the latest, not by this registration.
    Common::LocalConfig::setStreamerVersionSource([] { return ControllerWrapper::instance().getStreamerVersion(); });
    return true;
}();

} // namespace

// What the callbacks and the tasks they post reach: shared, so that nothing
// they hold is freed under them, and gated, so that nothing runs for a
// wrapper that went.
struct ControllerWrapper::Core : std::enable_shared_from_this<Core> {
    Core(Poster p, PeerStreamLimits l) : poster(std::move(p)), limits(l) {}

    // Kept here and not in the wrapper, since the queue's scheduler needs it from whichever thread
    // pushes.
    Poster poster;
    const PeerStreamLimits limits;
    // Atomic because the binding thread stores it while render tasks and other callers load it.
    // Null means not bound, and each user loads it once into a local and tests that copy.
    std::atomic<StreamerEngineTable *> table{nullptr};
    // The wrapper's public event members are references to these. Living in the core, they stay
    // valid for a task that is in the middle of a notify when its listener destroys the wrapper.
    Events events;
    CallbackGate gate;
    // Memory for the data channels' messages on their way to worker thread 1 or
    // the GUI thread: as many as may be in flight while a tunnel or a transfer
    // streams, each up to a file-channel block and its framing.
    std::shared_ptr<ByteBufferPool> dataBuffers = std::make_shared<ByteBufferPool>(8, 1u << 20);
    // Everything for the GUI thread, in the order the engine called back. Its
    // tasks reach the core through `this`: they run only from a turn posted
    // below, which holds the core and a pass of its gate.
    OrderedUiQueue uiQueue{[this] { post(poster.ui, [](Core &core) { core.uiQueue.runTurn(); }); }};

    // `run` on the thread `to` posts to, unless the wrapper has gone by then.
    template <typename Run> void post(const std::function<void(const std::function<void()> &)> &to, Run run) {
        // The task owns a share of the core, so the gate it is about to enter still exists even
        // when the wrapper has been destroyed in the meantime. `run` must be copyable, since it
        // ends up in a std::function; that is why payloads travel as shared pointers.
        to([core = shared_from_this(), run = std::move(run)] {
            // The pass is taken when the task runs, not when it is posted: a queued task does not
            // hold up the wrapper's destructor, and one that runs after the close finds an empty
            // pass and does nothing.
            CallbackGate::Pass pass = core->gate.enter();
            if (pass) {
                run(*core);
            }
        });
    }
    template <typename Run> void postUi(Run run) {
        // push() takes no count of bytes, so this path has no bound. It is meant for the small
        // notices; the payload streams that can pile up go through postStream.
        uiQueue.push([this, run = std::move(run)] { run(*this); });
    }
    // Goes straight to the worker poster and past uiQueue. There is thus no order between these
    // tasks and the GUI events, and their bytes are not charged to a stream.
    template <typename Run> void postWork(Run run) { post(poster.work, std::move(run)); }

    // A message of one of the peer's streams for the GUI thread: in order
    // with everything else, never dropped while the stream is within its
    // bound; past it the stream is cut and its receivers are told. `held`:
    // the memory its bytes hold while they wait, when more than `bytes`.
    template <typename Run>
    void postStream(int32_t handle, PeerStream stream, size_t bytes, Run run, const char *what, size_t held = 0) {
        // Only the Binary stream has a bound of its own size. The others share the value of
        // messageBytes but not the count: the queue's key is handle and stream, so a full Push
        // stream leaves Control of the same handle untouched.
        const size_t limit = stream == PeerStream::Binary ? limits.binaryBytes : limits.messageBytes;
        uiQueue.pushStream(
            {handle, static_cast<int>(stream)}, bytes, limit, [this, run = std::move(run)] { run(*this); },
            [this, handle, stream] {
                // Runs in the place of the first message that did not fit. By then everything
                // queued before it has been delivered, so a receiver knows the data is whole up to
                // this notice.
                PeerStreamOverrun overrun{handle, stream};
                events.eventPeerStreamOverrun.notify(nullptr, overrun);
            },
            what, held);
    }

    // The callbacks reach the bound wrapper's core through this slot, since
    // the engine passes no user data. Never freed: engine threads may call
    // until the process ends.
    struct Slot {
        // Guards the pointer alone. It is held just long enough to copy or replace it, not while a
        // callback works.
        base::Mutex mutex;
        std::shared_ptr<Core> core GUARDED_BY(mutex);
    };
    static Slot &slot() {
        // A function-local static, so the first caller makes it, and C++ lets one thread do so
        // while others wait.
        static Slot *bound = new Slot;
        return *bound;
    }
    // A later binding replaces an earlier one: the callbacks reach the wrapper that was published
    // last.
    static void publish(const std::shared_ptr<Core> &core) {
        Slot &s = slot();
        base::MutexLock lock(s.mutex);
        s.core = core;
    }
    static void unpublish(const Core *core) {
        Slot &s = slot();
        base::MutexLock lock(s.mutex);
        // Compared first, so that a wrapper that goes does not clear the slot of another one bound
        // after it.
        if (s.core.get() == core) {
            s.core.reset();
        }
    }

    // The bound core, entered: empty when none is bound or it is going.
    struct Entered {
        std::shared_ptr<Core> core;
        CallbackGate::Pass pass; // after `core`: it leaves the gate first
        explicit operator bool() const { return static_cast<bool>(pass); }
    };
    static Entered enterBound() {
        Entered entered;
        {
            // The copy taken under the lock keeps the core alive after the slot is reset. The gate
            // is entered outside the lock, so the two mutexes are not nested.
            Slot &s = slot();
            base::MutexLock lock(s.mutex);
            entered.core = s.core;
        }
        if (entered.core) {
            // The wrapper may have closed the gate between the copy and this line. The pass is
            // then empty, `entered` tests false although `core` is set, and the callback returns.
            entered.pass = entered.core->gate.enter();
        }
        return entered;
    }
};

// The empty loader and poster are placeholders that the constructor fills with the engine library
// and the program's own threads. The object is made at the first call.
ControllerWrapper &ControllerWrapper::instance() {
    static ControllerWrapper wrapper(Loader{}, Poster{});
    return wrapper;
}

namespace {
// Fills only what the caller left empty, so a caller can replace a single thread and keep the
// program's posters for the rest.
ControllerWrapper::Poster withProgramPosters(ControllerWrapper::Poster poster) {
    if (!poster.ui) {
        poster.ui = [](const std::function<void()> &task) { ::postUiTask(task, 0, false); };
    }
    if (!poster.work) {
        poster.work = [](const std::function<void()> &task) { ::postWorkTask(task, 0, false); };
    }
    if (!poster.render) {
        poster.render = [](const std::function<void()> &task) { ::postRenderTask(task, 0, false); };
    }
    return poster;
}
} // namespace

// core_ is set up first because the event members are references into core_->events. The posters
// are completed before the core takes them, so no task meets an empty function.
ControllerWrapper::ControllerWrapper(Loader loader, Poster poster, PeerStreamLimits limits)
    : core_(std::make_shared<Core>(withProgramPosters(std::move(poster)), limits)),
      eventVideoTrack(core_->events.eventVideoTrack), eventAudioTrack(core_->events.eventAudioTrack),
      eventFrameRect(core_->events.eventFrameRect), eventStateCode(core_->events.eventStateCode),
      eventRoomState(core_->events.eventRoomState), eventPeerState(core_->events.eventPeerState),
      eventPush(core_->events.eventPush), eventControlData(core_->events.eventControlData),
      eventDataChannel2(core_->events.eventDataChannel2), eventDataChannel3(core_->events.eventDataChannel3),
      eventDataChannel4(core_->events.eventDataChannel4), eventStatistics(core_->events.eventStatistics),
      eventCustomCursor(core_->events.eventCustomCursor), eventReportEvent(core_->events.eventReportEvent),
      eventDualNegotiation(core_->events.eventDualNegotiation),
      eventDataChannelOpened(core_->events.eventDataChannelOpened), eventSignalData(core_->events.eventSignalData),
      eventPeerStreamOverrun(core_->events.eventPeerStreamOverrun), loader_(std::move(loader)) {
    // An empty loader selects libstreamer.so in the program's helper folder. The library is not
    // opened here but when initStreamerWrapper calls the loader.
    if (!loader_) {
        loader_ = libraryLoader((platform::programHelperFolder() / "libstreamer.so").string());
    }
}

// The callbacks stop reaching this wrapper first, then those still running
// (and tasks they posted that are running) are waited for, and what is still
// queued does nothing when it runs; the engine, whose threads may call until
// it is released, goes last.
ControllerWrapper::~ControllerWrapper() {
    // From here enterBound() no longer finds this core. A callback that had already copied the
    // pointer is handled by the gate, either refused or waited for.
    Core::unpublish(core_.get());
    // The wait ends at once when only this thread still holds passes, as when a listener destroys
    // the wrapper from inside an event. After a timeout the destruction goes on; a late callback
    // then still has its own share of the core.
    if (!core_->gate.close(kCallbackWait)) {
        LOG_ERROR(LogModule::ClientControlled) << "streamer callbacks still running after " << kCallbackWait.count()
                                               << " s; the wrapper goes without them";
    }
    uninitStreamerWrapper();
    // The core may outlive the wrapper in queued tasks, so the pointer is cleared: whoever loads
    // it after this finds null and makes no engine call.
    core_->table.store(nullptr);
}

StreamerEngineTable *ControllerWrapper::table() const {
    return core_->table.load();
}

ControllerWrapper::Loader ControllerWrapper::libraryLoader(const std::string &path) {
    // The returned closure owns a copy of the path and does its work when called. On failure it
    // answers null and puts the reason in `error`, which initStreamerWrapper logs.
    return [path](std::string &error) -> ExchangeControllerInterfaceFn {
        // The library is never unloaded: its threads may run until the process ends.
        platform::SharedLibrary library;
        if (!library.load(path)) {
            error = library.error();
            return nullptr;
        }
        void *symbol = library.symbol("ExchangeControllerInterface");
        if (symbol == nullptr) {
            error = library.error();
            return nullptr;
        }
        return reinterpret_cast<ExchangeControllerInterfaceFn>(symbol);
    };
}

// Binds in a fixed order: save the abort handler, fill the callback table, load the library,
// publish the core, exchange the tables, then start the engine with its configuration. Returns -1
// when the library or the exchange fails, otherwise the engine's own init result, where 0 means
// success.
int32_t ControllerWrapper::initStreamerWrapper(const std::u16string &first, const std::u16string &second) {
    // A second call on a bound wrapper is answered with 0 and starts nothing; its arguments are
    // ignored.
    if (table() != nullptr) {
        return 0;
    }
    // Reading the disposition means replacing it for a moment. Ignoring is not a
    // handler that could be called, so only a real function is kept, and a later
    // binding keeps what is installed then, not a stale one. Our own forwarder
    // (installed by an engine) is never saved: it would forward to itself.
    using Handler = void (*)(int);
    Handler previous = std::signal(SIGABRT, SIG_DFL);
    std::signal(SIGABRT, previous);
    if (previous != &ControllerWrapper::onAbortSignal) {
        const bool callable = previous != SIG_DFL && previous != SIG_ERR && previous != SIG_IGN;
        g_savedAbortHandler.store(callable ? previous : nullptr);
    }

    callbacks_.onReceiveMediaTrack = &ControllerWrapper::onReceiveMediaTrack;
    // The slots without a use here get a function that does nothing instead of a null pointer, so
    // a call through them is harmless.
    callbacks_.unused1 = &ControllerWrapper::onNothing;
    callbacks_.onFrameSizeChange = &ControllerWrapper::onFrameSizeChange;
    callbacks_.onReceiveControlData = &ControllerWrapper::onReceiveControlData;
    callbacks_.onReceiveData2 = &ControllerWrapper::onReceiveData2;
    callbacks_.onReceiveData3 = &ControllerWrapper::onReceiveData3;
    callbacks_.onReceiveData4 = &ControllerWrapper::onReceiveData4;
    callbacks_.onRoomState = &ControllerWrapper::onRoomState;
    callbacks_.onSignalPush = &ControllerWrapper::OnSignalPush;
    callbacks_.onQosStats = &ControllerWrapper::OnQosStats;
    callbacks_.unused10 = &ControllerWrapper::onNothing;
    callbacks_.onPeerConnectionState = &ControllerWrapper::onPeerConnectionState;
    callbacks_.onConnectionStateCode = &ControllerWrapper::onConnectionStateCodeChange;
    callbacks_.onReportEvent = &ControllerWrapper::onReportEvent;
    callbacks_.onDualNegotiateCapability = &ControllerWrapper::onDualNegotiateCapability;
    callbacks_.onReceiveDataChannel = &ControllerWrapper::onReceiveDataChannel;
    callbacks_.onSignalData = &ControllerWrapper::onSignalData;
    callbacks_.onAbortSignal = &ControllerWrapper::onAbortSignal;

    std::string error;
    // Loaded before the core is published: when the library is missing there is nothing to undo,
    // and a wrapper bound earlier keeps the slot.
    ExchangeControllerInterfaceFn exchange = loader_(error);
    if (exchange == nullptr) {
        LOG_ERROR(LogModule::ClientControlled) << "streamer library not usable: " << error;
        return -1;
    }
    // Published before the exchange, because the engine has the callbacks from then on and may
    // call them before exchange() returns. Published later, those first events would be lost.
    Core::publish(core_);
    StreamerEngineTable *table = exchange(&callbacks_, g_savedAbortHandler.load());
    if (table == nullptr) {
        // Without a table there is no engine to serve, so the slot is given up again, unless
        // another wrapper has taken it meanwhile.
        Core::unpublish(core_.get());
        LOG_ERROR(LogModule::ClientControlled) << "streamer_init failed";
        return -1;
    }
    // Stored before init(), so that a request made in answer to a callback during init() already
    // finds the table.
    core_->table.store(table);

    // The UTF-16 string is a local that outlives the init() call, which gets a bare pointer to its
    // characters.
    const std::u16string configPath =
        platform::utf8ToUtf16(platform::deploymentFile("txt/streamer-config.json").string());
    const int32_t result = table->init(first.c_str(), configPath.c_str(), second.c_str());
    LOG_INFO(LogModule::ClientControlled)
        << "streamer_init: result=" << (result == 0 ? "success" : "failed") << ", error_code=" << result;
    return result;
}

void ControllerWrapper::uninitStreamerWrapper() {
    StreamerEngineTable *table = this->table();
    if (table != nullptr) {
        table->release();
    }
}

// Given to the engine as its abort callback. It passes SIGABRT on to the handler the program had
// before the binding and ignores other signals. It runs in signal context, so it must stay at
// this: one atomic load and the call, with no logging, locking or allocation added.
void ControllerWrapper::onAbortSignal(int signal) {
    StreamerSignalHandler saved = g_savedAbortHandler.load();
    if (signal == SIGABRT && saved != nullptr) {
        saved(signal);
    }
}

StreamerSignalHandler ControllerWrapper::savedAbortHandler() {
    return g_savedAbortHandler.load();
}

// Passes the room data to the engine as pointers and lengths into `response` and into local
// copies, all of which live until the call returns. Answers the engine's value, or 0 when the
// engine is not bound or memory ran out; 0 is also the handle that disconnect() and the send
// methods refuse.
int32_t ControllerWrapper::loginRoom(const RoomResponse &response) {
    const bool tokenPresent = !response.token.empty();
    // The log tells only whether a token is there and, at debug level, how long it is. Keep the
    // token's text out of both lines.
    LOG_INFO(LogModule::ClientControlled) << "connection_request: start, token_present=" << (tokenPresent ? 1 : 0);
    LOG_DEBUG(LogModule::ClientControlled)
        << "connection_request detail, token_present=" << (tokenPresent ? 1 : 0)
        << ", token_length=" << response.token.size()
        << ", report_token_present=" << (response.reportToken.empty() ? 0 : 1)
        << ", report_token_length=" << response.reportToken.size() << ", report_url=" << response.reportUrl
        << ", delta_ms=" << response.streamerRetryDeltaMs;
    StreamerEngineTable *table = this->table();
    if (table == nullptr) {
        LOG_ERROR(LogModule::ClientControlled) << "loginRoom: streamer not bound";
        return 0;
    }
    // Each address gets its own NUL-terminated copy that lives for the call.
    std::vector<std::vector<char>> copies;
    // Parallel lists: servers[i] points into copies[i], and lengths[i] is its length. They must
    // grow together, since the engine gets a single count for both.
    std::vector<char *> servers;
    std::vector<int32_t> lengths;
    try {
        copies.reserve(response.signalingList.size());
        for (const std::string &server : response.signalingList) {
            // One byte more than the text and zero-filled, so the copy below leaves a NUL at the
            // end. An address of 20 characters takes 21 bytes here, while the length passed on is
            // 20.
            copies.emplace_back(server.size() + 1, '\0');
            std::copy(server.begin(), server.end(), copies.back().begin());
            servers.push_back(copies.back().data());
            lengths.push_back(static_cast<int32_t>(server.size()));
        }
    } catch (const std::bad_alloc &) {
        // The copies made so far are freed with the vectors on return; the engine has not been
        // called yet.
        LOG_ERROR(LogModule::ClientControlled) << "loginRoom: out of memory copying the signaling servers";
        return 0;
    }
    StreamerLoginRoomParams params{};
    params.token = response.token.data();
    params.token_length = static_cast<int32_t>(response.token.size());
    // An empty list goes as null with count 0, not as the unspecified pointer that data() of an
    // empty vector may give.
    params.servers = servers.empty() ? nullptr : servers.data();
    params.server_lengths = lengths.empty() ? nullptr : lengths.data();
    params.server_count = static_cast<int32_t>(servers.size());
    params.ws_connect_timeout_ms = response.wsConnectTimeoutMs;
    params.streamer_retry_delta_ms = response.streamerRetryDeltaMs;
    params.report_token = response.reportToken.data();
    params.report_token_length = static_cast<int32_t>(response.reportToken.size());
    params.report_url = response.reportUrl.data();
    params.report_url_length = static_cast<int32_t>(response.reportUrl.size());
    params.report_server_address = response.reportServerAddress.data();
    params.report_server_address_length = static_cast<int32_t>(response.reportServerAddress.size());
    params.reserved = 0;
    return table->loginRoom(&params);
}

int32_t ControllerWrapper::exitRoom(int32_t handle) {
    // Handles are logged as unsigned: a handle of -1 would appear as 4294967295. Keep the cast, so
    // that the lines about one connection can be found by the same number.
    LOG_INFO(LogModule::ClientControlled) << "[connect] handle=" << static_cast<uint32_t>(handle);
    StreamerEngineTable *table = this->table();
    if (table == nullptr) {
        LOG_ERROR(LogModule::ClientControlled) << "exitRoom: streamer not bound";
        return -1;
    }
    return table->exitRoom(handle);
}

// Leaves a line in the log and nothing else: no engine call, and the window map stays as it is.
void ControllerWrapper::clearRoom(int32_t handle) {
    LOG_INFO(LogModule::ClientControlled) << "[connect] handle=" << static_cast<uint32_t>(handle);
}

void ControllerWrapper::disconnect(int32_t handle) {
    LOG_INFO(LogModule::ClientControlled) << "[connect] handle=" << static_cast<uint32_t>(handle);
    StreamerEngineTable *table = this->table();
    // Tested before the table, so ending a connection that was not made is silent even when the
    // engine is not bound.
    if (handle == 0) {
        return;
    }
    if (table == nullptr) {
        LOG_ERROR(LogModule::ClientControlled) << "disconnect: streamer not bound";
        return;
    }
    table->disconnect(handle);
}

// Records on the calling thread which track the window shows, then posts the engine call to the
// render thread. The 0 returned means the start was queued; the engine's own result appears only
// in the log. A null window is refused with -1 before anything is recorded.
int32_t ControllerWrapper::startVideoRender(int32_t handle, StreamerWindow window, int32_t videoTrackIndex,
                                            int32_t renderMode) {
    LOG_INFO(LogModule::ClientControlled)
        << "handle " << static_cast<uint32_t>(handle) << " hwnd " << window
        << ", video_track_index: " << videoTrackIndex << ", renderMode: " << renderMode;
    if (window == nullptr) {
        LOG_ERROR(LogModule::ClientControlled) << "[connect] hwnd is 0 " << window;
        return -1;
    }
    // -1 stands for no track, so an entry holding it needs no stop.
    auto found = windowMap_.find(window);
    if (found != windowMap_.end() && found->second != -1) {
        LOG_WARN(LogModule::ClientControlled) << "startRender warning. video_track_index:" << videoTrackIndex;
        // A window shows one track at a time, so the old one is stopped first. Its task is posted
        // before the start below, and both go through the render poster. For a window on track 1
        // that is given track 2, the order is stop 1, then start 2.
        stopVideoRender(handle, found->second);
    }
    // Looked up anew, because stopVideoRender may have erased the entry `found` points to.
    windowMap_[window] = videoTrackIndex;
    // Everything the task needs is captured by value, and it reaches the engine through the core,
    // not through the wrapper, which may be gone by then. When the gate is closed the task does
    // nothing.
    core_->post(core_->poster.render, [handle, window, videoTrackIndex, renderMode](Core &core) {
        // Asked on the render thread right before use, since the window can be destroyed between
        // the post and this moment.
        if (!platform::isWindowAlive(window)) {
            LOG_WARN(LogModule::ClientControlled)
                << "hwnd is invalid hwnd:" << window << " video_track_index:" << videoTrackIndex;
            return;
        }
        // Loaded in the task and not captured at posting, so that a table cleared in between is
        // noticed.
        StreamerEngineTable *table = core.table.load();
        if (table == nullptr) {
            LOG_ERROR(LogModule::ClientControlled) << "startVideoRender: streamer not bound";
            return;
        }
        StreamerVideoRenderParams params{window, videoTrackIndex, renderMode};
        const int32_t result = table->startVideoRender(handle, &params);
        LOG_INFO(LogModule::ClientControlled)
            << "result:" << result << " video_track_index:" << videoTrackIndex << " renderMode:" << renderMode;
    });
    return 0;
}

// The counterpart of startVideoRender: the map entry goes at once on the calling thread, the
// engine's stop follows on the render thread. Returns 0 whether or not the engine succeeds; its
// result is logged by the task.
int32_t ControllerWrapper::stopVideoRender(int32_t handle, int32_t videoTrackIndex) {
    LOG_INFO(LogModule::ClientControlled)
        << "stopVideoRender "
        << "handle " << static_cast<uint32_t>(handle) << ", video_track_index: " << videoTrackIndex;
    if (handle == 0) {
        return 0;
    }
    // The map is keyed by window, so finding a track means a linear search over the values. It
    // ends at the first window that shows the track.
    auto found = std::find_if(windowMap_.begin(), windowMap_.end(),
                              [videoTrackIndex](const auto &entry) { return entry.second == videoTrackIndex; });
    if (found != windowMap_.end()) {
        LOG_INFO(LogModule::ClientControlled) << "erase video track from map. video_track_index:" << videoTrackIndex;
        windowMap_.erase(found);
    } else {
        LOG_INFO(LogModule::ClientControlled)
            << "map dose not constains this video track. video_track_index:" << videoTrackIndex;
    }
    // Posted even when the map did not know the track, because the entry may have been removed
    // earlier by removeWindowTrack while the engine still renders it.
    core_->post(core_->poster.render, [handle, videoTrackIndex](Core &core) {
        StreamerEngineTable *table = core.table.load();
        if (table == nullptr) {
            LOG_ERROR(LogModule::ClientControlled) << "stopVideoRender: streamer not bound";
            return;
        }
        const int32_t result = table->stopVideoRender(handle, videoTrackIndex);
        LOG_INFO(LogModule::ClientControlled) << "result:" << result << " video_track_index:" << videoTrackIndex;
    });
    return 0;
}

// Forgets the window without telling the engine. A later startVideoRender for the same window then
// finds no old track and posts no stop, so a caller that wants the rendering ended must call
// stopVideoRender itself.
void ControllerWrapper::removeWindowTrack(StreamerWindow window) {
    auto found = windowMap_.find(window);
    if (found != windowMap_.end()) {
        windowMap_.erase(found);
        LOG_INFO(LogModule::ClientControlled) << "find in map. hwnd:" << window;
    }
    LOG_INFO(LogModule::ClientControlled) << "hwnd:" << window << " size:" << windowMap_.size();
}

// Unlike video, this calls the engine directly on the caller's thread and returns its result, or
// -1 when not bound. No record of audio tracks is kept here.
int32_t ControllerWrapper::startAudioRender(int32_t handle, int32_t audioTrackIndex) {
    LOG_INFO(LogModule::ClientControlled)
        << "startAudioRender "
        << "handle " << static_cast<uint32_t>(handle) << ", audio_track_index: " << audioTrackIndex;
    StreamerEngineTable *table = this->table();
    if (table == nullptr) {
        LOG_ERROR(LogModule::ClientControlled) << "startAudioRender: streamer not bound";
        return -1;
    }
    StreamerAudioRenderParams params{audioTrackIndex};
    return table->startAudioRender(handle, &params);
}

int32_t ControllerWrapper::stopAudioRender(int32_t handle, int32_t audioTrackIndex) {
    LOG_INFO(LogModule::ClientControlled)
        << "stopAudioRender "
        << "handle " << static_cast<uint32_t>(handle) << ", audio_track_index: " << audioTrackIndex;
    // No connection, so nothing can be playing: answered as done, before the table is looked at.
    if (handle == 0) {
        return 0;
    }
    StreamerEngineTable *table = this->table();
    if (table == nullptr) {
        LOG_ERROR(LogModule::ClientControlled) << "stopAudioRender: streamer not bound";
        return -1;
    }
    return table->stopAudioRender(handle, audioTrackIndex);
}

// The one place where the send functions are called. The engine answers 0 for success, which
// becomes true here. The bytes are passed as a pointer and a length, so zero bytes within them and
// a missing terminator do no harm.
bool ControllerWrapper::sendOn(StreamerSendFn slot, int32_t handle, std::string_view data, bool logFailure) {
    const int32_t result = slot(handle, data.data(), static_cast<int32_t>(data.size()));
    if (result != 0 && logFailure) {
        LOG_ERROR(LogModule::ClientControlled) << "send fail, err: " << result;
    }
    return result == 0;
}

bool ControllerWrapper::sendCustomData(int32_t handle, std::string_view data) {
    StreamerEngineTable *table = this->table();
    // The order matters: && stops at a null table before table->sendCustomData is read, and at
    // handle 0 before the engine is called. Both cases give false without a log line, unlike an
    // engine failure, which sendOn logs.
    return table != nullptr && handle != 0 && sendOn(table->sendCustomData, handle, data, true);
}

bool ControllerWrapper::sendTextData(int32_t handle, std::string_view data) {
    StreamerEngineTable *table = this->table();
    return table != nullptr && handle != 0 && sendOn(table->sendTextData, handle, data, true);
}

bool ControllerWrapper::sendBinaryData(int32_t handle, std::string_view data) {
    StreamerEngineTable *table = this->table();
    return table != nullptr && handle != 0 && sendOn(table->sendBinaryData, handle, data, true);
}

// The only sender that passes false for logFailure: a failed send shows in the return value alone,
// so the caller has to check it.
bool ControllerWrapper::sendPbData(int32_t handle, std::string_view data) {
    StreamerEngineTable *table = this->table();
    return table != nullptr && handle != 0 && sendOn(table->sendPbData, handle, data, false);
}

// Returns the engine's answer to the request, not the figures. Statistics arrive through the
// OnQosStats callback and reach listeners as eventStatistics.
int32_t ControllerWrapper::requestQosStats(int32_t handle) {
    StreamerEngineTable *table = this->table();
    if (table == nullptr) {
        LOG_ERROR(LogModule::ClientControlled) << "requestQosStats: streamer not bound";
        return -1;
    }
    return table->requestQosStats(handle);
}

bool ControllerWrapper::setUseRelay(int32_t handle, bool useRelay) {
    StreamerEngineTable *table = this->table();
    if (table == nullptr) {
        LOG_ERROR(LogModule::ClientControlled) << "setUseRelay: streamer not bound";
        return false;
    }
    // The engine takes an integer, so the flag becomes 1 or 0. The struct needs to live only for
    // the call that follows.
    StreamerRelayParams params{useRelay ? 1 : 0};
    const int32_t result = table->setUseRelay(handle, &params);
    LOG_INFO(LogModule::ClientControlled) << "relay:" << (useRelay ? 1 : 0) << " result:" << result;
    return result == 0;
}

int32_t ControllerWrapper::StartAudioCapture(int32_t handle, int32_t captureTarget, int32_t audioTrackIndex,
                                             int32_t sourceIndex) {
    // Handle 0 is answered with 0 before the log line and the table check, so a call without a
    // connection leaves no trace.
    if (handle == 0) {
        return 0;
    }
    LOG_INFO(LogModule::ClientControlled)
        << "StartAudioCapture called,handle = " << static_cast<uint32_t>(handle)
        << ", capture_target = " << captureTarget << ", audio_track_index = " << audioTrackIndex
        << ", source_index = " << sourceIndex;
    StreamerEngineTable *table = this->table();
    if (table == nullptr) {
        LOG_ERROR(LogModule::ClientControlled) << "StartAudioCapture: streamer not bound";
        return -1;
    }
    StreamerAudioCaptureParams params{captureTarget, audioTrackIndex, sourceIndex};
    return table->startAudioCapture(handle, &params);
}

int32_t ControllerWrapper::StopAudioCapture(int32_t handle, int32_t audioIndex) {
    LOG_INFO(LogModule::ClientControlled)
        << "StopAudioCapture called,"
        << "handle = " << static_cast<uint32_t>(handle) << ", audio_index = " << audioIndex;
    StreamerEngineTable *table = this->table();
    if (table == nullptr) {
        LOG_ERROR(LogModule::ClientControlled) << "StopAudioCapture: streamer not bound";
        return -1;
    }
    return table->stopAudioCapture(handle, audioIndex);
}

// Returns an empty string for every failure: not bound, an error from the engine, or an answer
// that cannot be a string. Callers can therefore not tell these apart, except by the log.
std::string ControllerWrapper::getStreamerVersion() {
    StreamerEngineTable *table = this->table();
    if (table == nullptr) {
        return {};
    }
    const char *text = nullptr;
    int32_t length = 32;
    // Both arguments are passed by address. The text is copied below by the length the engine
    // leaves there, not up to a NUL.
    if (table->getVersion(&text, &length) != 0) {
        LOG_INFO(LogModule::ClientControlled) << "get streamer version error.";
        return {};
    }
    std::string version;
    // Checked before the cast to size_t: a length of -1 would turn into the largest size_t value
    // and make assign() fail or read far past the text.
    if (text == nullptr || length < 0) {
        LOG_ERROR(LogModule::ClientControlled) << "get streamer version: invalid answer, length " << length;
        return {};
    }
    version.assign(text, static_cast<size_t>(length));
    LOG_INFO(LogModule::ClientControlled) << "get streamer version: " << version;
    return version;
}

// Collects the sizes of the displays in use, one entry per size, largest first. `out` is added to
// and not cleared, and entries already in it count as known and are sorted along with the rest.
void ControllerWrapper::getMonitorsConfig(std::vector<MonitorConfig> &out) {
    const std::vector<platform::DisplayDevice> devices = platform::displays().devices();
    for (size_t index = 0; index < devices.size(); ++index) {
        const platform::DisplayDevice &device = devices[index];
        if (!device.attachedToDesktop) {
            continue;
        }
        // A display whose mode cannot be read is logged and left out; the others are still
        // collected.
        if (!device.modeAvailable) {
            LOG_ERROR(LogModule::ClientControlled) << "EnumDisplaySetting failed, device_index=" << index;
            continue;
        }
        LOG_INFO(LogModule::ClientControlled)
            << "width:" << device.width << " height:" << device.height << " device_index:" << index;
        // A zero in either dimension is no usable mode, and it would otherwise be offered to the
        // other side as a virtual display.
        if (device.width == 0 || device.height == 0) {
            continue;
        }
        const auto width = static_cast<uint32_t>(device.width);
        const auto height = static_cast<uint32_t>(device.height);
        // Two 1920x1080 displays and one of 2560x1440 give two entries: after the sort, 2560x1440
        // and then 1920x1080.
        const bool known = std::any_of(out.begin(), out.end(),
                                       [&](const MonitorConfig &m) { return m.width == width && m.height == height; });
        if (!known) {
            // The rate is set to 60 for each entry and not taken from the device, so displays that
            // differ only in refresh rate fall together as one.
            out.push_back(MonitorConfig{width, height, 60});
        }
    }
    // Compares width, then height, then rate, with `>` for a descending order: 1920x1200 comes
    // before 1920x1080, and both after 2560x1440.
    std::sort(out.begin(), out.end(), [](const MonitorConfig &a, const MonitorConfig &b) {
        return std::tie(a.width, a.height, a.vsync) > std::tie(b.width, b.height, b.vsync);
    });
}

// Turns the engine's JSON of decoders into protocol messages and notes whether one of them handles
// 4:4:4 chroma. On false `out` may already hold the entries read before the error, so it should
// not be used then.
bool ControllerWrapper::parseDecoderCapabilities(const std::string &json, int32_t screenRefreshRate,
                                                 std::vector<zq_pb::DecoderCap> &out) {
    // Reset first, so the flag reflects this answer and not that of an earlier connection.
    supportTrueColor_.store(false);
    try {
        Poco::JSON::Object::Ptr root = parseObject(json);
        // getArray() gives null for a missing key and for a value that is not an array. For a
        // required list that is an error; for an optional one it means the codec is not offered.
        auto readList = [&](const char *key, zq_pb::CodecType codec, bool required) {
            Poco::JSON::Array::Ptr list = root->getArray(key);
            if (list.isNull()) {
                if (required) {
                    throw Poco::NotFoundException(std::string("no array ") + key);
                }
                return;
            }
            for (size_t i = 0; i < list->size(); ++i) {
                Poco::JSON::Object::Ptr element = list->getObject(static_cast<unsigned>(i));
                if (element.isNull()) {
                    throw Poco::DataFormatException(std::string(key) + " element is not an object");
                }
                // convert() throws on an absent value, so an entry without a width or height fails
                // the whole text, whereas one with a zero or negative size is merely skipped
                // below.
                const int width = element->get("width").convert<int>();
                const int height = element->get("height").convert<int>();
                if (width <= 0 || height <= 0) {
                    continue;
                }
                // Read after the size check, so a skipped entry need not have this key.
                const int chroma = element->get("chroma_sampling").convert<int>();
                zq_pb::DecoderCap cap;
                // The rate is the caller's screen refresh rate, the same for each entry; the JSON
                // is not asked for one.
                cap.set_fps(screenRefreshRate);
                cap.set_codec_type(codec);
                cap.set_resolution_width(width);
                cap.set_resolution_height(height);
                // Only 1 to 4 are passed on as they are. A 7 or a -1 becomes 0, so the cast does
                // not put an unexpected number into the enum field.
                cap.set_chroma_format(static_cast<zq_pb::ChromaFormat>(chroma >= 1 && chroma <= 4 ? chroma : 0));
                // One such entry of either codec is enough. isSupportTrueColor() reports the flag
                // to the rest of the program.
                if (cap.chroma_format() == zq_pb::ChromaFormat_444) {
                    supportTrueColor_.store(true);
                }
                out.push_back(std::move(cap));
            }
        };
        // H264 must be there, H265 may be missing. The order of the calls is also the order in the
        // list that is sent: the H264 entries come first.
        readList("H264", zq_pb::CodecType_H264, true);
        readList("H265", zq_pb::CodecType_H265, false);
        return true;
    } catch (const Poco::Exception &e) {
        LOG_ERROR(LogModule::ClientControlled)
            << "parseDecoderCapabilities: " << e.displayText() << ", original data:" << json;
        return false;
    }
}

// Builds the ConnectOptions message from the parameters, this machine's decoders and its displays,
// and starts the session with it. The return value is the engine's, and here nonzero means
// success, the opposite of the send and init calls. An unbound engine gives 0, which callers thus
// see as a failure.
int32_t ControllerWrapper::connectControlledDevice(const ConnectControlledDeviceParams &params,
                                                   common::FeatureHelper *featureHelper) {
    LOG_INFO(LogModule::ClientControlled)
        << "[connect] handle=" << static_cast<uint32_t>(params.handle)
        << " forceVirtualDisplay:" << params.force_virtual_display << " true_color:" << params.true_color
        << " openHDR:" << params.open_hdr << " video_quality:" << params.video_quality
        << " auto_video_quality:" << params.auto_video_quality << " custom bitrate:" << params.custom_bitrate
        << " assistance:" << params.assistance << " configWidth:" << params.config_width
        << " configHeight:" << params.config_height << " localWidth:" << params.local_width
        << " localHeight:" << params.local_height;
    StreamerEngineTable *table = this->table();
    if (table == nullptr) {
        return 0;
    }
    zq_pb::ConnectOptions options;
    static const std::pair<int32_t, zq_pb::ConnectOptions::Type> kChannels[] = {
        {1, zq_pb::ConnectOptions::CT_DESKTOP},      {2, zq_pb::ConnectOptions::CT_FILETRANSFER},
        {4, zq_pb::ConnectOptions::CT_QUICKLAUNCH},  {8, zq_pb::ConnectOptions::CT_TERMINAL},
        {16, zq_pb::ConnectOptions::CT_PORTMAPPING},
    };
    // The first row whose bit is set wins, so a request with several bits gets the channel with
    // the lowest one. Flags 10 (2 + 8) select file transfer and not the terminal; flags 0 or 32
    // match no row and fall back to the desktop.
    auto channel = std::find_if(std::begin(kChannels), std::end(kChannels),
                                [&](const auto &c) { return (params.connect_flags & c.first) != 0; });
    if (channel == std::end(kChannels)) {
        LOG_INFO(LogModule::ClientControlled) << "unknown channel, use desktop as default";
        options.set_capture_type(zq_pb::ConnectOptions::CT_DESKTOP);
    } else {
        options.set_capture_type(channel->second);
    }
    options.set_type_value(-1);
    options.set_client_type(zq_pb::Client_WINDOWS);

    zq_pb::CaptureParams *capture = options.mutable_capture_params();
    capture->set_fps(static_cast<zq_pb::FPS>(params.fps));
    capture->set_video_quality(static_cast<zq_pb::VideoQuality>(params.video_quality));
    capture->set_cursor_capture(params.cursor_capture);
    capture->mutable_local_resolution()->set_width(params.local_width);
    capture->mutable_local_resolution()->set_height(params.local_height);
    // Only the choice between 4:4:4 and 4:2:0 is made here, from the caller's flag. What the local
    // decoders support is sent separately in the capability list.
    capture->set_chroma_format(params.true_color ? zq_pb::ChromaFormat_444 : zq_pb::ChromaFormat_420);
    capture->set_max_custom_bitrate(params.custom_bitrate);
    capture->set_enable_hdr(params.open_hdr);
    capture->set_auto_frame_quality(static_cast<zq_pb::VideoQuality>(params.auto_video_quality));
    // The count is limited by what this machine can show: a request for 144 frames on hardware
    // with a maximum of 60 is sent as 60, while the fps field above keeps the requested
    // enumerator.
    capture->set_fpscount(std::min(frameRateOf(params.fps), Hardware::getMaxFrameRate()));
    LOG_INFO(LogModule::ClientControlled) << "fps:" << params.fps << " fps_count:" << capture->fpscount();

    zq_pb::VirtualDisplayInitResolution *init = options.mutable_virtual_display_init_resolution();
    // config_width doubles as the mode: -1 follows the remote side, 0 follows the local screen,
    // and anything else is a width to be used together with config_height. The first two modes
    // ignore config_height.
    if (params.config_width == -1) {
        capture->set_choose_resolution_type(zq_pb::ChooseType_FOLLOW_REMOTE);
        // The remote size is not known at this point, so a virtual display starts from a fixed
        // 1920x1080.
        init->set_width(1920);
        init->set_height(1080);
    } else if (params.config_width == 0) {
        capture->set_choose_resolution_type(zq_pb::ChooseType_FOLLOW_LOCAL);
        init->set_width(params.local_width);
        init->set_height(params.local_height);
    } else {
        // For 2560 by 1440 the same pair is written twice: as the chosen resolution and as the
        // first size of a virtual display.
        capture->set_choose_resolution_type(zq_pb::ChooseType_RESOLUTION);
        capture->mutable_choose_resolution()->set_width(params.config_width);
        capture->mutable_choose_resolution()->set_height(params.config_height);
        init->set_width(params.config_width);
        init->set_height(params.config_height);
    }

    const std::string deviceId = thisDeviceId();
    options.set_device_id(deviceId);
    options.set_control_connect_type(params.assistance ? zq_pb::ControlConnectType_Assistance
                                                       : zq_pb::ControlConnectType_Normal);

    // Starts as null and 0, which copyBytes accepts as empty, so an engine that fills in nothing
    // does not leave stray values to read.
    StreamerBuffer buffer{nullptr, 0};
    table->getDecodeCapability(&buffer);
    std::string capability;
    if (!copyBytes(buffer.data, buffer.length, capability, "GetDecodeCapability")) {
        capability.clear();
    }
    LOG_INFO(LogModule::ClientControlled) << "GetDecodeCapability config:" << capability << " device_id:" << deviceId;
    std::vector<zq_pb::DecoderCap> decoders;
    // A capability text that cannot be parsed does not stop the connection. The request then goes
    // out without decoder entries, because the possibly half-filled list is dropped here.
    if (parseDecoderCapabilities(capability, params.screen_refresh_rate, decoders)) {
        LOG_INFO(LogModule::ClientControlled)
            << "screenRefreshRate:" << params.screen_refresh_rate << " support_true_color:" << isSupportTrueColor();
        for (zq_pb::DecoderCap &cap : decoders) {
            *options.add_decoder_cap_list() = std::move(cap);
        }
    }

    std::vector<MonitorConfig> monitors;
    getMonitorsConfig(monitors);
    // With no usable display found, one common mode is offered, so the list of virtual display
    // modes is not empty.
    if (monitors.empty()) {
        monitors.push_back(MonitorConfig{1920, 1080, 60});
    }
    for (const MonitorConfig &monitor : monitors) {
        zq_pb::VirtualDisplayMode *mode = options.add_virtual_display_modes();
        mode->set_width(static_cast<int32_t>(monitor.width));
        mode->set_height(static_cast<int32_t>(monitor.height));
        mode->set_vsync(static_cast<int32_t>(monitor.vsync));
    }
    options.set_force_virtual_display(false);
    options.set_client_version(params.client_version);
    // The helper is optional; without it the feature_flag field stays unset.
    if (featureHelper != nullptr) {
        featureHelper->get_local_feature(options.mutable_feature_flag());
    }

    // Named and kept in a local, because the struct below stores only a pointer to the bytes. The
    // same holds for source_id, which belongs to `params`; both must outlive
    // startControlSession().
    const std::string bytes = options.SerializeAsString();
    StreamerConnectParams connect{bytes.data(), static_cast<int32_t>(bytes.size()), params.source_id.data(),
                                  static_cast<int32_t>(params.source_id.size())};
    const int32_t result = table->startControlSession(params.handle, &connect);
    LOG_INFO(LogModule::ClientControlled)
        << "home_control_session_start: result=" << (result != 0 ? "success" : "failed") << ", device_id=" << deviceId;
    return result;
}

// Fills `out` from one statistics report. Absent keys keep their defaults, but a value of the
// wrong type or a missing media_streams array fails the whole report. `json` must not be null;
// OnQosStats checks that before it calls.
bool ControllerWrapper::parseStatistics(int32_t handle, const char *json, ConnectionStatistics &out) {
    // Reset first, so a reused object does not keep streams or values of an earlier report.
    out = ConnectionStatistics{};
    out.handle = handle;
    const std::string text = json;
    try {
        Poco::JSON::Object::Ptr root = parseObject(text);
        readText(root, "candidate_type", out.candidate_type);
        readText(root, "local_ip", out.local_ip);
        readText(root, "protocol", out.protocol);
        readText(root, "remote_ip", out.remote_ip);
        readText(root, "network_type", out.network_type);
        readValue(root, "is_capturing_performance", out.is_capturing_performance);
        readValue(root, "is_lan_connection", out.is_lan_connection);
        readValue(root, "audio_level", out.audio_level);
        Poco::JSON::Array::Ptr streams = root->getArray("media_streams");
        // The array has to be there but may be empty: a report with no streams is valid and gives
        // an empty list.
        if (streams.isNull()) {
            throw Poco::NotFoundException("media_streams");
        }
        for (size_t i = 0; i < streams->size(); ++i) {
            Poco::JSON::Object::Ptr s = streams->getObject(static_cast<unsigned>(i));
            if (s.isNull()) {
                throw Poco::DataFormatException("media_streams element is not an object");
            }
            // A fresh object for each element, so a key missing in one stream does not pick up the
            // value of the stream before it.
            MediaStreamStatistics m;
            readValue(s, "video_track_index", m.video_track_index);
            readValue(s, "band_width", m.band_width);
            readValue(s, "average_delay", m.average_delay);
            readText(s, "codec", m.codec);
            readValue(s, "sending_delay_interval", m.sending_delay_interval);
            readValue(s, "current_packet_loss_rate", m.current_packet_loss_rate);
            readValue(s, "max_delay", m.max_delay);
            readValue(s, "frame_total_delay", m.frame_total_delay);
            readValue(s, "current_delay", m.current_delay);
            readValue(s, "packet_loss_rate", m.packet_loss_rate);
            readValue(s, "decode_ms_interval", m.decode_ms_interval);
            readValue(s, "delay_ms_interval", m.delay_ms_interval);
            readValue(s, "chroma_sampling", m.chroma_sampling);
            readValue(s, "actual_framerate", m.actual_framerate);
            readValue(s, "jank", m.jank);
            readValue(s, "decode_framerate", m.decode_framerate);
            readValue(s, "render_framerate", m.render_framerate);
            readValue(s, "received_framerate", m.received_framerate);
            readValue(s, "frame_network_latency", m.frame_network_latency);
            readText(s, "abnormal_analyze", m.abnormal_analyze);
            readText(s, "decoder", m.decoder);
            readText(s, "decoder_impl", m.decoder_impl);
            readText(s, "encoder", m.encoder);
            readText(s, "encoder_impl", m.encoder_impl);
            readText(s, "capture_impl", m.capture_impl);
            out.media_streams.push_back(std::move(m));
        }
        return true;
    } catch (const Poco::Exception &e) {
        // On failure `out` is left partly filled; OnQosStats discards it and notifies nobody. The
        // text is logged as well, so the offending value can be found.
        LOG_ERROR(LogModule::ClientControlled) << "OnQosStats: " << e.displayText();
        LOG_INFO(LogModule::ClientControlled) << "OnQosStats json: " << text;
        return false;
    }
}

// ---- callback entries (engine threads) -------------------------------------

void ControllerWrapper::onNothing() {}

// Shows the shape shared by the callbacks below: enter the bound core, copy what the engine
// passed, and post a task that notifies on another thread. `bound` is held to the end of the
// function, so the wrapper's destructor waits for it.
void ControllerWrapper::onReceiveMediaTrack(int32_t handle, const char *json) {
    Core::Entered bound = Core::enterBound();
    std::string text;
    // The order counts: with no bound core the text is neither read nor copied.
    if (!bound || !copyText(json, text, "onReceiveMediaTrack")) {
        return;
    }
    std::string type;
    // Stays -1 when the report has no track_index; listeners then get -1 as the index.
    int32_t index = -1;
    try {
        Poco::JSON::Object::Ptr root = parseObject(text);
        // A missing "type" is an empty value, so convert() throws and the report is dropped by the
        // catch below, without a log line.
        type = root->get("type").convert<std::string>();
        if (root->has("track_index")) {
            index = root->get("track_index").convert<int32_t>();
        }
    } catch (const Poco::Exception &) {
        return; // not a media-track report: dropped
    }
    // Any other type is ignored in silence: no event and no log.
    if (type == "video") {
        bound.core->postUi([handle, index](Core &core) {
            LOG_INFO(LogModule::ClientControlled)
                << "[connect] onReceiveMediaTrack video"
                << " handle " << static_cast<uint32_t>(handle) << ", video_track_index: " << index;
            ConnectionVideo video{handle, index};
            core.events.eventVideoTrack.notify(nullptr, video);
        });
    } else if (type == "audio") {
        bound.core->postUi([handle, index](Core &core) {
            LOG_INFO(LogModule::ClientControlled)
                << "[connect] onReceiveMediaTrack audio"
                << " handle " << static_cast<uint32_t>(handle) << ", audio_track_index: " << index;
            ConnectionAudio audio{handle, std::string(), index};
            core.events.eventAudioTrack.notify(nullptr, audio);
        });
    }
}

// Two of the engine's arguments are unnamed because nothing here uses them. `rect` must point to
// six floats: x, y, width, height and the two offsets.
void ControllerWrapper::onFrameSizeChange(int32_t handle, int32_t, int32_t, int32_t sourceId, int32_t videoTrackIndex,
                                          const float *rect) {
    Core::Entered bound = Core::enterBound();
    if (!bound || rect == nullptr) {
        return;
    }
    // Copied before the post: the array belongs to the engine and may be gone once this callback
    // returns.
    const float r[6] = {rect[0], rect[1], rect[2], rect[3], rect[4], rect[5]};
    bound.core->postUi(
        [handle, sourceId, videoTrackIndex, x = r[0], y = r[1], w = r[2], h = r[3], wo = r[4], ho = r[5]](Core &core) {
            LOG_INFO(LogModule::ClientControlled)
                << "handle:" << static_cast<uint32_t>(handle) << "source_id:" << sourceId
                << ", video_track_index:" << videoTrackIndex << ", x: " << x << ", y: " << y << ", width: " << w
                << ", height: " << h << ", width_offset: " << wo << ", height_offset: " << ho;
            // Truncation toward zero; a value outside int32 would be undefined, so it is clamped first.
            auto toInt = [](float v) {
                // Only NaN differs from itself. It becomes 0, because the clamp below would not
                // turn it into a meaningful number.
                if (!(v == v)) {
                    return 0;
                }
                // 2147483520 is 2^31 - 128, the largest float below 2^31; 2147483647 would round
                // up to 2^31 and overflow. So 3e9 becomes 2147483520, and -1.7 becomes -1.
                return static_cast<int32_t>(std::max(-2147483520.0f, std::min(2147483520.0f, v)));
            };
            ConnectionFrameRectWithTrack payload{handle,   toInt(x),  toInt(y),  toInt(w),
                                                 toInt(h), toInt(wo), toInt(ho), videoTrackIndex};
            core.events.eventFrameRect.notify(nullptr, payload);
        });
}

// Takes one message of the peer's control stream. It is queued as bytes and parsed later in the
// GUI task, which decides between two events: a cursor shape goes to eventCustomCursor, anything
// else to eventControlData.
void ControllerWrapper::onReceiveControlData(int32_t handle, const char *data, int32_t length) {
    Core::Entered bound = Core::enterBound();
    if (!bound) {
        return;
    }
    auto payload = std::make_shared<ConnectionData>(ConnectionData{handle, std::string()});
    if (!copyBytes(data, length, payload->data, "onReceiveControlData")) {
        return;
    }
    // The length is passed as `bytes` and the string's capacity as `held`. The queue charges the
    // larger of the two plus its fixed overhead.
    const size_t bytes = payload->data.size();
    bound.core->postStream(
        handle, PeerStream::Control, bytes,
        [payload](Core &core) {
            // A message that does not parse is not dropped here: it goes on unchanged to
            // eventControlData, whose listeners get the raw bytes.
            zq_pb::Message message;
            if (message.ParseFromString(payload->data) && message.has_system_state_change() &&
                message.system_state_change().has_cursor_shape()) {
                const zq_pb::CursorShape &shape = message.system_state_change().cursor_shape();
                ConnectionCustomCursor cursor{payload->handle,
                                              shape.cursor_type(),
                                              shape.byte_value(),
                                              shape.pos_x(),
                                              shape.pos_y(),
                                              shape.width(),
                                              shape.height(),
                                              0,
                                              shape.coordinate_x_scale(),
                                              shape.coordinate_y_scale(),
                                              shape.screen_id()};
                core.events.eventCustomCursor.notify(nullptr, cursor);
                // A cursor message ends here, so eventControlData listeners do not see it a second
                // time.
                return;
            }
            core.events.eventControlData.notify(nullptr, *payload);
        },
        "onReceiveControlData", payload->data.capacity());
}

// Common path of the three data channels: check, copy into pooled memory, then deliver on the
// worker or the GUI thread. `event` is a pointer to a member of Events, since the object it
// applies to is known only once the task has the core.
void ControllerWrapper::relayData(int32_t handle, const char *data, int32_t length, DataEvent Events::*event,
                                  bool onWorker) {
    Core::Entered bound = Core::enterBound();
    if (!bound) {
        return;
    }
    // Checked before memory is taken for it: a refused length costs nothing.
    if (!acceptableBytes(data, length, "onReceiveData")) {
        return;
    }
    // A share of its own, captured by the deleter below, so that a payload that outlives the core
    // can still give its memory back.
    const std::shared_ptr<ByteBufferPool> pool = bound.core->dataBuffers;
    // take() returns an empty string with at least this much room, so the assign() that follows
    // does not allocate again.
    std::string bytes = pool->take(static_cast<size_t>(length));
    bytes.assign(data == nullptr ? "" : data, static_cast<size_t>(length));
    // Shared, not captured by value: the task is copied on its way to the
    // thread that runs it, and a file-channel message may be a 512 KiB block.
    // The bytes' memory goes back to the pool once the last listener is done.
    std::shared_ptr<ConnectionData> payload(new ConnectionData{handle, std::move(bytes)}, [pool](ConnectionData *done) {
        // The string is moved out first and then the emptied object is deleted. The pool decides
        // whether to keep the memory; the caller's side is the same either way.
        pool->give(std::move(done->data));
        delete done;
    });
    // *payload is handed to listeners by reference into shared memory. Each copy of the task
    // points to the same payload, so the bytes themselves are not copied again.
    auto task = [event, payload](Core &core) { (core.events.*event).notify(nullptr, *payload); };
    // Worker messages are not held to a stream bound and cannot be cut; GUI messages are. For
    // 100000 bytes the pool reserves at least 100352, so the GUI queue charges at least 100352 +
    // 256 = 100608.
    if (onWorker) {
        bound.core->postWork(std::move(task));
    } else {
        // Charged what its bytes hold, not their length: the bound is one of
        // memory, and the pool holds a frame in about its own size.
        bound.core->postStream(handle, PeerStream::Binary, static_cast<size_t>(length), std::move(task),
                               "onReceiveData", payload->data.capacity());
    }
}

// Channels 2 and 3 notify on the worker thread, so their listeners must not touch GUI objects
// directly.
void ControllerWrapper::onReceiveData2(int32_t handle, const char *data, int32_t length) {
    relayData(handle, data, length, &Events::eventDataChannel2, true);
}

void ControllerWrapper::onReceiveData3(int32_t handle, const char *data, int32_t length) {
    relayData(handle, data, length, &Events::eventDataChannel3, true);
}

// Channel 4 notifies on the GUI thread and is the Binary stream of the queue. When it overruns,
// its listeners learn of the gap through eventPeerStreamOverrun.
void ControllerWrapper::onReceiveData4(int32_t handle, const char *data, int32_t length) {
    relayData(handle, data, length, &Events::eventDataChannel4, false);
}

// Goes through the same queue as the streams, so a state change is seen after the messages that
// came before it and ahead of those that came later.
void ControllerWrapper::onRoomState(int32_t handle, int32_t state) {
    Core::Entered bound = Core::enterBound();
    if (!bound) {
        return;
    }
    bound.core->postUi([handle, state](Core &core) {
        LOG_INFO(LogModule::ClientControlled)
            << "room_state_changed: handle=" << static_cast<uint32_t>(handle) << ", state=" << state;
        RoomNotification payload{handle, state};
        core.events.eventRoomState.notify(nullptr, payload);
    });
}

// Queued as the Push stream, with a byte count separate from the handle's control messages, so a
// flood of one does not cut the other.
void ControllerWrapper::OnSignalPush(int32_t handle, const char *data, int32_t length) {
    Core::Entered bound = Core::enterBound();
    if (!bound) {
        return;
    }
    auto payload = std::make_shared<ConnectionPush>(ConnectionPush{handle, std::string()});
    if (!copyBytes(data, length, payload->data, "OnSignalPush")) {
        return;
    }
    const size_t bytes = payload->data.size();
    bound.core->postStream(
        handle, PeerStream::Push, bytes,
        [payload](Core &core) {
            LOG_INFO(LogModule::ClientControlled)
                << "[event] "
                << "eventMessagePush handle " << static_cast<uint32_t>(payload->handle) << ", data: " << payload->data;
            core.events.eventPush.notify(nullptr, *payload);
        },
        "OnSignalPush", payload->data.capacity());
}

// Parsed here on the engine's thread, so the GUI task carries finished figures and a malformed
// report costs the GUI thread nothing.
void ControllerWrapper::OnQosStats(int32_t handle, const char *json) {
    Core::Entered bound = Core::enterBound();
    if (!bound) {
        return;
    }
    if (json == nullptr) {
        LOG_ERROR(LogModule::ClientControlled) << "OnQosStats: null text from the engine";
        return;
    }
    auto statistics = std::make_shared<ConnectionStatistics>();
    // On false the half-filled object is dropped with its shared pointer, and listeners keep the
    // figures of the last good report.
    if (!parseStatistics(handle, json, *statistics)) {
        return;
    }
    bound.core->postUi([statistics](Core &core) { core.events.eventStatistics.notify(nullptr, *statistics); });
}

// State changes are small and go through postUi, so they are not thinned or cut even when a stream
// of the same handle is.
void ControllerWrapper::onPeerConnectionState(int32_t handle, int32_t state) {
    Core::Entered bound = Core::enterBound();
    if (!bound) {
        return;
    }
    bound.core->postUi([handle, state](Core &core) {
        LOG_INFO(LogModule::ClientControlled) << "home_control_session_lifecycle: peer_state_changed, state=" << state
                                              << ", handle=" << static_cast<uint32_t>(handle);
        PeerConnectionNotification payload{handle, state};
        core.events.eventPeerState.notify(nullptr, payload);
    });
}

// The code is passed on unchanged, with no check of its range, so listeners have to cope with
// values they do not know.
void ControllerWrapper::onConnectionStateCodeChange(int32_t handle, int32_t stateCode) {
    Core::Entered bound = Core::enterBound();
    if (!bound) {
        return;
    }
    bound.core->postUi([handle, stateCode](Core &core) {
        LOG_INFO(LogModule::ClientControlled)
            << "connection_state_changed: handle=" << static_cast<uint32_t>(handle) << ", state_code=" << stateCode;
        StreamerStateCodeChangeNotify payload{handle, stateCode};
        core.events.eventStateCode.notify(nullptr, payload);
    });
}

void ControllerWrapper::onReportEvent(int32_t handle, const char *name, int32_t nameLength, const char *data,
                                      int32_t dataLength) {
    Core::Entered bound = Core::enterBound();
    if (!bound) {
        return;
    }
    auto payload = std::make_shared<ReportEventNotification>(ReportEventNotification{handle, {}, {}});
    // Both parts must be acceptable; if the second one is refused, the first is dropped with the
    // payload and no event is raised.
    if (!copyBytes(name, nameLength, payload->event_name, "onReportEvent") ||
        !copyBytes(data, dataLength, payload->data, "onReportEvent")) {
        return;
    }
    bound.core->postUi([payload](Core &core) {
        LOG_INFO(LogModule::ClientControlled)
            << "[event] onReportEvent handle: " << static_cast<uint32_t>(payload->handle)
            << ", eventName:" << payload->event_name;
        core.events.eventReportEvent.notify(nullptr, *payload);
    });
}

// The capability is passed on as raw bytes; it is neither parsed nor checked here beyond its
// pointer and length.
void ControllerWrapper::onDualNegotiateCapability(int32_t handle, const char *data, int32_t length) {
    Core::Entered bound = Core::enterBound();
    if (!bound) {
        return;
    }
    auto payload = std::make_shared<DualNegotiateCapability>(DualNegotiateCapability{handle, std::string()});
    if (!copyBytes(data, length, payload->capability, "onDualNegotiateCapability")) {
        return;
    }
    bound.core->postUi([payload](Core &core) {
        LOG_INFO(LogModule::ClientControlled)
            << "[event] onDualNegotiateCapability handle: " << static_cast<uint32_t>(payload->handle)
            << ", capability:" << payload->capability;
        core.events.eventDualNegotiation.notify(nullptr, *payload);
    });
}

// Announces a channel by name. The notice takes its place in the GUI queue, while data of channels
// 2 and 3 goes to the worker thread and may therefore reach its listeners before this event does.
void ControllerWrapper::onReceiveDataChannel(int32_t handle, const char *name, int32_t length) {
    Core::Entered bound = Core::enterBound();
    if (!bound) {
        return;
    }
    auto payload = std::make_shared<DataChannelNotification>(DataChannelNotification{handle, std::string()});
    if (!copyBytes(name, length, payload->channel_name, "onReceiveDataChannel")) {
        return;
    }
    LOG_INFO(LogModule::ClientControlled) << "onReceiveDataChannel, handle: " << static_cast<uint32_t>(handle)
                                          << ", channelName: " << payload->channel_name;
    bound.core->postUi([payload](Core &core) { core.events.eventDataChannelOpened.notify(nullptr, *payload); });
}

// Only the length is logged, not the content. The message is queued as the SignalData stream,
// under the same size of bound as Control and Push but with its own count.
void ControllerWrapper::onSignalData(int32_t handle, const char *data, int32_t length) {
    Core::Entered bound = Core::enterBound();
    if (!bound) {
        return;
    }
    auto payload = std::make_shared<AppData>(AppData{handle, std::string()});
    if (!copyBytes(data, length, payload->data, "onSignalData")) {
        return;
    }
    LOG_INFO(LogModule::ClientControlled) << "handle:" << static_cast<uint32_t>(handle) << " length:" << length;
    const size_t bytes = payload->data.size();
    bound.core->postStream(
        handle, PeerStream::SignalData, bytes,
        [payload](Core &core) { core.events.eventSignalData.notify(nullptr, *payload); }, "onSignalData",
        payload->data.capacity());
}
