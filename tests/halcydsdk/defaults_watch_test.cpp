// The sound server's defaults kept at hand: an answer costs no read of the
// server, a change the server reports is read again, a silent server leaves
// the last answer without keeping a caller waiting, and a read that began
// before a confirmed switch does not undo what the switch confirmed. The
// reads are the test's own, standing for short-lived connections.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "halcydsdk/sound_server/defaults_watch.h"
#include "waiting.h"

// Its own namespace: the folder's tests are compiled together.
namespace halcyd::test::defaults_watch {
namespace {

using namespace std::chrono_literals;
using soundserver::DefaultsWatch;
using soundserver::ServerDefaults;

// A server as new clients see it: its default sink, and whether it answers.
// A silent server keeps a read waiting until it answers again or the read's
// bound (two seconds) passes.
class Server {
public:
    ServerDefaults read() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++reads_;
        if (refusing_) {
            return ServerDefaults{false, {}, "refused"};
        }
        if (!answered_.wait_for(lock, 2s, [this] { return !silent_; })) {
            return ServerDefaults{false, {}, "no answer"};
        }
        ServerDefaults out;
        out.read = true;
        out.names[0] = sink_;
        out.names[1] = "real_in";
        // What the server said before a switch may arrive after it.
        if (!next_.empty()) {
            sink_ = next_;
            next_.clear();
        }
        return out;
    }
    void setSink(const std::string &sink) {
        std::lock_guard<std::mutex> lock(mutex_);
        sink_ = sink;
    }
    // The read under way answers with the sink it has, and later ones with `sink`.
    void switchAfterThisRead(const std::string &sink) {
        std::lock_guard<std::mutex> lock(mutex_);
        next_ = sink;
    }
    void setSilent(bool silent) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            silent_ = silent;
        }
        answered_.notify_all();
    }
    // A busy server: every read fails at once.
    void setRefusing(bool refusing) {
        std::lock_guard<std::mutex> lock(mutex_);
        refusing_ = refusing;
    }
    int reads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable answered_;
    std::string sink_ = "real_out";
    std::string next_;
    bool silent_ = false;
    bool refusing_ = false;
    int reads_ = 0;
};

TEST(DefaultsWatchTest, AnswersWithoutAReadUntilTheServerReportsAChange) {
    Server server;
    DefaultsWatch watch([&] { return server.read(); });
    ServerDefaults first = watch.latest(5s);
    ASSERT_TRUE(first.read);
    EXPECT_EQ(first.names[0], "real_out");
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(watch.latest(5s).names[0], "real_out");
    }
    EXPECT_EQ(server.reads(), 1) << "one read for every answer since";

    server.setSink("halcyd_speaker");
    EXPECT_EQ(watch.latest(5s).names[0], "real_out") << "nothing reported yet";
    watch.stale();
    EXPECT_TRUE(eventually([&] { return watch.latest(5s).names[0] == "halcyd_speaker"; }));
    // The reads that follow a change, a moment later, and then none.
    EXPECT_TRUE(eventually([&] { return server.reads() == 4; }));
    std::this_thread::sleep_for(DefaultsWatch::kFollowUps[0] + DefaultsWatch::kFollowUps[1]);
    EXPECT_EQ(server.reads(), 4);

    // A change that new clients see only a moment after the server reported it.
    watch.stale();
    std::this_thread::sleep_for(50ms);
    server.setSink("real_out");
    EXPECT_TRUE(eventually([&] { return watch.latest(5s).names[0] == "real_out"; }));
}

