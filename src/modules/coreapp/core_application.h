#pragma once

// The process-wide hub of the GUI's models and the one door through which the
// program hands work to the application's threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class BusinessData;
class IpcSvrProxy;
class LoginModel;
class PinManager;
class IHostInterface;
class IMainPresenter;
class RemoteBootProxy;
class SettingModel;
namespace terminal_connection {
class TerminalSessionRegistry;
}

// Supplied by the application shell. Each post runs the task once, after at
// least delayMs, on the thread the slot stands for; with repeat set, again and
// again with the same delay. Implementations copy the task.
class IApplicationEvent {
public:
    virtual ~IApplicationEvent() = default;
    virtual void postUiTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) = 0;
    virtual void postWorkTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) = 0;
    virtual void postReportTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) = 0;
    virtual void postRenderTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) = 0;
    virtual void postSpareTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) = 0;
};

// Posting from any thread. While no core application exists, or before the
// shell has set its event sink, the task is dropped with a warning.
void postUiTask(const std::function<void()> &task, uint32_t delayMs, bool repeat);
void postWorkTask(const std::function<void()> &task, uint32_t delayMs, bool repeat);
void postReportTask(const std::function<void()> &task, uint32_t delayMs, bool repeat);
void postRenderTask(const std::function<void()> &task, uint32_t delayMs, bool repeat);
void postSpareTask(const std::function<void()> &task, uint32_t delayMs, bool repeat);

class CoreApplication {
public:
    // Registers itself as the process-wide object, then creates the business data
    // and the service proxy, and initialises the business entry with this
    // machine's identity. Built on the UI thread.
    CoreApplication();
    // Deletes the members in reverse order of creation and clears the
    // process-wide pointer: posting afterwards does nothing.
    virtual ~CoreApplication();
    CoreApplication(const CoreApplication &) = delete;
    CoreApplication &operator=(const CoreApplication &) = delete;

    // Stops the business entry (its last report batch is sent); once, before deletion.
    virtual void uninit();

    // The process-wide object; created on first use when there is none.
    static CoreApplication *instance();
    // The process-wide object or null; never creates one.
    static CoreApplication *existingInstance();

    BusinessData *getBusinessData() const { return businessData_.get(); }
    IpcSvrProxy *getIpcSvrProxy() const { return ipcSvrProxy_.get(); }
    RemoteBootProxy *getRemoteBootProxy() const { return remoteBootProxy_.get(); }
    LoginModel *getLoginModel() const { return loginModel_.get(); }
    PinManager *getPinManager() const { return pinManager_.get(); }
    SettingModel *getSettingModel() const { return settingModel_.get(); }
    // Terminal windows attach to devices through it (UI thread).
    terminal_connection::TerminalSessionRegistry *getTerminalSessionRegistry() const {
        return terminalSessionRegistry_.get();
    }

    // Tells the service whether the program starts at sign-in (command 13);
    // the shell calls it whenever the pipe connects.
    void syncAutoRunSetting();

    void setApplicationEvent(IApplicationEvent *event) { applicationEvent_.store(event); }
    IApplicationEvent *getApplicationEvent() const { return applicationEvent_.load(); }

    // Never set in this program; null while none is installed. Not owned.
    static IHostInterface *getHostInterface();
    void setHostInterface(IHostInterface *host) { hostInterface_.store(host); }
    // The main window's presenter, held weakly; empty while none is installed
    // (this program installs none). Any thread.
    static std::weak_ptr<IMainPresenter> getMainPresenter();
    void setMainPresenter(std::weak_ptr<IMainPresenter> presenter);
    bool isOutputDebugLog() const { return outputDebugLog_.load(); }
    void setOutputDebugLog(bool on) { outputDebugLog_.store(on); }
    // Whether the calling thread built the process-wide object (false when none).
    static bool isMainThread();

    std::string getDeviceId() const;
    std::string getChannel() const;
    std::string getUserId() const;
    static std::string getLastChannel();
    static std::string getApplicationVersion();
    // The version up to its third '.': "4.25.0"; computed once.
    static std::string getApplicationShortVersion();
    static std::string getStreamerVersionLabel();

private:
    std::unique_ptr<BusinessData> businessData_;
    std::unique_ptr<IpcSvrProxy> ipcSvrProxy_;
    std::unique_ptr<RemoteBootProxy> remoteBootProxy_;
    std::unique_ptr<LoginModel> loginModel_;
    std::unique_ptr<SettingModel> settingModel_;
    std::unique_ptr<PinManager> pinManager_;
    std::unique_ptr<terminal_connection::TerminalSessionRegistry> terminalSessionRegistry_;
    std::atomic<IApplicationEvent *> applicationEvent_{nullptr};
    std::atomic<IHostInterface *> hostInterface_{nullptr};
    mutable std::mutex mainPresenterMutex_;
    std::weak_ptr<IMainPresenter> mainPresenter_;
    std::thread::id creatorThreadId_;
    std::atomic<bool> outputDebugLog_{false};
};
