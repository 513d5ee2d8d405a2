/*
 * Carries event texts from the logging call to the collector through two bounded queues in memory.
 * Texts built without credentials wait in the pending queue until state_ is 2, when
 * DrainPendingQueue completes them and passes them on; complete texts go straight to the send
 * queue. Flush empties the send queue into one batch and uploads it, and a timer thread repeats
 * that while events are left. Each queue has its own mutex and flush_mutex_ admits one upload at a
 * time; no queue lock is held during the request.
 */
#include "tallyx/sdk.h"

#include <algorithm>
#include <sstream>
#include <system_error>

namespace tallyx {

namespace {

// A thread id has no direct conversion to a string, only stream output.
std::string threadIdText() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

} // namespace

void Sdk::DispatchEvent(const std::string &eventText, bool flush, bool builtReady) {
    // An event built before the configuration arrived lacks project and secret:
    // it always takes the pending road, whose drain completes it.
    if (builtReady && state_ == 2) {
        // After Shutdown no thread starts: the event is queued here instead.
        if (!async_enqueue_ || !spawn([this, eventText, flush] {
                // An exception that leaves a thread's function ends the whole program, so it is
                // stopped here.
                try {
                    EventEnqueue(eventText, flush);
                } catch (const std::exception &e) {
                    Logger::instance().error("EventEnqueue thread exception:", e.what());
                } catch (...) {
                    Logger::instance().error("EventEnqueue thread exception: unknown");
                }
            })) {
            EventEnqueue(eventText, flush);
        }
        return;
    }
    uint64_t warnCount = 0;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        pending_queue_.push_back(eventText);
        // The oldest event makes room: with a bound of 1000, the 1001st text pushes out the first.
        if (pending_queue_.size() > max_pending_.load()) {
            pending_queue_.pop_front();
            ++overflow_count_;
            const int64_t t = now();
            // Limits the warning to one per retry interval and lets the count build up in between.
            // If 50 events are dropped soon after a warning, the first drop past the interval
            // reports 51.
            if (t - last_overflow_warning_ >= retry_interval_ms_.load()) {
                last_overflow_warning_ = t;
                warnCount = overflow_count_;
                overflow_count_ = 0;
            }
        }
    }
    if (warnCount > 0) {
        Logger::instance().warning("pending_queue_ overflow, dropped", warnCount, "oldest events");
    }
    // State is read again because the configuration may have arrived since the event was built;
    // without this the text would wait for some later drain.
    if (state_ == 2) {
        DrainPendingQueue();
    } else {
        TryRefreshConfigAsync();
    }
}

void Sdk::EventEnqueue(const std::string &eventText, bool flush) {
    Logger::instance().debug("Sdk::EventEnqueue()", threadIdText());
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        send_queue_.push_back(eventText);
        // The newest events are kept: with a bound of 3 and a, b, c queued, adding d leaves b, c,
        // d.
        if (send_queue_.size() > max_send_queue_.load()) {
            send_queue_.pop_front();
        }
    }
    if (flush) {
        Flush();
    }
    // Looked up afresh because Flush may have sent everything, skipped its turn or put events
    // back. The timer is woken only if something remains.
    bool left;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        left = !send_queue_.empty();
    }
    if (left) {
        wakeTimer();
    }
}

void Sdk::wakeTimer() {
    {
        // The flag changes under the mutex the timer waits with, so the timer cannot test it, miss
        // the notification and then fall asleep.
        std::lock_guard<std::mutex> lock(timer_wait_mutex_);
        timer_due_ = true;
    }
    timer_wake_.notify_all();
}