// Another program switches the default many times a second: the reads are
// coalesced (one at a time, spaced, never one per change), and once the
// storm ends the answer follows the last change within a few hundred ms.
TEST(DefaultsWatchTest, StormOfChangesCostsSpacedReadsAndTheAnswerStaysFresh) {
    Server server;
    DefaultsWatch watch([&] { return server.read(); });
    ASSERT_TRUE(watch.latest(5s).read);
    const int before = server.reads();
    const auto begun = std::chrono::steady_clock::now();
    int changes = 0;
    while (std::chrono::steady_clock::now() - begun < 1500ms) {
        server.setSink(changes % 2 == 0 ? "halcyd_speaker" : "real_out");
        watch.stale();
        ++changes;
        std::this_thread::sleep_for(1ms);
    }
    server.setSink("halcyd_speaker");
    watch.stale();
    const auto storm = std::chrono::steady_clock::now() - begun;
    const int duringStorm = server.reads() - before;
    // One read at its start, then one per spacing at most, and the one in flight.
    const auto spaced = static_cast<int>(storm / DefaultsWatch::kMinSpacing) + 2;
    EXPECT_LE(duringStorm, spaced) << changes << " changes in " << storm.count() / 1000000 << " ms";
    EXPECT_GE(duringStorm, 2) << "the answer was read again while the storm lasted";
    EXPECT_TRUE(eventually([&] { return watch.latest(5s).names[0] == "halcyd_speaker"; }))
        << "the last change is read after the storm";
}

TEST(DefaultsWatchTest, SilentServerLeavesTheLastAnswerAndNoCallerWaits) {
    Server server;
    DefaultsWatch watch([&] { return server.read(); });
    server.setSink("halcyd_speaker");
    ASSERT_EQ(watch.latest(5s).names[0], "halcyd_speaker");

    server.setSilent(true);
    watch.stale(); // a read that hangs
    ASSERT_TRUE(eventually([&] { return server.reads() == 2; }));
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        ServerDefaults now = watch.latest(900ms);
        ASSERT_TRUE(now.read);
        ASSERT_EQ(now.names[0], "halcyd_speaker");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s) << "no call waits for the silent server";

    watch.forget(); // another server: what was known is not its answer
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(watch.latest(300ms).read) << "no answer known, none read";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the wait for a first answer is bounded";
    server.setSilent(false);
    EXPECT_TRUE(eventually([&] { return watch.latest(100ms).read; }));
    // The watch ends while no read runs, and again below while one hangs: its end waits for that read.
    server.setSilent(true);
    watch.stale();
    ASSERT_TRUE(eventually([&] { return server.reads() >= 4; }));
}

// A change the server reported whose reads all fail (a machine so busy that
// the server takes no client within a read's bound, the follow-ups too) is
// read again until a read succeeds: the answer follows it then, without a
// further report, and the retries end.
TEST(DefaultsWatchTest, ChangeWhoseReadsFailIsReadAgainUntilOneSucceeds) {
    Server server;
    DefaultsWatch watch([&] { return server.read(); });
    ASSERT_EQ(watch.latest(5s).names[0], "real_out");
    const int before = server.reads();
    server.setRefusing(true);
    server.setSink("halcyd_speaker");
    watch.stale();
    // The read and its follow-ups, all failed.
    ASSERT_TRUE(eventually([&] { return server.reads() >= before + 3; }));
    EXPECT_EQ(watch.latest(5s).names[0], "real_out") << "the last answer read stays while reads fail";
    server.setRefusing(false);
    EXPECT_TRUE(eventually([&] { return watch.latest(5s).names[0] == "halcyd_speaker"; }, 15s))
        << "the change was read once a read succeeded";
    const int done = server.reads();
    std::this_thread::sleep_for(DefaultsWatch::kRetryPauses[std::size(DefaultsWatch::kRetryPauses) - 1] + 500ms);
    EXPECT_EQ(server.reads(), done) << "no reads once one succeeded";
}

