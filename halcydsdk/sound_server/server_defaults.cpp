#include "halcydsdk/sound_server/server_defaults.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace halcyd::soundserver {

namespace {

// "@DEFAULT_SINK@" and its kind name no device: the server has chosen none yet.
std::string defaultDeviceName(const char *name) {
    return name == nullptr || name[0] == '@' ? std::string() : std::string(name);
}

struct SwitchAnswer {
    bool ok = false;
    static void onResult(pa_context *, int success, void *self) {
        static_cast<SwitchAnswer *>(self)->ok = success != 0;
    }
};

void onDefaultsInfo(pa_context *, const pa_server_info *info, void *self) {
    auto *out = static_cast<ServerDefaults *>(self);
    if (info) {
        out->names[0] = defaultDeviceName(info->default_sink_name);
        out->names[1] = defaultDeviceName(info->default_source_name);
        out->read = true;
    }
}

} // namespace

ServerDefaults readServerDefaults(ShortSession &session) {
    ServerDefaults out;
    if (!session.finish(pa_context_get_server_info(session.context(), &onDefaultsInfo, &out)) || !out.read) {
        out = ServerDefaults{};
        out.error = "the defaults cannot be read: " + session.error();
    }
    return out;
}

ServerDefaults readServerDefaults(int timeoutMs) {
    ShortSession session(timeoutMs, "Halcydsdk");
    if (!session.connect()) {
        ServerDefaults out;
        out.error = "no sound server: " + session.error();
        return out;
    }
    return readServerDefaults(session);
}

DefaultSwitch switchServerDefault(int flow, const std::string &name, int timeoutMs, int settleMs,
                                  const std::function<void(const ServerDefaults &)> &beforeSwitch) {
    using Clock = std::chrono::steady_clock;
    DefaultSwitch out;
    {
        ShortSession session(timeoutMs, "Halcydsdk");
        if (!session.connect()) {
            out.error = "no sound server: " + session.error();
            return out;
        }
        // The roles share the server's one default per direction: a switch the
        // server has applied already (for another role) costs no second one.
        // A server that took the connection but does not answer is no
        // further use: the switch ends here, within its bound.
        const ServerDefaults before = readServerDefaults(session);
        if (!before.read) {
            out.error = before.error;
            return out;
        }
        out.reached = true;
        if (before.names[flow == 1 ? 1 : 0] == name) {
            out.seen = name;
            out.applied = true;
            return out;
        }
        if (beforeSwitch) {
            beforeSwitch(before);
        }
        SwitchAnswer result;
        pa_context *context = session.context();
        pa_operation *op = flow == 1
                               ? pa_context_set_default_source(context, name.c_str(), &SwitchAnswer::onResult, &result)
                               : pa_context_set_default_sink(context, name.c_str(), &SwitchAnswer::onResult, &result);
        if (!session.finish(op) || !result.ok) {
            out.refused = true;
            out.error = "the server refused it: " + session.error();
            return out;
        }
    }
    const auto end = Clock::now() + std::chrono::milliseconds(settleMs);
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        // Each read within what is left of the wait: a server that stops
        // answering meanwhile costs no more than the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        ServerDefaults now = readServerDefaults(static_cast<int>(std::clamp<long long>(left, 100, timeoutMs)));
        if (now.read) {
            out.seen = now.names[flow == 1 ? 1 : 0];
            if (out.seen == name) {
                out.applied = true;
                return out;
            }
        }
        if (Clock::now() + pause >= end) {
            out.error = now.read
                            ? "a new client still gets " + (out.seen.empty() ? std::string("no default") : out.seen)
                            : now.error;
            return out;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

} // namespace halcyd::soundserver
