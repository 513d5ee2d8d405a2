#include "halcydsdk/sound_server/sound_server.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "halcydsdk/logger.h"
#include "halcydsdk/sound_server/fifo_folder.h"
#include "halcydsdk/sound_server/put_back.h"
#include "halcydsdk/sound_server/server_defaults.h"

namespace halcyd::soundserver {

namespace {

constexpr int kRequestTimeoutMs = 1000;
constexpr DWORD kErrorNotReady = 21;   // ERROR_NOT_READY: no server
constexpr DWORD kErrorGenFailure = 31; // ERROR_GEN_FAILURE: the server refused
constexpr DWORD kErrorBusy = 170;      // ERROR_BUSY: another host of the user holds the device
constexpr HRESULT kNotReady = static_cast<HRESULT>(0x80070015u);
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x800705B4u); // ERROR_TIMEOUT: the switch did not take
// How long a chosen default may take to reach new clients: PipeWire's session
// manager applies it a moment later, longer on a busy machine.
constexpr int kDefaultSettleMs = 3000;
// How long an is-default call waits for the first read of the defaults when
// none is known yet (after that it never waits).
constexpr std::chrono::milliseconds kFirstDefaultsWait{900};
// After a switch that found the server silent, how long the next switches
// give up at once.
constexpr std::chrono::milliseconds kSilentSwitchPause{1500};
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxNameBytes = 512; // server names and texts beyond this are refused

const char *kSinkDescription = "Speakers (Halcyd Virtual Audio Device)";
const char *kSourceDescription = "Microphone (Halcyd Virtual Audio Device)";

template <class Info> struct Collect {
    std::function<void(const Info &)> each;
    ServerConnection *connection;
    static void onItem(pa_context *, const Info *info, int eol, void *self) {
        auto *c = static_cast<Collect *>(self);
        if (eol == 0 && info) {
            c->each(*info);
        } else {
            c->connection->wake();
        }
    }
};

struct ModuleIndex {
    std::uint32_t index = PA_INVALID_INDEX;
    ServerConnection *connection;
    static void onIndex(pa_context *, std::uint32_t index, void *self) {
        auto *m = static_cast<ModuleIndex *>(self);
        m->index = index;
        m->connection->wake();
    }
};

std::u16string wide(const std::string &text) {
    return fromUtf8(text.size() > kMaxNameBytes ? text.substr(0, kMaxNameBytes) : text);
}

DWORD processId(pa_proplist *props) {
    const char *text = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (text == nullptr) {
        return 0;
    }
    char *end = nullptr;
    unsigned long pid = std::strtoul(text, &end, 10);
    return end && *end == 0 && pid <= 0x7FFFFFFF ? static_cast<DWORD>(pid) : 0;
}

} // namespace

std::u16string endpointId(std::int32_t flow, const std::string &name) {
    return (flow == 1 ? u"{0.0.1.00000000}.{" : u"{0.0.0.00000000}.{") + wide(name) + u"}";
}

bool serverName(const std::u16string &id, std::int32_t &flow, std::string &name) {
    const std::u16string render = u"{0.0.0.00000000}.{", capture = u"{0.0.1.00000000}.{";
    if (id.size() <= render.size() + 1 || id.back() != u'}') {
        return false;
    }
    if (id.compare(0, render.size(), render) == 0) {
        flow = 0;
    } else if (id.compare(0, capture.size(), capture) == 0) {
        flow = 1;
    } else {
        return false;
    }
    name = toUtf8(id.substr(render.size(), id.size() - render.size() - 1));
    return !name.empty();
}

SoundServer::SoundServer(ServerTiming timing)
    : defaults_([timeoutMs = timing.connectTimeoutMs] { return readServerDefaults(timeoutMs); }), connection_(timing),
      speaker_(connection_) {
    connection_.onEvent = [this](pa_subscription_event_type_t type, std::uint32_t index) {
        onServerEvent(type, index);
    };
    connection_.onLost = [] {
        // Both pumps wake, and their next request reports the loss.
        sim::signalDriverEvent(0, sim::DriverEvent::Data);
        sim::signalDriverEvent(1, sim::DriverEvent::Data);
    };
}

