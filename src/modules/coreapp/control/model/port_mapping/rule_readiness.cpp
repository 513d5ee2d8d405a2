#include "modules/coreapp/control/model/port_mapping/rule_readiness.h"

namespace port_mapping {

namespace {
int toSetMode(int mode) {
    int out = 0;
    if (mode & RuleReadiness::kRead) {
        out |= Poco::Net::PollSet::POLL_READ;
    }
    if (mode & RuleReadiness::kWrite) {
        out |= Poco::Net::PollSet::POLL_WRITE;
    }
    return out;
}
} // namespace

void RuleReadiness::watch(const Poco::Net::Socket &socket, int mode) {
    // A socket watched for nothing stays out of the set: the kernel reports
    // errors and hang-ups of every member whatever it was asked for, and an
    // unhandled report would come back at once on every wait.
    if (mode != 0) {
        wanted_.emplace_back(socket, mode);
    }
}

void RuleReadiness::bringSetUpToDate() {
    ++cycle_;
    for (const auto &[socket, mode] : wanted_) {
        auto found = registered_.find(socket.impl());
        if (found == registered_.end()) {
            set_.add(socket, toSetMode(mode));
            registered_.emplace(socket.impl(), Registered{socket, mode, cycle_});
            continue;
        }
        if (found->second.mode != mode) {
            set_.update(socket, toSetMode(mode));
            found->second.mode = mode;
        }
        found->second.cycle = cycle_;
    }
    // A registered socket is held, so a newcomer can neither share its
    // descriptor nor its address in memory.
    for (auto it = registered_.begin(); it != registered_.end();) {
        if (it->second.cycle == cycle_) {
            ++it;
            continue;
        }
        const Poco::Net::Socket gone = it->second.socket;
        it = registered_.erase(it);
        set_.remove(gone);
    }
}

RuleReadiness::Ready RuleReadiness::wait(const Poco::Timespan &timeout) {
    // This cycle's names are forgotten whatever happens below.
    struct Forget {
        std::vector<std::pair<Poco::Net::Socket, int>> &names;
        ~Forget() { names.clear(); }
    } forget{wanted_};

    bringSetUpToDate();
    const Poco::Net::PollSet::SocketModeMap events = set_.poll(timeout);
    Ready ready;
    if (events.empty()) {
        return ready;
    }
    for (const auto &[socket, mode] : wanted_) {
        const auto event = events.find(socket);
        if (event == events.end()) {
            continue;
        }
        const bool failed = (event->second & Poco::Net::PollSet::POLL_ERROR) != 0;
        if ((mode & kRead) && (failed || (event->second & Poco::Net::PollSet::POLL_READ))) {
            ready.readable.push_back(socket);
        }
        if ((mode & kWrite) && (failed || (event->second & Poco::Net::PollSet::POLL_WRITE))) {
            ready.writable.push_back(socket);
        }
    }
    return ready;
}

} // namespace port_mapping
