#pragma once

// Crash reporting set-up. The capture library itself is not part of this
// build: the three functions drive a small backend, and the default backend
// only keeps the configuration it was given. A start-up that wants crash
// reporting calls initCrashReport once, updateCrashReportIdentity after the
// ids change and closeCrashReport at the end; the lite application calls none.
// All three are for one thread.
#include <memory>
#include <string>
#include <utility>
#include <vector>

class BusinessData;

class CrashReportBackend {
public:
    virtual ~CrashReportBackend() = default;
    virtual void setDsn(const std::string &dsn) = 0;
    virtual void setHandlerPath(const std::u16string &path) = 0;
    virtual void setDatabasePath(const std::u16string &path) = 0;
    virtual void addAttachment(const std::u16string &path) = 0;
    virtual void setRelease(const std::string &release) = 0;
    virtual void setEnvironment(const std::string &environment) = 0;
    virtual int init() = 0;
    virtual void setTag(const std::string &name, const std::string &value) = 0;
    // The user object: its single member "id".
    virtual void setUser(const std::string &id) = 0;
    virtual void removeUser() = 0;
    virtual int close() = 0;
    // Captures one event whose "exception" is an object of these text members,
    // in this order. The capture library is not part of this build, so the
    // default only logs that an event was captured.
    virtual void captureEvent(const std::vector<std::pair<std::string, std::string>> &exception);
};

// Keeps what it was told, nothing more.
class ConfigOnlyCrashBackend : public CrashReportBackend {
public:
    void setDsn(const std::string &dsn) override { this->dsn = dsn; }
    void setHandlerPath(const std::u16string &path) override { handlerPath = path; }
    void setDatabasePath(const std::u16string &path) override { databasePath = path; }
    void addAttachment(const std::u16string &path) override { attachments.push_back(path); }
    void setRelease(const std::string &release) override { this->release = release; }
    void setEnvironment(const std::string &environment) override { this->environment = environment; }
    int init() override;
    void setTag(const std::string &name, const std::string &value) override;
    void setUser(const std::string &id) override { userId = id; }
    void removeUser() override { userId.clear(); }
    int close() override;

    std::string dsn;
    std::u16string handlerPath;
    std::u16string databasePath;
    std::vector<std::u16string> attachments;
    std::string release;
    std::string environment;
    std::vector<std::pair<std::string, std::string>> tags;
    std::string userId;
    bool initialised = false;
};

// nullptr restores the process's own configuration-keeping backend.
void setCrashReportBackend(CrashReportBackend *backend);

void initCrashReport(BusinessData &businessData);
void updateCrashReportIdentity(BusinessData &businessData);
int closeCrashReport();
// Hands one event to the current backend; any thread.
void captureCrashReportEvent(const std::vector<std::pair<std::string, std::string>> &exception);

// The collector address for the deployment's crash collector host.
std::string crashReportDsn();