SoundServer::~SoundServer() {
    microphone_.close();
    speaker_.close();
    // A host that unloads the library without a stop leaves the device to
    // the guardian, which takes the claim and puts the server back before
    // this returns.
    claim_.release();
    guardian_.release();
}

void SoundServer::onServerEvent(pa_subscription_event_type_t type, std::uint32_t index) {
    auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // The server's own record holds its defaults; a device that comes or goes
    // may change them too. The snapshot holds no defaults.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
        ((facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
         kind != PA_SUBSCRIPTION_EVENT_CHANGE)) {
        defaults_.stale();
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SERVER) {
        dirty_.store(true);
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT || facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
        countStreams();
    }
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        if (facility == PA_SUBSCRIPTION_EVENT_SINK && index == sinkIndex_.load()) {
            deviceGone("speaker");
        } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && index == sourceIndex_.load()) {
            deviceGone("microphone");
        }
    }
}

// Runs on the loop's thread. The library closes both data sides before it
// removes the device itself, so only another program's removal counts.
void SoundServer::deviceGone(const char *half) {
    if (!streaming_[0].load() && !streaming_[1].load()) {
        return;
    }
    HLOG(Error, "sound server: the virtual {} went while it streams; the stream ends", half);
    for (std::int32_t flow : {0, 1}) {
        if (!gone_[flow].exchange(true)) {
            sim::signalDriverEvent(flow, sim::DriverEvent::Data); // the pump's next request reports it
        }
    }
}

// Runs on the loop's thread: other programs' streams on the virtual sink and
// source, counted without blocking, drive the stream open and close events.
// One count per direction runs at a time; events meanwhile ask for another.
void SoundServer::countStreams() {
    startCount(0);
    startCount(1);
}

void SoundServer::startCount(std::int32_t flow) {
    if (counting_[flow]) {
        again_[flow] = true;
        return;
    }
    tally_[flow] = 0;
    pa_context *context = connection_.context();
    pa_operation *op = flow == 1 ? pa_context_get_source_output_info_list(context, &SoundServer::onOutput, this)
                                 : pa_context_get_sink_input_info_list(context, &SoundServer::onInput, this);
    if (op) {
        counting_[flow] = true;
        pa_operation_unref(op);
    }
}

void SoundServer::finishCount(std::int32_t flow) {
    counting_[flow] = false;
    setStreamOpen(flow, tally_[flow] > 0);
    if (again_[flow]) {
        again_[flow] = false;
        startCount(flow);
    }
}

void SoundServer::onInput(pa_context *, const pa_sink_input_info *info, int eol, void *self) {
    auto *s = static_cast<SoundServer *>(self);
    if (eol == 0 && info) {
        s->tally_[0] += info->sink == s->sinkIndex_.load() ? 1 : 0;
        return;
    }
    s->finishCount(0);
}

void SoundServer::onOutput(pa_context *, const pa_source_output_info *info, int eol, void *self) {
    auto *s = static_cast<SoundServer *>(self);
    if (eol == 0 && info) {
        s->tally_[1] += info->source == s->sourceIndex_.load() ? 1 : 0;
        return;
    }
    s->finishCount(1);
}

void SoundServer::setStreamOpen(std::int32_t flow, bool open) {
    if (open_[flow].exchange(open) == open) {
        return;
    }
    HLOG(Info, "sound server: another program {} the virtual {}", open ? "opened" : "closed",
         flow == 1 ? "microphone" : "speaker");
    sim::signalDriverEvent(flow, sim::DriverEvent::State);
}

