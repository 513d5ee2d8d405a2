#include "tallyx/sdk.h"

#include "platform/logged_url.h"
#include "platform/user_folders.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tallyx {

namespace {

std::atomic<Sdk *> g_instanceOverride{nullptr};

// The collector hosts per region belong to the deployment: "txt/tallyx.json"
// of the deployment folders (platform::deploymentFile):
// {"api_prefixes": {"0": "...", "1": "...", "16": "..."}}.
// A region without a configured host sends nothing.
const std::map<int32_t, std::string> &defaultApiPrefixes() {
    static const std::map<int32_t, std::string> prefixes = [] {
        std::map<int32_t, std::string> out = {{0, ""}, {1, ""}, {16, ""}};
        std::ifstream in(platform::deploymentFile("txt/tallyx.json"));
        if (!in) {
            return out;
        }
        try {
            const Json doc = Json::parse(in);
            for (const auto &[key, value] : doc.at("api_prefixes").items()) {
                auto it = out.find(std::stoi(key));
                if (it != out.end() && value.is_string()) {
                    it->second = value.get<std::string>();
                }
            }
        } catch (const std::exception &) {
            // A damaged file leaves every region unconfigured.
        }
        return out;
    }();
    return prefixes;
}

} // namespace

Sdk::Sdk(SdkHooks hooks) : hooks_(std::move(hooks)) {
    // The destructor clears this object's sink in the logger and waits for the
    // background threads, which read the region table: the process-wide logger
    // and table must be built before the process-wide Sdk so that they are
    // destroyed after it.
    Logger::instance();
    defaultApiPrefixes();
    if (!hooks_.now) {
        hooks_.now = [] { return nowMillis(); };
    }
    if (!hooks_.steadyNow) {
        hooks_.steadyNow = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    }
    if (!hooks_.startThread) {
        hooks_.startThread = [this](std::function<void()> body) { startOwnedThread(std::move(body)); };
    }
    if (!hooks_.machineId) {
        hooks_.machineId = [] { return machineId(); };
    }
}

Sdk::~Sdk() {
    Shutdown();
}

void Sdk::Shutdown() {
    {
        // A configuration fetch that ends from now on starts no timer, and
        // the timer's last flush starts no fetch.
        std::lock_guard<std::mutex> lock(threads_mutex_);
        shut_down_ = true;
    }
    try {
        StopTimer();
    } catch (...) {
    }
    Logger::instance().clearMessageSinkOf(this);
    // The configuration and enqueue threads use this object: let them end first.
    {
        std::unique_lock<std::mutex> lock(threads_mutex_);
        threads_done_.wait(lock, [this] { return active_threads_ == 0; });
    }
    joinOwnedThreads(false);
}

Sdk &Sdk::GetInstance() {
    if (Sdk * override = g_instanceOverride.load()) {
        return *override;
    }
    static Sdk instance;
    return instance;
}

void Sdk::SetInstanceForTest(Sdk *sdk) {
    g_instanceOverride.store(sdk);
}

int64_t Sdk::now() const {
    return hooks_.now();
}

bool Sdk::spawn(std::function<void()> body) {
    {
        std::lock_guard<std::mutex> lock(threads_mutex_);
        if (shut_down_) {
            return false;
        }
        ++active_threads_;
    }
    try {
        hooks_.startThread([this, body = std::move(body)] {
            try {
                body();
            } catch (...) {
            }
            threadFinished();
        });
    } catch (...) {
        threadFinished();
        throw;
    }
    return true;
}

void Sdk::startOwnedThread(std::function<void()> body) {
    joinOwnedThreads(true);
    std::lock_guard<std::mutex> lock(owned_mutex_);
    OwnedThread &owned = owned_threads_.emplace_back();
    try {
        owned.thread = std::thread([body = std::move(body), finished = &owned.finished] {
            body();
            finished->store(true);
        });
    } catch (...) {
        owned_threads_.pop_back();
        throw;
    }
}

void Sdk::joinOwnedThreads(bool finishedOnly) {
    std::list<OwnedThread> ended;
    {
        std::lock_guard<std::mutex> lock(owned_mutex_);
        for (auto it = owned_threads_.begin(); it != owned_threads_.end();) {
            auto next = std::next(it);
            if (!finishedOnly || it->finished.load()) {
                ended.splice(ended.end(), owned_threads_, it);
            }
            it = next;
        }
    }
    for (OwnedThread &owned : ended) {
        owned.thread.join();
    }
}

void Sdk::threadFinished() {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    --active_threads_;
    threads_done_.notify_all();
}

