// The sound server's client library serves the process that used it first and
// no child forked from it without exec. Such a child answers with what it
// inherited while that process lives; only a process that ended counts as
// ended: /proc missing, hidden, refused or unreadable tells nothing, and the
// process's id then says whether a process still has it.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "halcydsdk/sound_server/short_session.h"
#include "support/test_in_own_process.h"

// Its own namespace: the folder's tests are compiled together.
namespace halcyd::test::short_session {
namespace {

namespace fs = std::filesystem;
using soundserver::clientLibraryServesThisProcess;
using soundserver::clientLibraryUserEnded;
using soundserver::setProcessFolderForTest;

constexpr int kAnswerWaitMs = 30000;

// When the process began, in clock ticks since boot, as /proc shows it.
unsigned long long beganAt(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int at = 3; at <= 22 && rest >> field; ++at) {
    }
    return std::stoull(field);
}

// Writes <folder>/<pid>/stat with the given state letter and start time.
void writeStat(const fs::path &folder, pid_t pid, char state, unsigned long long began) {
    fs::create_directories(folder / std::to_string(pid));
    std::ofstream out(folder / std::to_string(pid) / "stat");
    out << pid << " (halcyd (test)) " << state;
    for (int field = 4; field <= 21; ++field) {
        out << " 0";
    }
    out << ' ' << began << " 0 0\n";
}

// A forked child that, for each byte it is sent, answers one byte per folder:
// '1' when the client library's first user ended as that folder shows the
// processes, '0' when not. It ends when its pipe closes.
struct Asker {
    pid_t pid = -1;
    int ask = -1;
    int answer = -1;
};

// In the child: only calls that are safe after a fork of a process with threads.
[[noreturn]] void answerUntilClosed(int ask, int answer, const std::vector<const char *> &folders) {
    char c = 0;
    while (::read(ask, &c, 1) == 1) {
        for (const char *folder : folders) {
            setProcessFolderForTest(folder);
            const char ended = clientLibraryUserEnded() ? '1' : '0';
            if (::write(answer, &ended, 1) != 1) {
                ::_exit(3);
            }
        }
    }
    ::_exit(0);
}

std::string ask(const Asker &asker, std::size_t folders) {
    if (::write(asker.ask, "?", 1) != 1) {
        return "not asked";
    }
    std::string answers;
    while (answers.size() < folders) {
        pollfd p{asker.answer, POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, kAnswerWaitMs) != 1 || ::read(asker.answer, &c, 1) != 1) {
            return answers + " (no answer)";
        }
        answers += c;
    }
    return answers;
}

// The child ends once its pipe closes; reaped here, also when it is a child's
// child, since this process is the reaper of those.
void stop(Asker &asker) {
    ::close(asker.ask);
    ::close(asker.answer);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    while (::waitpid(asker.pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
        ::usleep(2000);
    }
}

struct Pipes {
    int ask[2] = {-1, -1};
    int answer[2] = {-1, -1};
    bool open() { return ::pipe(ask) == 0 && ::pipe(answer) == 0; }
};

QUILLON_TEST_IN_ITS_OWN_PROCESS(ClientLibraryUser, EndedOnlyWhenItsProcessIsGone) {
    // Children of an ended child come to this process, which can then reap them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::signal(SIGPIPE, SIG_IGN); // a child that ended early is a failed answer
    const fs::path root = fs::temp_directory_path() / ("halcyd-procs-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path empty = root / "none", garbage = root / "garbage", zombie = root / "zombie",
                   reused = root / "reused";
    fs::create_directories(empty);
    const std::string emptyText = empty.string(), garbageText = garbage.string(), zombieText = zombie.string(),
                      reusedText = reused.string();

    // The first user is a child that ends while its own child asks.
    {
        SCOPED_TRACE("the first user ends");
        const std::vector<const char *> folders = {"/proc", emptyText.c_str()};
        Pipes pipes;
        ASSERT_TRUE(pipes.open());
        const pid_t first = ::fork();
        ASSERT_GE(first, 0);
        if (first == 0) {
            if (!clientLibraryServesThisProcess()) {
                ::_exit(2); // this process had used the client library already
            }
            const pid_t asker = ::fork();
            if (asker == 0) {
                ::close(pipes.ask[1]);
                ::close(pipes.answer[0]);
                answerUntilClosed(pipes.ask[0], pipes.answer[1], folders);
            }
            ::_exit(asker > 0 ? 0 : 3);
        }
        ::close(pipes.ask[0]);
        ::close(pipes.answer[1]);
        Asker asker{-1, pipes.ask[1], pipes.answer[0]};
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);
        ASSERT_EQ(info.si_code, CLD_EXITED);
        ASSERT_EQ(info.si_status, 0) << "2: this process had used the client library before the test";
        // Not reaped yet: a zombie, which /proc shows and its id does not tell.
        EXPECT_EQ(ask(asker, folders.size()), "10") << "a zombie: ended as /proc shows it; can't tell without";
        int status = 0;
        ASSERT_EQ(::waitpid(first, &status, 0), first);
        EXPECT_EQ(ask(asker, folders.size()), "11") << "gone: ended with /proc and without";
        stop(asker);
    }

    // The first user is this process, alive, seen in each way /proc can show it.
    {
        SCOPED_TRACE("the first user lives");
        ASSERT_TRUE(clientLibraryServesThisProcess());
        const pid_t self = ::getpid();
        const unsigned long long began = beganAt(self);
        ASSERT_NE(began, 0u);
        fs::create_directories(garbage / std::to_string(self));
        std::ofstream(garbage / std::to_string(self) / "stat") << "no fields here";
        writeStat(zombie, self, 'Z', began);
        writeStat(reused, self, 'S', began + 1);
        const std::vector<const char *> folders = {"/proc", emptyText.c_str(), garbageText.c_str(), zombieText.c_str(),
                                                   reusedText.c_str()};
        Pipes pipes;
        ASSERT_TRUE(pipes.open());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipes.ask[1]);
            ::close(pipes.answer[0]);
            answerUntilClosed(pipes.ask[0], pipes.answer[1], folders);
        }
        ::close(pipes.ask[0]);
        ::close(pipes.answer[1]);
        Asker asker{child, pipes.ask[1], pipes.answer[0]};
        // /proc; none; a stat that cannot be read; a zombie; a later process of the same id.
        EXPECT_EQ(ask(asker, folders.size()), "00011");
        stop(asker);
    }
    fs::remove_all(root);
}

} // namespace
} // namespace halcyd::test::short_session