bool SoundServer::refresh() {
    ServerLock lock(connection_);
    pa_context *context = connection_.context();
    Modules modules;
    sim::HardwareSnapshot snap;
    std::map<std::uint32_t, std::size_t> sinks, sources; // server index -> endpoint
    Collect<pa_module_info> moduleList{[&](const pa_module_info &m) {
                                           if (isVirtualSinkModule(m.name, m.argument)) {
                                               modules.sink = m.index;
                                           } else if (isVirtualSourceModule(m.name, m.argument)) {
                                               modules.source = m.index;
                                               modules.fifo = argumentValue(m.argument, "file");
                                           }
                                       },
                                       &connection_};
    std::uint32_t sinkIndex = PA_INVALID_INDEX, sourceIndex = PA_INVALID_INDEX;
    Collect<pa_sink_info> sinkList{[&](const pa_sink_info &s) {
                                       std::string name = s.name ? s.name : "";
                                       sim::HardwareEndpoint e;
                                       e.id = endpointId(0, name);
                                       e.description = wide(s.description ? s.description : name);
                                       e.driver = wide(s.driver ? s.driver : "sound-server");
                                       e.virtualDevice = name == kSinkName;
                                       if (e.virtualDevice) {
                                           sinkIndex = s.index;
                                       }
                                       sinks[s.index] = snap.endpoints.size();
                                       snap.endpoints.push_back(std::move(e));
                                   },
                                   &connection_};
    Collect<pa_source_info> sourceList{[&](const pa_source_info &s) {
                                           if (s.monitor_of_sink != PA_INVALID_INDEX) {
                                               return; // a sink's monitor is no microphone
                                           }
                                           std::string name = s.name ? s.name : "";
                                           sim::HardwareEndpoint e;
                                           e.id = endpointId(1, name);
                                           e.flow = 1;
                                           e.description = wide(s.description ? s.description : name);
                                           e.driver = wide(s.driver ? s.driver : "sound-server");
                                           e.virtualDevice = name == kSourceName;
                                           if (e.virtualDevice) {
                                               sourceIndex = s.index;
                                           }
                                           sources[s.index] = snap.endpoints.size();
                                           snap.endpoints.push_back(std::move(e));
                                       },
                                       &connection_};
    Collect<pa_sink_input_info> inputList{
        [&](const pa_sink_input_info &i) {
            auto at = sinks.find(i.sink);
            if (at != sinks.end()) {
                snap.endpoints[at->second].sessions.push_back({processId(i.proplist), i.corked == 0});
            }
        },
        &connection_};
    Collect<pa_source_output_info> outputList{
        [&](const pa_source_output_info &o) {
            auto at = sources.find(o.source);
            if (at != sources.end()) {
                snap.endpoints[at->second].sessions.push_back({processId(o.proplist), o.corked == 0});
            }
        },
        &connection_};
    bool ok =
        connection_.wait(pa_context_get_module_info_list(context, &Collect<pa_module_info>::onItem, &moduleList),
                         kRequestTimeoutMs) &&
        connection_.wait(pa_context_get_sink_info_list(context, &Collect<pa_sink_info>::onItem, &sinkList),
                         kRequestTimeoutMs) &&
        connection_.wait(pa_context_get_source_info_list(context, &Collect<pa_source_info>::onItem, &sourceList),
                         kRequestTimeoutMs) &&
        connection_.wait(pa_context_get_sink_input_info_list(context, &Collect<pa_sink_input_info>::onItem, &inputList),
                         kRequestTimeoutMs) &&
        connection_.wait(
            pa_context_get_source_output_info_list(context, &Collect<pa_source_output_info>::onItem, &outputList),
            kRequestTimeoutMs);
    if (!ok) {
        HLOG(Error, "sound server: its devices cannot be read: {}", connection_.lastError());
        return false;
    }
    snap.virtualInstalled = modules.sink != PA_INVALID_INDEX && modules.source != PA_INVALID_INDEX &&
                            sinkIndex != PA_INVALID_INDEX && sourceIndex != PA_INVALID_INDEX &&
                            fifoPresent(modules.fifo);
    snap.virtualBroken =
        !snap.virtualInstalled && (modules.sink != PA_INVALID_INDEX || modules.source != PA_INVALID_INDEX);
    modules_ = modules;
    sinkIndex_.store(sinkIndex);
    sourceIndex_.store(sourceIndex);
    snapshot_ = std::move(snap);
    bool streams[2] = {false, false};
    for (const auto &e : snapshot_.endpoints) {
        if (e.virtualDevice) {
            streams[e.flow] = !e.sessions.empty();
        }
    }
    setStreamOpen(0, streams[0]);
    setStreamOpen(1, streams[1]);
    return true;
}