std::string Sdk::apiPrefixForRegion(int32_t region) const {
    auto over = hooks_.apiPrefixes.find(region);
    if (over != hooks_.apiPrefixes.end()) {
        return over->second;
    }
    auto it = defaultApiPrefixes().find(region);
    if (it == defaultApiPrefixes().end()) {
        throw std::runtime_error("[tallyx] decode app_key error");
    }
    return it->second;
}

// A thread that cannot be created (the timer or the asynchronous start) raises
// its system error to the caller, which then knows the client is not running.
bool Sdk::Init(const SdkConfig &config) {
    {
        std::lock_guard<std::mutex> lock(threads_mutex_);
        shut_down_ = false;
    }
    Logger &logger = Logger::instance();
    logger.setMinLevel(config.log_level);
    logger.setOutput(config.log_output);
    if (config.log_callback) {
        logger.setFormattedSink(config.log_callback);
    }
    if (config.online_log_callback) {
        auto callback = config.online_log_callback;
        logger.setMessageSink(
            [this, callback](Logger::LogLevel level, const std::string &text) {
                std::string record;
                try {
                    record = buildLogRecord(level, text);
                } catch (...) {
                    record = "{\"message\":\"tallyx online_logger_callback build payload failed\",\"level\":"
                             "\"ERROR\"}";
                }
                try {
                    callback(record);
                } catch (...) {
                }
            },
            this);
    }
    logger.debug("Sdk::Init()");

    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        data_file_path_ = config.data_file_path;
        app_key_ = config.app_key;
        app_version_ = config.app_version;
        device_id_ = config.device_id;
    }
    SetAsideOversizedDataFile(config.data_file_path);
    SetDeviceId(config.device_id.empty() ? ReadDeviceId() : config.device_id);
    {
        std::string type = config.system_type.empty() ? systemType() : config.system_type;
        std::string version = config.system_version.empty() ? osVersionText() : config.system_version;
        std::lock_guard<std::mutex> lock(data_mutex_);
        system_type_ = std::move(type);
        system_version_ = std::move(version);
    }
    async_enqueue_ = config.async_enqueue;
    send_now_ = config.send_now;
    max_send_queue_ = config.max_send_queue;
    enable_timer_ = config.enable_timer;
    timer_interval_ms_ = config.timer_interval_ms;
    gzip_ = config.gzip;
    retry_interval_ms_ = config.retry_interval_ms;
    max_pending_ = config.max_pending;

    logger.debug("appkey:", config.app_key);
    UpdateSession(true);
    if (config.enable_timer) {
        StopTimer();
        StartTimer(config.timer_interval_ms);
        logger.debug("timer thread start");
    }
    // Never lower a state that an earlier Init already raised.
    int32_t expected = 0;
    state_.compare_exchange_strong(expected, 1);
    if (!config.user_id.empty()) {
        Login(config.user_id);
    }
    refreshing_ = true;
    if (config.async_init) {
        last_refresh_ms_ = now();
    }
    if (config.log_launch_event) {
        LogLaunchAppEvent();
    }
    if (!config.async_init) {
        const bool ok = GetProjectConfig();
        refreshing_ = false;
        if (!ok) {
            logger.warning("Init: sync GetProjectConfig failed, events will buffer in pending queue");
            return false;
        }
        state_ = 2;
        DrainPendingQueue();
        logger.debug("sdk init end (config ready)");
        return true;
    }
    try {
        if (!spawn([this] { asyncStartBody(); })) {
            refreshing_ = false;
        }
    } catch (...) {
        refreshing_ = false;
        throw;
    }
    logger.debug("sdk init returning (async)");
    return true;
}

void Sdk::asyncStartBody() {
    try {
        if (GetProjectConfig()) {
            state_ = 2;
            DrainPendingQueue();
            Logger::instance().debug("sdk init end (config ready)");
        } else {
            Logger::instance().warning("Init: async GetProjectConfig failed, will retry on demand");
        }
    } catch (const std::exception &e) {
        Logger::instance().error("async init thread exception:", e.what());
    } catch (...) {
        Logger::instance().error("async init thread exception: unknown");
    }
    refreshing_ = false;
}

