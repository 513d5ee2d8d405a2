#pragma once

// One HTTPS download of the full client's installer, run by libcurl on a thread
// of its own, its body handed to a sink on that thread in large pieces. The
// window that starts it only looks at its progress now and then and hears once
// when it has ended, so a fast link costs what curl costs: Qt's network access
// hands the body to the GUI thread a few KiB at a time, one posted event each,
// which took twice curl's time and CPU for a large installer.
//
//   InstallerDownload download({url, caFile}, writeToFile, wakeTheWindow);
//   ... download.received(), download.total() at a human rate ...
//   ... once `done` has been called: download.outcome(), download.reason()
//
// Every answer and redirect is HTTPS; a redirect goes through the proxy the
// environment names for where it leads (as the first request does), and one
// that cannot be taken fails the download. A proxy (or server) that asks for
// credentials gets them in whichever scheme it names, for as many rounds as
// platform::ProxyRefusals allows. Cookies set by one answer go to the later
// ones of the same download where they belong, and are kept nowhere else. The
// answer must be 2xx, its body not encoded, and provably whole: as long as it
// says, its last chunk read, or, without either, ended by TLS's closure alert
// rather than a bare close.
//
// The destructor cancels a running download and waits for its thread, which
// wakes for a cancel at once; `sink` and `done` are never called after it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/proxy_refusals.h"

class QThread;

class InstallerDownload {
    friend struct InstallerTlsHooks;

public:
    struct Request {
        std::string url;
        // Authorities trusted beside the system's; empty: the system's only.
        std::string caFile;
    };
    // Takes the next piece of the body on the download's thread; false stops
    // the download as a write failure.
    using Sink = std::function<bool(const char *data, size_t size)>;
    // Called once on the download's thread when it has ended, however it ended.
    using Done = std::function<void()>;

    enum class Outcome { Running, Completed, Failed, WriteFailed, Cancelled };

    // Pieces handed to the sink: curl passes the body on 16 KiB at a time.
    static constexpr size_t kWriteBytes = 128 << 10;
    // Qt's limit, kept so that a release service's redirect chains go as far.
    static constexpr int kMaxRedirects = 50;

    InstallerDownload(Request request, Sink sink, Done done);
    ~InstallerDownload();
    InstallerDownload(const InstallerDownload &) = delete;
    InstallerDownload &operator=(const InstallerDownload &) = delete;

    // Thread-safe; the download ends soon after as Cancelled (unless it ended).
    void cancel();

    // Bytes of the final answer's body received so far; its length, -1 while
    // unknown. Thread-safe.
    int64_t received() const { return received_.load(std::memory_order_relaxed); }
    int64_t total() const { return total_.load(std::memory_order_relaxed); }

    Outcome outcome() const;
    // Why it failed, for the log; empty otherwise.
    std::string reason() const;

private:
    void run();
    // One request of the chain: the next address when the answer redirects.
    bool fetch(const std::string &url, void *cookies, std::string *next);
    void finish(Outcome outcome, std::string reason);
    bool flush();

    static size_t onHeader(char *data, size_t size, size_t count, void *self);
    static size_t onBody(char *data, size_t size, size_t count, void *self);

    const Request request_;
    const Sink sink_;
    const Done done_;
    void *multi_ = nullptr; // CURLM, shared with cancel() for its wake-up
    std::atomic<bool> cancelled_{false};
    std::atomic<int64_t> received_{0};
    std::atomic<int64_t> total_{-1};

    // The answer being read (the download's thread only).
    void *easy_ = nullptr;
    bool answerChecked_ = false;
    bool redirecting_ = false;
    bool encoded_ = false;
    // How the answer's end shows: its length, its chunks, or only its
    // connection's close, which proves it only after TLS's closure alert.
    bool http1_ = false;
    bool lengthGiven_ = false;
    bool chunked_ = false;
    // The TLS session the answer came on, and the last one of the download's
    // (a redirect's open connection carries the next request) that ended with
    // the closure alert; compared, never dereferenced.
    const void *answerSession_ = nullptr;
    const void *closedSession_ = nullptr;
    bool sinkRefused_ = false;
    std::string refusal_;
    platform::ProxyRefusals proxyRefusals_;
    std::vector<char> pending_;

    mutable std::mutex mutex_;
    Outcome outcome_ = Outcome::Running;
    std::string reason_;

    // Named, so that it shows as the download's in a list of threads.
    QThread *thread_ = nullptr;
};