bool SoundServer::reachServer() {
    if (connection_.lost()) {
        // The stream belongs to the lost connection's loop, which a new
        // connection replaces: it goes first. The pump's next read reports the loss.
        speaker_.close();
        // The new server's devices are not the ones streamed to.
        streaming_[0].store(false);
        streaming_[1].store(false);
    }
    return connection_.ensure();
}

void SoundServer::reachAtOnce() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    connection_.reachAtOnce();
    silentUntil_.store(0);
}

void SoundServer::watchConnection() {
    const std::uint64_t generation = connection_.generation();
    if (generation != 0 && watchedGeneration_.exchange(generation) != generation) {
        if (generation > 1) {
            defaults_.forget(); // another server's, or changed while nobody listened
        }
        defaults_.stale();
    }
}

bool SoundServer::reachableFromThisProcess() const {
    return !clientLibraryRefusesThisProcess();
}

bool SoundServer::inheritedStillHolds() const {
    return !clientLibraryUserEnded();
}

void SoundServer::holdForFork() {
    defaults_.holdForFork();
}

void SoundServer::releaseAfterFork() {
    defaults_.releaseAfterFork();
}

void SoundServer::inheritFrom(const SoundServer &parent) {
    defaults_.inherit(parent.defaults_.knownWhileHeld());
}

bool SoundServer::defaults(std::u16string (&out)[2]) {
    ServerDefaults now;
    if (!reachableFromThisProcess()) {
        // A child forked after its parent used the server: no read will ever
        // answer, so none is waited for. What the parent knew at the fork is
        // all this process can know.
        if (!inheritedStillHolds()) {
            HLOG(Error, "sound server: the defaults are not known: this process was forked after its parent used the "
                        "server, which serves no such child, and that process has ended since, with what it knew");
            return false;
        }
        now = defaults_.known();
        if (!now.read) {
            HLOG(Error, "sound server: the defaults are not known: this process was forked after its parent used the "
                        "server, which serves no such child, and the parent knew none");
            return false;
        }
    } else {
        watchConnection();
        now = defaults_.latest(kFirstDefaultsWait);
    }
    if (!now.read) {
        HLOG(Error, "sound server: the defaults are not known: no answer to the first read of them");
        return false;
    }
    for (std::int32_t flow : {0, 1}) {
        out[flow] = now.names[flow].empty() ? std::u16string() : endpointId(flow, now.names[flow]);
    }
    return true;
}

bool SoundServer::snapshot(sim::HardwareSnapshot &out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!reachServer()) {
        return false;
    }
    watchConnection();
    if (dirty_.exchange(false) || seenGeneration_ != connection_.generation()) {
        if (seenGeneration_ != connection_.generation()) {
            ServerLock serverLock(connection_);
            counting_[0] = counting_[1] = again_[0] = again_[1] = false; // the old connection's counts are gone
        }
        seenGeneration_ = connection_.generation();
        if (!refresh()) {
            dirty_.store(true);
            return false;
        }
    }
    out = snapshot_;
    return true;
}

std::uint32_t SoundServer::loadModule(const char *name, const std::string &arguments) {
    ServerLock lock(connection_);
    ModuleIndex result{PA_INVALID_INDEX, &connection_};
    if (!connection_.wait(
            pa_context_load_module(connection_.context(), name, arguments.c_str(), &ModuleIndex::onIndex, &result),
            kRequestTimeoutMs) ||
        result.index == PA_INVALID_INDEX) {
        HLOG(Error, "sound server: {} refused: {} ({})", name, connection_.lastError(), arguments);
        return PA_INVALID_INDEX;
    }
    return result.index;
}

bool SoundServer::unloadModule(std::uint32_t index) {
    if (index == PA_INVALID_INDEX) {
        return true;
    }
    ServerLock lock(connection_);
    if (!connection_.wait(
            pa_context_unload_module(connection_.context(), index, &ServerConnection::onSuccess, &connection_),
            kRequestTimeoutMs) ||
        !connection_.lastSuccess()) {
        HLOG(Error, "sound server: module #{} cannot be unloaded: {}", index, connection_.lastError());
        return false;
    }
    return true;
}

