/*
 * Works out why the virtual endpoints cannot be used and turns the answer into a result code.
 * checkEndpointReadiness calls evaluateEndpointReadiness, which asks for the state of the device
 * node first and, unless that settles the matter, walks the capture and render endpoints whose
 * friendly name contains the device's name. Both stages fill one ReadinessReport, which is logged
 * on the way out and then mapped to a code. Nothing is kept between calls, so each one measures
 * afresh.
 */
#include "halcydsdk/readiness.h"

#include "halcydsdk/com_ptr.h"
#include "halcydsdk/driver_check.h"
#include "halcydsdk/endpoints.h"
#include "halcydsdk/logger.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/sim/audio.h"
#include "halcydsdk/sim/sim.h"
#include "halcydsdk/sim/system.h"

namespace halcyd {

namespace {
// Tested between steps only: a slow call is not cut short, so elapsedMs can end above 200.
constexpr std::uint64_t kBudgetMs = 200;
const char *flowLabel(std::int32_t flow) {
    return flow == Capture ? "MIC" : "SPK";
}
} // namespace

const char *readinessStateText(std::int32_t state) {
    switch (state) {
    case NotInstalled:
        return "NotInstalled";
    case ParentDisabled:
        return "ParentDisabled";
    case EndpointDisabled:
        return "EndpointDisabled";
    case EndpointNotPresent:
        return "EndpointNotPresent";
    default:
        return "Unknown";
    }
}

// Joins the entries in list order, for example "MIC:A, SPK:B"; an empty list gives an empty text,
// which the report line shows as [].
std::u16string formatEndpointList(const std::vector<EndpointEntry> &entries) {
    std::u16string text;
    for (const auto &e : entries) {
        if (!text.empty()) {
            text += u", ";
        }
        text += fromUtf8(flowLabel(e.flow)) + u":" + e.name;
    }
    return text;
}

void logReadinessReport(const ReadinessReport &r) {
    // The two disabled states are the ones a user can undo, so they go out at the same level as
    // the hints that follow them.
    std::int32_t level = (r.state == ParentDisabled || r.state == EndpointDisabled) ? Info : Debug;
    HLOG(level, u"readiness {}: disabled [{}] missing [{}] node status {:#x} problem {} scan {:#010x} in {} ms",
         fromUtf8(readinessStateText(r.state)), formatEndpointList(r.disabledEndpoints),
         formatEndpointList(r.missingEndpoints), r.devnodeStatus, r.devnodeProblem,
         static_cast<std::uint32_t>(r.scanResult), r.elapsedMs);
}

void logReadinessHints(const ReadinessReport &r) {
    if (r.state == ParentDisabled) {
        HLOG(Info, u"the virtual audio device {} is disabled in the device manager",
             r.disabledEndpoints.empty() ? std::u16string() : r.disabledEndpoints[0].name);
    } else if (r.state == EndpointDisabled) {
        for (const auto &e : r.disabledEndpoints) {
            bool capture = e.flow == Capture;
            HLOG(Info, u"{}: the virtual {} {} is disabled; enable it in {}", fromUtf8(flowLabel(e.flow)),
                 capture ? u"microphone" : u"speaker", e.name,
                 capture ? u"Control Panel -> Sound -> Recording" : u"Control Panel -> Sound -> Playback");
        }
    }
}

ReadinessReport evaluateEndpointReadiness() {
    ReadinessReport report;
    const std::uint64_t begin = sim::GetTickCount64();
    // Every return of the function goes through here, so the state must be set before the call:
    // the report is logged and copied as it stands.
    auto finish = [&]() {
        report.elapsedMs = sim::GetTickCount64() - begin;
        logReadinessReport(report);
        logReadinessHints(report);
        return report;
    };
    auto inBudget = [&] { return sim::GetTickCount64() - begin < kBudgetMs; };
    std::u16string name;
    findVirtualDeviceName(name);
    VirtualDeviceState device;
    DWORD status = 0, problem = 0;
    bool queried = queryVirtualDevice(device, &status, &problem);
    report.devnodeStatus = status;
    report.devnodeProblem = problem;
    if (!queried) {
        HLOG(Debug, "readiness: the device node cannot be queried");
    } else if (!device.present) {
        report.state = NotInstalled;
        return finish();
    } else if (!device.started && (status & sim::DN_HAS_PROBLEM) && problem == sim::CM_PROB_DISABLED) {
        // The problem code counts only while DN_HAS_PROBLEM is set, and only on a node that is not
        // started. The one entry added here names the whole device; its flow plays no part in the
        // result, as checkEndpointReadiness returns for ParentDisabled before it looks at flows.
        if (!name.empty()) {
            report.disabledEndpoints.push_back({Render, name});
        }
        report.state = ParentDisabled;
        return finish();
    } else {
        // A node that is running, or stopped for another reason, does not decide the state; like a
        // failed query, it leaves that to the endpoint scan.
        HLOG(Debug, "readiness: node status {:#x} problem {}", status, problem);
    }
    // Out of time, the state stays UnknownReadiness, which checkEndpointReadiness reports as
    // kErrGeneral.
    if (!inBudget()) {
        return finish();
    }
    ComPtr<sim::IMMDeviceEnumerator> enumerator;
    HRESULT hr = sim::CoCreateInstance(sim::CLSID_MMDeviceEnumerator, nullptr, sim::CLSCTX_ALL,
                                       sim::IID_IMMDeviceEnumerator, enumerator.putVoid());
    if (hr != S_OK || !enumerator) {
        // A thread without a COM apartment ends up here too; the code is kept in scanResult and
        // the state stays UnknownReadiness.
        report.scanResult = hr;
        HLOG(Debug, "readiness: no device enumerator {:#010x}", static_cast<std::uint32_t>(hr));
        return finish();
    }
    bool anyActive = false;
    for (std::int32_t flow : {Capture, Render}) {
        if (!inBudget()) {
            break;
        }
        ComPtr<sim::IMMDeviceCollection> list;
        hr = enumerator->EnumAudioEndpoints(flow, sim::DEVICE_STATEMASK_ALL, list.put());
        if (hr != S_OK) {
            // One flow that cannot be listed does not stop the other. Its active flag stays false,
            // so the result cannot become ready.
            report.scanResult = hr;
            HLOG(Debug, "readiness {}: listing failed {:#010x}", flowLabel(flow), static_cast<std::uint32_t>(hr));
            continue;
        }
        sim::UINT count = 0;
        list->GetCount(&count);
        struct Seen {
            std::u16string friendly, id;
            DWORD state;
        };
        std::vector<Seen> seen;
        bool flowActive = false;
        for (sim::UINT i = 0; i < count && inBudget(); ++i) {
            ComPtr<sim::IMMDevice> endpoint;
            if (list->Item(i, endpoint.put()) != S_OK || !endpoint) {
                continue;
            }
            std::u16string friendly;
            // An empty name would be found in every string, so without that test all endpoints of
            // the machine would count as the device's.
            if (!getFriendlyName(endpoint.get(), friendly) || name.empty() ||
                friendly.find(name) == std::u16string::npos) {
                continue;
            }
            DWORD state = 0;
            if (endpoint->GetState(&state) != S_OK) {
                continue;
            }
            std::u16string id;
            getEndpointId(endpoint.get(), id);
            seen.push_back({friendly, id, state});
            flowActive = flowActive || (state & sim::DEVICE_STATE_ACTIVE);
        }
        // A second pass, because the label of an endpoint that is not present depends on
        // flowActive, which is known only after the whole flow was read.
        for (const auto &s : seen) {
            const char *label = "ignored";
            // An unplugged endpoint is counted as disabled.
            if (s.state & (sim::DEVICE_STATE_DISABLED | sim::DEVICE_STATE_UNPLUGGED)) {
                label = "disabled";
                report.disabledEndpoints.push_back({flow, s.friendly});
            } else if (s.state & sim::DEVICE_STATE_NOTPRESENT) {
                label = flowActive ? "ignored" : "notpresent";
                report.missingEndpoints.push_back({flow, s.friendly});
            } else if (s.state & sim::DEVICE_STATE_ACTIVE) {
                label = "active";
                anyActive = true;
                report.active[flow == Capture ? 1 : 0] = true;
            }
            HLOG(Debug, u"{} {} {} state {:#x} id {}", fromUtf8(flowLabel(flow)), fromUtf8(label), s.friendly, s.state,
                 s.id);
        }
    }
    // One disabled endpoint outweighs active ones: with an active speaker and a disabled
    // microphone the state is EndpointDisabled.
    if (!report.disabledEndpoints.empty()) {
        report.state = EndpointDisabled;
    } else if (!anyActive && !report.missingEndpoints.empty()) {
        // Needs both flows to be without an active endpoint. With the microphone active and the
        // speaker not present, the state stays UnknownReadiness and active[0] stays false, which
        // still ends as kErrGeneral.
        report.state = EndpointNotPresent;
    }
    return finish();
}

std::uint32_t checkEndpointReadiness(std::int32_t *state) {
    ReadinessReport r = evaluateEndpointReadiness();
    if (state != nullptr) {
        *state = r.state;
    }
    if (r.state == ParentDisabled) {
        HLOG(Error, "virtual device disabled: {:#010x} status {:#x} problem {} in {} ms", kErrDeviceDisabled,
             r.devnodeStatus, r.devnodeProblem, r.elapsedMs);
        return kErrDeviceDisabled;
    }
    if (r.state == EndpointDisabled) {
        bool capture = false, render = false;
        for (const auto &e : r.disabledEndpoints) {
            (e.flow == Capture ? capture : render) = true;
        }
        auto n = static_cast<std::uint32_t>(r.disabledEndpoints.size());
        // The microphone takes precedence when both flows are disabled: the code is
        // kErrMicrophoneDisabled and only the "+spk" in the log tells of the speaker.
        if (capture) {
            HLOG(Error, "virtual microphone disabled{}: {} endpoints, {:#010x} in {} ms", render ? "+spk" : "", n,
                 kErrMicrophoneDisabled, r.elapsedMs);
            return kErrMicrophoneDisabled;
        }
        HLOG(Error, "virtual speaker disabled: {} endpoints, {:#010x} in {} ms", n, kErrSpeakerDisabled, r.elapsedMs);
        return kErrSpeakerDisabled;
    }
    // Absent, not present, or not seen within the budget: not ready, though
    // nothing the user must do; the endpoint wait goes on waiting for it.
    bool ready = r.state == UnknownReadiness && r.active[0] && r.active[1];
    HLOG(Debug, "readiness {}: {} disabled, {} missing, speaker {} microphone {} in {} ms: {}",
         readinessStateText(r.state), static_cast<std::uint32_t>(r.disabledEndpoints.size()),
         static_cast<std::uint32_t>(r.missingEndpoints.size()), r.active[0] ? "active" : "not seen",
         r.active[1] ? "active" : "not seen", r.elapsedMs, ready ? "ready" : "not ready");
    return ready ? 0 : kErrGeneral;
}

} // namespace halcyd