void Sdk::DrainPendingQueue() {
    std::deque<std::string> taken;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        // Taking the whole queue in one swap keeps the lock short while the texts are parsed, and
        // two drains at once cannot get the same event.
        taken.swap(pending_queue_);
    }
    if (taken.empty()) {
        return;
    }
    std::string project;
    std::string secret;
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        project = project_name_;
        secret = project_secret_;
    }
    uint64_t count = 0;
    for (const auto &text : taken) {
        Json event;
        // A text that does not parse costs that one event; the rest of the drain goes on.
        try {
            event = Json::parse(text);
        } catch (const std::exception &e) {
            Logger::instance().error("DrainPendingQueue: parse error, discarded:", e.what());
            continue;
        }
        if (!event.is_object()) {
            Logger::instance().error("DrainPendingQueue: parse error, discarded:", "not an object");
            continue;
        }
        event["project"] = project;
        event["secret"] = secret;
        // No flush per event, so that the drained events can travel as one batch; EventEnqueue
        // wakes the timer for them. The bound of the send queue applies here too.
        EventEnqueue(dumpEventText(event), false);
        ++count;
    }
    Logger::instance().debug("DrainPendingQueue: drained", count, "events to send queue");
}

// True does not promise an upload: it is also returned when another flush is running, the back-off
// holds or nothing is queued. False means a failed request or an exception.
bool Sdk::Flush() {
    // A second caller leaves at once instead of waiting for a request in progress. Its event stays
    // queued, and EventEnqueue then wakes the timer for it.
    std::unique_lock<std::mutex> flushLock(flush_mutex_, std::try_to_lock);
    if (!flushLock.owns_lock()) {
        Logger::instance().debug("Flush already in progress, skip");
        return true;
    }
    try {
        // The back-off runs on the monotonic clock: a system time set back must
        // not hold uploads for as long as it was moved.
        if (upload_failures_ > 0 && hooks_.steadyNow() < next_upload_ms_) {
            // The collector failed lately: keep the events and let the back-off pass.
            return true;
        }
        Json batch = Json::array();
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (send_queue_.empty()) {
                return true;
            }
            Logger::instance().debug("Sdk::Flush()", threadIdText());
            // Takes everything queued, so events logged during the request gather in an empty
            // queue. The lock must be released before sending, or each logging call would wait for
            // the network.
            while (!send_queue_.empty()) {
                std::string text = std::move(send_queue_.front());
                send_queue_.pop_front();
                try {
                    batch.push_back(Json::parse(text));
                } catch (const std::exception &e) {
                    Logger::instance().error("parse event failed, discarded:", e.what());
                }
            }
        }
        // Reached with an empty batch when none of the texts could be parsed.
        if (batch.empty()) {
            return true;
        }

        HttpRequest request;
        request.method = 1;
        request.timeoutMs = http_timeout_ms_;
        request.caFile = hooks_.caFile;
        {
            // Address, user and token are copied under one lock so that they come from the same
            // configuration.
            std::lock_guard<std::mutex> lock(data_mutex_);
            request.url = upload_url_;
            request.setHeader("X-Auth-User", upload_user_);
            request.setHeader("X-Auth-Token", upload_token_);
        }
        request.setHeader("X-Content-Type", "application/list");
        request.setHeader("Content-Type", "application/json");
        request.body = dumpEventText(batch);
        if (gzip_) {
            try {
                // The header is set only after compression has succeeded; if it throws, the plain
                // body goes out without the header.
                request.body = gzipCompress(request.body);
                request.setHeader("X-Content-Encoding", "gzip");
            } catch (const std::exception &e) {
                Logger::instance().error("gzip compress error:", e.what());
            }
        }
        const HttpResponse response = sendHttpRequest(request);
        const uint64_t count = batch.size();
        if (response.status >= 200 && response.status <= 299) {
            upload_failures_ = 0;
            next_upload_ms_ = 0;
            Logger::instance().debug("send events success, cnt:", count);
            return true;
        }
        upload_failures_ = std::min(upload_failures_ + 1, 30);
        // The pause doubles from 2000 ms: 4000, 8000, 16000, 32000, and from the sixth failure
        // 64000 is cut to 60000. Limiting the shift to 10 keeps the value far from overflow
        // however long the failures last.
        const int64_t delay =
            std::min(kUploadBackoffMaxMs, kUploadBackoffFirstMs << std::min(upload_failures_ - 1, 10));
        next_upload_ms_ = hooks_.steadyNow() + delay;
        {
            // Put the batch back in front, in its original order; beyond the bound the newest go.
            std::lock_guard<std::mutex> lock(queue_mutex_);
            // Walking backwards while pushing to the front restores the order: batch a, b with c
            // logged meanwhile becomes a, b, c. With a bound of 2, c is dropped.
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
                send_queue_.push_front(dumpEventText(*it));
                if (send_queue_.size() > max_send_queue_.load()) {
                    send_queue_.pop_back();
                }
            }
        }
        Logger::instance().error("send events error, cnt:", count, ", http_code:", response.status,
                                 ", res:", response.body);
        wakeTimer();
        return false;
    } catch (const std::exception &e) {
        Logger::instance().error("Sdk::Flush() exception:", e.what());
    } catch (...) {
        Logger::instance().error("Sdk::Flush() exception: unknown");
    }
    return false;
}

