/*
 * Works through one short session in a fixed order: list the modules, read the defaults, give back
 * each direction's default, unload the modules, remove the FIFO folder. Each request writes its
 * answer through a userdata pointer into a local object, which is looked at once the session has
 * finished the request. Failing to connect, failing to list the modules or finding another host's
 * device ends the run early; later failures are noted and the remaining steps still run.
 */
#include "halcydsdk/sound_server/put_back.h"

#include <algorithm>
#include <vector>

#include <pulse/pulseaudio.h>

#include "halcydsdk/sound_server/server_defaults.h"
#include "halcydsdk/sound_server/short_session.h"
#include "halcydsdk/sound_server/virtual_modules.h"

namespace halcyd::soundserver {

namespace {

struct VirtualModules {
    std::vector<std::uint32_t> indices;
    std::vector<std::string> fifos; // what each virtual microphone reads
    static void onItem(pa_context *, const pa_module_info *info, int eol, void *self) {
        auto *m = static_cast<VirtualModules *>(self);
        // The list ends with a call that has eol set and no info, so info may be read only after
        // this check.
        if (eol != 0 || info == nullptr) {
            return;
        }
        if (isVirtualSourceModule(info->name, info->argument)) {
            m->indices.push_back(info->index);
            m->fifos.push_back(argumentValue(info->argument, "file"));
        } else if (isVirtualSinkModule(info->name, info->argument)) {
            m->indices.push_back(info->index);
        }
    }
    // Another host's: a virtual microphone is loaded, and none reads `fifo`.
    bool othersThan(const std::string &fifo) const {
        // With orders for /a/mic and a loaded microphone reading /b/mic this is true. It is false
        // when no virtual microphone is loaded, so a sink left on its own is still unloaded, and
        // false for empty orders, which accept whichever device is there.
        return !fifo.empty() && !fifos.empty() && std::find(fifos.begin(), fifos.end(), fifo) == fifos.end();
    }
};

// Whether the server has a sink or source of the name: asked by name, the
// server answers a name it does not know with an error that ends the request.
struct Presence {
    bool found = false;
    template <class Info> static void onItem(pa_context *, const Info *info, int eol, void *self) {
        if (eol == 0 && info) {
            static_cast<Presence *>(self)->found = true;
        }
    }
};

struct Success {
    bool ok = false;
    static void onResult(pa_context *, int success, void *self) { static_cast<Success *>(self)->ok = success != 0; }
};

} // namespace

PutBackOutcome putServerBack(const PutBackOrders &orders, int timeoutMs, ServerWait wait) {
    PutBackOutcome out;
    ShortSession session(timeoutMs, "Halcydsdk guardian");
    // Keeps the first error only, since later ones often follow from it, while `silent` stays set
    // once any failure found the session silent.
    auto fail = [&out, &session](const std::string &what) {
        out.silent = out.silent || session.silent();
        if (out.error.empty()) {
            out.error = what;
        }
    };
    if (!(wait == ServerWait::Patient ? session.connectPatiently() : session.connect())) {
        fail("no sound server: " + session.error());
        return out;
    }
    out.reached = true;
    pa_context *context = session.context();
    VirtualModules modules;
    if (!session.finish(pa_context_get_module_info_list(context, &VirtualModules::onItem, &modules))) {
        fail("the modules cannot be listed: " + session.error());
        return out;
    }
    if (modules.othersThan(orders.fifo)) {
        out.othersDevice = true;
        return out;
    }
    // A failed read leaves both names empty. They then match neither virtual name, so the loop
    // below restores nothing, yet the modules are still unloaded.
    const ServerDefaults defaults = readServerDefaults(session);
    if (!defaults.read) {
        fail(defaults.error);
    }
    const char *virtualNames[2] = {kSinkName, kSourceName};
    for (int flow = 0; flow < 2; ++flow) {
        const std::string &saved = orders.restore[flow];
        if (saved.empty() || saved == virtualNames[flow] || defaults.names[flow] != virtualNames[flow]) {
            continue; // nothing saved, or the user has chosen another default meanwhile
        }
        Presence presence;
        const bool asked = session.finish(
            flow == 0
                ? pa_context_get_sink_info_by_name(context, saved.c_str(), &Presence::onItem<pa_sink_info>, &presence)
                : pa_context_get_source_info_by_name(context, saved.c_str(), &Presence::onItem<pa_source_info>,
                                                     &presence));
        // Only a request that ended without delivering an item proves the name missing. If the
        // request itself failed, the switch below is tried anyway and reports the error.
        if (asked && !presence.found) {
            out.gone[flow] = saved;
            continue;
        }
        Success result;
        pa_operation *op = flow == 0
                               ? pa_context_set_default_sink(context, saved.c_str(), &Success::onResult, &result)
                               : pa_context_set_default_source(context, saved.c_str(), &Success::onResult, &result);
        // finish() tells that the request ended, `ok` that the server accepted it; a refusal
        // counts as a failure too.
        if (session.finish(op) && result.ok) {
            ++out.defaultsRestored;
        } else {
            fail(saved + " cannot be made the default again: " + session.error());
        }
    }
    // Comes after the defaults: once the virtual device is gone the server picks a fallback
    // itself. One module that will not unload does not keep the others loaded.
    for (std::uint32_t index : modules.indices) {
        Success result;
        if (session.finish(pa_context_unload_module(context, index, &Success::onResult, &result)) && result.ok) {
            ++out.modulesUnloaded;
        } else {
            fail("module #" + std::to_string(index) + " cannot be unloaded: " + session.error());
        }
    }
    removeFifoFolder(orders.fifo.empty() ? (modules.fifos.empty() ? std::string() : modules.fifos[0]) : orders.fifo);
    return out;
}

} // namespace halcyd::soundserver
