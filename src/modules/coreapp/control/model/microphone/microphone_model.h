#pragma once

// What the control presenter needs to know before it forwards this computer's
// microphone into a session: whether endpoint monitoring runs, how many real
// microphones are active (the system's own virtual microphone left out), and
// whether desktop applications may use the microphone. It also keeps the
// callbacks that wait for the peer's answer to an open request.
//
//   auto model = std::make_unique<microphone::MicrophoneModel>();
//   model->set_count_callback([weak](int32_t) { postUiTask(...); });  // runs on the endpoint thread
//   model->start();                                                     // never waits
//   if (model->update_microphone_count() > 0 && microphone::has_microphone_permission()) { ... }
//   model->add_pending_callback(requestId, [](int32_t ok) { ... });
//   model->finish_pending_callback(requestId, 1);                         // GUI thread
//
// No call of the model waits for the sound server: the platform layer answers
// from what its watch of the server knows, and what nothing watches is not
// known. When the watch does not know the server's microphones yet, `start`
// returns at once and awaits them on a job of the model's own (`listing`),
// then hands the count to the count callback. A count that could not be read
// (no server, one that does not answer, or not known yet) counts as 0 and is
// not known (`count_known`), which is not the same as no microphone.
//
// The first list the server gives is kept apart (`first_count`): a server
// that comes up after the start's wait gave up is still awaited, on the same
// job, and its first list is told to the count callback even when it has no
// microphone. What the user chose once is decided by that list, never by a
// microphone plugged later.
//
// Threads: endpoint notifications arrive on the platform layer's own thread,
// the start's count on the model's job. The count is atomic; the count
// callback and the notification target are set, cleared and called under
// locks, and the destructor ends the job's wait, waits for the job, then
// unregisters and waits for a notification in progress, so the model may be
// destroyed while microphones come and go or the server does not answer. The
// pending callbacks and the opened flag belong to the GUI thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/multitask/job_pool.h"
#include "platform/audio/audio_endpoints.h"

namespace microphone {

class IMicrophoneNotify {
public:
    virtual void on_microphone_plugin_event(bool active) = 0;

protected:
    ~IMicrophoneNotify() = default;
};

// The endpoint notification client; it lives inside the model and forwards
// state changes of real microphones to its target.
class MicrophoneNotifyClient : public platform::audio::IEndpointNotificationClient {
public:
    // Null detaches; returns once a notification in progress has finished.
    void set_target(IMicrophoneNotify *target);

    void onDeviceStateChanged(const std::string &id, uint32_t newState) override;
    void onDeviceAdded(const std::string &id) override;
    void onDeviceRemoved(const std::string &id) override;
    void onDefaultDeviceChanged(platform::audio::Flow flow, platform::audio::Role role, const std::string &id) override;

private:
    std::mutex mutex_;
    IMicrophoneNotify *target_ = nullptr;
};

class MicrophoneModel : public IMicrophoneNotify {
public:
    MicrophoneModel();
    virtual ~MicrophoneModel();
    MicrophoneModel(const MicrophoneModel &) = delete;
    MicrophoneModel &operator=(const MicrophoneModel &) = delete;

    // Begins monitoring once; later calls do nothing. Never waits for the
    // server (see listing).
    void start();
    // Whether start still awaits the server's microphones on the model's job;
    // the count callback hears of them when they come.
    bool listing() const { return listing_.load(); }
    bool is_microphone_model_working();
    // Recounts the real active microphones and returns the count (0 when the
    // list could not be read).
    int32_t update_microphone_count();
    // A real microphone changed state: recount and tell the count callback.
    void on_microphone_plugin_event(bool active) override;

    // Called with the count after each recount caused by a state change, on the
    // endpoint thread, and once the microphones that start awaited have come
    // (or the wait gave up, and then again with the first list of a server
    // that answers later), on the model's job; empty clears it.
    void set_count_callback(std::function<void(int32_t)> callback);

    // One-shot callbacks keyed by request id (GUI thread).
    void add_pending_callback(int64_t requestId, std::function<void(int32_t)> callback);
    void finish_pending_callback(int64_t requestId, int32_t result);

    // Whether forwarding is on; kept for the presenter (GUI thread).
    bool opened() const { return opened_; }
    void set_opened(bool opened) { opened_ = opened; }

    int32_t count() const { return count_.load(); }
    // Whether the last recount could read the list of microphones.
    bool count_known() const { return countKnown_.load(); }
    // The real microphones of the first list the server gave since the start;
    // nothing while none came.
    std::optional<int32_t> first_count() const;

private:
    // Awaits the server's microphones (the start's job).
    void finishListing(const MultiTask::CancelToken &cancel);
    // After the start's wait gave up: awaits the server until it answers or
    // the model goes, then tells its first list.
    void awaitLateServer(const MultiTask::CancelToken &cancel);
    // Recounts; nothing when the list could not be read.
    std::optional<int32_t> recount();
    // Recounts and keeps the count as the first list's when it could be read.
    int32_t countFirstList();
    void callCountCallback(int32_t count);

    bool available_ = false;
    std::atomic<int32_t> count_{0};
    std::atomic<bool> countKnown_{false};
    std::atomic<bool> listing_{false};
    // -1: no list came yet.
    std::atomic<int32_t> firstCount_{-1};
    std::mutex countCallbackMutex_;
    std::function<void(int32_t)> countCallback_;
    // Never waits for the server: the registration and every count.
    std::unique_ptr<platform::audio::EndpointEnumerator> enumerator_;
    // The job's, which waits for the server until the model goes.
    std::unique_ptr<platform::audio::EndpointEnumerator> waiter_;
    MicrophoneNotifyClient notifyClient_;
    std::unordered_map<int64_t, std::function<void(int32_t)>> pendingCallbacks_;
    bool opened_ = false;
    MultiTask::JobPool jobs_{"microphone", 1};
    MultiTask::JobGroup listingJob_{jobs_};
};

// The active capture endpoints that are not the system's own virtual
// microphone; nothing when the list could not be read. Without an enumerator
// the call makes its own, which asks the server itself when nothing watches it.
std::optional<int32_t> read_microphone_count(platform::audio::EndpointEnumerator &enumerator);
std::optional<int32_t> read_microphone_count();
// As above, a list that could not be read counting none.
int32_t count_microphones();
// Whether the endpoint is the system's own virtual microphone: the audio
// library's (by its id), or one whose friendly name contains the maker's name.
bool is_own_virtual_microphone(const platform::audio::AudioEndpoint &endpoint);
// Whether the id names a capture endpoint that is not the own virtual microphone.
bool is_real_microphone(const std::string &id);
// Whether the privacy settings let desktop applications use the microphone.
bool has_microphone_permission();

} // namespace microphone