// A change the server never reported (a busy server may let one pass): while
// callers ask, an answer older than the recheck age is read again on the
// watch's thread, so the answer follows the server within about that age
// instead of staying behind it for good. The caller gets the answer known
// meanwhile; a caller that asks all the time costs one read per age, and
// nobody asking costs none. A recheck that fails is retried, and a silent
// server's hanging read is the only one.
TEST(DefaultsWatchTest, UnreportedChangeIsReadAgainOnceTheAnswerIsOldWhileCallersAsk) {
    constexpr auto kAge = 200ms;
    enum class Then { Answers, Refuses, Silent };
    struct Case {
        const char *what;
        bool asks; // a caller asks all along
        Then server;
    };
    const Case cases[] = {
        {"a caller asks, the server answers", true, Then::Answers},
        {"nobody asks for a while", false, Then::Answers},
        {"the recheck fails at first", true, Then::Refuses},
        {"the server is silent at first", true, Then::Silent},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        DefaultsWatch watch([&] { return server.read(); }, kAge);
        ASSERT_EQ(watch.latest(5s).names[0], "real_out");
        ASSERT_EQ(server.reads(), 1);
        server.setSink("halcyd_speaker"); // no stale(): the server reported nothing
        if (!c.asks) {
            std::this_thread::sleep_for(3 * kAge);
            EXPECT_EQ(server.reads(), 1) << "no read while nobody asks";
        }
        if (c.server == Then::Refuses) {
            server.setRefusing(true);
        } else if (c.server == Then::Silent) {
            server.setSilent(true);
        }
        if (c.server != Then::Answers) {
            // The recheck runs and finds nothing new; the answer known stays.
            ASSERT_TRUE(eventually([&] {
                EXPECT_EQ(watch.latest(5s).names[0], "real_out");
                return server.reads() >= 2;
            }));
            if (c.server == Then::Silent) {
                for (int i = 0; i < 200; ++i) {
                    ASSERT_EQ(watch.latest(5s).names[0], "real_out") << "no caller waits for the hanging read";
                }
                EXPECT_EQ(server.reads(), 2) << "the hanging read is the only one";
                server.setSilent(false);
            } else {
                server.setRefusing(false);
            }
        }
        EXPECT_TRUE(eventually([&] { return watch.latest(5s).names[0] == "halcyd_speaker"; }, 15s))
            << "the answer follows the unreported change";

        // Asked all the time: one read per age at most, each after the answer aged.
        const int before = server.reads();
        const auto begun = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begun < 5 * kAge) {
            ASSERT_EQ(watch.latest(5s).names[0], "halcyd_speaker");
            std::this_thread::sleep_for(1ms);
        }
        const auto asked = std::chrono::steady_clock::now() - begun;
        const int reads = server.reads() - before;
        EXPECT_LE(reads, static_cast<int>(asked / kAge) + 1) << "in " << asked.count() / 1000000 << " ms";
        EXPECT_GE(reads, 1) << "the answer was read again while callers asked";
    }
}

TEST(DefaultsWatchTest, ReadBegunBeforeAConfirmedSwitchDoesNotUndoIt) {
    Server server;
    DefaultsWatch watch([&] { return server.read(); });
    ASSERT_EQ(watch.latest(5s).names[0], "real_out");
    const int before = server.reads();
    server.setSilent(true);
    server.switchAfterThisRead("halcyd_speaker");
    watch.stale(); // a read that sees the server before the switch
    ASSERT_TRUE(eventually([&] { return server.reads() == before + 1; }));
    watch.learned(0, "halcyd_speaker"); // the switch, confirmed by a read of the switch's own
    EXPECT_EQ(watch.latest(5s).names[0], "halcyd_speaker");
    EXPECT_EQ(watch.latest(5s).names[1], "real_in") << "the other direction stays as read";
    const std::uint64_t done = watch.reads();
    server.setSilent(false); // the older read answers now
    ASSERT_TRUE(eventually([&] { return watch.reads() > done; }));
    EXPECT_EQ(watch.latest(5s).names[0], "halcyd_speaker") << "right after the older read";
    EXPECT_TRUE(eventually([&] { return server.reads() >= before + 4; })) << "the follow-up reads";
    EXPECT_EQ(watch.latest(5s).names[0], "halcyd_speaker");
}

TEST(DefaultsWatchTest, SwitchConfirmedBeforeAnyReadIsKnownWithTheOtherDirectionRead) {
    Server server;
    DefaultsWatch watch([&] { return server.read(); });
    server.setSink("halcyd_speaker");
    watch.learned(0, "halcyd_speaker");
    ServerDefaults now = watch.latest(5s);
    ASSERT_TRUE(now.read);
    EXPECT_EQ(now.names[0], "halcyd_speaker");
    EXPECT_EQ(now.names[1], "real_in");
}

} // namespace
} // namespace halcyd::test::defaults_watch