ClaimOutcome SoundServer::claimDevice(const std::string &fifo) {
    if (claim_.holds(fifo)) {
        return ClaimOutcome::Held;
    }
    std::string why;
    ClaimOutcome outcome = claim_.take(fifo, &why);
    if (outcome == ClaimOutcome::Held) {
        HLOG(Info, "sound server: this host holds the virtual device ({})", fifo);
        // A device another host left behind is this host's to put back if it ends without a stop.
        guardian_.watch(fifo);
    } else if (outcome == ClaimOutcome::Busy) {
        HLOG(Error,
             "sound server: the virtual device is in use by another host of this user ({}); this host cannot use "
             "it until that one stops",
             why);
    } else if (outcome == ClaimOutcome::Refused) {
        HLOG(Error, "sound server: the virtual device cannot be claimed: {}", why);
    }
    return outcome;
}

DWORD SoundServer::installVirtualDevice() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!reachServer()) {
        return kErrorNotReady;
    }
    if (!refresh()) {
        return kErrorGenFailure;
    }
    // A device of this host's that the server no longer has leaves its folder.
    if (!claim_.fifo().empty() && claim_.fifo() != modules_.fifo) {
        removeFifoFolder(claim_.fifo());
        claim_.release();
    }
    // What is loaded of a device stays another host's while that host holds it.
    ClaimOutcome claim = modules_.fifo.empty() ? ClaimOutcome::Gone : claimDevice(modules_.fifo);
    if (claim == ClaimOutcome::Busy || claim == ClaimOutcome::Refused) {
        return kErrorBusy;
    }
    if (snapshot_.virtualInstalled && claim == ClaimOutcome::Held) {
        HLOG(Info, "sound server: the virtual device is loaded already (sink #{} source #{})", modules_.sink,
             modules_.source);
        return 0;
    }
    // A half that a broken run left behind, or a device whose FIFO is gone,
    // goes first; so does the folder of a device the server lost meanwhile.
    if (modules_.sink != PA_INVALID_INDEX || modules_.source != PA_INVALID_INDEX) {
        HLOG(Warning, "sound server: what is left of a broken virtual device is unloaded first");
        unloadModule(modules_.sink);
        unloadModule(modules_.source);
    }
    removeFifoFolder(claim_.fifo());
    claim_.release();
    FifoPlace place = makeFifoFolder();
    if (!place.passedOver.empty()) {
        HLOG(Warning, "sound server: {}", place.passedOver);
    }
    if (place.fifo.empty()) {
        HLOG(Error, "sound server: {}; the virtual device is not loaded", place.error);
        return kErrorGenFailure;
    }
    const std::string &fifo = place.fifo;
    // Held before the modules show it to other hosts.
    std::string why;
    if (claim_.takeNew(fifo, &why) != ClaimOutcome::Held) {
        HLOG(Error, "sound server: the new virtual device cannot be claimed: {}", why);
        removeFifoFolder(fifo);
        return kErrorGenFailure;
    }
    // Watched before the modules are loaded: a host that ends meanwhile
    // (killed, or exit() while another of its threads starts) leaves nothing
    // on the server that its guardian does not take away.
    guardian_.watch(fifo);
    std::uint32_t sink = loadModule("module-null-sink", std::string("sink_name=") + kSinkName +
                                                            " format=s16le rate=48000 channels=2"
                                                            " sink_properties='device.description=\"" +
                                                            kSinkDescription + "\"'");
    if (sink == PA_INVALID_INDEX) {
        guardian_.standDown();
        removeFifoFolder(fifo);
        claim_.release();
        dirty_.store(true);
        return kErrorGenFailure;
    }
    std::uint32_t source =
        loadModule("module-pipe-source", std::string("source_name=") + kSourceName + " file=" + fifo +
                                             " format=s16le rate=48000 channels=2"
                                             " source_properties='device.description=\"" +
                                             kSourceDescription + "\"'");
    if (source == PA_INVALID_INDEX) {
        unloadModule(sink);
        guardian_.standDown();
        removeFifoFolder(fifo);
        claim_.release();
        dirty_.store(true);
        return kErrorGenFailure;
    }
    HLOG(Info, "sound server: virtual device loaded: sink #{} source #{} FIFO {}", sink, source, fifo);
    dirty_.store(true);
    return 0;
}

