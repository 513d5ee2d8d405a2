#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tallyx/logger.h"
#include "tallyx/params.h"
#include "tallyx/platform_utils.h"
#include "tallyx/sdk_config.h"

namespace tallyx {

// What tests (and only tests) replace: the wall clock (records' times), the
// monotonic clock (upload back-off), how a background thread is started, the API
// prefixes per region, extra trust anchors for HTTPS and the machine id source.
struct SdkHooks {
    std::function<int64_t()> now;
    // Milliseconds on a clock that setting the system time does not move.
    std::function<int64_t()> steadyNow;
    // Unset: a thread the client owns and joins (see Sdk::startOwnedThread).
    std::function<void(std::function<void()>)> startThread;
    std::map<int32_t, std::string> apiPrefixes;
    std::string caFile;
    std::function<std::string()> machineId;
};

// The client of the counting service: builds one JSON document per event, keeps
// the texts in memory and uploads them in batches to the endpoint that the
// project configuration names.
class Sdk {
public:
    static constexpr const char *kSdkVersion = "2.2.2";
    // Least and greatest pause between uploads while the collector fails.
    static constexpr int64_t kUploadBackoffFirstMs = 2000;
    static constexpr int64_t kUploadBackoffMaxMs = 60000;

    explicit Sdk(SdkHooks hooks = {});
    ~Sdk();
    Sdk(const Sdk &) = delete;
    Sdk &operator=(const Sdk &) = delete;

    // The process-wide client (or the one a test installed).
    static Sdk &GetInstance();
    // Test seam: makes GetInstance return `sdk` (nullptr restores the process-wide one).
    static void SetInstanceForTest(Sdk *sdk);

    bool Init(const SdkConfig &config);
    // Ends the client's threads (the timer, configuration fetches, enqueues)
    // and starts none until the next Init; what is queued stays queued. A
    // program calls it as it ends, before the static objects those threads
    // use (the transfer library's among them) are destroyed; the destructor
    // calls it too. Not from one of the client's own threads.
    void Shutdown();
    bool GetProjectConfig();
    std::string apiPrefixForRegion(int32_t region) const;
    void TryRefreshConfigAsync();

    // Events (see sdk_events.cpp).
    bool LogEvent(const std::string &name, const std::string &params, int16_t sendNow);
    bool LogEvent(const std::string &name, const Json &params, int16_t sendNow);
    // A literal parameter text is text, not a JSON string value.
    bool LogEvent(const std::string &name, const char *params, int16_t sendNow) {
        return LogEvent(name, std::string(params ? params : ""), sendNow);
    }
    bool LogUserProfileEvent(const std::string &name, const std::string &params, int16_t sendNow);
    bool LogLaunchAppEvent();
    bool LogPageViewEvent(const std::string &pageName);
    void SetCommonParams(const Json &params);
    bool BuildEventJson(const std::string &name, const std::string &params, bool profile, bool ready,
                        std::string &eventText, std::string &uniqueId);
    bool CheckEventName(const std::string &name);
    bool CheckParamKey(const std::string &key);

    // Session, user and data file (see sdk_session.cpp).
    bool Login(const std::string &userId);
    bool Logout();
    void SuspendSession();
    void ResumeSession();
    void UpdateSession(bool create);
    std::string ReadDeviceId();
    void SetDeviceId(const std::string &deviceId);
    // The data file holds a handful of keys: one over kMaxDataFileBytes is not
    // read (every read would parse all of it) but renamed to "<name>.bad".
    static constexpr uintmax_t kMaxDataFileBytes = 1024 * 1024;
    void SetAsideOversizedDataFile(const std::string &path);
    std::string ReadDataFile(const std::string &path, const std::string &section, const std::string &key,
                             const std::string &defaultValue);
    bool WriteDataFile(const std::string &path, const std::string &section, const std::string &key,
                       const std::string &value);

    // Queues, upload and timer (see sdk_queue.cpp). `builtReady` tells whether
    // the text already carries project and secret.
    void DispatchEvent(const std::string &eventText, bool flush, bool builtReady = true);
    void EventEnqueue(const std::string &eventText, bool flush);
    void DrainPendingQueue();
    bool Flush();
    void StartTimer(int32_t intervalMs);
    void StopTimer();

