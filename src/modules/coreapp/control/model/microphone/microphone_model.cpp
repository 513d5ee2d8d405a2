#include "modules/coreapp/control/model/microphone/microphone_model.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/log/log.h"
#include "halcydsdk/virtual_device_names.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace microphone {

namespace audio = platform::audio;
namespace registry = platform::registry;

namespace {

// The maker's name in the friendly name of its virtual audio device; on this
// host the audio library names its microphone by id instead
// (halcyd::kVirtualMicrophoneName).
constexpr char16_t kOwnVirtualMicrophoneMark[] = u"Kelvora";

constexpr char16_t kConsentStorePath[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
constexpr char16_t kNonPackagedKey[] = u"NonPackaged";
constexpr char16_t kDeviceAccessPath[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DeviceAccess\\Global\\{2EEF81BE-33FA-4800-9670-1CD474972C3F}";
// The consent value is read into a buffer of this many UTF-16 units; a longer
// value cannot be read and counts as not "deny".
constexpr uint32_t kConsentValueUnits = 260;

// Whether the key's "value" reads as "deny" (any case).
bool consentDenied(const registry::Key &key) {
    char16_t buffer[kConsentValueUnits] = {};
    uint32_t size = sizeof(buffer);
    uint32_t type = registry::REG_NONE;
    if (key.queryValue(u"value", &type, buffer, &size) != registry::kSuccess ||
        (type != registry::REG_SZ && type != registry::REG_EXPAND_SZ)) {
        return false;
    }
    std::u16string value(buffer, size / sizeof(char16_t));
    while (!value.empty() && value.back() == u'\0') {
        value.pop_back();
    }
    return platform::equalsIgnoreAsciiCase(value, u"deny");
}

// Opens path under the hive and answers whether its "value" is not "deny";
// `opened` tells whether the key could be opened at all.
bool allowedByKey(registry::Hive hive, std::u16string_view path, registry::Access access, bool &opened,
                  registry::View view = registry::View::Default) {
    registry::Key key;
    opened = registry::Key::open(hive, path, access, key, view) == registry::kSuccess;
    if (!opened) {
        return true;
    }
    bool allowed = !consentDenied(key);
    key.close();
    return allowed;
}

} // namespace

void MicrophoneNotifyClient::set_target(IMicrophoneNotify *target) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = target;
}

void MicrophoneNotifyClient::onDeviceStateChanged(const std::string &id, uint32_t newState) {
    if (!is_real_microphone(id)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (target_) {
            target_->on_microphone_plugin_event(newState == audio::kStateActive);
        }
    }
    LOG_INFO(LogModule::Global) << "Microphone state changed: " << id << " NewState: " << newState;
}

void MicrophoneNotifyClient::onDeviceAdded(const std::string &id) {
    if (is_real_microphone(id)) {
        LOG_INFO(LogModule::Global) << "Microphone added: " << id;
    }
}

void MicrophoneNotifyClient::onDeviceRemoved(const std::string &id) {
    if (is_real_microphone(id)) {
        LOG_INFO(LogModule::Global) << "Microphone removed: " << id;
    }
}

void MicrophoneNotifyClient::onDefaultDeviceChanged(audio::Flow flow, audio::Role, const std::string &id) {
    if (flow == audio::Flow::Capture && !id.empty()) {
        LOG_INFO(LogModule::Global) << "Default microphone changed: " << id;
    }
}

MicrophoneModel::MicrophoneModel() {
    // Eight buckets and a load factor of one, as the presenter's request ids
    // are few and short-lived.
    pendingCallbacks_.max_load_factor(1.0f);
    pendingCallbacks_.rehash(8);
}

MicrophoneModel::~MicrophoneModel() {
    // The start's job first: its wait for the server ends now, and nothing of
    // the model runs on it once this returns.
    notifyClient_.set_target(nullptr);
    // Cancelled before its wait ends, so that the job, woken, does nothing more.
    listingJob_.cancel();
    if (waiter_) {
        waiter_->stopWaitingForServer();
    }
    listingJob_.cancelAndWait();
    if (enumerator_) {
        // Detaching waited for a call into this model in progress;
        // unregistering then waits until the layer's thread has let go of the
        // client.
        enumerator_->unregisterEndpointNotificationCallback(&notifyClient_);
        enumerator_.reset();
    }
    waiter_.reset();
    pendingCallbacks_.clear();
    set_count_callback(nullptr);
}

void MicrophoneModel::start() {
    if (available_) {
        return;
    }
    LOG_INFO(LogModule::Global) << "";
    available_ = true;
    long hr = audio::kFail;
    enumerator_ = audio::createEndpointEnumerator(hr);
    if (enumerator_ && hr == audio::kOk) {
        enumerator_->stopWaitingForServer();
        notifyClient_.set_target(this);
        // kFalse: registered, but the server's microphones are not known yet;
        // the job awaits them, and the notifications tell of them as well.
        const long result = enumerator_->registerEndpointNotificationCallback(&notifyClient_);
        if (result == audio::kFalse) {
            long waiterHr = audio::kFail;
            waiter_ = audio::createEndpointEnumerator(waiterHr);
            if (waiter_ && waiterHr == audio::kOk) {
                listing_.store(true);
                if (listingJob_.post([this](const MultiTask::CancelToken &cancel) { finishListing(cancel); })) {
                    return;
                }
                listing_.store(false);
            }
            waiter_.reset();
        }
        LOG_INFO(LogModule::Global) << "Monitor state: " << (result == audio::kOk ? "succeeded" : "failed");
    } else {
        enumerator_.reset();
    }
    LOG_INFO(LogModule::Global) << "Microphone plugin count: " << countFirstList();
}

void MicrophoneModel::finishListing(const MultiTask::CancelToken &cancel) {
    const long answer = waiter_->waitForEndpoints();
    if (cancel.cancelled()) {
        return;
    }
    LOG_INFO(LogModule::Global) << "Monitor state: " << (answer == audio::kOk ? "succeeded" : "failed");
    const int32_t count = countFirstList();
    LOG_INFO(LogModule::Global) << "Microphone plugin count: " << count;
    listing_.store(false);
    callCountCallback(count);
    if (!first_count() && answer != audio::kFail) {
        awaitLateServer(cancel);
    }
}

void MicrophoneModel::awaitLateServer(const MultiTask::CancelToken &cancel) {
    // The watch reaches for the server on its own; each wait here asks it to
    // try now, at pauses that grow as the watch's do.
    constexpr auto kFirstPause = std::chrono::milliseconds(100);
    constexpr auto kLastPause = std::chrono::milliseconds(2000);
    auto pause = kFirstPause;
    while (!cancel.waitFor(pause)) {
        const long answer = waiter_->waitForEndpoints();
        if (cancel.cancelled() || answer == audio::kFail) {
            return;
        }
        if (answer == audio::kOk) {
            const int32_t count = countFirstList();
            if (first_count()) {
                LOG_INFO(LogModule::Global) << "Sound server answered, microphone plugin count: " << count;
                callCountCallback(count);
                return;
            }
        }
        pause = std::min(pause * 2, kLastPause);
    }
}

int32_t MicrophoneModel::countFirstList() {
    const std::optional<int32_t> read = recount();
    if (read) {
        int32_t none = -1;
        firstCount_.compare_exchange_strong(none, *read);
    }
    return read.value_or(0);
}

std::optional<int32_t> MicrophoneModel::first_count() const {
    const int32_t first = firstCount_.load();
    return first < 0 ? std::nullopt : std::optional<int32_t>(first);
}

bool MicrophoneModel::is_microphone_model_working() {
    LOG_INFO(LogModule::Global) << "Microphone model available: " << available_;
    return available_;
}

int32_t MicrophoneModel::update_microphone_count() {
    return recount().value_or(0);
}

std::optional<int32_t> MicrophoneModel::recount() {
    std::optional<int32_t> read;
    if (enumerator_) {
        read = read_microphone_count(*enumerator_);
    } else {
        // Not started (or no enumerator): what a watch of another model knows.
        long hr = audio::kFail;
        if (auto enumerator = audio::createEndpointEnumerator(hr); enumerator && hr == audio::kOk) {
            enumerator->stopWaitingForServer();
            read = read_microphone_count(*enumerator);
        }
    }
    countKnown_.store(read.has_value());
    count_.store(read.value_or(0));
    return read;
}

void MicrophoneModel::on_microphone_plugin_event(bool) {
    const int32_t count = update_microphone_count();
    LOG_INFO(LogModule::Global) << "Microphone current count: " << count;
    callCountCallback(count);
}

void MicrophoneModel::callCountCallback(int32_t count) {
    std::lock_guard<std::mutex> lock(countCallbackMutex_);
    if (countCallback_) {
        try {
            countCallback_(count);
        } catch (const std::exception &e) {
            LOG_ERROR(LogModule::Global) << "microphone count callback failed: " << e.what();
        }
    }
}

void MicrophoneModel::set_count_callback(std::function<void(int32_t)> callback) {
    std::lock_guard<std::mutex> lock(countCallbackMutex_);
    countCallback_ = std::move(callback);
}

void MicrophoneModel::add_pending_callback(int64_t requestId, std::function<void(int32_t)> callback) {
    pendingCallbacks_[requestId] = std::move(callback);
}

void MicrophoneModel::finish_pending_callback(int64_t requestId, int32_t result) {
    auto it = pendingCallbacks_.find(requestId);
    if (it == pendingCallbacks_.end()) {
        return;
    }
    // Taken out before it runs: the callback may register a new request.
    std::function<void(int32_t)> callback = std::move(it->second);
    pendingCallbacks_.erase(it);
    if (callback) {
        callback(result);
    }
}

std::optional<int32_t> read_microphone_count() {
    long hr = audio::kFail;
    auto enumerator = audio::createEndpointEnumerator(hr);
    if (!enumerator || hr != audio::kOk) {
        return std::nullopt;
    }
    return read_microphone_count(*enumerator);
}

std::optional<int32_t> read_microphone_count(audio::EndpointEnumerator &enumerator) {
    std::vector<audio::AudioEndpoint> endpoints;
    if (enumerator.enumAudioEndpoints(audio::Flow::Capture, audio::kStateActive, endpoints) != audio::kOk) {
        return std::nullopt;
    }
    int32_t count = 0;
    for (const audio::AudioEndpoint &endpoint : endpoints) {
        if (!is_own_virtual_microphone(endpoint)) {
            ++count;
        }
    }
    return count;
}

int32_t count_microphones() {
    return read_microphone_count().value_or(0);
}

bool is_own_virtual_microphone(const audio::AudioEndpoint &endpoint) {
    return endpoint.id == halcyd::kVirtualMicrophoneName ||
           endpoint.friendlyName.find(kOwnVirtualMicrophoneMark) != std::u16string::npos;
}

bool is_real_microphone(const std::string &id) {
    if (id.empty()) {
        return false;
    }
    long hr = audio::kFail;
    auto enumerator = audio::createEndpointEnumerator(hr);
    if (!enumerator || hr != audio::kOk) {
        return false;
    }
    audio::AudioEndpoint endpoint;
    if (enumerator->getDevice(id, endpoint) != audio::kOk) {
        return false;
    }
    return endpoint.flow == audio::Flow::Capture && !is_own_virtual_microphone(endpoint);
}

bool has_microphone_permission() {
    bool opened = false;
    if (!allowedByKey(registry::Hive::LocalMachine, kConsentStorePath, registry::Access::Read, opened,
                      registry::View::Registry64)) {
        return false;
    }
    registry::Key user;
    if (registry::Key::open(registry::Hive::CurrentUser, kConsentStorePath, registry::Access::ReadWrite, user) ==
        registry::kSuccess) {
        if (consentDenied(user)) {
            user.close();
            return false;
        }
        // Desktop applications have a switch of their own below the store.
        std::u16string nonPackaged = std::u16string(kConsentStorePath) + u"\\" + kNonPackagedKey;
        user.close();
        return allowedByKey(registry::Hive::CurrentUser, nonPackaged, registry::Access::Read, opened);
    }
    return allowedByKey(registry::Hive::CurrentUser, kDeviceAccessPath, registry::Access::Read, opened);
}

} // namespace microphone
