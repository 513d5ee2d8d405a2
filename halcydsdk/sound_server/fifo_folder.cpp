#include "halcydsdk/sound_server/fifo_folder.h"

#include <climits>
#include <cstdlib>

#include "halcydsdk/sim/private_folder.h"
#include "halcydsdk/sim/user_folders.h"

namespace halcyd::soundserver {

namespace {

constexpr const char *kFifoName = "microphone.fifo";

// The path goes into a module argument, which the server and the guardian
// split at spaces: only these characters pass unquoted. A FIFO is no socket,
// so the path limit is the system's, not sun_path's.
std::string unusable(const std::string &folder) {
    if (folder.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-") !=
        std::string::npos) {
        return folder + " has characters that a module argument cannot carry";
    }
    if (folder.size() + sizeof "/halcyd-XXXXXX/" + std::char_traits<char>::length(kFifoName) >= PATH_MAX) {
        return folder + " is too long a path for the FIFO";
    }
    return {};
}

// The FIFO's own folder in `base`; empty with the reason otherwise.
std::string fifoIn(const sim::Folder &base, std::string *reason) {
    if (std::string why = unusable(base.path().string()); !why.empty()) {
        *reason = why;
        return {};
    }
    sim::Folder folder = base.uniqueSubfolder("halcyd-", reason);
    return folder ? (folder.path() / kFifoName).string() : std::string();
}

} // namespace

FifoPlace makeFifoFolder() {
    FifoPlace place;
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string why;
        sim::Folder folder = sim::Folder::openOwn(runtime, &why);
        if (folder) {
            place.fifo = fifoIn(folder, &why);
        }
        if (!place.fifo.empty()) {
            return place;
        }
        place.passedOver = "XDG_RUNTIME_DIR passed over: " + why;
    }
    if (sim::stateFolder().empty()) {
        place.error = "no runtime folder and no home folder for the microphone FIFO";
        return place;
    }
    // The same checks as the runtime folder's, from the state folder down.
    std::string why;
    sim::Folder run = sim::openStateFolder(&why);
    if (run) {
        run = run.privateSubfolder("run", &why);
    }
    if (run) {
        place.fifo = fifoIn(run, &why);
    }
    if (place.fifo.empty()) {
        place.error = "no private folder for the microphone FIFO: " + why;
    }
    return place;
}

} // namespace halcyd::soundserver
