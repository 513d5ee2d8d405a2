#pragma once

// The service control manager of the simulated host.
//
// A service is registered as <sysroot>/services/<name>.json (name, executable,
// arguments) and its status lives beside it in <name>.state (state and process
// id). Starting a service spawns the registered executable; the service process
// then opens its control handler (ServiceControlHandler), which marks it running
// and receives the control codes other processes send through the manager.
// Separate processes (the program and the service) therefore see one state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Win32 error numbers of the service manager.
namespace service_error {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kCallNotImplemented = 120;
inline constexpr uint32_t kInvalidServiceControl = 1052;
inline constexpr uint32_t kRequestTimeout = 1053;
inline constexpr uint32_t kAlreadyRunning = 1056;
inline constexpr uint32_t kDoesNotExist = 1060;
inline constexpr uint32_t kCannotAcceptControl = 1061;
inline constexpr uint32_t kNotActive = 1062;
inline constexpr uint32_t kCancelled = 1223;
} // namespace service_error

// SERVICE_STOPPED .. SERVICE_RUNNING.
enum class ServiceState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// SERVICE_CONTROL_STOP; codes 128 to 255 are the service's own.
inline constexpr uint32_t kServiceControlStop = 1;

struct ServiceConfig {
    std::string name;
    std::filesystem::path executable;
    std::vector<std::string> arguments;
};

struct ServiceStatus {
    ServiceState state = ServiceState::Stopped;
    uint32_t pid = 0;
};

class ServiceControlManager {
public:
    virtual ~ServiceControlManager() = default;

    // CreateService, or ChangeServiceConfig for a name already registered.
    virtual uint32_t registerService(const ServiceConfig &config) = 0;
    virtual uint32_t deleteService(std::string_view name) = 0;
    // kDoesNotExist when the name is not registered.
    virtual uint32_t queryConfig(std::string_view name, ServiceConfig *config) = 0;
    virtual uint32_t queryStatus(std::string_view name, ServiceStatus *status) = 0;
    // StartService: spawns the registered executable with its arguments and
    // records the new process; kAlreadyRunning when it runs, the spawn's error
    // when the executable cannot be started. Does not wait for the service.
    virtual uint32_t start(std::string_view name) = 0;
    // ControlService: hands the code to the running service and returns its
    // answer (kSuccess when accepted); kNotActive when it does not run.
    virtual uint32_t control(std::string_view name, uint32_t code) = 0;
};

// The file a started service's standard output and error go to:
// <state folder>/log/service/Log/<name>.log (folders created); empty when the
// state folder cannot be made, and the output is then dropped.
std::filesystem::path serviceLogFile(std::string_view name);

// The manager of the simulated host. Tests replace it with a fake; null restores
// the sysroot's one.
ServiceControlManager &serviceControlManager();
void setServiceControlManager(ServiceControlManager *manager);

// The service side: RegisterServiceCtrlHandlerEx with SetServiceStatus. While the
// object lives the service is Running under this process's id and control codes
// reach the handler, one at a time, on a thread of the object's own; the handler
// returns the Win32 answer (kSuccess, or kCallNotImplemented for codes it does
// not know). Destroying the object marks the service Stopped.
class ServiceControlHandler {
public:
    using Handler = std::function<uint32_t(uint32_t code)>;

    // Null with a Win32 error when the control endpoint cannot be created (for
    // instance when another live process already serves this name).
    static std::unique_ptr<ServiceControlHandler> open(std::string_view name, Handler handler,
                                                       uint32_t *error = nullptr);
    ~ServiceControlHandler();
    ServiceControlHandler(const ServiceControlHandler &) = delete;
    ServiceControlHandler &operator=(const ServiceControlHandler &) = delete;

    // SetServiceStatus from the service itself (StopPending while it winds down).
    void setState(ServiceState state);

    class Impl;

private:
    explicit ServiceControlHandler(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The file the registration of a service is kept in (tests and the installer).
std::filesystem::path serviceConfigPath(std::string_view name);

} // namespace platform