    // Read-only views for diagnostics and tests.
    int32_t state() const { return state_.load(); }
    std::string userId() const;
    std::string deviceId() const;
    std::string sessionId() const;
    int64_t initTimestamp() const;
    int64_t sessionContinueMs() const;
    std::vector<std::string> sendQueueSnapshot() const;
    std::vector<std::string> pendingQueueSnapshot() const;
    bool timerRunning() const;
    // Flushes the timer has made: it sleeps while nothing waits in the send queue.
    uint64_t timerFlushes() const { return timer_flushes_.load(); }

private:
    int64_t now() const;
    // False, and `body` not run, once Shutdown has begun.
    bool spawn(std::function<void()> body);
    void startOwnedThread(std::function<void()> body);
    // Joins the owned threads whose body has returned (or all of them).
    void joinOwnedThreads(bool finishedOnly);
    void threadFinished();
    void timerLoop(int32_t intervalMs);
    // Something waits in the send queue: the timer flushes it one interval from now.
    void wakeTimer();
    void asyncStartBody();
    void retryBody();
    std::string buildLogRecord(int32_t level, const std::string &text) const;
    std::string stripReservedKeys(Json &doc, bool warn);
    bool logEventAs(const char *entry, const std::string &name, const std::string &params, int16_t sendNow,
                    bool profile);
    bool parseParams(const std::string &params, Json &out);

    SdkHooks hooks_;

    std::atomic<bool> timer_running_{true};
    std::thread timer_thread_;
    mutable std::mutex timer_handle_mutex_; // guards timer_thread_
    std::mutex timer_wait_mutex_;
    std::condition_variable timer_wake_;
    bool timer_due_ = false; // guarded by timer_wait_mutex_
    std::atomic<uint64_t> timer_flushes_{0};
    std::mutex flush_mutex_;

    std::atomic<uint64_t> max_send_queue_{1000};
    std::atomic<bool> async_enqueue_{false};
    const int32_t http_timeout_ms_ = 5000;
    std::atomic<int16_t> send_now_{-1};
    std::atomic<bool> enable_timer_{true};
    std::atomic<int32_t> timer_interval_ms_{2000};
    std::atomic<bool> gzip_{true};
    std::atomic<int64_t> retry_interval_ms_{30000};
    std::atomic<uint64_t> max_pending_{1000};

    // Identity, session and project configuration: read and written under data_mutex_.
    mutable std::mutex data_mutex_;
    std::string data_file_path_;
    std::string project_name_;
    std::string project_secret_;
    std::string upload_token_;
    std::string upload_user_;
    std::string upload_url_;
    int64_t session_continue_ms_ = 30000;
    std::string app_key_;
    std::string user_id_;
    std::string device_id_;
    std::string system_type_;
    std::string system_version_;
    std::string app_version_;
    std::string session_id_;
    int64_t init_timestamp_ = 0;
    int64_t session_deadline_ = 0;
    Json common_params_;

    std::atomic<int64_t> last_refresh_ms_{0};

    mutable std::mutex queue_mutex_;
    std::deque<std::string> send_queue_;
    mutable std::mutex pending_mutex_;
    std::deque<std::string> pending_queue_;
    uint64_t overflow_count_ = 0;
    int64_t last_overflow_warning_ = 0;

    std::atomic<int32_t> state_{0};
    std::atomic<bool> refreshing_{false};

    // Upload back-off, touched only while flush_mutex_ is held.
    int upload_failures_ = 0;
    int64_t next_upload_ms_ = 0; // on hooks_.steadyNow

    // Background threads still running; the destructor waits for them.
    std::mutex threads_mutex_;
    std::condition_variable threads_done_;
    int active_threads_ = 0;
    // Set first thing in Shutdown: no thread (nor the timer) starts until the
    // next Init, so none outlives the object.
    std::atomic<bool> shut_down_{false};

    // The threads the default startThread made. A long run keeps none that
    // has ended: each start joins those first.
    struct OwnedThread {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    std::mutex owned_mutex_;
    std::list<OwnedThread> owned_threads_;
};

} // namespace tallyx
