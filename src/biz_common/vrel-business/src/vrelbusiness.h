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

#include "biz_common/vrel-business/src/vrel_responses.h"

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
    // The token-expired callback of the device replies (code 1120); set it
    // before the first request.
    void setTokenExpiredCallback(std::function<void()> callback) { setCode1120Handler(std::move(callback)); }

    void reportEvent(const std::string &event, int32_t code, const std::string &msg,
                     const std::map<std::string, std::string> &extra);
    void reportEvents(const std::string &event, int32_t code, const std::string &msg,
                      const std::vector<std::map<std::string, std::string>> &extras);
    // Sends everything queued as one batch. `synchronous` waits (bounded) for
    // the upload, for the last batch at shut-down.
    void flushReportQueue(bool synchronous = false);

    // Configuration queries with the per-user configure version cache.
    void queryConfiguresWithVersion(const std::vector<std::string> &names, QueryConfigureWithVersionCallback callback);
    // 1 to 30 names; otherwise answered at once, on the calling thread, with 400 "Invalid size".
    void queryConfigures(const std::vector<std::string> &names, const QueryMultiConfigureCallback &callback);
    void queryConfigure(const std::string &name, const QueryConfigureCallback &callback);
    static QueryMultiConfigureResponse
    toQueryMultiConfigureResponse(const QueryConfigureWidthVersionResponse &response);

    // Release queries.
    void getUpgradeInfo(const UpgradeInfoCallback &callback);
    void getPopupsInfo(const std::string &sourceVersion, const PopupsInfoCallback &callback);
    void sendReleaseTrigger(const std::string &targetId, const std::string &body, const CommonCallback &callback);
    void queryPluginRelease(const std::vector<PluginReleaseQuery> &queries, const PluginReleaseCallback &callback);
    // Appends one record per element of data's "releases"; an element that is
    // not an object throws Poco::NullPointerException.
    static void parsePluginRelease(const Poco::JSON::Object::Ptr &data, std::vector<PluginRelease> &releases);

    // QR codes, codes and tokens.
    void getLoginQrCode(const LoginQrCodeCallback &callback);
    void getScanQrCodeStatus(const std::string &jumpUrl, int32_t loginStatus, const std::string &token,
                             const ScanQrCodeStatusCallback &callback);
    void getQrCode(const WolGuideInfo &info, const QrCodeCallback &callback);
    void getRemoteAssistWebShareId(bool controlledLogin, const std::string &deviceId, const std::string &code,
                                   const std::string &userName, const std::u16string &system,
                                   const QrCodeCallback &callback);
    void realnameRequest(const std::string &realname, const std::string &idNumber, int32_t category,
                         const CommonCallback &callback);
    void requestSmsCodeUnlock(const std::string &validateType, const CommonCallback &callback);
    // The answer must echo a fresh nonce and carry a valid signature.
    void verifySafeLock(const std::string &validateType, const std::string &code, const CommonCallback &callback);
    // Synchronous: the callback runs on the calling thread before this returns.
    void queryPluginTicket(const std::string &pluginIdent, const PluginTicketCallback &callback);
    void getThirdFeedbackToken(const ThirdFeedbackTokenCallback &callback);
    void getUploadLogToken(const UploadFileTokenCallback &callback);
    void getUploadFileToken(const UploadFileTokenCallback &callback);

    // Rooms, devices and messages.
    void sendModifyAppFlag(const std::string &body, CommonCallback callback);
    void uploadControlMode(const std::string &controlId, bool allowControl, const std::string &controlMode,
                           const CommonCallback &callback);
    void uploadShareByConfirmation(const std::string &controlId, bool allowControl, bool needPassword,
                                   const CommonCallback &callback);
    void uploadControllable(bool controllable, const CommonCallback &callback);
    void sendNotifyDeviceReboot(const std::string &deviceId, const CommonCallback &callback);
    void sendWakingDevice(const std::string &deviceId, const WakeDeviceCallback &callback);
    void sendNotifyMessageByUser(const std::string &userId, const std::string &body);
    void sendTransportRpcRequest(const TransportRpcRequest &request, const TransportRpcRequestCallback &callback);
    // `answer.data` must be empty or the JSON text of an object; otherwise nothing
    // is sent and the callback gets code -1 on the calling thread.
    void sendTransportRpcResponse(const TransportRpcResponse &answer, const TransportRpcResponseCallback &callback);
    void getUiSwitch(const UiSwitchCallback &callback);

    // Uploads and plain GETs.
    void uploadToFilepicker(const UploadToFilepickerRequest &request, const UploadToFilepickerCallback &callback);
    void checkNetwork(const std::string &url, const ResponseCallback &callback);
    void downloadFile(const std::string &pathOrUrl, const ResponseCallback &callback);
    void getByPath(const std::string &path, const CommonCallback &callback);
    void getScreenSaverInfo(const std::string &deviceId, const CommonCallback &callback);
    // The same operation under the name the device screens know it by.
    void queryDeviceScreenSaver(const std::string &deviceId, const CommonCallback &callback);
    void getFullUrl(const std::string &url, const HttpBodyCallback &callback);
    void getApiPath(const std::string &path, const HttpBodyCallback &callback);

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
