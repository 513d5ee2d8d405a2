#pragma once

// A connection to the sound server for one short job, on a main loop of the
// caller's thread: it sees the server as any new client does, whatever the
// library's long-lived connection was told. Every wait is bounded by the
// time-out given at construction; the server is never started.
//
//   ShortSession session(1000);
//   if (session.connect()) {
//       session.finish(pa_context_get_server_info(session.context(), &onInfo, &info));
//   }
//
// Threading: one thread at a time; the callbacks run on it, inside finish().
#include <chrono>
#include <functional>
#include <string>

#include <pulse/pulseaudio.h>

namespace halcyd::soundserver {

// The server's client library serves the process that used it first, and
// no child forked without exec after that: there it creates nothing. Called
// before each use (without logging); false in such a child, whose first use
// came after its parent's, `firstUser` then names that process.
bool clientLibraryServesThisProcess(int *firstUser = nullptr);
// The same question without making this process the one served: true only
// in such a child, which can never reach the server.
bool clientLibraryRefusesThisProcess();
// In such a child: whether the process the client library serves has ended
// since (gone, or a zombie, or its id another process's now). Whatever this
// process inherited of the server was that process's knowledge, and the
// virtual device it held went with it. When /proc cannot tell (missing,
// hidden, refused), only an id that no process has any more counts as ended.
bool clientLibraryUserEnded();
// Where the processes are read instead of /proc (null: /proc again); the
// folder must outlive its use.
void setProcessFolderForTest(const char *folder);

class ShortSession {
public:
    ShortSession(int timeoutMs, const char *clientName);
    ~ShortSession();
    ShortSession(const ShortSession &) = delete;
    ShortSession &operator=(const ShortSession &) = delete;

    pa_context *context() const { return context_; }
    std::string error() const;

    bool connect();
    // Connects, waiting as long as the server holds the connection without
    // answering (stopped, or swapped out): for a job that must be done
    // once the server answers again. The client library gives up on a
    // handshake after its own time-out; silent() tells then.
    bool connectPatiently();
    // Runs `op` to its end; false when it failed or outlived the time-out.
    // Unrefs `op`.
    bool finish(pa_operation *op);
    // The last connect or request failed because the server, still there,
    // did not answer in time: worth trying again later.
    bool silent() const;

private:
    bool connectUntil(std::chrono::steady_clock::time_point end);
    bool runUntil(const std::function<bool()> &done, std::chrono::steady_clock::time_point end);

    std::chrono::milliseconds timeout_;
    bool timedOut_ = false;
    pa_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
};

} // namespace halcyd::soundserver
