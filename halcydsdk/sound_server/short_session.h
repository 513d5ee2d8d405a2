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

class ShortSession {
public:
    ShortSession(int timeoutMs, const char *clientName);
    ~ShortSession();
    ShortSession(const ShortSession &) = delete;
    ShortSession &operator=(const ShortSession &) = delete;

    pa_context *context() const { return context_; }
    std::string error() const;

    bool connect();
    // Runs `op` to its end; false when it failed or outlived the time-out.
    // Unrefs `op`.
    bool finish(pa_operation *op);

private:
    bool runUntil(const std::function<bool()> &done);

    std::chrono::milliseconds timeout_;
    pa_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
};

} // namespace halcyd::soundserver