DWORD SoundServer::removeVirtualDevice() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    streaming_[0].store(false);
    streaming_[1].store(false);
    microphone_.close();
    speaker_.close();
    bool serverPartLeft = true;
    const DWORD result = unloadDevice(serverPartLeft);
    letGoOfOwn(serverPartLeft);
    return result;
}

DWORD SoundServer::unloadDevice(bool &serverPartLeft) {
    serverPartLeft = true;
    if (!reachServer()) {
        return kErrorNotReady;
    }
    if (!refresh()) {
        return kErrorGenFailure;
    }
    const Modules modules = modules_;
    if (modules.sink == PA_INVALID_INDEX && modules.source == PA_INVALID_INDEX) {
        serverPartLeft = false;
        return 0; // the server lost the device meanwhile
    }
    // Another host's device stays; a half without its microphone, or a
    // device whose FIFO is gone, is nobody's and goes.
    if (!modules.fifo.empty() && !claim_.holds(modules.fifo)) {
        removeFifoFolder(claim_.fifo()); // this host's own device is not the one loaded
        std::string why;
        ClaimOutcome claim = claim_.take(modules.fifo, &why);
        if (claim == ClaimOutcome::Busy || claim == ClaimOutcome::Refused) {
            HLOG(Error, "sound server: the virtual device stays: another host of this user uses it ({})", why);
            serverPartLeft = false; // that host's to put back
            return kErrorBusy;
        }
    }
    // What the device took over goes back before it goes, as after a crash.
    // Without its microphone, the folder of the FIFO this host holds goes.
    const std::string fifo = modules.fifo.empty() ? claim_.fifo() : modules.fifo;
    PutBackOutcome outcome = putServerBack({fifo, {tookOver_[0], tookOver_[1]}}, kRequestTimeoutMs);
    dirty_.store(true);
    for (std::int32_t flow : {0, 1}) {
        if (!outcome.gone[flow].empty()) {
            HLOG(Warning,
                 "sound server: the default {} {} that the virtual device took over is no longer there; the "
                 "server chose another",
                 flow == 1 ? "microphone" : "speaker", outcome.gone[flow]);
        }
    }
    if (!outcome.reached) {
        HLOG(Error, "sound server: the virtual device cannot be unloaded: {}", outcome.error);
        return kErrorNotReady;
    }
    if (outcome.othersDevice) {
        HLOG(Error, "sound server: the virtual device is unloaded in part: another host's device is loaded");
        serverPartLeft = false; // that host's to put back
        return kErrorGenFailure;
    }
    if (!outcome.error.empty()) {
        HLOG(Error, "sound server: the virtual device is unloaded in part: {}", outcome.error);
        return kErrorGenFailure;
    }
    serverPartLeft = false;
    HLOG(Info, "sound server: virtual device unloaded ({} defaults given back)", outcome.defaultsRestored);
    return 0;
}

void SoundServer::letGoOfOwn(bool serverPartLeft) {
    const std::string fifo = claim_.fifo();
    if (serverPartLeft && !fifo.empty() && guardian_.handOver()) {
        // The guardian takes the claim and, once the server answers, puts it
        // back and removes the folder.
        HLOG(Warning, "sound server: the server did not take the virtual device back; the guardian puts it back as "
                      "soon as the server answers");
        claim_.release();
    } else {
        if (serverPartLeft && (!fifo.empty() || guardian_.pid() > 0)) {
            HLOG(Warning, "sound server: the virtual device's FIFO folder, claim and guardian go all the same; what "
                          "the server could not unload, the next host's start unloads");
        }
        removeFifoFolder(fifo); // before the claim goes: no other host takes a folder that is going
        claim_.release();
        guardian_.standDown();
    }
    tookOver_[0].clear();
    tookOver_[1].clear();
}

void SoundServer::letGoOfVirtualDevice() {
    // Called after the stop, outside the system's lock.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // What is held still was not reached by the removal: the server may have it.
    letGoOfOwn(true);
}