// Does nothing while a timer exists, so a new interval takes effect only after StopTimer.
void Sdk::StartTimer(int32_t intervalMs) {
    std::lock_guard<std::mutex> lock(timer_handle_mutex_);
    if (timer_thread_.joinable() || shut_down_) {
        return;
    }
    // Must precede the thread: an earlier StopTimer left the flag false, and the loop would end at
    // once.
    timer_running_ = true;
    timer_thread_ = std::thread([this, intervalMs] { timerLoop(intervalMs); });
}

void Sdk::StopTimer() {
    std::lock_guard<std::mutex> lock(timer_handle_mutex_);
    // A thread that joins itself would wait forever, so this is refused before the flag is
    // touched.
    if (timer_thread_.joinable() && timer_thread_.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    {
        // Although the flag is atomic, it changes under the wait mutex; otherwise the timer could
        // miss the wake-up and the join below would hang.
        std::lock_guard<std::mutex> wait(timer_wait_mutex_);
        timer_running_ = false;
    }
    timer_wake_.notify_all();
    if (timer_thread_.joinable()) {
        // Waits for a flush in progress to finish, and leaves the handle free for the next
        // StartTimer.
        timer_thread_.join();
    }
}

// True as long as the timer has not been joined, even while it sleeps.
bool Sdk::timerRunning() const {
    std::lock_guard<std::mutex> lock(timer_handle_mutex_);
    return timer_thread_.joinable();
}

void Sdk::timerLoop(int32_t intervalMs) {
    const auto interval = std::chrono::milliseconds(std::max(intervalMs, 1));
    while (timer_running_) {
        {
            std::unique_lock<std::mutex> lock(timer_wait_mutex_);
            // The timer uploads what the front end did not: with nothing
            // queued it sleeps until something is (or it is stopped).
            timer_wake_.wait(lock, [this] { return !timer_running_.load() || timer_due_; });
            // Then the interval on the steady clock; a stop wakes it at once.
            timer_wake_.wait_for(lock, interval, [this] { return !timer_running_.load(); });
            // Cleared before the flush, not after: a wake-up during the upload sets it again and
            // is kept. Those that came during the interval are served by this flush, so with 2000
            // ms events at 0 and 1500 share one upload.
            timer_due_ = false;
        }
        // A stop leaves without a last flush; queued events stay in memory.
        if (!timer_running_) {
            break;
        }
        ++timer_flushes_;
        try {
            Flush();
            // A failed upload (or one held back) leaves events behind: the timer tries again.
            bool left;
            {
                std::lock_guard<std::mutex> lock(queue_mutex_);
                left = !send_queue_.empty();
            }
            // During a back-off this makes the timer look again after each interval, and Flush
            // returns early until the pause is over.
            if (left) {
                wakeTimer();
            }
        } catch (const std::exception &e) {
            Logger::instance().error("timer Flush exception:", e.what());
        } catch (...) {
            Logger::instance().error("timer Flush exception: unknown");
        }
    }
}

std::vector<std::string> Sdk::sendQueueSnapshot() const {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return {send_queue_.begin(), send_queue_.end()};
}

// The snapshots take separate locks, so an event being moved by a drain may appear in neither.
std::vector<std::string> Sdk::pendingQueueSnapshot() const {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    return {pending_queue_.begin(), pending_queue_.end()};
}

} // namespace tallyx