bool Sdk::GetProjectConfig() {
    Logger::instance().debug("Sdk::GetProjectConfig()");
    std::string appKey;
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        appKey = app_key_;
    }
    const std::string decoded = base64Decode(appKey);
    if (decoded.empty()) {
        Logger::instance().error("app_key decode result is empty");
        return false;
    }
    std::string prefix;
    try {
        prefix = apiPrefixForRegion(static_cast<int8_t>(decoded[0]));
    } catch (const std::exception &e) {
        Logger::instance().error("decode app_key failed, e:", e.what());
        return false;
    }
    Logger::instance().debug("api_prefix:", platform::loggedUrl(prefix));

    for (int attempt = 0; attempt < 4; ++attempt) {
        try {
            HttpRequest request;
            request.method = 1;
            request.url = prefix + "/sdk/project_config";
            request.setHeader("Content-Type", "application/json");
            request.setHeader("X-Auth-Token", appKey);
            request.body = "{}";
            request.timeoutMs = 3000;
            request.caFile = hooks_.caFile;
            const HttpResponse response = sendHttpRequest(request);
            if (Logger::instance().minLevel() <= Logger::DEBUG) {
                Logger::instance().debug("get sdk config", response.status, redactSecrets(response.body));
            }
            if (response.status == -1) {
                throw std::runtime_error(response.body);
            }
            const Json body = Json::parse(response.body);
            const Json &data = body.at("data");
            if (!data.is_object()) {
                throw std::runtime_error("\"data\" is not an object");
            }
            auto store = [this](std::string Sdk::*member, const Json &value) {
                std::string text = value.get<std::string>();
                std::lock_guard<std::mutex> lock(data_mutex_);
                this->*member = std::move(text);
            };
            store(&Sdk::project_name_, data.at("project_name"));
            store(&Sdk::project_secret_, data.at("project_secret"));
            store(&Sdk::upload_token_, data.at("kestrin_auth_token"));
            store(&Sdk::upload_user_, data.at("kestrin_auth_user"));
            store(&Sdk::upload_url_, data.at("kestrin_url"));
            const int32_t seconds = data.at("session_continue_interval").get<int32_t>();
            {
                std::lock_guard<std::mutex> lock(data_mutex_);
                session_continue_ms_ = static_cast<int64_t>(seconds) * 1000;
            }
            return true;
        } catch (const std::exception &e) {
            Logger::instance().error("get project config failed, e:", e.what());
        }
    }
    return false;
}

void Sdk::TryRefreshConfigAsync() {
    if (state_ == 2) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        if (app_key_.empty()) {
            return;
        }
    }
    const int64_t t = now();
    if (t - last_refresh_ms_.load() < retry_interval_ms_.load()) {
        return;
    }
    bool expected = false;
    if (!refreshing_.compare_exchange_strong(expected, true)) {
        return;
    }
    last_refresh_ms_ = t;
    try {
        if (!spawn([this] { retryBody(); })) {
            refreshing_ = false;
        }
    } catch (...) {
        refreshing_ = false;
        throw;
    }
}

void Sdk::retryBody() {
    try {
        Logger::instance().debug("Retrying GetProjectConfig() (async)...");
        if (GetProjectConfig()) {
            UpdateSession(true);
            if (enable_timer_ && !timerRunning()) {
                StartTimer(timer_interval_ms_);
                Logger::instance().debug("timer thread start (lazy)");
            }
            state_ = 2;
            DrainPendingQueue();
        } else {
            Logger::instance().warning("GetProjectConfig retry failed");
        }
    } catch (const std::exception &e) {
        Logger::instance().error("TryRefreshConfigAsync thread exception:", e.what());
    } catch (...) {
        Logger::instance().error("TryRefreshConfigAsync thread exception: unknown");
    }
    refreshing_ = false;
}

std::string Sdk::buildLogRecord(int32_t level, const std::string &text) const {
    Json extra = Json::object();
    extra["sdk_version"] = kSdkVersion;
    extra["local_time"] = localTimeText();
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        if (!app_key_.empty()) {
            extra["app_key"] = app_key_;
        }
        if (!user_id_.empty()) {
            extra["uid"] = user_id_;
        }
        if (!device_id_.empty()) {
            extra["device_id"] = device_id_;
        }
    }
    Json record = Json::object();
    record["message"] = text;
    record["level"] = level == Logger::WARNING ? "WARNING" : level == Logger::ERROR ? "ERROR" : "INFO";
    record["source"] = "tallyx-sdk";
    record["extra"] = std::move(extra);
    return dumpEventText(record);
}

std::string Sdk::userId() const {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return user_id_;
}

std::string Sdk::deviceId() const {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return device_id_;
}

std::string Sdk::sessionId() const {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return session_id_;
}

int64_t Sdk::initTimestamp() const {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return init_timestamp_;
}

int64_t Sdk::sessionContinueMs() const {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return session_continue_ms_;
}

} // namespace tallyx
