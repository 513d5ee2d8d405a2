#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/Notification.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Util/Timer.h>
#include <Poco/Util/TimerTask.h>

class VrelHttpManager;
class VrelLogin;
class VrelDevice;
class VrelCloudDevice;
class VrelIpcClient;
class VrelPlugin;

// The one business API object of the process: transport, login store, the API
// groups, this client's identity for the request headers, and the event report
// queue that leaves in one batch every 10 seconds.
class VrelBusinessEntry {
public:
    class ReportItem : public Poco::Notification {
    public:
        explicit ReportItem(Poco::JSON::Object record) : record_(std::move(record)) {}
        const Poco::JSON::Object &record() const { return record_; }

    private:
        Poco::JSON::Object record_;
    };

    class ReportTask : public Poco::Util::TimerTask {
    public:
        explicit ReportTask(VrelBusinessEntry *entry) : entry_(entry) {}
        void run() override;

    private:
        VrelBusinessEntry *entry_;
    };

    static VrelBusinessEntry *instance();
    static VrelHttpManager *getHttpManager();

    VrelLogin *getLogin() const { return login_.get(); }
    VrelDevice *getDevice() const { return device_.get(); }
    VrelCloudDevice *getCloudDevice() const { return cloudDevice_.get(); }
    VrelIpcClient *getIpcClient() const { return ipcClient_.get(); }
    VrelPlugin *getPlugin() const { return plugin_.get(); }

    void init(bool disibleNetworkSwitch, const std::string &systemId, uint32_t lcid, const std::string &versionName,
              const std::string &channel);
    void uninit();

    void setDeviceInfo(const std::string &clientId, const std::string &deviceId);
    void setDeviceId(const std::string &deviceId);
    std::string getClientId() const;
    std::string getDeviceId() const;
    std::string getSystemId() const;
    std::string getChannel() const;
    std::string getVersionName() const;
    std::string getVersionCode() const;
    uint32_t getLcid() const;
    void setCode1120Handler(std::function<void()> handler);
    std::function<void()> getCode1120Handler() const;

    void reportEvent(const std::string &event, int32_t code, const std::string &msg,
                     const std::map<std::string, std::string> &extra);
    void reportEvents(const std::string &event, int32_t code, const std::string &msg,
                      const std::vector<std::map<std::string, std::string>> &extras);
    // Sends everything queued as one batch. `synchronous` waits (bounded) for
    // the upload, for the last batch at shut-down.
    void flushReportQueue(bool synchronous = false);

    // The batch period; takes effect at the next init().
    void setReportIntervalMs(long ms) { reportIntervalMs_ = ms; }

private:
    VrelBusinessEntry();
    ~VrelBusinessEntry() = delete;

    std::unique_ptr<VrelHttpManager> httpManager_;
    std::unique_ptr<VrelLogin> login_;
    std::unique_ptr<VrelDevice> device_;
    std::unique_ptr<VrelCloudDevice> cloudDevice_;
    std::unique_ptr<VrelIpcClient> ipcClient_;
    std::unique_ptr<VrelPlugin> plugin_;

    // Identity is written on the GUI thread while pool threads build headers.
    mutable std::mutex identityMutex_;
    std::string clientId_;
    std::string deviceId_;
    std::string systemId_;
    uint32_t lcid_ = 0;
    std::string versionName_;
    std::string channel_;
    std::function<void()> code1120Handler_;

    Poco::NotificationQueue reportQueue_;
    std::unique_ptr<Poco::Util::Timer> reportTimer_;
    std::atomic<bool> stopped_{false};
    long reportIntervalMs_ = 10000;
};
