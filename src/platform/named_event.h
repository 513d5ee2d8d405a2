#pragma once

// A named event of the simulated host, shared by processes of one sysroot, as
// a launcher and the program use it for their ready/show handshake:
//
//   auto ready = platform::NamedEvent::create("Global\\ZqLiteReadyEvent", true, false, result); // launcher
//   auto event = platform::NamedEvent::open("Global\\ZqLiteReadyEvent", platform::NamedEvent::kModifyState);
//   if (event) event->set();                                                                   // program
//   ready->wait(5000);                                                                         // launcher
//
// The object exists while any process holds a handle to it (each handle keeps
// a shared flock on <sysroot>/run/<name>.event, dropped when its process dies),
// so opening fails when nobody created it. The signalled state lives in that
// file and changes under a guard lock. Every operation is safe from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class NamedEvent {
public:
    // Access rights of an opened handle, numbered as the host numbers them.
    static constexpr uint32_t kModifyState = 0x0002;
    static constexpr uint32_t kSynchronize = 0x100000;
    static constexpr uint32_t kAllAccess = 0x1F0003;

    enum class Result { Created, AlreadyExisted, Failed };

    // CreateEvent: a handle with all access in both the Created and the
    // AlreadyExisted case (the existing object keeps its kind and state); null
    // when Failed (empty name, run folder unusable).
    static std::unique_ptr<NamedEvent> create(std::string_view name, bool manualReset, bool initialState,
                                              Result &result);
    // OpenEvent: null with the last error 2 (file not found) when no process
    // holds the object.
    static std::unique_ptr<NamedEvent> open(std::string_view name, uint32_t access);

    ~NamedEvent();
    NamedEvent(const NamedEvent &) = delete;
    NamedEvent &operator=(const NamedEvent &) = delete;

    // False with the last error 5 (access denied) without the modify right.
    bool set();
    bool reset();
    // True when the event was (or became) signalled within the time-out; an
    // auto-reset event is reset by the wait that sees it. False on time-out,
    // and at once without the synchronize right.
    bool wait(std::chrono::milliseconds timeout);

    const std::string &name() const { return name_; }

private:
    NamedEvent(std::string name, int fd, uint32_t access) : name_(std::move(name)), fd_(fd), access_(access) {}
    bool writeState(bool signalled);

    std::string name_;
    int fd_ = -1;
    uint32_t access_ = 0;
};

} // namespace platform
