#pragma once

// The sound server's defaults as a new client sees them, kept at hand: a
// host may ask whether the virtual device is the default as often as it
// likes (a tray icon, a settings page), and an answer costs neither a round
// trip nor a client of the server. The answer is read afresh, on a
// short-lived connection of the watch's own thread (see server_defaults.h
// for why never from a long-lived one), whenever the server reports a change,
// and once more a moment later: PipeWire's session manager applies a chosen
// default a moment after the server took the choice. One read runs at a time;
// changes reported meanwhile make one more read after it, kMinSpacing after
// the last one began.
//
//   DefaultsWatch watch([] { return readServerDefaults(2000); });
//   watch.stale();                                 // the server reported a change
//   ServerDefaults now = watch.latest(900ms);      // never a round trip of the caller's
//
// The reports are not the only source: a server may let a change pass
// unreported (a busy PipeWire was seen to send no report at all for a default
// another program chose), and the answer would then stay behind the server
// for good. So while callers ask, an answer whose last read began longer than
// the recheck age ago is read again, on the watch's thread: the caller gets
// the answer known at once, and a host that asks all the time costs one
// client per age, one that does not ask none.
//
// While the server does not answer, the last answer read stays the answer.
// A read that fails (a server too busy to take a client within the read's
// bound, or one that does not answer) is tried again, less and less often,
// until one succeeds: a change reported before it is never missed for good.
//
// Threading: any thread. The reads run on the watch's own thread, which the
// watch's end cancels and waits for (at most one read's bound); no caller
// waits on a lock held across a read. The reader must not log (it runs on a
// thread the host does not know).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "halcydsdk/sound_server/server_defaults.h"

namespace halcyd::soundserver {

class DefaultsWatch {
public:
    using Reader = std::function<ServerDefaults()>;
    // After a change, the pauses before each read that follows the first.
    static constexpr std::chrono::milliseconds kFollowUps[] = {std::chrono::milliseconds(300),
                                                               std::chrono::milliseconds(1200)};
    // The least time from one read's start to the next one's: another
    // program that changes the defaults many times a second costs a few
    // connections a second, not one each, and the answer stays this fresh.
    static constexpr std::chrono::milliseconds kMinSpacing{250};
    // After a failed read, the pause before it is tried again: doubled after
    // each failure, up to the last.
    static constexpr std::chrono::milliseconds kRetryPauses[] = {
        std::chrono::milliseconds(500), std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
        std::chrono::milliseconds(4000)};

    // While callers ask, the age after which the answer is read again
    // although the server reported nothing.
    static constexpr std::chrono::milliseconds kRecheckAge{5000};

    explicit DefaultsWatch(Reader read, std::chrono::milliseconds recheckAge = kRecheckAge);
    ~DefaultsWatch();
    DefaultsWatch(const DefaultsWatch &) = delete;
    DefaultsWatch &operator=(const DefaultsWatch &) = delete;

    // The last answer read (`read` false: none known). When none is known
    // yet, a read is asked for and awaited for at most `firstWait`; an old
    // one is read again without a wait.
    ServerDefaults latest(std::chrono::milliseconds firstWait);
    // The server reported a change, or a new connection to it may have missed
    // some: read again now, and again a moment later.
    void stale();
    // What was known belongs to a server that is gone: the next answer is a
    // fresh read.
    void forget();
    // A read of the caller's own, as fresh as any of the watch's, saw `name`
    // as the default of `flow` (0 sink, 1 source): a read of the watch's that
    // began before it is older and does not replace it.
    void learned(int flow, const std::string &name);
    // Reads done so far (for tests).
    std::uint64_t reads() const;
    // Around a fork: the answer is held still (no read runs under the hold,
    // so the fork waits for no server), and a child takes it whole.
    void holdForFork();
    void releaseAfterFork();
    // What is known, asking nothing; only between holdForFork and its release.
    const ServerDefaults &knownWhileHeld() const { return answer_; }
    // In a forked child, whose watch can never read: what its parent knew.
    void inherit(const ServerDefaults &known);
    // What is known, asking nothing (read false: none).
    ServerDefaults known() const;

private:
    using Clock = std::chrono::steady_clock;
    void run();
    // Mutex held: a read is due now, and the watch's thread runs.
    void askLocked(bool followUps);

    const Reader read_;
    const std::chrono::milliseconds recheckAge_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the thread: a read is due, or the end
    std::condition_variable answered_; // callers waiting for a first answer
    ServerDefaults answer_;            // read false: none known
    std::uint64_t epoch_ = 0;          // what is known changed outside the reads
    Clock::time_point due_ = Clock::time_point::max();
    Clock::time_point lastRead_{}; // when the last read began
    std::size_t followUpsLeft_ = 0;
    std::size_t failedReads_ = 0; // in a row
    std::uint64_t reads_ = 0;
    bool reading_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace halcyd::soundserver