HRESULT SoundServer::setDefaultEndpoint(std::int32_t flow, const std::u16string &id) {
    std::int32_t idFlow = 0;
    std::string name;
    if (!serverName(id, idFlow, name) || idFlow != flow) {
        return E_INVALIDARG;
    }
    if (Clock::now().time_since_epoch().count() < silentUntil_.load()) {
        HLOG(Error, "sound server: {} cannot be made the default: the server did not answer a moment ago", name);
        return kNotReady;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!reachServer()) {
            return kNotReady;
        }
    }
    // The switch's round trips run without the lock: is-default calls and the
    // library's own threads go on meanwhile.
    const char *virtualName = flow == 1 ? kSourceName : kSinkName;
    const auto tookOver = [&](const ServerDefaults &before) {
        // What the device takes over, the guardian gives back if the host
        // ends without doing so itself.
        const std::string &current = before.names[flow];
        if (name == virtualName && !current.empty() && current != virtualName) {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            tookOver_[flow] = current;
            guardian_.restore(flow, current);
        }
    };
    const DefaultSwitch outcome =
        switchServerDefault(flow, name, connection_.timing().connectTimeoutMs, kDefaultSettleMs, tookOver);
    if (outcome.applied) {
        defaults_.learned(flow, name);
        return S_OK;
    }
    if (!outcome.reached) {
        // The roles' switches that follow this one, and a host's retry at
        // once, would wait as long again for nothing.
        silentUntil_.store((Clock::now() + kSilentSwitchPause).time_since_epoch().count());
    }
    defaults_.stale();
    HLOG(Error, "sound server: {} cannot be made the default: {}", name, outcome.error);
    return !outcome.reached ? kNotReady : outcome.refused ? E_NOTFOUND : kTimeout;
}

bool SoundServer::openChannel(std::int32_t flow) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!reachServer() || !refresh() || !snapshot_.virtualInstalled) {
        HLOG(Error, "sound server: the virtual {} is not there", flow == 1 ? "microphone" : "speaker");
        return false;
    }
    ClaimOutcome claim = claimDevice(modules_.fifo);
    if (claim == ClaimOutcome::Gone) {
        HLOG(Error, "sound server: the virtual device's microphone FIFO {} is gone; a stop unloads the device",
             modules_.fifo);
    }
    if (claim != ClaimOutcome::Held) {
        return false;
    }
    gone_[flow].store(false);
    bool ok = flow == 1 ? microphone_.open(modules_.fifo, open_[1])
                        : speaker_.open((std::string(kSinkName) + ".monitor").c_str());
    streaming_[flow].store(ok);
    return ok;
}

void SoundServer::closeChannel(std::int32_t flow) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    streaming_[flow == 1 ? 1 : 0].store(false);
    if (flow == 1) {
        microphone_.close();
    } else {
        speaker_.close();
    }
}

bool SoundServer::streamOpen(std::int32_t flow) {
    if (!reachableFromThisProcess() && !inheritedStillHolds()) {
        return false; // the device went with the process that held it
    }
    return open_[flow == 1 ? 1 : 0].load();
}

bool SoundServer::status(std::int32_t flow, sim::HardwareTransfer &out) {
    out = sim::HardwareTransfer{};
    out.bufferBytes = kDriverBufferBytes;
    if (connection_.lost() || gone_[flow == 1 ? 1 : 0].load()) {
        return false;
    }
    if (flow == 1) {
        std::uint32_t room = 0, held = 0;
        bool ok = microphone_.status(room, held);
        out.freeBytes = std::min(room, kDriverBufferBytes);
        out.usedBytes = held;
        return ok;
    }
    return speaker_.status(out.usedBytes);
}

bool SoundServer::transfer(std::int32_t flow, std::uint8_t *buffer, std::int64_t length, sim::HardwareTransfer &out) {
    out = sim::HardwareTransfer{};
    out.bufferBytes = kDriverBufferBytes;
    if (connection_.lost() || gone_[flow == 1 ? 1 : 0].load()) {
        return false;
    }
    if (flow == 1) {
        std::uint32_t room = 0;
        bool ok = microphone_.write(buffer, length, out.moved, room);
        out.freeBytes = std::min(room, kDriverBufferBytes);
        return ok;
    }
    return speaker_.take(buffer, length, out.moved, out.usedBytes);
}

} // namespace halcyd::soundserver
